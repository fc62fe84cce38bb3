// The folder road through the running program: commands over HTTP on its IPC port with its
// token, events on a WebSocket of /events, the desktop portal's folder chooser answered by a
// stand-in on a private session bus, and the generated embedder handed to the program through
// its development model folder. A folder of real documents becomes searchable, follows an
// edit and is gone on revoke; a grant whose client hangs up still completes and is watched; a
// revoke that races the first pass leaves no watcher behind.
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/statvfs.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "models/models.hpp"
#include "support/event_client.hpp"
#include "support/folder_documents.hpp"
#include "support/json_quote.hpp"
#include "support/live_program.hpp"
#include "support/live_road.hpp"
#include "velmorrith/local-retrieval/store/sqlite.hpp"
#include "velmorrith/platform/portal_stand_in.hpp"
#include "velmorrith/platform/secret_service_fixture.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/json.hpp"

namespace {

using namespace velmorrith::desktop::testing_live;
using namespace velmorrith::desktop::testing_folders;
namespace json = velmorrith::json;
namespace store = velmorrith::store;
using velmorrith::platform::dialog::testing::PortalStandIn;

using velmorrith::desktop::testing_json::as_json;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// Empty when an unprivileged user namespace can mount a tmpfs here (the full-disk test's way);
// else what stopped it, for the skip. Containers and hardened kernels often refuse either step.
std::string user_namespace_mount_refusal(const fs::path& scratch) {
  fs::create_directories(scratch);
  Child probe;
  const fs::path out = scratch.parent_path() / "userns.out", err = scratch.parent_path() / "userns.err";
  if (!probe.spawn({"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
                    "mount -t tmpfs -o size=1m velmorrith-probe \"$1\"", "sh", scratch.string()},
                   {}, out, err, false)) {
    return "unshare could not be started";
  }
  auto st = probe.wait_for(30s);
  std::string why = read_file(err);
  std::error_code ec;
  fs::remove(out, ec);
  fs::remove(err, ec);
  fs::remove(scratch, ec);
  if (st && exit_code(*st) == 0) return {};
  return why.empty() ? "unshare --user --mount failed" : why;
}

// The running program with a portal stand-in, its events and a read-only view of its stores.
class FolderProgram {
 public:
  explicit FolderProgram(const char* stem) : tmp_(stem) { root_ = fs::canonical(tmp_.dir); }

  // `wrap`: a command line that runs the program (given as its last arguments) its own way.
  // `extra`: more options of the program.
  void start(const fs::path& picked, const std::vector<std::string>& wrap = {}, const std::vector<std::string>& extra = {}) {
    ASSERT_TRUE(portal_bus_.start(picked));
    // The generated embedder in the development model folder, in the cache's layout.
    const fs::path embedder = root_ / "models" / "all-MiniLM-L6-v2";
    fs::create_directories(embedder);
    fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", embedder / "model_int8.onnx");
    write(embedder / "vocab.txt", vocabulary());
    program_.emplace(root_, "folders");
    std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", program_->runtime.string()},
                                           {"VELMORRITH_DATA_DIR", ""},
                                           {"DBUS_SESSION_BUS_ADDRESS", portal_bus_.bus->address()},
                                           {"VELMORRITH_DEV_MODEL_DIR", (root_ / "models").string()}};
    env.insert(extra_env_.begin(), extra_env_.end());
    std::vector<std::string> argv = wrap;
    argv.insert(argv.end(), {VELMORRITH_BINARY, "--data-dir", program_->data.string(), "--ipc-port", "0"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv_ = argv;
    env_ = env;
    own_group_ = !wrap.empty();
    ASSERT_TRUE(program_->child.spawn(argv, env, program_->out, program_->err, own_group_));
    ASSERT_NO_FATAL_FAILURE(connect());
  }

  // One more variable of the program's environment, from the next start on.
  void set_env(const std::string& key, const std::string& value) { extra_env_[key] = value; }

  // The program again, on the same data, after the last run ended.
  void restart() {
    ASSERT_TRUE(program_->child.spawn(argv_, env_, program_->out, program_->err, own_group_));
    ASSERT_NO_FATAL_FAILURE(connect());
  }

  // Reads ipc.json (once the program wrote it) and waits for the main window.
  void connect() {
    auto info = wait_for_ipc_json(program_->ipc_file(), program_->child, kStartBudget);
    ASSERT_TRUE(info) << file_text(program_->err);
    ipc_ = *info;
    // The main window appears shortly after start; listing the folders changes nothing.
    ASSERT_TRUE(eventually([&] {
      auto r = call_command(ipc_, "folder_grant_list", "main");
      return r && r->status == 200;
    }, 20s)) << file_text(program_->err);
    events_ = std::make_unique<EventClient>();
    ASSERT_TRUE(events_->connect(ipc_)) << events_->error();
    std::this_thread::sleep_for(200ms);  // the listener is registered just after the handshake
  }

  ~FolderProgram() {
    if (program_) program_->child.stop();
  }

  [[nodiscard]] const fs::path& dir() const { return root_; }
  [[nodiscard]] const fs::path& data() const { return program_->data; }
  [[nodiscard]] fs::path ipc_file() const { return program_->ipc_file(); }
  Child& child() { return program_->child; }

  // What a SIGTERM came to: whether it could be sent, the exit status (none while the program
  // still ran `limit` after it) and how long the program took to end.
  struct Ended {
    bool sent = false;
    std::optional<int> status;
    std::chrono::steady_clock::duration took{};
    std::chrono::milliseconds limit{};
    [[nodiscard]] long long ms() const { return std::chrono::duration_cast<std::chrono::milliseconds>(took).count(); }
  };
  // Sends SIGTERM and waits up to `limit` for the program to end; checked by expect_clean_end
  // once the threads that call the program are joined.
  Ended terminate(std::chrono::milliseconds limit) {
    Ended e;
    e.limit = limit;
    e.sent = program_->child.signal(SIGTERM);
    if (!e.sent) return e;
    const auto sent = std::chrono::steady_clock::now();
    e.status = program_->child.wait_for(limit);
    e.took = std::chrono::steady_clock::now() - sent;
    return e;
  }
  // The signal was sent and the program ended within the limit, with code 0.
  void expect_clean_end(const Ended& e) const {
    ASSERT_TRUE(e.sent);
    ASSERT_TRUE(e.status.has_value())
        << "still running " << std::chrono::duration_cast<std::chrono::seconds>(e.limit).count() << " s after SIGTERM";
    EXPECT_EQ(exit_code(*e.status), 0) << stderr_text();
  }
  // Quit while a grant runs on `granting`, once `reached` (the moment the test waited for) came
  // or its wait ran out: the program ends cleanly within `bound`.
  void expect_quit_mid_grant(std::thread& granting, bool reached, std::chrono::milliseconds bound) {
    const auto ended = terminate(std::chrono::seconds(20));
    granting.join();
    ASSERT_TRUE(reached) << stderr_text();
    ASSERT_NO_FATAL_FAILURE(expect_clean_end(ended));
    ::testing::Test::RecordProperty("exit_ms", static_cast<int>(ended.ms()));
    EXPECT_LT(ended.took, bound) << ended.ms() << " ms " << stderr_text();
  }
  // Started on `picked` with its embedder resident (a first search finds nothing), the folder
  // picked through the portal.
  void start_picked(const fs::path& picked, const std::vector<std::string>& wrap = {}) {
    ASSERT_NO_FATAL_FAILURE(start(picked, wrap));
    EXPECT_TRUE(search("report").empty());
    EXPECT_EQ(call("folder_pick"), "200 " + as_json(picked.string()));
  }
  // The portal's next answer is `folder`; "<status> <body>" of folder_pick.
  std::string pick(const fs::path& folder) {
    portal_bus_.portal->answer({0, "file://" + folder.string()});
    return call("folder_pick");
  }
  [[nodiscard]] const IpcInfo& ipc() const { return ipc_; }
  PortalStandIn& portal() { return *portal_bus_.portal; }
  EventClient& events() { return *events_; }
  [[nodiscard]] std::string stderr_text() const { return program_ ? file_text(program_->err) : std::string(); }
  [[nodiscard]] std::string stdout_text() const { return program_ ? file_text(program_->out) : std::string(); }

  // A hang bound, not a speed check: a grant of a few hundred files runs one extraction process
  // per file, which takes well over ten seconds on a loaded machine under the sanitizers.
  static constexpr auto kCallLimit = std::chrono::seconds(120);

  // "<status> <body>" of one command.
  std::string call(const std::string& command, const std::string& body = "{}") {
    auto r = call_command(ipc_, command, "main", body, kCallLimit);
    return reply_text(r);
  }
  json::Value call_json(const std::string& command, const std::string& body) {
    auto r = call_command(ipc_, command, "main", body, kCallLimit);
    EXPECT_TRUE(r && r->status == 200) << command << ": " << (r ? r->body : "no reply");
    if (!r) return json::Value();
    auto v = json::parse(r->body);
    return v ? *v : json::Value();
  }
  // The relative paths of a search's hits, best first.
  std::vector<std::string> search(const std::string& query) {
    std::vector<std::string> paths;
    auto v = call_json("local_retrieval_search", R"({"query":)" + as_json(query) + R"(,"topK":10})");
    if (const auto* a = v.if_array()) {
      for (const auto& hit : *a) {
        auto p = json::get_string(hit, "relative_path");
        paths.emplace_back(p ? std::string(*p) : "<none>");
      }
    }
    return paths;
  }
  std::string top(const std::string& query) {
    auto hits = search(query);
    return hits.empty() ? std::string("<none>") : hits.front();
  }
  std::string grant_body(const fs::path& root, const std::string& label) const {
    return R"({"rootPath":)" + as_json(root.string()) + R"(,"displayPath":)" + as_json(label) + "}";
  }

  // One number from the program's store (or -1), read through a read-only connection beside
  // the program's own.
  std::int64_t count(const std::string& file, const std::string& sql) const {
    auto c = store::Connection::open("file:" + (program_->data / file).string() + "?mode=ro");
    if (!c) return -1;
    auto st = c->prepare(sql);
    if (!st) return -1;
    auto row = st->step();
    return row && *row ? st->int64(0).value_or(-1) : -1;
  }
  std::int64_t store_count(const std::string& sql) const { return count("local-retrieval.sqlite3", sql); }
  bool sessions_exec(const std::string& sql) const {
    auto c = store::Connection::open(program_->data / "private-sessions.sqlite3");
    return c && c->execute_batch(sql).has_value();
  }

  [[nodiscard]] std::size_t thread_count() const {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(program_->child.pid()) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
      ++n;
    }
    return n;
  }

