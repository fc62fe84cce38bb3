#pragma once
// The egress registry: every network use of the program is declared here as one EgressEvent
// and handed to one sink (the ledger writer). Events declared before a sink exists wait in the
// queue of whoever installs the next sink (`PendingUses`: a program holds one from the start of
// its set-up to its end) and are replayed, in declaration order, when the sink is installed.
//
// Thread safety: every function may be called from any thread. The registry mutex is held only
// to read or change the sink and the queues, never while the sink runs. The mutex is never
// reported as poisoned: the registry's data stays usable whatever a holder left behind.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "velmorrith/support/mutex.hpp"

namespace velmorrith::egress {

// The privacy category of a network use.
class EgressCategory {
 public:
  enum Value : std::uint8_t { content = 0, account = 1, model = 2, encrypted = 3 };

  constexpr EgressCategory(Value v) : value_(v) {}  // NOLINT: implicit on purpose

  // Exactly "content", "account", "model" or "encrypted"; anything else gives nothing.
  [[nodiscard]] static std::optional<EgressCategory> parse(std::string_view text);

  [[nodiscard]] constexpr Value value() const { return value_; }
  [[nodiscard]] std::string_view text() const;
  friend constexpr bool operator==(EgressCategory, EgressCategory) = default;

 private:
  Value value_;
};

enum class EgressDirection : std::uint8_t { outbound = 0, inbound = 1 };

[[nodiscard]] std::string_view direction_text(EgressDirection d);

// One declared network use. The texts are views of string literals compiled into the declaring
// code, so copying an event allocates nothing.
struct EgressEvent {
  std::string_view destination;  // kind of endpoint ("model-host"), not an address
  std::string_view purpose;      // user-visible reason
  std::uint64_t byte_count = 0;
  EgressCategory category = EgressCategory::model;
  EgressDirection direction = EgressDirection::outbound;

  friend bool operator==(const EgressEvent&, const EgressEvent&) = default;
};

// The sink: safe to call from any thread.
using EgressSink = std::shared_ptr<const std::function<void(EgressEvent)>>;

// A queue for the uses declared while no sink is installed, held by whoever installs the next
// sink (a program, from the start of its set-up to its end; a test) and dropped with its
// holder, uses and all: a use waits only for a ledger it belongs to, and none outlives the
// holder it was declared under. Holders nest: the one made last takes the uses, and when it
// goes, later uses wait in the one it found again. With no queue held and no sink installed, a
// use is declared to no one and dropped. Neither copied nor moved: the registry knows it by its
// address while it lives.
class PendingUses {
 public:
  PendingUses();
  ~PendingUses();
  PendingUses(const PendingUses&) = delete;
  PendingUses& operator=(const PendingUses&) = delete;

  // The uses waiting here, in declaration order.
  [[nodiscard]] std::vector<EgressEvent> events() const;

 private:
  friend struct PendingChain;
  // Both guarded by the registry mutex.
  PendingUses* outer_ = nullptr;     // the queue held before this one, if any
  std::vector<EgressEvent> events_;  // declared while no sink was installed, in order
};

struct RegistryData {
  EgressSink sink;                 // null until installed
  PendingUses* pending = nullptr;  // the queue held last, if any
};

using RegistryGuard = support::PoisonableMutex<RegistryData>::Guard;

// Declares one network use. Never fails.
void record_use(EgressEvent event);

// Takes the registry mutex (a poisoned one as it is) and returns its guard.
[[nodiscard]] RegistryGuard registry_lock();

// Installs `sink`, replacing any earlier one, then replays into it, in declaration order, the
// events of every queue held (each is left empty). Returns the installed sink, for remove_sink.
EgressSink install_sink(std::function<void(EgressEvent)> sink);
// The owner of `sink` has ended: when it is still the one installed, later events wait in the
// queue held last again, as before any sink; a sink installed since is left as it is.
void remove_sink(const EgressSink& sink);

}  // namespace velmorrith::egress
