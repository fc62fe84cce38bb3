/*
 * Watches how long a live session has gone without voice and gives notice before and when it
 * counts as over. The watcher polls the clock, feeds the idle time to InactivityWatch and passes
 * what comes back to a toast and to the inactivity event. The watch remembers the previous idle
 * time, the idle time at which it warned and whether it has ended, so evaluate needs its readings
 * in time order. The limits can come from the environment, and their arithmetic saturates so that
 * a huge setting means a very late limit.
 */
#include "live/live_inactivity.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include <fmt/core.h>

#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/unicode.hpp"
#include "base/toasts.hpp"

namespace velmorrith::desktop::live {

using namespace std::chrono_literals;

namespace {

// `s` in microseconds, or the largest count when it is longer than that can hold.
std::chrono::microseconds saturating_us(Seconds s) {
  constexpr auto kMax = std::chrono::microseconds::max().count();
  // Compared in whole seconds before multiplying, since the product itself could overflow. 600 s
  // passes and becomes 600,000,000 us.
  if (s.count() > static_cast<std::uint64_t>(kMax / 1'000'000)) return std::chrono::microseconds::max();
  return std::chrono::microseconds(static_cast<std::chrono::microseconds::rep>(s.count()) * 1'000'000);
}

std::chrono::microseconds saturating_add(std::chrono::microseconds a, std::chrono::microseconds b) {
  // The subtraction cannot overflow while a is not negative, which holds for an idle time that has
  // reached the warning limit.
  if (b.count() > std::chrono::microseconds::max().count() - a.count()) return std::chrono::microseconds::max();
  return a + b;
}

Seconds saturating_add(Seconds a, Seconds b) {
  // An unsigned sum would wrap round to a small number and name a far too short duration.
  if (b.count() > std::numeric_limits<std::uint64_t>::max() - a.count()) return Seconds::max();
  return a + b;
}

}  // namespace

Seconds env_secs_or_default(const char* name, std::uint64_t default_secs) {
  const Seconds fallback(default_secs);
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  const std::string_view value(raw);
  if (!unicode::is_valid_utf8(value)) return fallback;
  std::string_view digits = unicode::trim(value);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  // from_chars takes no plus sign, hence the strip above; this check then turns away "+-5" and
  // "++5".
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return fallback;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The whole text must be one number: " +90 " gives 90, while "90s", "0" and a value beyond 64
  // bits give the default.
  if (ec != std::errc() || end != digits.data() + digits.size() || n == 0) return fallback;
  return Seconds(n);
}

InactivitySettings inactivity_settings_from_env() {
  InactivitySettings s;
  s.warn_after = env_secs_or_default("VELMORRITH_LIVE_INACTIVITY_WARN_SECS", 600);
  s.grace = env_secs_or_default("VELMORRITH_LIVE_INACTIVITY_GRACE_SECS", 120);
  return s;
}

std::string duration_text(Seconds d) {
  const auto n = d.count();
  // Minutes are used only when they come out even: 600 gives "10 minutes", 60 gives "1 minute", 90
  // stays "90 seconds".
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
                                             duration_text(saturating_add(s.warn_after, s.grace)) + " with no speech. It's saved in History."};
    // Resumed speech shows no toast, but the watcher still emits its event.
    case wire::InactivityKind::active: return std::nullopt;
  }
  return std::nullopt;
}

void notify_live_inactivity(platform::shell::App& app, wire::InactivityKind kind, const InactivitySettings& settings) {
  if (auto toast = inactivity_toast(kind, settings)) base::show_notification(app, toast->title, toast->body);
}

std::optional<wire::InactivityKind> InactivityWatch::evaluate(std::chrono::microseconds idle) {
  if (ended_) return std::nullopt;
  std::optional<wire::InactivityKind> send;
  // Idle time shrinks only when voice was heard since the last reading. That withdraws a pending
  // warning, or reports activity after a silence of at least rearm_after that drew no warning.
  if (idle < previous_idle_) {
    if (warned_at_) {
      warned_at_.reset();
      send = wire::InactivityKind::active;
    } else if (previous_idle_ >= saturating_us(settings_.rearm_after)) {
      send = wire::InactivityKind::active;
    }
  } else if (!warned_at_ && idle >= saturating_us(settings_.warn_after)) {
    warned_at_ = idle;
    send = wire::InactivityKind::warning;
  } else if (warned_at_ && idle >= saturating_add(*warned_at_, saturating_us(settings_.grace))) {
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
    in.clock->sleep_for(100ms);
    // Sleeping in tenths of a second lets the stop flag be seen quickly, while the idle time is
    // judged about once a second.
    if (++sleeps < 10) continue;
    sleeps = 0;
    // After the end notice the loop only waits for the stop flag.
    if (watch.ended()) continue;
    const auto idle = std::chrono::microseconds(in.last_voice->idle_us(in.clock->monotonic_now()));
    auto kind = watch.evaluate(idle);
    if (!kind) continue;
    notify_live_inactivity(*in.app, *kind, in.settings);
    wire::LiveInactivityPayload payload{*kind, in.settings.grace.count()};
    if (auto r = in.app->emit(wire::kLiveInactivityEvent, wire::write(payload)); !r) support::diag("TB-18", "{}", r.error().message);
  }
}

}  // namespace velmorrith::desktop::live