  // The names of the program's threads, for a failure's message.
  [[nodiscard]] std::string thread_names() const {
    std::string out;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/" + std::to_string(program_->child.pid()) + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::string name = file_text(it->path() / "comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      out += name + ",";
    }
    return out;
  }

  // Sends one command on a connection of its own and closes it without reading a reply.
  bool call_and_hang_up(const std::string& command, const std::string& body) const {
    const int fd = connect_loopback(ipc_.port);
    if (fd < 0) return false;
    const std::string req = "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(ipc_.port) +
                            "\r\nAuthorization: Bearer " + ipc_.token +
                            "\r\nX-Velmorrith-Window: main\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    const bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
    ::close(fd);
    return ok;
  }

 private:
  std::vector<std::string> argv_;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> extra_env_;
  bool own_group_ = false;
  TempDir tmp_;
  fs::path root_;
  PortalBus portal_bus_;
  std::optional<Program> program_;
  IpcInfo ipc_;
  std::unique_ptr<EventClient> events_;
};

std::string source_where(const std::string& id) { return " WHERE source_id = '" + id + "'"; }

TEST(FolderProgram, AGrantedFolderBecomesSearchableFollowsAnEditAndIsGoneOnRevoke) {
  FolderProgram f("velmorrith-froad");
  const fs::path root = f.dir() / "Documents";
  const auto firsts = write_mixed_documents(root, f.dir());
  ASSERT_NO_FATAL_FAILURE(f.start(root, {}, {"--print-launch-link"}));

  // The embedder is resident and the portal asked before the count, so the runtime's threads
  // and GLib's bus threads (both live as long as the process) are not the grant's.
  EXPECT_TRUE(f.search("report").empty());
  EXPECT_EQ(f.call("folder_pick"), "200 " + as_json(root.string()));
  const std::size_t threads_before = f.thread_count();
  const std::string names_before = f.thread_names();
  ASSERT_GT(threads_before, 0u);
  auto grant = f.call_json("folder_grant_create", f.grant_body(root, "Documents"));
  ASSERT_TRUE(grant.if_object()) << json::dump(grant) << f.stderr_text();
  const std::string id(json::get_string(grant, "source_id").value_or(""));
  EXPECT_EQ(json::get_uint(grant, "file_count", 0, 1000).value_or(99), 4u) << json::dump(grant);
  const auto* reading = json::get_member(grant, "reading").value_or(nullptr);
  ASSERT_NE(reading, nullptr) << json::dump(grant);
  EXPECT_EQ(json::get_uint(*reading, "files", 0, 1000).value_or(99), 1u) << json::dump(grant);
  EXPECT_TRUE(f.events().wait_for(R"("event":"folder-index-progress-event")", 10s));

  EXPECT_EQ(f.store_count("SELECT COUNT(DISTINCT relative_path) FROM chunks" + source_where(id) +
                          " AND version_removed IS NULL"),
            4);
  EXPECT_EQ(f.store_count("SELECT COUNT(*) FROM ocr_files" + source_where(id) + " AND relative_path = 'scan.pdf'"), 1);
  for (const auto& [word, file] : firsts) {
    auto hits = f.search(word);
    ASSERT_FALSE(hits.empty()) << word;
    EXPECT_EQ(hits.front(), file) << word;
  }
  // The scan is read through the hidden reading window, a window of the program's own: the user
  // is offered the front end's link, never that window's.
  ASSERT_TRUE(eventually([&] {
    auto hits = f.search("harvest");
    return !hits.empty() && hits.front() == "scan.pdf";
  }, 120s)) << f.stderr_text();
  const std::string links = f.stdout_text();
  EXPECT_NE(links.find("Open the front end: "), std::string::npos) << links;
  EXPECT_EQ(links.find("kept-ocr"), std::string::npos) << links;

  // An edit reaches the index through the watcher.
  const std::string batch = R"("event":"folder-reindex-batch-event")";
  const std::size_t batches = f.events().count(batch);
  std::ofstream(root / "recipe.md", std::ios::app) << "\nA lighthouse keeper wrote it.\n";
  ASSERT_TRUE(f.events().wait_for(batch, 20s, batches)) << f.stderr_text();
  std::vector<std::string> lit;
  ASSERT_TRUE(eventually([&] { return !(lit = f.search("lighthouse")).empty(); }, 10s));
  EXPECT_EQ(lit.front(), "recipe.md");
  // A new file saved three folders down, in folders made after the grant.
  const std::size_t before_deep = f.events().count(batch);
  write(root / "one" / "two" / "three" / "deep.md", "# Deep\n\nA cartographer drew the coast.\n");
  ASSERT_TRUE(f.events().wait_for(batch, 20s, before_deep)) << f.stderr_text();
  std::vector<std::string> drawn;
  ASSERT_TRUE(eventually([&] { return !(drawn = f.search("cartographer")).empty(); }, 10s));
  EXPECT_EQ(drawn.front(), "one/two/three/deep.md");

  // A practice attempt from the folder, in the program's own session history.
  ASSERT_TRUE(f.sessions_exec(
      "INSERT INTO practice_attempts (question_id, question, origin, source_id, no_answer, practised_at_ms)"
      " VALUES ('q1', 'Q?', 'heading', '" + id + "', 1, 1)"));
  ASSERT_GT(f.store_count("SELECT COUNT(*) FROM embedding_cache"), 0);

  // Revoked: every row of the folder goes, no search finds its text, its threads end.
  EXPECT_EQ(f.call("folder_grant_revoke", R"({"sourceId":")" + id + R"("})"), "200 null");
  for (const char* table : {"chunks", "file_hashes", "file_issues", "ocr_files", "masked_files", "chunk_quant",
                            "chunk_vectors"}) {
    EXPECT_EQ(f.store_count(std::string("SELECT COUNT(*) FROM ") + table + source_where(id)), 0) << table;
  }
  EXPECT_EQ(f.store_count("SELECT COUNT(*) FROM embedding_cache"), 0);
  EXPECT_EQ(f.count("private-sessions.sqlite3", "SELECT COUNT(*) FROM practice_attempts" + source_where(id)), 0);
  for (const auto& w : kWords) EXPECT_TRUE(f.search(w).empty()) << w;
  EXPECT_TRUE(f.search("cartographer").empty());
  EXPECT_EQ(f.call("folder_grant_list"), "200 []");
  EXPECT_TRUE(eventually([&] { return f.thread_count() <= threads_before; }, 20s))
      << f.thread_count() << " threads, " << threads_before << " before the grant: " << f.thread_names() << " were "
      << names_before;
  EXPECT_EQ(f.call("folder_grant_revoke", R"({"sourceId":")" + id + R"("})"), "200 null");
}

