#include "app/crash_reports.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "base/args.hpp"
#include "base/command.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/panic.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxReports = 20;
constexpr std::size_t kMaxFileBytes = 120;

#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "x86";
#else
constexpr std::string_view kArch = "unknown";
#endif
constexpr std::string_view kOs = "linux";

// Where this toolchain's standard library keeps its sources (the headers of libstdc++, under
// a folder per compiler version).
constexpr std::string_view kToolchainPrefix = "/usr/include/c++/";

// The marker path with its extension replaced by `ext`.
fs::path with_extension(fs::path p, std::string_view ext) {
  p.replace_extension(std::string(ext));
  return p;
}

// Appends the bytes in one write, creating the file when missing; failures are ignored.
void append(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)support::write_all(fd, bytes);
  ::close(fd);
}

// The whole file as UTF-8 text; empty when it cannot be read or is not valid UTF-8.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  if (!unicode::is_valid_utf8(text)) return {};
  return text;
}

// Lines end at "\n", a "\r" before it belongs to the ending, and a last line without one
// counts.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string normalise(std::string_view path) {
  std::string out(path);
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::optional<std::string> home_folder() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && unicode::is_valid_utf8(v)) return normalise(v);
  }
  return std::nullopt;
}

struct HookState {
  fs::path log_path, reports_path, marker_path;
  support::PanicHook previous;
  // Set when the program that installed the hook has ended: from then on it records nothing and
  // only hands the panic on (it stays in the chain when a later program's hook holds it).
  std::atomic<bool> ended{false};
};

void record(const HookState& st, const support::PanicInfo& info) {
  std::string location = std::string(info.file) + ":" + std::to_string(info.line) + ":" + std::to_string(info.column);
  std::string message = info.message ? std::string(*info.message) : std::string("non-string panic payload");
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(since).count();
  append(st.log_path, "[unix:" + std::to_string(secs) + "] panic at " + location + ": " + message + "\n");
  std::string report = report_line(scrub_source_path(info.file), info.line) + "\n";
  if (lines_of(read_text(st.reports_path)).size() < kMaxReports) append(st.reports_path, report);
  append(st.marker_path, "x");
}

void on_panic(const HookState& st, const support::PanicInfo& info) {
  if (!st.ended.load(std::memory_order_acquire)) record(st, info);
  if (st.previous) st.previous(info);
}

// The hook as installed: a type of its own, so that the program that installed it can tell it
// from any other hook when it puts back the one before.
struct CrashHook {
  std::shared_ptr<HookState> st;
  void operator()(const support::PanicInfo& info) const { on_panic(*st, info); }
};

std::mutex& count_mutex() {
  static std::mutex m;
  return m;
}
std::mutex& reports_mutex() {
  static std::mutex m;
  return m;
}

// A report line the take keeps: an object of exactly `file` (1 to 120 bytes) and `line` (an
// integer from 0 to 2^32 - 1).
std::optional<CrashReport> parse_report(std::string_view line) {
  auto v = json::parse(line);
  if (!v) return std::nullopt;
  const json::Object* o = v->if_object();
  if (o == nullptr || o->size() != 2) return std::nullopt;
  const json::Value* file = v->find("file");
  const json::Value* number = v->find("line");
  if (file == nullptr || number == nullptr || !file->is_string() || !number->is_integer()) return std::nullopt;
  const std::string& f = *file->if_string();
  auto n = number->as_uint64();
  if (f.empty() || f.size() > kMaxFileBytes || !n || *n > UINT32_MAX) return std::nullopt;
  return CrashReport{f, static_cast<std::uint32_t>(*n), kOs, kArch};
}

}  // namespace

std::string report_line(std::string_view file, std::uint32_t line) {
  json::Writer w;
  w.begin_object().key("file").value(file).key("line").value(line).end_object();
  return w.take();
}

