/*
 * Answers front-end questions about the machine, such as battery, disk encryption, capability and
 * voice, and reads practice questions aloud. The battery, encryption and voice-availability probes
 * come from a ProbeBodies set, either registered with the app or the machine's own, and run on the
 * blocking pool through on_blocking_pool. That wrapper turns a failed join into a fixed answer.
 * The voice commands and stop_speaking share one process-wide speaker, so a stop from one thread
 * reaches speech started on another. The remaining commands answer directly on the delivering
 * thread.
 */
#include "account/device_probes.hpp"

#include "base/args.hpp"
#include "base/platform_support.hpp"
#include "base/command.hpp"
#include "live/capture_session.hpp"
#include "velmorrith/platform/power.hpp"
#include "velmorrith/platform/probes.hpp"
#include "velmorrith/platform/process.hpp"
#include "velmorrith/platform/speech.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/local-retrieval/probe.hpp"
#include "wire/wire_device.hpp"
#include "wire/wire_retrieval.hpp"

#include <utility>

namespace velmorrith::desktop::account {

namespace shell = platform::shell;
using shell::CommandRequest;
using shell::Reply;

namespace {

// Runs `fn` on the blocking pool from a task and answers with its JSON text, or with `fixed`
// when the join fails.
template <class F>
void on_blocking_pool(CommandRequest req, std::string_view fixed, F fn) {
  // `fixed` is captured as a view and read only after the probe ends, so it must outlive the
  // command call. The callers here pass string literals, which do.
  base::on_task(std::move(req), [fixed, fn = std::move(fn)](CommandRequest& req) {
    auto join = req.app->runtime().spawn_blocking(fn);
    return Reply::ok(joined_or(join.get(), fixed));
  });
}

platform::speech::Speaker& speaker() {
  // Both statics are built on first use, which the language makes safe when several threads arrive
  // together. The clock comes first so that it exists before the speaker that takes it and is
  // destroyed after it.
  static support::SystemClock clock;
  static platform::speech::Speaker s(clock);
  return s;
}

ProbeBodies machine_bodies() {
  return ProbeBodies{[] { return platform::power::is_low_battery(); },
                     [] { return platform::probes::disk_encryption_status(); },
                     [] { return speaker().available(); }};
}

}  // namespace

ProbeBodies with_machine_probes(ProbeBodies bodies) {
  ProbeBodies machine = machine_bodies();
  // Calling an empty std::function throws, so each gap is filled before use. A set holding only
  // low_battery keeps that one and gains the machine's encryption and voice probes.
  if (!bodies.low_battery) bodies.low_battery = machine.low_battery;
  if (!bodies.disk_encryption) bodies.disk_encryption = machine.disk_encryption;
  if (!bodies.voice_available) bodies.voice_available = machine.voice_available;
  return bodies;
}

ProbeBodies probe_bodies(const shell::App& app) {
  // A registered set is returned as it stands, with no gaps filled, so one with empty members
  // should pass through with_machine_probes before it is registered. The caller gets its own copy.
  if (auto registered = app.try_state<ProbeBodies>()) return *registered;
  return machine_bodies();
}

std::string joined_or(const std::expected<std::string, std::string>& joined, std::string_view fixed) {
  return joined ? *joined : std::string(fixed);
}

void device_hostname(CommandRequest req) {
  base::now(std::move(req), [](CommandRequest&) { return json::Value(platform::probes::device_hostname()); });
}

void disk_encryption_status(CommandRequest req) {
  // The probe is taken out before `req` is moved into the wrapper, since req.app must not be read
  // after the move.
  auto probe = probe_bodies(*req.app).disk_encryption;
  // The inner quotes belong to the value: the fallback is sent as JSON text, so it has to be a
  // complete JSON string.
  on_blocking_pool(std::move(req), R"("unknown")", [probe = std::move(probe)] {
    switch (probe()) {
      case platform::probes::DiskEncryption::On: return wire::write(wire::DiskEncryptionState::on);
      case platform::probes::DiskEncryption::Off: return wire::write(wire::DiskEncryptionState::off);
      // Unknown leaves the switch and shares the final return, so a value outside the named cases
      // also reads as unknown.
      case platform::probes::DiskEncryption::Unknown: break;
    }
    return wire::write(wire::DiskEncryptionState::unknown);
  });
}

void open_privacy_settings(CommandRequest req) {
  base::now(std::move(req),
            base::args(base::enumeration<wire::PrivacySettingsTarget>("target", wire::kPrivacySettingsTarget)),
            [](CommandRequest&, wire::PrivacySettingsTarget target) {
              // Decided before anything is launched. Other targets all open the sound settings.
              if (target == wire::PrivacySettingsTarget::system_audio) {
                return Reply::error("There's no settings page for this on this computer.");
              }
              auto opened = platform::probes::open_settings(platform::probes::sound_settings_programs(),
                                                            &platform::process::launch_detached);
              if (!opened) return Reply::error("Couldn't open Settings: " + opened.error());
              return Reply::null();
            });
}

void capture_permission_status(CommandRequest req) {
  base::now(std::move(req), [](CommandRequest&) { return Reply::ok(wire::write(live::microphone_consent_probe())); });
}

void power_low_battery(CommandRequest req) {
  auto probe = probe_bodies(*req.app).low_battery;
  // The bare words are already valid JSON booleans. If the probe throws, the answer is "false", so
  // a failed reading counts as a battery that is not low.
  on_blocking_pool(std::move(req), "false", [probe = std::move(probe)] { return std::string(probe() ? "true" : "false"); });
}

void platform_support(CommandRequest req) {
  base::now(std::move(req), [](CommandRequest&) { return Reply::ok(base::support_json(base::platform_verdict())); });
}

void desktop_platform_info(CommandRequest req) {
  base::now(std::move(req), [](CommandRequest&) { return Reply::ok(wire::write(base::platform_info())); });
}

void capability_probe(CommandRequest req) {
  // Runs on the delivering thread, as a sync command does; the probe takes well under a second.
  base::now(std::move(req),
            [](CommandRequest&) { return Reply::ok(wire::write(wire::machine_capability(probe::probe_machine()))); });
}

void practice_voice_available(CommandRequest req) {
  auto probe = probe_bodies(*req.app).voice_available;
  // A probe that throws reads as no voice being available, and the front end gets no error.
  on_blocking_pool(std::move(req), "false", [probe = std::move(probe)] { return std::string(probe() ? "true" : "false"); });
}

void practice_voice_speak(CommandRequest req) {
  base::on_task(std::move(req), base::args(base::text("text")),
                [](CommandRequest& req, std::string text) -> std::expected<void, std::string> {
                  // The wait for the speech holds a blocking-pool thread, never a task worker.
                  auto join = req.app->runtime().spawn_blocking([text = std::move(text)] { return speaker().speak(text); });
                  // Two failures are possible: the join's, returned from this line, and the
                  // speaker's own, carried in `spoken` and returned next.
                  VEL_ASSIGN_OR_RETURN(auto spoken, join.get());
                  return spoken;
                });
}

void practice_voice_stop(CommandRequest req) {
  // Goes through base::now, so the stop does not wait for a task worker while a speak call is
  // still pending.
  base::now(std::move(req), [](CommandRequest&) { speaker().stop(); });
}

// If the speaker has not been used yet, this call builds it before stopping it.
void stop_speaking() { speaker().stop(); }

}  // namespace velmorrith::desktop::account
