#include "velmorrith/egress/registry.hpp"

#include <utility>

namespace velmorrith::egress {

namespace {

// Created at first use and never destroyed, so a declaration made while the process exits
// still finds it.
support::PoisonableMutex<RegistryData>& registry() {
  static auto* r = new support::PoisonableMutex<RegistryData>("egress registry lock");
  return *r;
}

}  // namespace

std::optional<EgressCategory> EgressCategory::parse(std::string_view text) {
  if (text == "content") return EgressCategory(content);
  if (text == "account") return EgressCategory(account);
  if (text == "model") return EgressCategory(model);
  if (text == "encrypted") return EgressCategory(encrypted);
  return std::nullopt;
}

std::string_view EgressCategory::text() const {
  switch (value_) {
    case content: return "content";
    case account: return "account";
    case model: return "model";
    case encrypted: return "encrypted";
  }
  return "content";
}

std::string_view direction_text(EgressDirection d) {
  return d == EgressDirection::inbound ? "inbound" : "outbound";
}

RegistryGuard registry_lock() { return registry().lock_ignoring_poison(); }

void record_use(EgressEvent event) {
  EgressSink sink;
  {
    auto g = registry_lock();
    if (g->sink == nullptr) {
      g->pending.push_back(event);
      return;
    }
    sink = g->sink;
  }
  (*sink)(event);
}

EgressSink install_sink(std::function<void(EgressEvent)> sink) {
  auto shared = std::make_shared<const std::function<void(EgressEvent)>>(std::move(sink));
  std::vector<EgressEvent> queued;
  {
    auto g = registry_lock();
    g->sink = shared;
    queued = std::exchange(g->pending, {});
  }
  for (const auto& e : queued) (*shared)(e);
  return shared;
}

void remove_sink(const EgressSink& sink) {
  auto g = registry_lock();
  if (g->sink == sink) g->sink = nullptr;
}

}  // namespace velmorrith::egress
