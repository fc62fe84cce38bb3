#include "retrieval/egress_ledger.hpp"

#include <limits>

#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::desktop::retrieval {

std::expected<void, std::string> record_egress(RetrievalState& state, std::string_view destination,
                                               std::string_view direction, std::int64_t byte_count,
                                               std::string_view purpose, std::string_view category) {
  if (auto checked = store::check_egress_category(category); !checked) return checked;
  auto guard = state.store.lock();
  VEL_TRY(guard);
  VEL_TRY((*guard)->record_egress(destination, direction, byte_count, purpose, category), support::as_text);
  return {};
}

EgressRowValues egress_row_values(const egress::EgressEvent& event) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return {event.destination, egress::direction_text(event.direction),
          static_cast<std::int64_t>(event.byte_count > kMax ? kMax : event.byte_count), event.purpose,
          event.category.text()};
}

void EgressChannel::send(const egress::EgressEvent& event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(event);
  }
  ready_.notify_one();
}

std::optional<egress::EgressEvent> EgressChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  auto event = queue_.front();
  queue_.pop_front();
  return event;
}

void EgressChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void egress_ledger_writer(EgressChannel& channel, std::weak_ptr<RetrievalState> state) {
  while (auto event = channel.receive()) {
    auto retrieval = state.lock();
    if (!retrieval) continue;
    const auto row = egress_row_values(*event);
    // A row that cannot be written (a poisoned lock, a database error) is lost alone.
    (void)record_egress(*retrieval, row.destination, row.direction, row.byte_count, row.purpose, row.category);
  }
}

support::Result<std::shared_ptr<EgressLedger>> EgressLedger::start(std::weak_ptr<RetrievalState> state) {
  auto channel = std::make_shared<EgressChannel>();
  auto worker = support::spawn_named("egress-ledger", [channel, state = std::move(state)]() mutable {
    egress_ledger_writer(*channel, std::move(state));
  });
  VEL_TRY(worker);
  return std::shared_ptr<EgressLedger>(new EgressLedger(std::move(channel), std::move(*worker)));
}

EgressLedger::~EgressLedger() {
  channel_->close();
  // The thread holds no owner of this object, so it never runs this destructor itself.
  if (worker_.joinable()) worker_.join();
}

support::Result<void> start_egress_ledger(platform::shell::App& app) {
  auto ledger = EgressLedger::start(app.state<RetrievalState>());
  if (!ledger) return std::unexpected(ledger.error().with_context("failed to start the egress ledger writer"));
  std::weak_ptr<EgressChannel> channel = (*ledger)->channel();
  app.manage(std::move(*ledger));
  // The registry is process-wide and outlives this program's state: the sink holds the
  // channel weakly, so a closed or destroyed ledger drops later events instead of keeping
  // anything alive.
  // Once the program has ended (its ledger joined), the registry is no longer this program's:
  // whatever the process does next finds it as before any program.
  auto sink = egress::install_sink([channel](egress::EgressEvent event) {
    if (auto c = channel.lock()) c->send(event);
  });
  app.on_finish([sink] { egress::remove_sink(sink); });
  return {};
}

}  // namespace velmorrith::desktop::retrieval
