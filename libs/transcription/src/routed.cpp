/*
 * Joins several transcription sessions into one: audio goes to the route that carries its source,
 * and a forwarder thread polls the routes' events into one output channel. Each session sits in a
 * locked slot shared by the callers and the forwarder, and an emptied slot means a closed route.
 * Shutdown must stop and join the forwarder first, then close the sessions, then pass on their
 * last events before the output goes.
 */
#include "velmorrith/transcription/routed.hpp"

#include <string>

#include "velmorrith/support/thread.hpp"

namespace velmorrith::transcription::routed {

namespace {

// The index into by_source_; a source other than Mic gets 1.
std::size_t index_of(AudioSource source) { return source == AudioSource::Mic ? 0 : 1; }

// The routed session's own use of a route lock: a poisoned one stops the program.
RouteSlot::Guard lock_route(RouteSlot& slot) {
  auto guard = slot.lock();
  if (!guard) stop_program(guard.error());
  return std::move(*guard);
}

}  // namespace

// Unlike in lock_route, a failed lock here ends the forwarder and not the program.
void routed_event_forwarder(const EventSender& output, const RouteSlots& slots, std::stop_token stop,
                            support::Clock& clock) {
  while (!stop.stop_requested()) {
    bool busy = false;
    for (const auto& slot : slots) {
      while (true) {
        // Declared outside the lock's scope so that the send below happens with the slot free for
        // push_audio and other callers.
        std::optional<TranscriptionEvent> taken;
        {
          auto guard = slot->lock();
          if (!guard) return;  // a holder failed: the invariant is gone
          if (!**guard) break;
          auto received = (**guard)->events()->try_recv();
          if (!received) break;  // empty, or disconnected (treated as empty)
          taken = std::move(*received);
        }
        if (!output.send(std::move(*taken))) return;
        busy = true;
      }
    }
    // Sleeps only after a round that found nothing, so a burst of events is passed on without
    // pauses.
    if (!busy) clock.sleep_for(kIdleSleep, stop);
  }
}

RoutedSession::RoutedSession(std::vector<Route> routes, std::shared_ptr<support::Clock> clock)
    : clock_(std::move(clock)) {
  routes_.reserve(routes.size());
  for (std::size_t r = 0; r < routes.size(); ++r) {
    for (AudioSource source : routes[r].sources) {
      auto& carrier = by_source_[index_of(source)];
      if (!carrier) carrier = r;  // the first route naming a source carries it
    }
    // A route gets a slot even if it carries no source, so r stays its index in routes_.
    routes_.push_back(std::make_shared<RouteSlot>("transcription route lock", std::move(routes[r].session)));
  }
  auto [tx, rx] = support::make_channel<TranscriptionEvent>();
  events_ = std::make_shared<EventReceiver>(std::move(rx));
  output_ = std::move(tx);
}

Result<std::unique_ptr<RoutedSession>> RoutedSession::start(std::vector<Route> routes,
                                                            std::shared_ptr<support::Clock> clock) {
  std::unique_ptr<RoutedSession> session(new RoutedSession(std::move(routes), std::move(clock)));
  // The thread works on its own copies of the sender, the slots and the clock, and does not touch
  // the session object.
  auto thread = support::spawn_named(
      "tr-routed", [tx = *session->output_, slots = session->routes_, clock = session->clock_](std::stop_token stop) {
        routed_event_forwarder(tx, slots, stop, *clock);
      });
  if (!thread) {
    // A system at its limit of threads: the routes' sessions (and their own threads) are closed
    // before the start fails, with the system's reason.
    (void)session->shut_down();
    return std::unexpected(
        TranscriptionError::refused("could not start the transcription event forwarder: " + thread.error().message));
  }
  session->forwarder_ = std::move(*thread);
  return session;
}

RoutedSession::~RoutedSession() {
  if (!closed_) (void)shut_down();
}

Status RoutedSession::push_audio(AudioSource source, std::span<const float> samples, std::int64_t t_us) {
  const auto& carrier = by_source_[index_of(source)];
  if (!carrier) {
    return std::unexpected(TranscriptionError::protocol("no session carries " + std::string(debug_name(source))));
  }
  auto guard = lock_route(*routes_[*carrier]);
  // The slot is empty once shut_down has taken the session.
  if (!*guard) return std::unexpected(TranscriptionError::closed());
  return (*guard)->push_audio(source, samples, t_us);
}

Status RoutedSession::configure(std::vector<KeyTerm> key_terms) {
  Status result;
  for (const auto& slot : routes_) {
    auto guard = lock_route(*slot);
    if (!*guard) continue;
    auto configured = (*guard)->configure(key_terms);
    // One route's failure does not keep the rest from being configured; of several failures the
    // last is returned.
    if (!configured) result = std::unexpected(std::move(configured.error()));
  }
  return result;
}

Result<SessionTotals> RoutedSession::close() {
  if (closed_) return std::unexpected(TranscriptionError::closed());
  return shut_down();
}

Result<SessionTotals> RoutedSession::shut_down() {
  // Set first, so that the destructor does not shut down again.
  closed_ = true;
  // After the join the forwarder no longer takes events, so the leftovers below cannot overtake
  // any it had already taken. The thread is not joinable if it never started.
  if (forwarder_.joinable()) {
    forwarder_.request_stop();
    forwarder_.join();
  }
  // Close every route (each lock released before its session is closed), keeping each route's
  // receiver so that what it flushed while closing still reaches the owner.
  std::vector<SharedEvents> leftovers;
  SessionTotals sums;
  std::optional<TranscriptionError> first_error;
  for (const auto& slot : routes_) {
    SessionPtr session;
    {
      auto guard = lock_route(*slot);
      session = std::move(*guard);
    }
    if (!session) continue;
    // Taken before close, and held on after the session itself is destroyed at the end of this
    // round.
    leftovers.push_back(session->events());
    auto closed = session->close();
    if (closed) {
      sums.audio_seconds += closed->audio_seconds;
      sums.count += closed->count;
    } else if (!first_error) {
      // Later failures are dropped, but the loop still closes the remaining routes.
      first_error = std::move(closed.error());
    }
  }
  for (const auto& route_events : leftovers) {
    while (auto ev = route_events->try_recv()) {
      if (!output_->send(std::move(*ev))) break;
    }
  }
  output_.reset();
  if (first_error) return std::unexpected(std::move(*first_error));
  return sums;
}

void RoutedSession::set_cloud_allowed(bool allowed) {
  for (const auto& slot : routes_) {
    auto guard = lock_route(*slot);
    if (*guard) (*guard)->set_cloud_allowed(allowed);
  }
}

// Closed routes add nothing, so the sum is 0 after shut_down.
double RoutedSession::audio_seconds() {
  double sum = 0.0;
  for (const auto& slot : routes_) {
    auto guard = lock_route(*slot);
    if (*guard) sum += (*guard)->audio_seconds();
  }
  return sum;
}

}  // namespace velmorrith::transcription::routed