TEST(FolderProgram, AGrantWhoseClientHangsUpStillCompletesAndIsWatched) {
  FolderProgram f("velmorrith-fdrop");
  const fs::path root = f.dir() / "Notes";
  for (int i = 0; i < 40; ++i) write(root / ("note" + std::to_string(i) + ".md"), "The report number " + std::to_string(i) + ".\n");
  write(root / "recipe.md", "The marmalade report.\n");
  ASSERT_NO_FATAL_FAILURE(f.start(root));
  EXPECT_EQ(f.call("folder_pick"), "200 " + as_json(root.string()));

  ASSERT_TRUE(f.call_and_hang_up("folder_grant_create", f.grant_body(root, "Notes")));
  // The pass runs to its end and the row takes the build's pipeline version (the grant's last
  // store step) although nobody is there to read the reply.
  const std::string id_sql = "SELECT COUNT(*) FROM sources WHERE root_path = '" + root.string() + "'";
  ASSERT_TRUE(eventually([&] { return f.store_count(id_sql + " AND pipeline_version IS NOT NULL") == 1; }, 60s))
      << f.stderr_text();
  auto list = f.call_json("folder_grant_list", "{}");
  ASSERT_TRUE(list.if_array() && list.if_array()->size() == 1) << json::dump(list);
  EXPECT_EQ(json::get_uint(list.if_array()->front(), "file_count", 0, 1000).value_or(0), 41u) << json::dump(list);
  EXPECT_EQ(f.top("marmalade"), "recipe.md");

  // And it is watched.
  const std::string batch = R"("event":"folder-reindex-batch-event")";
  const std::size_t batches = f.events().count(batch);
  std::ofstream(root / "recipe.md", std::ios::app) << "\nA lighthouse keeper wrote it.\n";
  ASSERT_TRUE(f.events().wait_for(batch, 20s, batches)) << f.stderr_text();
  std::vector<std::string> lit;
  EXPECT_TRUE(eventually([&] { return !(lit = f.search("lighthouse")).empty() && lit.front() == "recipe.md"; }, 10s));
}

TEST(FolderProgram, ARevokeDuringTheFirstPassLeavesNoWatcher) {
  FolderProgram f("velmorrith-frace");
  const fs::path root = f.dir() / "Many";
  // Enough files, each its own text, for a dozen batches of the first pass.
  for (int i = 0; i < 3000; ++i) {
    std::string body;
    for (int line = 0; line < 8; ++line) body += "The report " + std::to_string(i) + " of the harvest, line " + std::to_string(line) + ".\n\n";
    write(root / ("d" + std::to_string(i / 100)) / ("n" + std::to_string(i) + ".md"), body);
  }
  ASSERT_NO_FATAL_FAILURE(f.start_picked(root));
  const std::size_t threads_before = f.thread_count();
  const std::string names_before = f.thread_names();

  std::string grant_reply;
  std::thread granting([&] {
    // The grant answers once the revoke reaches its pass, after the first progress event,
    // which a sanitized build can take well past a call's usual limit to send.
    auto r = call_command(f.ipc(), "folder_grant_create", "main", f.grant_body(root, "Many"), 240s);
    grant_reply = reply_text(r);
  });
  // The first batch is in: the pass is running. The folder's id is the SHA-256 of its
  // canonical root.
  const bool progressed = f.events().wait_for(R"("event":"folder-index-progress-event")", 120s);
  const std::string source = velmorrith::hash::sha256_hex(root.string());
  const std::string revoked = f.call("folder_grant_revoke", R"({"sourceId":")" + source + R"("})");
  granting.join();
  ASSERT_TRUE(progressed) << f.stderr_text();
  EXPECT_EQ(revoked, "200 null");
  // Either the pass saw the revoke at its next batch, or it had just ended and the watcher's
  // own check stopped the new thread; both leave nothing watched and nothing stored.
  if (!grant_reply.starts_with("200 ")) {
    EXPECT_EQ(grant_reply, "400 " + as_json("the folder was revoked while it was being indexed"));
  } else {
    ::testing::Test::RecordProperty("race", "the pass ended before the revoke reached it");
  }
  EXPECT_EQ(f.call("folder_grant_list"), "200 []");
  EXPECT_EQ(f.store_count("SELECT COUNT(*) FROM chunks" + source_where(source)), 0);
  EXPECT_TRUE(eventually([&] { return f.thread_count() <= threads_before; }, 20s))
      << f.thread_count() << " threads, " << threads_before << " before the grant: " << f.thread_names() << " were "
      << names_before;
}

// A watched folder keeps to the grant: files the walk refuses never become chunks when they
// are saved, and a directory swapped for a link to a folder outside serves nothing from there.
TEST(FolderProgram, TheWatcherKeepsToTheGrant) {
  FolderProgram f("velmorrith-fkeep");
  const fs::path root = f.dir() / "Work";
  write(root / "readme.md", "# Work\n\nThe report of the week.\n");
  write(root / "dir-swap" / "inner.md", "# Inner\n\nThe inner report.\n");
  const fs::path outside = f.dir() / "Outside";
  write(outside / "inner.md", "# Outside\n\nA platypus guards the outside.\n");
  ASSERT_NO_FATAL_FAILURE(f.start(root));
  EXPECT_EQ(f.call("folder_pick"), "200 " + as_json(root.string()));
  auto grant = f.call_json("folder_grant_create", f.grant_body(root, "Work"));
  ASSERT_TRUE(grant.if_object()) << json::dump(grant) << f.stderr_text();
  EXPECT_EQ(f.top("inner"), "dir-swap/inner.md");

  const std::string batch = R"("event":"folder-reindex-batch-event")";
  const std::size_t batches = f.events().count(batch);
  write(root / ".env", "API_KEY=quokkasecret\n");
  write(root / ".git" / "config", "[remote]\n\turl = https://wombattoken@example.com/repo\n");
  write(root / "node_modules" / "pkg" / "notes.md", "A numbat in the packages.\n");
  write(root / "server.pem", "The pem of a kookaburra.\n");
  fs::remove_all(root / "dir-swap");
  fs::create_directory_symlink(outside, root / "dir-swap");
  write(root / "marker.md", "# Marker\n\nA narwhal marks the batch.\n");
  ASSERT_TRUE(f.events().wait_for(batch, 20s, batches)) << f.stderr_text();
  ASSERT_TRUE(eventually([&] { return f.top("narwhal") == "marker.md"; }, 10s)) << f.stderr_text();
  // Later batches of the same burst, if the debounce split it, have landed as well.
  std::this_thread::sleep_for(3s);
  // A search always finds the nearest passages; none of them may come from a refused file, and
  // no stored text holds a word only those files have.
  for (const char* word : {"quokkasecret", "wombattoken", "numbat", "kookaburra", "platypus"}) {
    for (const auto& hit : f.search(word)) {
      EXPECT_TRUE(hit == "readme.md" || hit == "marker.md") << word << " found in " << hit;
    }
    EXPECT_EQ(f.store_count(std::string("SELECT COUNT(*) FROM chunks WHERE text LIKE '%") + word + "%'"), 0) << word;
  }
  EXPECT_EQ(f.store_count("SELECT COUNT(*) FROM chunks WHERE relative_path = 'dir-swap/inner.md'"
                          " AND version_removed IS NULL"), 0);
  EXPECT_EQ(f.store_count("SELECT COUNT(*) FROM file_hashes WHERE relative_path IN "
                          "('.env', '.git/config', 'server.pem', 'node_modules/pkg/notes.md')"), 0);
}

