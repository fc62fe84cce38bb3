#pragma once
// The egress ledger's writer: the egress registry may declare a network use on any thread,
// including threads that must not wait for the database, so its sink only queues the event;
// one thread, "egress-ledger", writes one ledger row per event, in the order received.
//
// Thread safety: `EgressChannel` and `record_egress` may be used from any thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "retrieval/retrieval_state.hpp"
#include "velmorrith/egress/registry.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/error.hpp"

namespace velmorrith::desktop::retrieval {

// Writes one ledger row: the category is checked before any lock is taken ("unknown egress
// category: <text>"); a poisoned store lock is "local index lock poisoned"; a direction the
// table refuses, or any other database failure, is the database error's text.
[[nodiscard]] std::expected<void, std::string> record_egress(RetrievalState& state, std::string_view destination,
                                                             std::string_view direction, std::int64_t byte_count,
                                                             std::string_view purpose, std::string_view category);

// The row values of an event: the direction's and category's texts, and the byte count clamped
// to the largest signed 64-bit value (the column is signed).
struct EgressRowValues {
  std::string_view destination;
  std::string_view direction;
  std::int64_t byte_count = 0;
  std::string_view purpose;
  std::string_view category;
};
[[nodiscard]] EgressRowValues egress_row_values(const egress::EgressEvent& event);

// Unbounded, many senders, one receiver. Once closed, sends are dropped and `receive` answers
// nothing as soon as the queue is empty.
class EgressChannel {
 public:
  void send(const egress::EgressEvent& event);
  // Waits without a time limit for the next event; nothing once closed and drained.
  [[nodiscard]] std::optional<egress::EgressEvent> receive();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<egress::EgressEvent> queue_;  // guarded by mutex_
  bool closed_ = false;                    // guarded by mutex_
};

// The writer loop: receives until the channel is closed and drained; each event becomes a
// `record_egress` call whose failure loses that row only. The state is held weakly so the
// thread never owns the program's state; once it is gone, events are dropped.
void egress_ledger_writer(EgressChannel& channel, std::weak_ptr<RetrievalState> state);

// Owns the "egress-ledger" thread and its channel (managed state). Destroying it closes the
// channel, which lets the thread write what is queued and end, and joins it.
class EgressLedger {
 public:
  [[nodiscard]] static support::Result<std::shared_ptr<EgressLedger>> start(std::weak_ptr<RetrievalState> state);
  ~EgressLedger();
  EgressLedger(const EgressLedger&) = delete;
  EgressLedger& operator=(const EgressLedger&) = delete;

  // The sending end, for the registry's sink; it outlives the owner safely (sends are then
  // dropped).
  [[nodiscard]] std::shared_ptr<EgressChannel> channel() const { return channel_; }

 private:
  EgressLedger(std::shared_ptr<EgressChannel> channel, std::jthread worker)
      : channel_(std::move(channel)), worker_(std::move(worker)) {}
  std::shared_ptr<EgressChannel> channel_;
  std::jthread worker_;
};

// The setup step: starts the writer, registers its owner, then installs the registry's sink,
// which also delivers the events declared before it existed. Fails with "failed to start the
// egress ledger writer".
[[nodiscard]] support::Result<void> start_egress_ledger(platform::shell::App& app);

}  // namespace velmorrith::desktop::retrieval
