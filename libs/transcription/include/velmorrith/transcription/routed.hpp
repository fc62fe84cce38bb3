#pragma once
// RoutedSession: the session the live session holds. It owns one inner session per route, sends
// each source's audio to the first route that names the source, passes key terms and the cloud
// permission to every route, merges the events of all routes into one channel and adds up their
// usage. Built even for a single route.
//
// One forwarder thread (routed_event_forwarder) moves the routes' events into the merged channel,
// draining each route before the next, sleeping 10 ms after a pass that found nothing. Each
// route's session sits behind its own lock, which the forwarder holds only to take one event.
//
// Lifetime: close() stops the forwarder, closes the routes in order, then moves what the routes
// still queued (their last utterances, flushed while closing) into the merged channel, in route
// order, and disconnects it. Dropping the session without close() does the same. The merged
// receiver returned by events() stays readable after close until it reports disconnection.
//
// A poisoned route lock (an inner session that threw while held) is a broken invariant: the
// routed session's operations stop the program, the forwarder ends.

#include <array>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/mutex.hpp"
#include "velmorrith/transcription/transcription.hpp"

namespace velmorrith::transcription::routed {

struct Route {
  std::vector<AudioSource> sources;
  SessionPtr session;
};

// One route's session; empty once closed.
using RouteSlot = support::PoisonableMutex<SessionPtr>;
using RouteSlots = std::vector<std::shared_ptr<RouteSlot>>;

// The forwarder's idle sleep.
inline constexpr std::chrono::milliseconds kIdleSleep{10};

// The forwarder thread's body: passes until `stop` is seen at the start of a pass, or until a send
// on `output` fails because the merged receiver is gone, or a slot's lock is poisoned. Events go
// out unchanged, each slot drained before the next; empty slots and disconnected inner channels
// are skipped.
void routed_event_forwarder(const EventSender& output, const RouteSlots& slots, std::stop_token stop,
                            support::Clock& clock);

class RoutedSession final : public TranscriptionSession {
 public:
  // Takes the routes and starts the forwarder. A forwarder the system refuses fails the start
  // (Refused, "could not start the transcription event forwarder: " and the system's reason)
  // after every route's session has been closed, so none of them is left running.
  [[nodiscard]] static Result<std::unique_ptr<RoutedSession>> start(
      std::vector<Route> routes, std::shared_ptr<support::Clock> clock = support::system_clock());
  ~RoutedSession() override;
  RoutedSession(const RoutedSession&) = delete;
  RoutedSession& operator=(const RoutedSession&) = delete;

  Status push_audio(AudioSource source, std::span<const float> samples, std::int64_t t_us) override;
  // Every route that still holds a session; the error of the last route that failed.
  Status configure(std::vector<KeyTerm> key_terms) override;
  SharedEvents events() override { return events_; }
  // The first close error if any route failed (every route is still closed), else the sums.
  Result<SessionTotals> close() override;
  void set_cloud_allowed(bool allowed) override;
  // The sum over the routes that still hold a session.
  double audio_seconds() override;

 private:
  RoutedSession(std::vector<Route> routes, std::shared_ptr<support::Clock> clock);
  Result<SessionTotals> shut_down();

  // Constant after construction.
  RouteSlots routes_;
  std::array<std::optional<std::size_t>, 2> by_source_{};  // indexed by the AudioSource value
  SharedEvents events_;
  std::shared_ptr<support::Clock> clock_;
  // Owner thread only. Keeps the merged channel open after the forwarder ends, so that close
  // can still move the routes' last events into it.
  std::optional<EventSender> output_;
  std::jthread forwarder_;
  bool closed_ = false;
};

}  // namespace velmorrith::transcription::routed
