/*
 * Answers questions about the machine: its host name, whether the disk under a path is encrypted,
 * whether the microphone may be used, and how to open the sound settings. Encryption is found by
 * walking the block device tree down from the device that holds the path. Microphone consent comes
 * from one short exchange with the sound server, whose result is stored as a reading that
 * decide_consent then weighs. A probe that cannot find out reports an unknown or empty answer
 * instead of an error.
 */
#include "velmorrith/platform/probes.hpp"

#include <pulse/pulseaudio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <system_error>

#include "velmorrith/platform/process.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::platform::probes {

namespace {

namespace fs = std::filesystem;

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

std::string device_hostname() {
  std::array<char, 256> buf{};
  // One byte is held back so the zero-filled buffer stays terminated even when a long name is cut
  // off.
  if (::gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') return "localhost";
  return unicode::sanitize_utf8(std::string_view(buf.data()));
}

DiskEncryption disk_encryption_of(std::uint32_t major, std::uint32_t minor, const fs::path& sys) {
  const fs::path top = sys / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
  std::error_code ec;
  const fs::path start = fs::canonical(top, ec);
  if (ec) return DiskEncryption::Unknown;  // no block device under this file system
  // Walk the stack downwards through slaves/; a visited set guards against a looping tree.
  std::vector<fs::path> todo = {start};
  std::set<fs::path> seen;
  while (!todo.empty()) {
    fs::path dev = todo.back();
    todo.pop_back();
    if (!seen.insert(dev).second) continue;
    // One encrypted layer anywhere in the stack is enough. For a logical volume on an encrypted
    // partition, the top uuid does not match, but the device found through slaves/ does.
    if (first_line(dev / "dm" / "uuid").starts_with("CRYPT-")) return DiskEncryption::On;
    // A device at the bottom of the stack may have no slaves directory; the error code then makes
    // this loop run zero times.
    for (const auto& slave : fs::directory_iterator(dev / "slaves", ec)) {
      fs::path resolved = fs::canonical(slave.path(), ec);
      if (!ec) todo.push_back(resolved);
    }
    ec.clear();
  }
  return DiskEncryption::Off;
}

DiskEncryption disk_encryption_status(const fs::path& root, const fs::path& sys) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return DiskEncryption::Unknown;
  return disk_encryption_of(::major(st.st_dev), ::minor(st.st_dev), sys);
}

namespace {

// One short connection to the sound server: Allow when it serves a default source, Deny when it
// refuses this client, none when no server answers within two seconds.
std::optional<std::string> sound_server_consent() {
  pa_mainloop* loop = pa_mainloop_new();
  if (loop == nullptr) return std::nullopt;
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Velmorrith");
  pa_context* ctx = pa_context_new_with_proplist(pa_mainloop_get_api(loop), "Velmorrith", props);
  pa_proplist_free(props);
  std::optional<std::string> answer;
  if (ctx != nullptr && pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
    struct Probe {
      bool done = false;
      std::optional<std::string> answer;
    } probe;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool asked = false;
    while (!probe.done && std::chrono::steady_clock::now() < deadline) {
      // Iterating without blocking lets the deadline be checked on each turn; the short sleep
      // below keeps the loop from spinning.
      if (pa_mainloop_iterate(loop, 0, nullptr) < 0) break;
      const pa_context_state_t state = pa_context_get_state(ctx);
      // The request goes out once. Later turns in the ready state fall through to the sleep until
      // the callback sets done.
      if (state == PA_CONTEXT_READY && !asked) {
        asked = true;
        pa_operation* op = pa_context_get_server_info(
            ctx,
            [](pa_context*, const pa_server_info* info, void* user) {
              auto* p = static_cast<Probe*>(user);
              // A null info means the query failed, so done is set with no answer, which is not
              // the same as a refusal.
              if (info != nullptr && info->default_source_name != nullptr && *info->default_source_name != '\0') {
                p->answer = "Allow";
              }
              p->done = true;
            },
            &probe);
        if (op != nullptr) pa_operation_unref(op);
      } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
        if (pa_context_errno(ctx) == PA_ERR_ACCESS) probe.answer = "Deny";
        probe.done = true;
      } else {
        ::usleep(2000);
      }
    }
    answer = probe.answer;
    // On a timeout the request may still be pending with a pointer to probe, so the context is
    // disconnected while probe is alive, and the loop is not iterated again.
    pa_context_disconnect(ctx);
  }
  if (ctx != nullptr) pa_context_unref(ctx);
  pa_mainloop_free(loop);
  return answer;
}

}  // namespace

ConsentReadings read_microphone_consent() {
  ConsentReadings r;
  r.user_unpackaged = sound_server_consent();
  return r;
}

Permission decide_consent(const ConsentReadings& r) {
  const std::optional<std::string>* all[] = {&r.machine, &r.user, &r.user_unpackaged};
  // Two passes let a denial win regardless of position: machine "Allow" with user "Deny" gives
  // Denied. Missing readings and other words fall through to Unknown.
  for (const auto* v : all) {
    if (*v && **v == "Deny") return Permission::Denied;
  }
  for (const auto* v : all) {
    if (*v && **v == "Allow") return Permission::Granted;
  }
  return Permission::Unknown;
}

std::span<const SettingsProgram> sound_settings_programs() {
  // Static storage is needed because the returned span points into this vector.
  static const std::vector<SettingsProgram> programs = {
      {{"gnome-control-center", "sound"}},
      {{"systemsettings", "kcm_pulseaudio"}},
      {{"pavucontrol"}},
  };
  return programs;
}

std::expected<void, std::string> open_settings(std::span<const SettingsProgram> programs, const Launcher& launch) {
  for (const SettingsProgram& p : programs) {
    if (p.argv.empty() || !process::find_program(p.argv[0])) continue;
    // The first installed program settles the outcome: if its launch fails, that error is returned
    // and later entries are not tried.
    return launch(p.argv);
  }
  return std::unexpected(std::system_category().message(ENOENT));
}

}  // namespace velmorrith::platform::probes
