// g++ 12 reports moving a command out of the channel's optional as a use of uninitialised
// memory (a known false positive of its variant-in-optional analysis at -O2).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "velmorrith/transcription/failover.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/mutex.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::transcription::failover {

namespace {

// The reason a cloud tier is left when the user switches cloud transcription off.
constexpr std::string_view kCloudSwitchedOff = "cloud transcription is switched off";

using namespace std::chrono_literals;
using Counter = support::PoisonableMutex<double>;
using CommandSender = support::Sender<TranscriptionCommand>;
using CommandReceiver = support::Receiver<TranscriptionCommand>;

constexpr auto kEventWait = 50ms;

// The worker: the only thread that touches the tier sessions, the settings, the serving index
// and the banked seconds.
class Worker {
 public:
  Worker(std::shared_ptr<FailoverTranscriptionProvider> provider, std::size_t index, SessionPtr session,
         SessionSettings settings, CommandReceiver commands, EventSender events, std::shared_ptr<Counter> billed,
         std::shared_ptr<support::Clock> clock)
      : provider_(std::move(provider)),
        current_index_(index),
        current_(std::move(session)),
        settings_(std::move(settings)),
        events_(std::move(events)),
        commands_(std::move(commands)),
        billed_(std::move(billed)),
        clock_(std::move(clock)) {}

  // For a worker whose thread never started: closes the tier it was handed.
  void abandon() { leave_current(); }

  void run() {
    while (true) {
      if (!command_phase()) return;
      if (!event_phase()) return;
      account();
      watch_service();
    }
  }

 private:
  const std::vector<ProviderPtr>& tiers() const { return provider_->tiers(); }
  TierKind kind_of(std::size_t i) const { return tiers()[i]->tier(); }
  bool serving_cloud() const { return serving_ && kind_of(current_index_) == TierKind::Cloud; }

  // Up to kCommandsPerTurn commands without waiting; false when the worker is to end.
  bool command_phase() {
    for (std::size_t taken = 0; taken < kCommandsPerTurn; ++taken) {
      auto command = commands_.try_recv();
      if (!command) {
        if (command.error() == support::TryRecvError::Empty) return true;
        // The owner dropped the session without closing it.
        leave_current();
        return false;
      }
      if (!handle(std::move(*command))) return false;
    }
    return true;
  }

  bool handle(TranscriptionCommand command) {
    return std::visit(
        [&](auto& c) -> bool {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, command::PushAudio>) {
            auto pushed = current_->push_audio(c.source, c.samples, c.t_us);
            // The failed chunk is dropped: the next tier starts with new audio only.
            if (!pushed) return fail_over("push failed: " + pushed.error().display(), cloud_allowed_);
            return true;
          } else if constexpr (std::is_same_v<C, command::Configure>) {
            settings_.key_terms = c.key_terms;
            (void)current_->configure(std::move(c.key_terms));
            return true;
          } else if constexpr (std::is_same_v<C, command::SetCloudAllowed>) {
            return c.allowed ? allow_cloud() : forbid_cloud();
          } else {
            leave_current();
            return false;
          }
        },
        command);
  }

  bool allow_cloud() {
    cloud_allowed_ = true;
    if (kind_of(current_index_) != TierKind::Local) return true;
    auto started = start_first_available(tiers(), 0, current_index_, true, settings_);
    if (!started) return true;  // keep serving on the local tier
    leave_current();
    current_ = std::move(started->first);
    current_index_ = started->second;
    serving_ = true;
    send(event::Tier{kind_of(current_index_), "cloud transcription is available again"});
    return true;
  }

  bool forbid_cloud() {
    cloud_allowed_ = false;
    if (kind_of(current_index_) != TierKind::Cloud) return true;
    return fail_over(std::string(kCloudSwitchedOff), false);
  }

  // One event wait on the serving tier; false when the worker is to end.
  bool event_phase() {
    std::expected<TranscriptionEvent, support::RecvTimeoutError> received =
        std::unexpected(support::RecvTimeoutError::Timeout);
    {
      SharedEvents tier_events = current_->events();
      received = tier_events->recv_timeout(kEventWait, *clock_);
    }
    if (!received) {
      if (received.error() == support::RecvTimeoutError::Timeout) return true;
      return fail_over("session's own event channel closed unexpectedly", cloud_allowed_);
    }
    if (auto* error = std::get_if<event::Error>(&*received)) {
      return fail_over("provider error: " + error->message, cloud_allowed_);
    }
    if (!send(std::move(*received))) {
      // Nobody reads any more.
      (void)current_->close();
      return false;
    }
    return true;
  }