std::function<void()> init(fs::path log_path, fs::path marker_path) {
  auto st = std::make_shared<HookState>();
  st->log_path = std::move(log_path);
  st->reports_path = with_extension(marker_path, ".reports");
  st->marker_path = std::move(marker_path);
  // The hook keeps the one it replaces and calls it last; `st` is written before the hook can
  // run and only read afterwards.
  HookState* raw = st.get();
  raw->previous = support::replace_panic_hook(CrashHook{st});
  return [st] {
    st->ended.store(true, std::memory_order_release);
    // The one before comes back unless a later hook has been installed over this one: that one
    // keeps its place, and this one, still in its chain, only hands panics on. The one before
    // may be such a hook itself, of a program that ended while this one was over it: that one
    // is passed over too, so once every program has ended the hook from before them all is back.
    support::PanicHook before = st->previous;
    while (const CrashHook* hook = before.target<CrashHook>()) {
      if (!hook->st->ended.load(std::memory_order_acquire)) break;
      support::PanicHook next = hook->st->previous;
      before = std::move(next);
    }
    (void)support::replace_panic_hook_if(
        [raw = st.get()](const support::PanicHook& installed) {
          const CrashHook* hook = installed.target<CrashHook>();
          return hook != nullptr && hook->st.get() == raw;
        },
        std::move(before));
  };
}

std::string scrub_source_path(std::string_view source) {
  const std::string path = normalise(source);
  std::string_view p = path;
  if (auto at = p.find("/registry/src/"); at != std::string_view::npos) {
    std::string_view rest = p.substr(at + 14);
    if (auto slash = rest.find('/'); slash != std::string_view::npos) return std::string(rest.substr(slash + 1));
  }
  if (p.starts_with(kToolchainPrefix)) {
    std::string_view rest = p.substr(kToolchainPrefix.size());
    if (auto slash = rest.find('/'); slash != std::string_view::npos) return std::string(rest.substr(slash + 1));
  }
  // The workspace's own folders: libraries first, even when "/apps/" comes earlier.
  for (std::string_view marker : {"/libs/", "/apps/"}) {
    if (auto at = p.find(marker); at != std::string_view::npos) return std::string(p.substr(at + 1));
  }
  if (p.empty()) return {};
  const bool absolute = p.front() == '/' || (p.size() >= 2 && p[1] == ':');
  if (!absolute) return path;
  std::size_t keep = 3;
  if (auto home = home_folder(); home && *home != "/" && !home->empty() && p.starts_with(*home)) keep = 2;
  std::vector<std::string_view> pieces;
  std::string_view rest = p;
  for (;;) {
    auto slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::size_t from = pieces.size() > keep ? pieces.size() - keep : 0;
  std::string out;
  for (std::size_t i = from; i < pieces.size(); ++i) {
    if (i > from) out.push_back('/');
    out.append(pieces[i]);
  }
  return out;
}

std::uint64_t remove_and_measure(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  if (ec) return 0;
  if (!fs::remove(path, ec) || ec) return 0;
  return size;
}

std::uint64_t take_crash_count(const fs::path& marker_path) {
  std::lock_guard lk(count_mutex());
  const fs::path claim = with_extension(marker_path, ".claiming");
  std::uint64_t leftover = remove_and_measure(claim);
  std::error_code ec;
  fs::rename(marker_path, claim, ec);
  std::uint64_t fresh = ec ? 0 : remove_and_measure(claim);
  return leftover + fresh;
}

std::vector<CrashReport> take_crash_reports(const fs::path& marker_path) {
  std::lock_guard lk(reports_mutex());
  const fs::path reports = with_extension(marker_path, ".reports");
  // Its own claim file: "crash-pending.reports.claiming", apart from the count's.
  fs::path claim = reports;
  claim += ".claiming";
  std::error_code ec;
  std::string text = read_text(claim);
  fs::remove(claim, ec);
  fs::rename(reports, claim, ec);
  if (!ec) {
    // A leftover without a final newline must not run into the fresh file's first line.
    if (!text.empty() && text.back() != '\n') text.push_back('\n');
    text += read_text(claim);
    fs::remove(claim, ec);
  }
  std::vector<CrashReport> out;
  for (auto line : lines_of(text)) {
    if (out.size() >= kMaxReports) break;
    if (auto r = parse_report(line)) out.push_back(std::move(*r));
  }
  return out;
}

// ---- commands

void desktop_take_crash_count(platform::shell::CommandRequest req) {
  base::now(std::move(req), base::args(base::state<CrashMarker>("state")),
            [](platform::shell::CommandRequest&, const std::shared_ptr<CrashMarker>& marker) {
              return take_crash_count(marker->path);
            });
}

void desktop_take_crash_reports(platform::shell::CommandRequest req) {
  base::now(std::move(req), base::args(base::state<CrashMarker>("state")),
            [](platform::shell::CommandRequest&, const std::shared_ptr<CrashMarker>& marker) {
              const auto reports = take_crash_reports(marker->path);
              return platform::shell::Reply::ok(wire::write(std::span<const CrashReport>(reports)));
            });
}

}  // namespace velmorrith::desktop::app
