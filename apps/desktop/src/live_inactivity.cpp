/*
 * Turns the time since the last voice into warning, active and end messages for a live session.
 * live_inactivity_watcher reads the idle time about once a second and hands it to
 * InactivityWatch::evaluate, which remembers the previous reading, any open warning and whether
 * the end was reached, and answers only when there is something to tell. The loop then shows a
 * toast, if that kind has one, and emits the event. The two limits come from the environment, with
 * defaults of 600 and 120 seconds.
 */
#include "live_inactivity.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/core.h>

#include "toasts.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop {

using namespace std::chrono_literals;

// Anything but a positive whole number gives the default: unset, malformed UTF-8, zero, overflow
// or trailing text. For example " +90 " gives 90 seconds, while "90s", "-5" and "0" give the
// default.
std::chrono::seconds env_secs_or_default(const char* name, std::uint64_t default_secs) {
  const std::chrono::seconds fallback(static_cast<std::chrono::seconds::rep>(default_secs));
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  const std::string_view value(raw);
  if (!unicode::is_valid_utf8(value)) return fallback;
  std::string_view digits = unicode::trim(value);
  // from_chars does not accept a leading plus, so one is dropped here; the next check then refuses
  // a second sign.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return fallback;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return fallback;
  // Durations are signed 64-bit seconds; a larger count could not be added to.
  if (n > static_cast<std::uint64_t>(std::chrono::seconds::max().count() / 4)) return fallback;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(n));
}

InactivitySettings inactivity_settings_from_env() {
  InactivitySettings s;
  s.warn_after = env_secs_or_default("VELMORRITH_LIVE_INACTIVITY_WARN_SECS", 600);
  s.grace = env_secs_or_default("VELMORRITH_LIVE_INACTIVITY_GRACE_SECS", 120);
  return s;
}

// Minutes are used only when they come out whole: 600 gives "10 minutes", 60 gives "1 minute", 90
// stays "90 seconds".
std::string duration_text(std::chrono::seconds d) {
  const auto n = d.count();
  if (n >= 60 && n % 60 == 0) return fmt::format("{} minute{}", n / 60, n / 60 == 1 ? "" : "s");
  return fmt::format("{} second{}", n, n == 1 ? "" : "s");
}

std::optional<Toast> inactivity_toast(wire::InactivityKind kind, const InactivitySettings& s) {
  switch (kind) {
    case wire::InactivityKind::warning:
      return Toast{"Is your interview still going?",
                   "No one has spoken for " + duration_text(s.warn_after) + ". Velmorrith will end your live session in " +
                       duration_text(s.grace) + ". Open Velmorrith to keep going."};
    case wire::InactivityKind::end:
      return Toast{"Live session ended", "Velmorrith ended your live session after " +
                                             duration_text(s.warn_after + s.grace) + " with no speech. It's saved in History."};
    // No toast for a resumed session; the watcher still emits the event for this kind.
    case wire::InactivityKind::active: return std::nullopt;
  }
  return std::nullopt;
}

void notify_live_inactivity(platform::shell::App& app, wire::InactivityKind kind, const InactivitySettings& settings) {
  if (auto toast = inactivity_toast(kind, settings)) toasts::show_notification(app, toast->title, toast->body);
}

// Expects successive readings of one silence. With limits of 600 and 120 seconds, a reading of
// 600.4 s warns and the end comes at 720.4 s or later, because the grace counts from the reading
// that warned.
std::optional<wire::InactivityKind> InactivityWatch::evaluate(std::chrono::microseconds idle) {
  if (ended_) return std::nullopt;
  std::optional<wire::InactivityKind> send;
  // Idle time can only shrink when a voice was heard since the last reading. That withdraws an
  // open warning, or reports activity after a silence of at least rearm_after that had no warning.
  if (idle < previous_idle_) {
    if (warned_at_) {
      warned_at_.reset();
      send = wire::InactivityKind::active;
    } else if (previous_idle_ >= settings_.rearm_after) {
      send = wire::InactivityKind::active;
    }
  } else if (!warned_at_ && idle >= settings_.warn_after) {
    warned_at_ = idle;
    send = wire::InactivityKind::warning;
  } else if (warned_at_ && idle >= *warned_at_ + settings_.grace) {
    // The end is final: later calls return nothing, even if someone speaks again.
    ended_ = true;
    send = wire::InactivityKind::end;
  }
  previous_idle_ = idle;
  return send;
}

void live_inactivity_watcher(InactivityInputs in) {
  InactivityWatch watch(in.settings);
  int sleeps = 0;
  while (!in.stop->load()) {
    // Short sleeps let a stop be noticed within about 100 ms, while only every tenth one leads to
    // a reading.
    in.clock->sleep_for(100ms);
    if (++sleeps < 10) continue;
    sleeps = 0;
    // After the end the loop keeps idling until stop is set, without further readings.
    if (watch.ended()) continue;
    const auto idle = std::chrono::microseconds(in.last_voice->idle_us(in.clock->monotonic_now()));
    auto kind = watch.evaluate(idle);
    if (!kind) continue;
    notify_live_inactivity(*in.app, *kind, in.settings);
    wire::LiveInactivityPayload payload{*kind, static_cast<std::uint64_t>(in.settings.grace.count())};
    // A failed emit is only logged; evaluate has already moved on, so the message is not sent
    // again.
    if (auto r = in.app->emit(wire::kLiveInactivityEvent, wire::write(payload)); !r) support::diag("TB-18", "{}", r.error().message);
  }
}

}  // namespace velmorrith::desktop