  void account() {
    auto billed = billed_->lock();
    if (!billed) return;
    **billed = banked_seconds_ + (serving_cloud() ? current_->audio_seconds() : 0.0);
  }

  // Tells the user when the serving cloud tier's service stays silent, and when it answers after
  // that. Each tier it serves starts the watch afresh (leave_current ends it).
  void watch_service() {
    if (!serving_cloud()) return;
    if (current_->awaiting_service()) {
      const auto now = clock_->monotonic_now();
      if (!awaiting_since_) awaiting_since_ = now;
      if (!told_silent_ && now - *awaiting_since_ >= kServiceSilentNoticeAfter) {
        told_silent_ = true;
        send(event::Tier{TierKind::Cloud, std::string(kServiceNotAnswering)});
      }
      return;
    }
    awaiting_since_.reset();
    if (std::exchange(told_silent_, false)) send(event::Tier{TierKind::Cloud, std::string(kServiceAnswered)});
  }

  // Leaves the serving tier: closes it and forwards what it still queued (its last utterance,
  // flushed while it stopped) before anything else is sent. An Error left there is dropped: the
  // tier is already being left.
  void leave_current() {
    if (!serving_) return;
    SessionPtr leaving = std::exchange(current_, std::make_unique<NullSession>());
    serving_ = false;
    awaiting_since_.reset();
    told_silent_ = false;
    SharedEvents left = leaving->events();
    (void)leaving->close();
    leaving.reset();
    while (true) {
      auto ev = left->try_recv();
      if (!ev) break;
      if (std::holds_alternative<event::Error>(*ev)) continue;
      if (!send(std::move(*ev))) break;
    }
  }

  // Moves on to the next tier that starts; true when one now serves.
  bool fail_over(const std::string& reason, bool cloud_allowed) {
    if (serving_cloud()) banked_seconds_ += current_->audio_seconds();
    if (support::diagnostics_enabled_now()) support::write_diag_line("TR-01", reason);
    leave_current();
    auto started = start_first_available(tiers(), current_index_ + 1, tiers().size(), cloud_allowed, settings_);
    if (!started) {
      if (support::diagnostics_enabled_now()) {
        support::write_diag_line("TR-02", "all transcription tiers exhausted (" + reason + "); last error: " +
                                              started.error().detail());
      }
      const bool switched_off = reason == kCloudSwitchedOff;
      const bool unusable = started.error().kind() == TranscriptionError::Kind::ModelUnusable;
      send(event::Error{std::string(switched_off ? kTiersExhaustedCloudOff
                                    : unusable   ? kTiersExhaustedModelUnusable
                                                 : kTiersExhausted)});
      return false;
    }
    current_ = std::move(started->first);
    current_index_ = started->second;
    serving_ = true;
    send(event::Tier{kind_of(current_index_), reason});
    return true;
  }

  bool send(TranscriptionEvent ev) { return events_.send(std::move(ev)).has_value(); }

  std::shared_ptr<FailoverTranscriptionProvider> provider_;
  std::size_t current_index_;
  SessionPtr current_;
  bool serving_ = true;  // false while a NullSession stands in for the serving tier
  SessionSettings settings_;
  bool cloud_allowed_ = true;
  double banked_seconds_ = 0.0;
  // Since when the serving cloud tier has been waiting for its service, and whether the user has
  // been told it is silent.
  std::optional<support::Clock::MonoTime> awaiting_since_;
  bool told_silent_ = false;
  EventSender events_;
  // Declared after events_, so released before it: once the owner sees its event channel
  // disconnect, every later push is refused.
  CommandReceiver commands_;
  std::shared_ptr<Counter> billed_;
  std::shared_ptr<support::Clock> clock_;
};

class FailoverSession final : public TranscriptionSession {
 public:
  FailoverSession(CommandSender commands, SharedEvents events, std::shared_ptr<Counter> pushed,
                  std::shared_ptr<Counter> billed)
      : commands_(std::move(commands)), events_(std::move(events)), pushed_(std::move(pushed)), billed_(std::move(billed)) {}

  void attach(std::jthread worker) { worker_ = std::move(worker); }

  // A dropped session disconnects its commands, so the worker closes its tier and ends.
  ~FailoverSession() override {
    commands_.reset();
    if (worker_.joinable()) worker_.join();
  }