// SIGTERM during the first pass of a large grant: the process ends at once with code 0, what
// was stored stays, and the next start finishes the folder.
// A quit while the grant (or the dry run before it) walks its folder, on a disk that takes 50 ms
// to open each of its files (a stand-in preloaded into the program): the walk sees the stop at
// its next file, so the program ends at once instead of after the walk's 15 s, and a granted
// folder, none of it stored, is listed unfinished at the next start.
// The disk stand-in preloaded into the next start of `f`: each open of a file whose name begins
// with "slow-" takes 50 ms, and the first such open creates `seen`.
void slow_opens(FolderProgram& f, const fs::path& seen) {
  f.set_env("LD_PRELOAD", VELMORRITH_TEST_IO_STAND_IN);
  f.set_env("VELMORRITH_TEST_SLOW_OPEN_PREFIX", "slow-");
  f.set_env("VELMORRITH_TEST_SLOW_OPEN_MS", "50");
  f.set_env("VELMORRITH_TEST_SLOW_OPEN_SEEN", seen.string());
  // A sanitizer's runtime wants to be the first library loaded; the stand-in comes before it.
  if (kSanitized) {
    const char* given = std::getenv("ASAN_OPTIONS");
    f.set_env("ASAN_OPTIONS", std::string(given != nullptr && *given != '\0' ? std::string(given) + ":" : "") +
                                  "verify_asan_link_order=0");
  }
}

TEST(FolderProgram, AQuitDuringAWalkOfTheFolderEndsAtOnce) {
  for (const bool dry_run : {false, true}) {
    SCOPED_TRACE(dry_run ? "the dry run" : "the grant");
    FolderProgram f("velmorrith-fwalk");
    const fs::path root = f.dir() / "Slow";
    for (int i = 0; i < 300; ++i) write(root / ("slow-" + std::to_string(i) + ".md"), "The report " + std::to_string(i) + ".\n");
    const fs::path seen = f.dir() / "walk-began";
    slow_opens(f, seen);
    ASSERT_NO_FATAL_FAILURE(f.start_picked(root));
    std::string reply;
    std::thread walking_call([&] {
      reply = dry_run ? reply_text(call_command(f.ipc(), "folder_grant_dry_run", "main",
                                                R"({"rootPath":)" + as_json(root.string()) + "}"))
                      : reply_text(call_command(f.ipc(), "folder_grant_create", "main", f.grant_body(root, "Slow")));
    });
    const bool walking = eventually([&] { return fs::exists(seen); }, 60s);
    std::this_thread::sleep_for(300ms);  // some files into the walk
    ASSERT_NO_FATAL_FAILURE(f.expect_quit_mid_grant(walking_call, walking, 3s));
    EXPECT_EQ(reply, R"(503 "the program is shutting down")");
    if (dry_run) continue;
    const std::string source = velmorrith::hash::sha256_hex(root.string());
    EXPECT_EQ(f.store_count("SELECT COUNT(*) FROM chunks" + source_where(source)), 0);
    EXPECT_EQ(f.store_count("SELECT COUNT(*) FROM sources WHERE id = '" + source + "' AND pipeline_version IS NULL"), 1);
  }
}

// A quit while a watched folder's batch works through files that each take 50 ms to open: the
// program ends within the second instead of after the batch. The batches: 300 notes renamed at
// once (each new name is judged by the walk's rules, which opens it, then indexed), and a burst
// of 5,001 files moved in, too many to list (the whole folder is walked again).
TEST(FolderProgram, AQuitDuringAWatchersBatchEndsAtOnce) {
  for (const bool burst : {false, true}) {
    SCOPED_TRACE(burst ? "a burst too large to list" : "renamed notes");
    FolderProgram f("velmorrith-fbatch");
    const fs::path root = f.dir() / "Notes";
    const int notes = burst ? 1 : 300;
    for (int i = 0; i < notes; ++i) write(root / ("n-" + std::to_string(i) + ".md"), "The report " + std::to_string(i) + ".\n");
    const fs::path outside = f.dir() / "Burst";
    if (burst) {
      for (int i = 0; i < 5001; ++i) write(outside / ("slow-" + std::to_string(i) + ".md"), "A note " + std::to_string(i) + ".\n");
    }
    const fs::path seen = f.dir() / "batch-began";
    slow_opens(f, seen);
    ASSERT_NO_FATAL_FAILURE(f.start_picked(root));
    auto grant = f.call_json("folder_grant_create", f.grant_body(root, "Notes"));
    ASSERT_TRUE(grant.if_object()) << json::dump(grant) << f.stderr_text();
    ASSERT_FALSE(fs::exists(seen)) << "no slow file was there to grant";
    if (burst) {
      fs::rename(outside, root / "Burst");
    } else {
      for (int i = 0; i < notes; ++i) fs::rename(root / ("n-" + std::to_string(i) + ".md"), root / ("slow-" + std::to_string(i) + ".md"));
    }
    // The batch comes after the watch's quiet time; its first slow open says it began.
    const bool began = eventually([&] { return fs::exists(seen); }, 60s);
    std::this_thread::sleep_for(500ms);  // some files into it
    const auto ended = f.terminate(20s);
    ASSERT_TRUE(began) << f.stderr_text();
    ASSERT_NO_FATAL_FAILURE(f.expect_clean_end(ended));
    ::testing::Test::RecordProperty(burst ? "burst_exit_ms" : "renamed_exit_ms", static_cast<int>(ended.ms()));
    // The rule is one second; the margin is for a machine loaded by other builds. Before, the
    // renamed notes' quit waited some 15 s for their opens.
    EXPECT_LT(ended.took, kSanitized ? 4000ms : 1500ms) << ended.ms() << " ms " << f.stderr_text();
  }
}

