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

// The queues' links, reached under the registry mutex only.
struct PendingChain {
  static void push(RegistryData& r, PendingUses& q) {
    q.outer_ = r.pending;
    r.pending = &q;
  }
  // Unlinks `q` wherever it stands: holders need not end in the reverse order of their start.
  static void unlink(RegistryData& r, PendingUses& q) {
    for (PendingUses** link = &r.pending; *link != nullptr; link = &(*link)->outer_) {
      if (*link == &q) {
        *link = q.outer_;
        return;
      }
    }
  }
  static void add(RegistryData& r, const EgressEvent& e) {
    if (r.pending != nullptr) r.pending->events_.push_back(e);
  }
  static std::vector<EgressEvent> events(const PendingUses& q) { return q.events_; }
  // Every queue's events, outermost first: a queue's events all came before the next one was
  // made, so this is declaration order. The queues are left empty.
  static std::vector<EgressEvent> take_all(RegistryData& r) {
    std::vector<PendingUses*> chain;
    for (PendingUses* q = r.pending; q != nullptr; q = q->outer_) chain.push_back(q);
    std::vector<EgressEvent> out;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      auto taken = std::exchange((*it)->events_, {});
      out.insert(out.end(), taken.begin(), taken.end());
    }
    return out;
  }
};

PendingUses::PendingUses() { PendingChain::push(*registry_lock(), *this); }

PendingUses::~PendingUses() { PendingChain::unlink(*registry_lock(), *this); }

std::vector<EgressEvent> PendingUses::events() const {
  auto g = registry_lock();
  return PendingChain::events(*this);
}

void record_use(EgressEvent event) {
  EgressSink sink;
  {
    auto g = registry_lock();
    if (g->sink == nullptr) {
      PendingChain::add(*g, event);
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
    queued = PendingChain::take_all(*g);
  }
  for (const auto& e : queued) (*shared)(e);
  return shared;
}

void remove_sink(const EgressSink& sink) {
  auto g = registry_lock();
  if (g->sink == sink) g->sink = nullptr;
}

}  // namespace velmorrith::egress