  Status push_audio(AudioSource source, std::span<const float> samples, std::int64_t t_us) override {
    if (!queue(command::PushAudio{std::vector<float>(samples.begin(), samples.end()), t_us, source})) {
      return std::unexpected(TranscriptionError::closed());
    }
    // Counted once queued.
    if (auto pushed = pushed_->lock()) **pushed += seconds_of(samples.size());
    return {};
  }

  Status configure(std::vector<KeyTerm> key_terms) override {
    if (!queue(command::Configure{std::move(key_terms)})) return std::unexpected(TranscriptionError::closed());
    return {};
  }

  SharedEvents events() override { return events_; }

  Result<SessionTotals> close() override {
    (void)queue(command::Close{});
    if (worker_.joinable()) worker_.join();
    commands_.reset();
    double pushed = 0.0;
    if (auto guard = pushed_->lock()) pushed = **guard;
    return SessionTotals{pushed, 0};
  }

  void set_cloud_allowed(bool allowed) override { (void)queue(command::SetCloudAllowed{allowed}); }

  double audio_seconds() override {
    auto billed = billed_->lock();
    return billed ? **billed : 0.0;
  }

 private:
  bool queue(TranscriptionCommand command) { return commands_ && commands_->send(std::move(command)).has_value(); }

  std::optional<CommandSender> commands_;  // reset by close and by the destructor
  SharedEvents events_;
  std::shared_ptr<Counter> pushed_;  // written here
  std::shared_ptr<Counter> billed_;  // written by the worker
  std::jthread worker_;
};

}  // namespace

Result<std::pair<SessionPtr, std::size_t>> start_first_available(const std::vector<ProviderPtr>& tiers,
                                                                 std::size_t from, std::size_t to, bool cloud_allowed,
                                                                 const SessionSettings& settings) {
  std::optional<TranscriptionError> last_error;
  for (std::size_t i = from; i < to && i < tiers.size(); ++i) {
    if (!cloud_allowed && tiers[i]->tier() == TierKind::Cloud) continue;
    auto started = tiers[i]->start(settings);
    if (started) return std::pair{std::move(*started), i};
    last_error = std::move(started.error());
  }
  if (last_error) return std::unexpected(std::move(*last_error));
  return std::unexpected(TranscriptionError::connection("no transcription providers configured"));
}

std::shared_ptr<FailoverTranscriptionProvider> FailoverTranscriptionProvider::create(
    std::vector<ProviderPtr> tiers, std::shared_ptr<support::Clock> clock) {
  if (tiers.empty()) stop_program("FailoverTranscriptionProvider needs at least one provider");
  return std::shared_ptr<FailoverTranscriptionProvider>(
      new FailoverTranscriptionProvider(std::move(tiers), std::move(clock)));
}

Result<SessionPtr> FailoverTranscriptionProvider::start(SessionSettings settings) {
  auto started = start_first_available(tiers_, 0, tiers_.size(), true, settings);
  VEL_TRY(started);
  auto [session, index] = std::move(*started);

  auto [command_tx, command_rx] = support::make_channel<TranscriptionCommand>();
  auto [event_tx, event_rx] = support::make_channel<TranscriptionEvent>();
  auto pushed = std::make_shared<Counter>("transcription pushed seconds lock", 0.0);
  auto billed = std::make_shared<Counter>("transcription billed seconds lock", 0.0);
  if (index > 0) {
    (void)event_tx.send(event::Tier{tiers_[index]->tier(), "the first transcription tier could not start"});
  }

  auto owner = std::make_unique<FailoverSession>(std::move(command_tx),
                                                 std::make_shared<EventReceiver>(std::move(event_rx)), pushed, billed);
  auto worker = std::make_shared<Worker>(shared_from_this(), index, std::move(session), std::move(settings),
                                         std::move(command_rx), std::move(event_tx), billed, clock_);
  auto thread = support::spawn_named("tr-failover", [worker]() mutable {
    worker->run();
    // The worker's event sender goes with it, so the owner's channel reports disconnection.
    worker.reset();
  });
  if (!thread) {
    // A system at its limit of threads: the tier that started is closed (its own threads joined)
    // before the start fails with the system's reason; the owner then goes with nothing to join.
    worker->abandon();
    return std::unexpected(
        TranscriptionError::refused("could not start the transcription failover worker: " + thread.error().message));
  }
  worker.reset();  // the thread's copy is the only one: the worker goes when the thread ends
  owner->attach(std::move(*thread));
  return owner;
}

}  // namespace velmorrith::transcription::failover