TEST(FolderProgram, SigtermDuringAFirstPassEndsAtOnceAndTheNextStartFinishes) {
  FolderProgram f("velmorrith-fterm");
  const fs::path root = f.dir() / "Many";
  constexpr int kFiles = 3000;
  for (int i = 0; i < kFiles; ++i) {
    std::string body;
    for (int line = 0; line < 8; ++line) body += "The report " + std::to_string(i) + " of the harvest, line " + std::to_string(line) + ".\n\n";
    write(root / ("d" + std::to_string(i / 100)) / ("n" + std::to_string(i) + ".md"), body);
  }
  ASSERT_NO_FATAL_FAILURE(f.start_picked(root));
  std::thread granting([&] { (void)call_command(f.ipc(), "folder_grant_create", "main", f.grant_body(root, "Many")); });
  const std::string source = velmorrith::hash::sha256_hex(root.string());
  const std::string files_sql = "SELECT COUNT(DISTINCT relative_path) FROM chunks" + source_where(source) +
                                " AND version_removed IS NULL";
  // The stop comes once a batch is stored (the first progress event can come before any is, on
  // a slow build), so what was stored can be seen to stay.
  const bool progressed = f.events().wait_for(R"("event":"folder-index-progress-event")", 120s) &&
                          eventually([&] { return f.store_count(files_sql) > 0; }, 120s);
  // The bound of the rule is one second; the margin is for a machine loaded by other builds.
  ASSERT_NO_FATAL_FAILURE(f.expect_quit_mid_grant(granting, progressed, 3s));
  const auto stored = f.store_count(files_sql);
  EXPECT_GT(stored, 0);
  EXPECT_LT(stored, kFiles);
  EXPECT_EQ(f.store_count("SELECT COUNT(*) FROM sources WHERE id = '" + source + "' AND pipeline_version IS NULL"), 1);

  // The next start lists the folder as unfinished: never indexed whole, the whole folder waiting.
  ASSERT_NO_FATAL_FAILURE(f.restart());
  auto unfinished_row = [&]() -> std::string {
    auto list = f.call_json("folder_grant_list", "{}");
    const auto* rows = list.if_array();
    if (rows == nullptr || rows->size() != 1) return "no single row: " + json::dump(list);
    const auto& row = rows->front();
    const json::Value* at = row.find("last_indexed_at");
    const json::Value* waiting = row.find("waiting");
    const json::Value* whole = waiting != nullptr ? waiting->find("whole_folder") : nullptr;
    const bool unfinished = at != nullptr && at->is_null() && whole != nullptr && whole->if_bool() && *whole->if_bool();
    return unfinished ? std::string() : "listed as finished: " + json::dump(row);
  };
  EXPECT_EQ(unfinished_row(), "");
  // The launch catch-up (30 s after start) indexes the folder whole, with the grant's progress
  // events. A SIGTERM while it runs ends the process as at once and cleanly: the thread is
  // stopped and joined before anything it uses is torn down.
  const auto before_catch_up = f.store_count(files_sql);
  const std::string progress_of_folder = R"("event":"folder-index-progress-event","payload":{"sourceId":")" + source;
  EXPECT_TRUE(f.events().wait_for(progress_of_folder, 90s)) << f.stderr_text();
  ASSERT_TRUE(eventually([&] { return f.store_count(files_sql) > before_catch_up; }, 90s)) << f.stderr_text();
  EXPECT_EQ(unfinished_row(), "");
  const auto again = f.terminate(20s);
  ASSERT_NO_FATAL_FAILURE(f.expect_clean_end(again));
  EXPECT_LT(again.took, 3s) << again.ms() << " ms";
  if (f.store_count(files_sql) < kFiles) {
    ASSERT_NO_FATAL_FAILURE(f.restart());
  }
  EXPECT_TRUE(eventually([&] { return f.store_count(files_sql) == kFiles; }, 150s))
      << f.store_count(files_sql) << " files " << f.stderr_text();
  EXPECT_TRUE(eventually([&] {
    return f.store_count("SELECT COUNT(*) FROM sources WHERE id = '" + source + "' AND pipeline_version IS NOT NULL") == 1;
  }, 20s));
  // Finished: listed with its time and nothing waiting, after a last progress event of it all.
  EXPECT_TRUE(f.events().wait_for(progress_of_folder, 20s));
  const std::string last = R"("filesDone":)" + std::to_string(kFiles) + R"(,"filesTotal":)" + std::to_string(kFiles);
  EXPECT_TRUE(f.events().wait_for(last, 20s)) << "no progress event of the whole folder";
  auto list = f.call_json("folder_grant_list", "{}");
  ASSERT_TRUE(list.if_array() && list.if_array()->size() == 1u) << json::dump(list);
  const auto& row = list.if_array()->front();
  EXPECT_TRUE(json::get_string(row, "last_indexed_at").has_value()) << json::dump(row);
  EXPECT_TRUE(row.find("waiting") != nullptr && row.find("waiting")->is_null()) << json::dump(row);
  EXPECT_EQ(json::get_uint(row, "file_count", 0, 1u << 20).value_or(0), static_cast<std::uint64_t>(kFiles));
}

// A quit as the grant reads its last files, some of them scans that wait for the reading
// window: the program ends within the second whatever the grant's end is doing (its last batch,
// recording the folder, waking the reading window).
TEST(FolderProgram, AQuitAtAGrantsLastFilesEndsAtOnce) {
  FolderProgram f("velmorrith-fend");
  const fs::path root = f.dir() / "Many";
  constexpr int kNotes = 3000, kScans = 29;
  for (int i = 0; i < kNotes; ++i) {
    write(root / ("d" + std::to_string(i / 100)) / ("n" + std::to_string(i) + ".md"),
          "The report " + std::to_string(i) + " of the harvest.\n\nA second paragraph of it.\n");
  }
  const std::string scan = image_only_pdf(
      rasterise(f.dir(), pdf_fixture::text_pdf(pdf_fixture::pages_of({"Quarterly harvest report"})), 1));
  for (int i = 0; i < kScans; ++i) write(root / "scans" / ("s" + std::to_string(i) + ".pdf"), scan);
  ASSERT_NO_FATAL_FAILURE(f.start_picked(root));
  std::thread granting([&] { (void)call_command(f.ipc(), "folder_grant_create", "main", f.grant_body(root, "Many")); });
  // Near the end: the last files (the steps after them count too, so the files alone reach 96 %).
  const bool near_end = eventually([&] {
    for (const char* p : {R"("percent":96,)", R"("percent":97,)", R"("percent":98,)", R"("percent":99,)"}) {
      if (f.events().count(p) > 0) return true;
    }
    return false;
  }, 300s);
  // The rule is one second; the margin is for a machine loaded by other builds (a sanitized
  // build's own slowness too). Before, a quit here waited for the reading window's plan and page.
  ASSERT_NO_FATAL_FAILURE(f.expect_quit_mid_grant(granting, near_end, kSanitized ? 4000ms : 1500ms));
}

// A folder of 3,000 notes whose last 250 (the grant's last batch, by path order) are long: the
// same long text in each, so the embedding (of distinct texts) is quick and the batch's writes
// (every chunk of every file) take seconds, after the last file's own progress.
void write_long_last_batch(const fs::path& root) {
  std::string long_text;
  for (int k = 0; k < 1600; ++k) {
    long_text += "Paragraph " + std::to_string(k) + " of the long harvest report tells the figures of each region.\n\n";
  }
  for (int i = 0; i < 3000; ++i) {
    if (i >= 2750) {
      write(root / "zz" / ("n" + std::to_string(i) + ".md"), long_text);
    } else {
      write(root / ("d" + std::to_string(i / 100)) / ("n" + std::to_string(i) + ".md"),
            "The report " + std::to_string(i) + " of the harvest.\n\nA second paragraph of it.\n");
    }
  }
}

// Busy loops on one core of this process's, where the program is made to run (`wrap`): its
// steps take several times as long as on an idle machine, as on a machine loaded by other work.
class BusyCore {
 public:
  explicit BusyCore(int loops) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      for (int c = CPU_SETSIZE - 1; c >= 0; --c) {
        if (CPU_ISSET(c, &allowed)) {
          core_ = c;
          break;
        }
      }
    }
    for (int i = 0; i < loops; ++i) {
      loops_.emplace_back([this] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(core_, &one);
        (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        std::uint64_t x = 0;
        while (!done_.load(std::memory_order_relaxed)) {
          x = x + 1;
          asm volatile("" : "+r"(x));
        }
      });
    }
  }
  ~BusyCore() {
    done_ = true;
    for (auto& t : loops_) t.join();
  }
  [[nodiscard]] std::vector<std::string> wrap() const { return {"/usr/bin/taskset", "-c", std::to_string(core_)}; }

 private:
  int core_ = 0;
  std::atomic<bool> done_{false};
  std::vector<std::thread> loops_;
};

