#include "account/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/args.hpp"
#include "base/command.hpp"
#include "base/states.hpp"
#include "live/capture_session.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/platform/process.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/support/file_io.hpp"
#include "velmorrith/support/set_aside.hpp"
#include "velmorrith/support/thread.hpp"
#include "velmorrith/support/try.hpp"
#include "wire/wire_account.hpp"

namespace velmorrith::desktop::account {

namespace shell = platform::shell;
using shell::CommandRequest;
using shell::Reply;
using update_verify::HostKind;

namespace {

constexpr std::string_view kPrefsFile = "update-prefs.json";
constexpr std::string_view kStagedBin = "staged-update.bin";
constexpr std::string_view kStagedRecord = "staged-update.json";
constexpr std::string_view kInstallerName = "velmorrith-update-setup";
constexpr std::size_t kRecordLimit = 1 << 20;

// Ledger labels are views that must outlive every queued event: host names are kept for the
// life of the process.
std::string_view lasting(const std::string& text) {
  static std::mutex mu;
  static auto* kept = new std::set<std::string, std::less<>>();
  std::lock_guard lock(mu);
  return *kept->insert(text).first;
}

std::optional<Bytes> egress_fetch(const Environment& env, const std::string& url, HostKind kind,
                                  const Headers& headers, std::uint64_t cap, std::chrono::milliseconds timeout,
                                  std::stop_token cancel) {
  const update_verify::Hosts& hosts = env.hosts;
  egress::FetchRequest r;
  r.max_bytes = cap;
  r.timeout = timeout;
  r.url = url;
  // The purpose follows the host being asked, not the kind of request.
  r.destination = lasting(kind == HostKind::DownloadHost ? hosts.download_host : hosts.update_host);
  r.purpose = kind == HostKind::DownloadHost ? "app-update-download" : "app-update-check";
  r.headers = headers;
  r.category = egress::EgressCategory::account;
  r.transport = &env.transport;
  auto body = egress::fetch(r, egress::ProgressFn{}, std::move(cancel));
  if (!body) return std::nullopt;
  return std::move(*body);
}

// Writes `bytes` to a fresh "<path>.partial" (exclusive, no link followed), syncs it and moves
// it over `path`. Nothing is left behind on failure. The system's text on failure.
std::expected<void, std::string> write_new(support::FileSystem* files, const fs::path& path,
                                           std::span<const std::uint8_t> bytes, mode_t mode) {
  auto w = support::write_file_atomically(
      path, bytes, {.mode = mode, .exact_mode = true, .fresh = true, .no_follow = true, .fs = files});
  if (!w) return std::unexpected(support::errno_text(w.error().error));
  return {};
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::optional<fs::path> default_installer_folder() {
  // Only absolute locations count: a relative XDG value is to be ignored.
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "velmorrith" / "updates";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return fs::path(home) / ".cache" / "velmorrith" / "updates";
  return std::nullopt;
}

// Creates `folder` and its missing parents; the last one private to this user. False when it
// is not a directory of ours afterwards.
bool make_private_folder(const fs::path& folder) {
  if (!support::create_folders(folder.parent_path()) || !support::create_folders(folder, 0700)) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  return ::chmod(folder.c_str(), 0700) == 0;
}

}  // namespace

std::optional<StagedMeta> parse_staged(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* version = v->find("version");
  const json::Value* signature = v->find("signature");
  if (version == nullptr || signature == nullptr || !version->is_string() || !signature->is_string()) return std::nullopt;
  return StagedMeta{*version->if_string(), *signature->if_string()};
}

UpdaterContext::UpdaterContext(fs::path data_dir, std::string current_version, std::string public_key,
                               std::string endpoint_template, Environment env)
    : data_dir_(std::move(data_dir)),
      current_version_(std::move(current_version)),
      public_key_(std::move(public_key)),
      endpoint_template_(std::move(endpoint_template)),
      env_(std::move(env)) {
  if (!env_.clock) env_.clock = support::system_clock();
  if (!env_.installer_folder) env_.installer_folder = &default_installer_folder;
  if (!env_.launch) env_.launch = &platform::process::launch_detached;
}

UpdaterContext::~UpdaterContext() { stop_threads(); }

std::optional<Bytes> UpdaterContext::fetch(const std::string& url, HostKind kind, const Headers& headers,
                                           std::uint64_t cap, std::chrono::milliseconds timeout) const {
  if (stopping_.stop_requested()) return std::nullopt;
  if (env_.fetcher) return env_.fetcher(url, kind, headers, cap, timeout);
  return egress_fetch(env_, url, kind, headers, cap, timeout, stopping_.get_token());
}

std::expected<UpdateState, std::string> UpdaterContext::fetch_feed(const std::string& install_id) {
  if (target_ != "windows" && target_ != "darwin" && target_ != "linux") return state();
  std::string address = endpoint_template_;
  const auto replace_all = [&](std::string_view what, const std::string& with) {
    for (std::size_t at = address.find(what); at != std::string::npos; at = address.find(what, at + with.size())) {
      address.replace(at, what.size(), with);
    }
  };
  replace_all("{{target}}", target_);
  replace_all("{{arch}}", arch_);
  replace_all("{{current_version}}", current_version_);
  VEL_ASSIGN_OR_RETURN(auto kind, update_verify::check_address(address, env_.hosts), support::as_text);
  const Headers headers = {{"X-Velmorrith-Update-Id", install_id}};
  auto body = fetch(address, kind, headers, kFeedCap, kFeedTimeout);
  if (!body) return std::unexpected(std::string("network"));
  std::optional<update_verify::Feed> offer;
  // A blank, malformed or stale feed, or one pointing elsewhere, simply offers nothing.
  if (auto feed = update_verify::parse_feed(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
      feed && *feed && update_verify::ensure_newer(current_version_, (*feed)->version) &&
      update_verify::check_address((*feed)->url, env_.hosts)) {
    offer = std::move(**feed);
  }
  {
    std::lock_guard lock(offer_mu_);
    offer_ = std::move(offer);
  }
  return state();
}

UpdateState UpdaterContext::state() {
  if (target_ != "windows" && target_ != "darwin" && target_ != "linux") return {"unsupported", std::nullopt, std::nullopt};
  if (auto staged = read_staged()) return {"ready", staged->version, std::nullopt};
  std::lock_guard lock(offer_mu_);
  if (!offer_) return {"idle", std::nullopt, std::nullopt};
  return {"available", offer_->version, offer_->notes};
}

std::optional<StagedMeta> UpdaterContext::read_staged() const {
  const fs::path folder = data_dir_ / "updates";
  auto text = support::read_regular_file(folder / kStagedRecord, kRecordLimit, O_NOFOLLOW | O_NONBLOCK);
  if (!text) return std::nullopt;
  auto meta = parse_staged(*text);
  if (!meta || !update_verify::ensure_newer(current_version_, meta->version)) return std::nullopt;
  struct stat st {};
  if (::stat((folder / kStagedBin).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return meta;
}

void UpdaterContext::clear_staged() const {
  const fs::path folder = data_dir_ / "updates";
  // The record first, so that an installer is never announced without its file.
  ::unlink((folder / kStagedRecord).c_str());
  ::unlink((folder / kStagedBin).c_str());
}

std::expected<UpdateState, std::string> UpdaterContext::stage() {
  std::optional<update_verify::Feed> offer;
  {
    std::lock_guard lock(offer_mu_);
    offer = offer_;
  }
  if (!offer) return std::unexpected(std::string("no_update"));
  VEL_ASSIGN_OR_RETURN(auto kind, update_verify::check_address(offer->url, env_.hosts), support::as_text);
  auto body = fetch(offer->url, kind, {}, kPackageCap, kPackageTimeout);
  if (!body) return std::unexpected(std::string("network"));
  if (!update_verify::verify_signature(*body, offer->signature, public_key_, offer->version)) {
    return std::unexpected(std::string("verify_failed"));
  }
  {
    std::lock_guard files(files_mu_);
    const fs::path folder = data_dir_ / "updates";
    if (auto made = support::create_folders(folder, 0777, env_.fs); !made) {
      return std::unexpected(support::errno_text(made.error()));
    }
    clear_staged();
    VEL_TRY(write_new(env_.fs, folder / kStagedBin, *body, 0600));
    json::Writer writer;
    writer.begin_object();
    writer.key("version").value(offer->version);
    writer.key("signature").value(offer->signature);
    writer.end_object();
    // The record goes last: it never announces an installer that is not there.
    if (auto w = write_new(env_.fs, folder / kStagedRecord, as_bytes(writer.take()), 0600); !w) {
      ::unlink((folder / kStagedBin).c_str());
      return std::unexpected(w.error());
    }
  }
  return state();
}

std::expected<InstallOutcome, std::string> UpdaterContext::install() {
  std::lock_guard files(files_mu_);
  return install_locked();
}

std::expected<InstallOutcome, std::string> UpdaterContext::install_locked() {
  if (live_session_running()) return std::unexpected(std::string("live_session_running"));
  auto staged = read_staged();
  if (!staged) return std::unexpected(std::string("nothing_staged"));
  auto check = update_verify::SignatureCheck::begin(staged->signature, public_key_, staged->version);
  if (!check) {
    clear_staged();
    return std::unexpected(std::string("verify_failed"));
  }
  // The staged file is verified again while it is copied: the bytes that are checked are the
  // bytes of the copy that starts, so a file changed or torn on disk since staging never runs.
  support::UniqueFd in(
      ::open((data_dir_ / "updates" / kStagedBin).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!in) return std::unexpected(support::errno_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(support::errno_text(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(support::errno_text(EINVAL));
  if (static_cast<std::uint64_t>(st.st_size) > kPackageCap) return std::unexpected(support::errno_text(EFBIG));
  const auto folder = env_.installer_folder();
  const bool usable = folder && make_private_folder(*folder);
  const fs::path copy = usable ? *folder / kInstallerName : fs::path();
  const fs::path partial = copy.string() + ".partial";
  // Stays open only while the copy is still good: a failed write drops it and the check goes on.
  support::UniqueFd out;
  if (usable) {
    ::unlink(partial.c_str());  // an earlier attempt's leftover, or a planted link: removed, not followed
    out.reset(::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  }
  const auto drop_copy = [&] {
    out.reset();
    if (usable) ::unlink(partial.c_str());
  };
  std::vector<std::uint8_t> chunk(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      drop_copy();
      return std::unexpected(support::errno_text(err));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kPackageCap) {
      drop_copy();
      return std::unexpected(support::errno_text(EFBIG));
    }
    const std::span<const std::uint8_t> piece(chunk.data(), static_cast<std::size_t>(n));
    check->update(piece);
    if (out && !support::write_all(out.get(), piece)) drop_copy();
  }
  in.reset();
  if (!check->finish()) {
    drop_copy();
    clear_staged();
    return std::unexpected(std::string("verify_failed"));
  }
  if (!out || ::fchmod(out.get(), 0700) != 0 || ::fsync(out.get()) != 0) {
    drop_copy();
    return InstallOutcome::needs_manual;
  }
  const bool closed = ::close(out.release()) == 0;
  if (!closed || ::rename(partial.c_str(), copy.c_str()) != 0) {
    ::unlink(partial.c_str());
    return InstallOutcome::needs_manual;
  }
  if (!env_.launch({copy.string(), "/P", "/R", "/UPDATE"})) return InstallOutcome::needs_manual;
  clear_staged();
  return InstallOutcome::installed;
}

std::expected<UpdateState, std::string> UpdaterContext::check_now(const std::string& install_id) {
  auto fetched = fetch_feed(install_id);
  if (!fetched) return state();
  if (fetched->status == "available" && read_prefs()) {
    auto staged = stage();
    if (!staged) return state();
    return staged;
  }
  return fetched;
}

bool UpdaterContext::read_prefs() const {
  const fs::path file = data_dir_ / kPrefsFile;
  auto text = support::read_regular_file(file, kRecordLimit, O_NOFOLLOW | O_NONBLOCK);
  if (text) {
    if (auto flag = update_verify::prefs_flag(*text)) return *flag;
  } else if (text.error() == ENOENT) {
    return true;  // never set: the default, nothing to tell
  }
  // Damaged (a disk fault, a restore, a tool), or not a file at all (a folder, a link, a file
  // too large to be one of ours): the default holds, the file goes aside and the user is told
  // once, since a preference of theirs is lost. One that only cannot be read now (its rights,
  // the disk) stays where it is and is told once a run.
  const bool damaged = text || text.error() == EINVAL || text.error() == ELOOP || text.error() == EFBIG;
  std::lock_guard lock(prefs_mu_);
  std::optional<fs::path> aside;
  std::string cause = text ? std::string("its contents are damaged")
                           : (text.error() == EINVAL ? std::string("it is not a file")
                                                     : text.error() == ELOOP ? std::string("it is a link")
                                                                             : support::errno_text(text.error()));
  if (damaged) {
    auto moved = support::set_aside(file, "bad", {}, env_.fs);
    // Another reader moved it first, and told.
    if (!moved && moved.error() == ENOENT) return true;
    if (moved) {
      aside = std::move(moved->aside);
    } else {
      cause += "; it could not be moved aside: " + support::errno_text(moved.error());
    }
  }
  if (!aside) {
    if (prefs_unreadable_told_) return true;
    prefs_unreadable_told_ = true;
  }
  support::diag("UP-05", "update-prefs.json: {}; automatic installs are on", cause);
  if (env_.tell) env_.tell(base::update_prefs_reset(file, aside, cause));
  return true;
}

std::expected<void, std::string> UpdaterContext::write_prefs(bool auto_install) const {
  const std::string_view text = auto_install ? R"({"auto_install":true})" : R"({"auto_install":false})";
  (void)support::create_folders(data_dir_, 0777, env_.fs);  // a failure shows in the write
  return write_new(env_.fs, data_dir_ / kPrefsFile, as_bytes(text), 0600);
}

void UpdaterContext::poll_loop(std::stop_token stop) {
  using namespace std::chrono;
  // A stop also ends the download this thread may be in the middle of.
  std::stop_callback cancel_fetch(stop, [this] { stopping_.request_stop(); });
  support::Clock& clock = *env_.clock;
  if (!clock.sleep_for(60s, stop)) return;
  auto last_check = clock.now() - 3600s;
  auto last_tick = clock.now();
  for (;;) {
    const auto now = clock.now();
    // A clock that went back makes a difference negative: that condition is then not met.
    const bool hour_passed = now >= last_check && now - last_check >= 3600s;
    const bool woke_late = now >= last_tick && now - last_tick >= 360s;
    if (hour_passed || woke_late) {
      if (auto id = update_verify::install_id(data_dir_)) (void)check_now(*id);
      polls_.fetch_add(1);
      last_check = clock.now();
    }
    last_tick = clock.now();
    turns_.fetch_add(1);
    if (!clock.sleep_for(60s, stop)) return;
  }
}

support::Result<void> UpdaterContext::spawn_poll_thread() {
  std::lock_guard lock(threads_mu_);
  if (poll_.joinable()) return {};
  VEL_ASSIGN_OR_RETURN(poll_, support::spawn_named("updater", [this](std::stop_token st) { poll_loop(st); }));
  return {};
}

bool UpdaterContext::spawn_restart(std::weak_ptr<shell::App> app) {
  std::lock_guard lock(threads_mu_);
  if (restart_.joinable()) return true;  // one restart is enough
  auto t = support::spawn_named("update-restart", [this, app = std::move(app)](std::stop_token st) {
    // Gives the installer a moment to start before the program it replaces goes.
    if (!env_.clock->sleep_for(std::chrono::milliseconds(600), st)) return;
    if (auto a = app.lock()) a->exit(0);
  });
  if (!t) return false;
  restart_ = std::move(*t);
  return true;
}

void UpdaterContext::stop_threads() {
  // Every download under way ends now, the poll thread's and a command's alike, and none starts.
  stopping_.request_stop();
  std::jthread poll, restart;
  {
    std::lock_guard lock(threads_mu_);
    poll = std::move(poll_);
    restart = std::move(restart_);
  }
  for (std::jthread* t : {&poll, &restart}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();  // a thread never joins itself; it is ending anyway
      continue;
    }
    t->request_stop();
    t->join();
  }
}

void UpdaterContext::on_exit() {
  stop_threads();
  if (!read_prefs()) return;
  std::lock_guard files(files_mu_);
  if (!read_staged()) return;
  (void)install_locked();
}

std::shared_ptr<UpdaterContext> plugin_config(const json::Value& plugins, const fs::path& data_dir,
                                              std::string current_version, Environment env) {
  const json::Value* updater = plugins.find("updater");
  if (updater == nullptr) return nullptr;
  const json::Value* pubkey = updater->find("pubkey");
  const json::Value* endpoints = updater->find("endpoints");
  if (pubkey == nullptr || !pubkey->is_string() || endpoints == nullptr) return nullptr;
  const json::Array* list = endpoints->if_array();
  if (list == nullptr || list->empty() || !list->front().is_string()) return nullptr;
  return std::make_shared<UpdaterContext>(data_dir, std::move(current_version), *pubkey->if_string(),
                                          *list->front().if_string(), std::move(env));
}

support::Result<void> start(shell::App& app, const fs::path& data_dir, json::Value plugins, std::string version,
                            const std::optional<Overrides>& overrides, support::FileSystem* files) {
  Environment env;
  env.fs = files;
  if (const auto* transport = base::transport_of(app)) env.transport = *transport;
  std::weak_ptr<shell::App> weak = app.weak_from_this();
  env.live_session = [weak] {
    auto a = weak.lock();
    if (!a) return false;
    auto session = a->try_state<live::CaptureSession>();
    return session && session->is_active();
  };
  if (const auto& o = overrides) {
    env.hosts = o->hosts;
    if (o->installer_folder) env.installer_folder = [f = *o->installer_folder] { return std::optional<fs::path>(f); };
    if (json::Value* u = plugins.if_object() != nullptr ? const_cast<json::Value*>(plugins.find("updater")) : nullptr;
        u != nullptr && u->if_object() != nullptr) {
      for (json::Member& m : *u->if_object()) {
        if (m.key == "pubkey") m.value = json::Value(o->public_key);
        if (m.key == "endpoints") m.value = json::Value(json::Array{json::Value(o->endpoint_template)});
      }
    }
  }
  env.tell = [weak](base::Notice notice) {
    if (auto a = weak.lock()) base::tell(*a, std::move(notice));
  };
  auto updater = plugin_config(plugins, data_dir, std::move(version), std::move(env));
  if (!updater) return {};  // no poll, no exit step; the commands answer as for a missing state
  // Damaged preferences are found, and told, at start, not at the first check an hour on.
  (void)updater->read_prefs();
  // A download under way ends when the stop is asked for, not only when the exit step reaches
  // the updater; the callback lives until the exit's last hooks have run.
  auto cancel = std::make_shared<std::stop_callback<std::function<void()>>>(
      app.stop_token(), std::function<void()>([weak = std::weak_ptr<UpdaterContext>(updater)] {
        if (auto u = weak.lock()) u->stop_downloads();
      }));
  app.on_finish([cancel] {});
  app.manage(updater);
  // Without it the program would never look for updates, and nobody would know: the start ends.
  return updater->spawn_poll_thread();
}

void run_exit_step(shell::App& app) {
  if (auto updater = app.try_state<UpdaterContext>()) updater->on_exit();
}

// ---- commands

namespace {

auto updater_state() { return base::state<UpdaterContext>("state"); }

using Updater = std::shared_ptr<UpdaterContext>;

// The updater's own work, which waits on the network (up to the feed's or the package's whole
// time with a silent peer) and the disk: on a thread of its own, so that checks and downloads
// held by the network never take the task workers every other command's work runs on.
template <class F>
void updater_work(CommandRequest req, F fn) {
  base::on_own_thread(std::move(req), base::args(updater_state()), [fn](CommandRequest& req, Updater updater) -> base::Answer {
    return fn(*updater, std::weak_ptr<shell::App>(req.app));
  });
}

Reply state_reply(const std::expected<UpdateState, std::string>& r) {
  VEL_TRY(r, Reply::error);
  return Reply::ok(wire::write(*r));
}

}  // namespace

void update_check(CommandRequest req) {
  updater_work(std::move(req), [](UpdaterContext& u, const std::weak_ptr<shell::App>&) {
    auto id = update_verify::install_id(u.data_dir());
    if (!id) {
      // The file-system text alone ("Is a directory") would not say which file it is about.
      support::diag("UP-01", "the install id in {} could not be kept: {}", (u.data_dir() / "update-id").string(),
                    id.error().text());
      return Reply::error("the update check could not keep this installation's id file: " + id.error().text());
    }
    return state_reply(u.fetch_feed(*id));
  });
}

void update_download(CommandRequest req) {
  updater_work(std::move(req), [](UpdaterContext& u, const std::weak_ptr<shell::App>&) { return state_reply(u.stage()); });
}

void update_install(CommandRequest req) {
  updater_work(std::move(req), [](UpdaterContext& u, const std::weak_ptr<shell::App>& app) {
    VEL_ASSIGN_OR_RETURN(auto outcome, u.install(), Reply::error);
    // The installer replaces this program: it ends shortly after the reply. Without the thread
    // the program simply keeps running.
    if (outcome == InstallOutcome::installed) (void)u.spawn_restart(app);
    return Reply::ok(wire::write(outcome));
  });
}

void update_ready(CommandRequest req) {
  base::now(std::move(req), base::args(updater_state()), [](CommandRequest&, const Updater& updater) {
    if (updater->live_session_running()) return Reply::null();
    const UpdateState s = updater->state();
    if (s.status != "ready" || !s.version) return Reply::null();
    return Reply::ok(json::Value(*s.version));
  });
}

void update_prefs_get(CommandRequest req) {
  base::now(std::move(req), base::args(updater_state()),
            [](CommandRequest&, const Updater& updater) { return json::Value(updater->read_prefs()); });
}

void update_prefs_set(CommandRequest req) {
  base::now(std::move(req), base::args(updater_state(), base::flag("autoInstall")),
            [](CommandRequest&, const Updater& updater, bool flag) { return updater->write_prefs(flag); });
}

}  // namespace velmorrith::desktop::account