// How long a 3,000-file grant may take on a third of a core: a sanitized build runs it several
// times slower, and under ThreadSanitizer beside other tests it has taken over 300 s.
constexpr std::chrono::seconds kGrantOnABusyCore = kSanitized ? 800s : 300s;

// The grant's steps after its last file's progress (its last batch's writes, the log's
// checkpoint, recording the folder) are told as progress until the reply: never two seconds
// without an event. Before, the last batch's writes sent nothing, and the reply came seconds
// after the last event.
TEST(FolderProgram, AGrantTellsProgressUntilItsReply) {
  FolderProgram f("velmorrith-fgap");
  const fs::path root = f.dir() / "Many";
  write_long_last_batch(root);
  BusyCore busy(2);
  ASSERT_NO_FATAL_FAILURE(f.start_picked(root, busy.wrap()));
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> replied{false};
  Clock::time_point replied_at{};
  std::string reply;
  std::thread granting([&] {
    reply = reply_text(call_command(f.ipc(), "folder_grant_create", "main", f.grant_body(root, "Many"), kGrantOnABusyCore));
    replied_at = Clock::now();
    replied = true;
  });
  // Each progress event as it comes, with when it came.
  std::vector<Clock::time_point> came;
  for (std::size_t seen = 0; !replied;) {
    const auto now = Clock::now();
    const std::size_t n = f.events().count(R"("event":"folder-index-progress-event")");
    for (; seen < n; ++seen) came.push_back(now);
    std::this_thread::sleep_for(20ms);
  }
  granting.join();
  ASSERT_TRUE(reply.starts_with("200 {")) << reply << f.stderr_text();
  ASSERT_FALSE(came.empty());
  came.push_back(replied_at);
  Clock::duration longest{};
  for (std::size_t i = 1; i < came.size(); ++i) longest = std::max(longest, came[i] - came[i - 1]);
  const auto longest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(longest).count();
  RecordProperty("longest_silence_ms", static_cast<int>(longest_ms));
  EXPECT_LT(longest, 2s) << longest_ms << " ms without a progress event";
}

// A quit while the grant's last batch writes its files (seen as the store's log changing after
// the event of the batch before): the writes stop at the next file and the program ends within
// the second. The batch is not stored, so the next start lists the folder unfinished. Before,
// the exit waited for every write of the batch and for the log's checkpoint.
TEST(FolderProgram, AQuitWhileTheLastBatchIsWrittenEndsAtOnce) {
  FolderProgram f("velmorrith-flast");
  const fs::path root = f.dir() / "Many";
  write_long_last_batch(root);
  BusyCore busy(2);
  ASSERT_NO_FATAL_FAILURE(f.start_picked(root, busy.wrap()));
  std::thread granting(
      [&] { (void)call_command(f.ipc(), "folder_grant_create", "main", f.grant_body(root, "Many"), kGrantOnABusyCore); });
  const fs::path log = f.data() / "local-retrieval.sqlite3-wal";
  const bool last_batch = f.events().wait_for(R"("filesDone":2750,)", kGrantOnABusyCore);
  std::error_code ec;
  const auto before = fs::last_write_time(log, ec);
  const bool writing = last_batch && eventually([&] {
    std::error_code e;
    return fs::last_write_time(log, e) != before;
  }, 120s);
  // The program runs here on a third of one core (two busy loops share it), where a sanitized
  // build's quit took 5-6 s on a loaded machine: its bound grows with both.
  ASSERT_NO_FATAL_FAILURE(f.expect_quit_mid_grant(granting, writing, kSanitized ? 10000ms : 1500ms));

  // Listed as the store holds it: finished only with every file stored.
  const std::string source = velmorrith::hash::sha256_hex(root.string());
  const auto stored = f.store_count("SELECT COUNT(*) FROM file_hashes" + source_where(source));
  ASSERT_NO_FATAL_FAILURE(f.restart());
  auto list = f.call_json("folder_grant_list", "{}");
  ASSERT_TRUE(list.if_array() && list.if_array()->size() == 1u) << json::dump(list);
  const auto& row = list.if_array()->front();
  EXPECT_EQ(json::get_string(row, "last_indexed_at").has_value(), stored == 3000) << stored << json::dump(row);
  EXPECT_EQ(stored, 2750) << "the quit came after the last batch was written";
}

// A quit in the steps after a grant's last file, on a third of one core: the walk's records of
// 20,000 ignored files and the log's checkpoint, told by the event of every file done with work
// still left. The program ends within the second, the grant is not recorded as finished, and the
// next start lists the folder unfinished. Before, those steps had no stop check (and a disk
// sync per record): the exit waited for them, and a grant that answered "shutting down" was
// listed finished at the next start.
TEST(FolderProgram, AQuitInTheStepsAfterAGrantsLastFileEndsAtOnceAndLeavesItUnfinished) {
  FolderProgram f("velmorrith-ffinish");
  const fs::path root = f.dir() / "Many";
  constexpr int kNotes = 300, kIgnored = 20000;
  for (int i = 0; i < kNotes; ++i) {
    write(root / ("n" + std::to_string(i) + ".md"), "The report " + std::to_string(i) + " of the harvest.\n");
  }
  write(root / ".gitignore", "*.log\n");
  for (int i = 0; i < kIgnored; ++i) write(root / ("logs" + std::to_string(i / 1000)) / ("l" + std::to_string(i) + ".log"), "");
  BusyCore busy(2);
  ASSERT_NO_FATAL_FAILURE(f.start_picked(root, busy.wrap()));
  std::string reply;
  std::thread granting([&] {
    reply = reply_text(call_command(f.ipc(), "folder_grant_create", "main", f.grant_body(root, "Many"), kGrantOnABusyCore));
  });
  // The notes and the ignore file are the pass's files; their event, below 100 %, starts the
  // steps after them.
  const std::string files = std::to_string(kNotes + 1);
  const bool finishing = f.events().wait_for(R"("filesDone":)" + files + R"(,"filesTotal":)" + files + R"(,"percent":9)",
                                             kGrantOnABusyCore);
  ASSERT_NO_FATAL_FAILURE(f.expect_quit_mid_grant(granting, finishing, kSanitized ? 4000ms : 1500ms));
  EXPECT_FALSE(f.events().wait_for(R"("percent":100,)", 0ms)) << "the grant had ended before the quit";
  EXPECT_FALSE(reply.starts_with("200")) << reply;
  const std::string source = velmorrith::hash::sha256_hex(root.string());
  EXPECT_EQ(f.store_count("SELECT COUNT(*) FROM sources WHERE id = '" + source + "' AND pipeline_version IS NULL"), 1);

  // The next start lists it unfinished: never indexed whole, the whole folder waiting.
  ASSERT_NO_FATAL_FAILURE(f.restart());
  auto list = f.call_json("folder_grant_list", "{}");
  ASSERT_TRUE(list.if_array() && list.if_array()->size() == 1u) << json::dump(list);
  const auto& row = list.if_array()->front();
  EXPECT_TRUE(row.find("last_indexed_at") != nullptr && row.find("last_indexed_at")->is_null()) << json::dump(row);
  const json::Value* waiting = row.find("waiting");
  ASSERT_TRUE(waiting != nullptr && !waiting->is_null()) << json::dump(row);
  EXPECT_EQ(json::get_bool(*waiting, "whole_folder").value_or(false), true) << json::dump(row);
}

// The threads of process `pid` named `name` (as /proc shows names: at most 15 bytes).
int threads_named(pid_t pid, std::string_view name) {
  int n = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string comm = file_text(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) ++n;
  }
  return n;
}

// A long document whose `text_pages` pages of text (one dense page drawn again and again) end
// with one page that is only the picture `jpeg`: it waits for text recognition, and reading
// its text to plan the recognition takes seconds.
std::string long_document_with_a_scan(const std::string& jpeg, int text_pages) {
  pdf_fixture::PdfBuilder b;
  const int catalog = b.reserve();
  const int tree = b.reserve();
  const int font = b.add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  std::string text = "BT /F1 12 Tf 72 720 Td 14 TL\n";
  for (int i = 0; i < 50; ++i) text += "(line " + std::to_string(i) + " of the quarterly report, the figures rose in every region) '\n";
  text += "ET\n";
  const int content = b.add(pdf_fixture::stream("", text));
  const int scan = add_picture_page(b, tree, jpeg);
  if (scan == 0) return {};
  std::string kids;
  for (int i = 0; i < text_pages; ++i) {
    kids += std::to_string(b.add("<< /Type /Page /Parent " + std::to_string(tree) + " 0 R /MediaBox [0 0 612 792] /Contents " +
                                 std::to_string(content) + " 0 R /Resources << /Font << /F1 " + std::to_string(font) +
                                 " 0 R >> >> >>")) + " 0 R ";
  }
  kids += std::to_string(scan) + " 0 R";
  b.set(catalog, "<< /Type /Catalog /Pages " + std::to_string(tree) + " 0 R >>");
  b.set(tree, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(text_pages + 1) + " >>");
  return b.build(catalog);
}

// The program's own drivers reach the hidden reading window as that window does: asked for in
// the environment, its link is printed beside the front end's, and the link's token opens that
// window's commands. A user's start prints none (see the first test).
TEST(FolderProgram, TheReadingWindowsLinkIsPrintedWhenInternalLinksAreAskedFor) {
  FolderProgram f("velmorrith-flink");
  const fs::path root = f.dir() / "Scans";
  write(root / "note.md", "# Note\n\nThe report of the harvest.\n");
  write(root / "scan.pdf", image_only_pdf(rasterise(
                               f.dir(), pdf_fixture::text_pdf(pdf_fixture::pages_of({"Quarterly harvest report"})), 1)));
  f.set_env("VELMORRITH_PRINT_INTERNAL_LINKS", "1");
  ASSERT_NO_FATAL_FAILURE(f.start(root, {}, {"--print-launch-link"}));
  EXPECT_EQ(f.call("folder_pick"), "200 " + as_json(root.string()));
  auto grant = f.call_json("folder_grant_create", f.grant_body(root, "Scans"));
  ASSERT_TRUE(grant.if_object()) << json::dump(grant) << f.stderr_text();
  const std::string mark = "Open the kept-ocr window: ";
  ASSERT_TRUE(eventually([&] { return f.stdout_text().find(mark) != std::string::npos; }, 60s)) << f.stdout_text();
  const std::string out = f.stdout_text();
  const std::size_t at = out.rfind(mark);
  const std::string link = out.substr(at + mark.size(), out.find('\n', at) - at - mark.size());
  const std::size_t t = link.find("token=");
  ASSERT_NE(t, std::string::npos) << link;
  IpcInfo reading = f.ipc();
  reading.token = link.substr(t + 6, link.find_first_of("&#", t + 6) - t - 6);
  ASSERT_NE(reading.token, f.ipc().token);
  EXPECT_EQ(reply_text(call_command(reading, "kept_ocr_idle", "kept-ocr", "{}", FolderProgram::kCallLimit)).substr(0, 3),
            "200");
  // The reading window's token reaches only that window's commands.
  EXPECT_EQ(reply_text(call_command(reading, "folder_grant_list", "kept-ocr", "{}", FolderProgram::kCallLimit)).substr(0, 3),
            "403");
}

// A quit once a grant has finished and the reading window plans its scan: the plan under way (a
// long document's text read to find the pages to recognise) is cut short, so the program ends
// within the second, and the scan waits to be read at the next start. Before, the quit waited
// for the plan to end.
TEST(FolderProgram, AQuitWhileAScanIsPlannedEndsAtOnce) {
  FolderProgram f("velmorrith-fplan");
  const fs::path root = f.dir() / "Scans";
  write(root / "note.md", "# Note\n\nThe report of the harvest.\n");
  const std::string jpeg = rasterise(f.dir(), pdf_fixture::text_pdf(pdf_fixture::pages_of({"Quarterly harvest report"})), 1);
  // Long enough that planning it takes a few seconds, short enough that extracting it stays well
  // inside the per-file deadline on a loaded machine: a document the helper cannot read in time
  // is skipped as too large, so no scan is ever planned. A sanitized helper reads several times
  // slower.
  write(root / "long.pdf", long_document_with_a_scan(jpeg, kSanitized ? 700 : 2000));
  ASSERT_NO_FATAL_FAILURE(f.start(root));
  EXPECT_EQ(f.call("folder_pick"), "200 " + as_json(root.string()));
  auto grant = f.call_json("folder_grant_create", f.grant_body(root, "Scans"));
  ASSERT_TRUE(grant.if_object()) << json::dump(grant) << f.stderr_text();
  // The reader starts as the grant ends and asks for its first plan at once.
  ASSERT_TRUE(eventually([&] { return threads_named(f.child().pid(), "kept-ocr-reader") > 0; }, 60s))
      << json::dump(grant) << f.stderr_text();
  std::this_thread::sleep_for(500ms);
  const auto ended = f.terminate(30s);
  ASSERT_NO_FATAL_FAILURE(f.expect_clean_end(ended));
  RecordProperty("exit_ms", static_cast<int>(ended.ms()));
  EXPECT_LT(ended.took, kSanitized ? 4000ms : 1500ms) << ended.ms() << " ms " << f.stderr_text();
  EXPECT_EQ(f.store_count("SELECT COUNT(*) FROM ocr_files WHERE state = 'waiting' AND relative_path = 'long.pdf'"), 1);
}

// Folder dialogs the user leaves open hold no command task: other commands go on, and SIGTERM
// closes them and ends the process at once.
TEST(FolderProgram, OpenFolderDialogsHoldNoCommandAndSigtermClosesThem) {
  FolderProgram f("velmorrith-fdlg");
  const fs::path root = f.dir() / "Any";
  write(root / "a.md", "# A\n\nThe report.\n");
  ASSERT_NO_FATAL_FAILURE(f.start(root));
  f.portal().answer({PortalStandIn::kNoAnswer, ""});
  std::vector<std::thread> picks;
  std::vector<std::string> replies(6);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    picks.emplace_back([&, i] {
      auto r = call_command(f.ipc(), "folder_pick", "main", "{}", 30s);
      replies[i] = reply_text(r);
    });
  }
  ASSERT_TRUE(eventually([&] { return f.portal().folder_requests().size() == replies.size(); }, 10s))
      << f.portal().folder_requests().size() << " dialogs open";
  // More dialogs are open than there are command tasks; asynchronous commands still answer.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(f.call("folder_grant_list"), "200 []");
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);

  const auto ended = f.terminate(20s);
  for (auto& t : picks) t.join();
  ASSERT_NO_FATAL_FAILURE(f.expect_clean_end(ended));
  EXPECT_LT(ended.took, 3s) << ended.ms() << " ms";
}

// The data folder on a small tmpfs of its own (a mount namespace of an unprivileged user
// namespace, so no mount rights are needed), with a few MiB more than the room the downloads keep
// free: a grant that would fill it stops at that room and says the disk is full, the folder is
// listed as unfinished, the disk keeps its room and the store no log, the program keeps serving
// what it held, and a restart on the same disk opens the store with the earlier folder whole and
// the stopped one still unfinished.
TEST(FolderProgram, AGrantOntoAFullDiskStopsAtTheKeptRoomAndIsListedUnfinished) {
  FolderProgram f("velmorrith-ffull");
  if (auto refused = user_namespace_mount_refusal(f.dir() / "probe"); !refused.empty()) {
    GTEST_SKIP() << "cannot mount a tmpfs in a user namespace here: " << refused;
  }
  const fs::path small = f.dir() / "Small";
  write(small / "recipe.md", "The marmalade recipe of the report.\n");
  write(small / "fossil.py", "def pterodactyl():\n    return 'the report'\n");
  const fs::path big = f.dir() / "Big";
  for (int i = 0; i < 800; ++i) {
    std::string body;
    for (int line = 0; line < 60; ++line) {
      body += "Paragraph " + std::to_string(line) + " of harvest report " + std::to_string(i) + " with words " +
              std::to_string(i * 7919 + line) + " and " + std::to_string(line * 104729 + i) + ".\n\n";
    }
    write(big / ("d" + std::to_string(i / 100)) / ("n" + std::to_string(i) + ".md"), body);
  }
  const fs::path pidfile = f.dir() / "program.pid";
  // The shell mounts the tmpfs over the data folder, then runs the program twice, one run after
  // the other, writing each run's pid.
  const std::uint64_t kept_room = velmorrith::desktop::models::kSpaceMargin;
  const std::string script = "mount -t tmpfs -o size=" + std::to_string(kept_room / (1 << 20) + 3) + R"(m velmorrith-full "$1" || exit 90
pidfile=$2
shift 2
for run in 1 2; do "$@" & echo $! > "$pidfile.tmp"; mv "$pidfile.tmp" "$pidfile"; wait $!; done)";
  ASSERT_NO_FATAL_FAILURE(f.start(small, {"/usr/bin/unshare", "--user", "--map-root-user", "--mount", "/bin/sh", "-c",
                                          script, "sh", (f.dir() / "data").string(), pidfile.string()}));
  auto run_pid = [&]() -> pid_t {
    const std::string t = file_text(pidfile);
    return t.empty() ? -1 : static_cast<pid_t>(std::stol(t));
  };
  const pid_t first = run_pid();
  ASSERT_GT(first, 0);

  EXPECT_EQ(f.pick(small), "200 " + as_json(small.string()));
  auto kept = f.call_json("folder_grant_create", f.grant_body(small, "Small"));
  ASSERT_TRUE(kept.if_object()) << json::dump(kept) << f.stderr_text();
  EXPECT_EQ(json::get_uint(kept, "file_count", 0, 1000).value_or(99), 2u);

  EXPECT_EQ(f.pick(big), "200 " + as_json(big.string()));
  const std::string failed = f.call("folder_grant_create", f.grant_body(big, "Big"));
  EXPECT_EQ(failed, "400 " + as_json("There isn't enough free space on this computer to finish indexing this folder. "
                                     "Free up some space: the folder is indexed again at the next start."))
      << failed.substr(0, 300) << f.stderr_text();
  // The disk as the program sees it (through its mount namespace): the room kept, less at most
  // one batch, and no log left.
  const fs::path seen = fs::path("/proc") / std::to_string(first) / "root" / (f.dir() / "data").relative_path();
  if (struct statvfs disk {}; ::statvfs(seen.c_str(), &disk) == 0) {
    EXPECT_GT(static_cast<std::uint64_t>(disk.f_bavail) * disk.f_frsize, kept_room / 2);
    std::error_code size_ec;
    EXPECT_EQ(fs::file_size(seen / "local-retrieval.sqlite3-wal", size_ec), 0u) << size_ec.message();
  } else {
    std::printf("the program's mount namespace cannot be looked into here (%s): its free room is not checked\n",
                std::strerror(errno));
  }
  // Listed as unfinished, with the reason; still serving what it holds.
  auto unfinished = [&](const json::Value& list) {
    for (const auto& g : *list.if_array()) {
      if (json::get_string(g, "display_path").value_or("") != "Big") continue;
      const json::Value* at = g.find("last_indexed_at");
      const json::Value* waiting = g.find("waiting");
      const json::Value* whole = waiting != nullptr ? waiting->find("whole_folder") : nullptr;
      return at != nullptr && at->is_null() && whole != nullptr && whole->if_bool() && *whole->if_bool() &&
             json::dump(g).find(R"("reason":"disk_full")") != std::string::npos;
    }
    return false;
  };
  auto stopped = f.call_json("folder_grant_list", "{}");
  ASSERT_TRUE(stopped.if_array()) << json::dump(stopped);
  EXPECT_TRUE(unfinished(stopped)) << json::dump(stopped);
  EXPECT_EQ(f.top("marmalade"), "recipe.md");

  // The second run on the same, still full, file system.
  std::error_code ec;
  fs::remove(f.ipc_file(), ec);
  ASSERT_EQ(::kill(first, SIGTERM), 0);
  ASSERT_TRUE(eventually([&] { return run_pid() != first && fs::exists(f.ipc_file()); }, 30s)) << f.stderr_text();
  ASSERT_NO_FATAL_FAILURE(f.connect());
  auto list = f.call_json("folder_grant_list", "{}");
  ASSERT_TRUE(list.if_array()) << json::dump(list);
  bool listed = false;
  for (const auto& g : *list.if_array()) {
    if (json::get_string(g, "display_path").value_or("") == "Small") {
      listed = true;
      EXPECT_EQ(json::get_uint(g, "file_count", 0, 1000).value_or(99), 2u) << json::dump(g);
    }
  }
  EXPECT_TRUE(listed) << json::dump(list);
  EXPECT_TRUE(unfinished(list)) << json::dump(list);
  EXPECT_EQ(f.top("marmalade"), "recipe.md");
  EXPECT_EQ(f.top("pterodactyl"), "fossil.py");
  ::kill(run_pid(), SIGTERM);
  auto ended = f.child().wait_for(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(exit_code(*ended), 0) << f.stderr_text();
}

}  // namespace

// Through the running program: a granted tree tells, in the grant's reply and in the folder
// list, what was left out and why.
TEST(FolderProgram, AGrantListsWhatItLeftOutWithTheReason) {
  FolderProgram f("velmorrith-fskip");
  const fs::path root = f.dir() / "Tree";
  write(root / "a.md", "The marmalade report.\n");
  write(root / "node_modules" / "x" / "index.js", "module.exports = 1;\n");
  write(root / "server.pem", "-----BEGIN KEY-----\n");
  write(root / "blob.dat", std::string("ab\0cd", 5));
  write(root / "latin1.txt", "caf\xE9 cr\xE8me\n");
  fs::create_symlink(root / "a.md", root / "link.md");
  ASSERT_NO_FATAL_FAILURE(f.start(root));
  EXPECT_EQ(f.call("folder_pick"), "200 " + as_json(root.string()));
  auto grant = f.call_json("folder_grant_create", f.grant_body(root, "Tree"));
  ASSERT_TRUE(grant.if_object()) << json::dump(grant) << f.stderr_text();
  auto list = f.call_json("folder_grant_list", "{}");
  ASSERT_TRUE(list.if_array() && list.if_array()->size() == 1) << json::dump(list);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"binary", "blob.dat"}, {"denylisted", "node_modules"}, {"not_regular_file", "link.md"},
      {"not_text", "latin1.txt"}, {"secret_pattern", "server.pem"}};
  for (const json::Value* record : {&grant, &list.if_array()->front()}) {
    std::vector<std::pair<std::string, std::string>> got;
    const auto* groups = json::get_member(*record, "skipped_files").value_or(nullptr);
    ASSERT_TRUE(groups && groups->if_array()) << json::dump(*record);
    for (const auto& g : *groups->if_array()) {
      const auto* files = json::get_member(g, "files").value_or(nullptr);
      ASSERT_TRUE(files && files->if_array() && files->if_array()->size() == 1) << json::dump(g);
      EXPECT_NE(json::get_string(g, "description").value_or("").size(), 0u);
      got.emplace_back(std::string(json::get_string(g, "reason").value_or("")),
                       std::string(files->if_array()->front().if_string() ? *files->if_array()->front().if_string() : ""));
    }
    EXPECT_EQ(got, want) << json::dump(*record);
    EXPECT_EQ(json::get_uint(*record, "failed_file_count", 0, 1000).value_or(99), 0u) << json::dump(*record);
  }
}
