// The folder commands inside the program (real setup, real store file, real walk, extraction
// helper, inotify watch, the generated embedder in the development model location and a
// recording file dialog): the indexing road from a pick to a searchable folder that follows its
// edits and is gone on revoke; the pick gate and the dry run; re-grants; the listings and file
// reads; the wipe; and the exact wire form of the folder and search records.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "models/models.hpp"
#include "practice/private_sessions.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/folder_watcher.hpp"
#include "retrieval/index_bundles.hpp"
#include "retrieval/retrieval_state.hpp"
#include "support/folder_documents.hpp"
#include "support/json_quote.hpp"
#include "support/test_embedder.hpp"
#include "velmorrith/doc-extract/page_layout.hpp"
#include "velmorrith/doc_extract_testing/pdf_fixture.hpp"
#include "velmorrith/doc_extract_testing/zip_fixture.hpp"
#include "velmorrith/local-retrieval/bundle_parts.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/audio_testing.hpp"
#include "velmorrith/platform/dialog.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support_testing/command_output.hpp"
#include "wire/wire_folders.hpp"
#include "wire/wire_retrieval.hpp"

namespace shell = velmorrith::platform::shell;
namespace dialog = velmorrith::platform::dialog;
namespace json = velmorrith::json;
namespace store = velmorrith::store;
namespace models = velmorrith::desktop::models;
namespace fs = std::filesystem;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::retrieval;
using namespace velmorrith::desktop::testing_folders;
using namespace std::chrono_literals;

namespace {

using velmorrith::desktop::testing_json::as_json;

std::string read_file(const fs::path& p) { return file_text(p); }

// Members of a reply object, for the checks below.
const json::Value& member(const json::Value& v, std::string_view key) {
  static const json::Value kNull;
  auto m = json::get_member(v, key);
  return m ? **m : kNull;
}
std::optional<std::uint64_t> uint_of(const json::Value& v, std::string_view key) {
  auto u = json::get_uint(v, key, 0, std::numeric_limits<std::uint64_t>::max());
  return u ? std::optional<std::uint64_t>(*u) : std::nullopt;
}
std::string text_of(const json::Value& v, std::string_view key) {
  auto t = json::get_string(v, key);
  return t ? std::string(*t) : std::string("<none>");
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// The program with its real setup, in a folder of this test's own.
struct Program {
  fs::path dir;
  std::shared_ptr<dialog::RecordingDialogs> dialogs = std::make_shared<dialog::RecordingDialogs>();
  models::Settings settings;
  std::unique_ptr<shell::TestShell> s;

  // `disks`: the disks the program's model registry sees; empty: the machine's.
  explicit Program(std::function<std::vector<velmorrith::platform::disks::Disk>()> disks = {}) {
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string tmpl = "/tmp/velmorrith-folders-" + name.substr(0, 20) + "-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    dir = fs::canonical(dir);
    // The generated embedder where a development build finds its models.
    settings.development_base = dir / "dev" / "a" / "b" / "c";
    // Nowhere to fetch a model from: the reranker a search starts fetching in the background
    // fails at once, and no download outlives the test.
    auto table = models::built_in_catalogue();
    for (auto& spec : table) spec.base_url = {};
    settings.catalogue = table;
    settings.origins = std::vector<std::string>{};
    settings.disks = std::move(disks);
    const auto paths = dev_paths(models::ModelRole::embedder);
    fs::create_directories(paths.first.parent_path());
    fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", paths.first);
    std::ofstream(paths.second) << vocabulary();
    EXPECT_TRUE(velmorrith::desktop::testing_embedders::commit_test_runtime());

    shell::Builder b;
    b.invoke_handler(&app::invoke_handler);
    app::SetupOptions opts{dir / "data", true, {}};
    opts.capture.host = velmorrith::platform::audio::testing::ScriptedHost::make();
    opts.dialogs = dialogs;
    opts.models = settings;
    b.setup([opts](shell::App& app) { return app::setup_app(app, opts); });
    auto ctx = std::make_shared<const app::AppContext>(app::build_app_context());
    // As in the program, closing the last window (the hidden reading window) never ends it.
    s = std::make_unique<shell::TestShell>(std::move(b), app::shell_context(ctx), [](shell::App&, shell::RunEvent& e) {
      if (e.kind() == shell::RunEventKind::exit_requested && !e.code()) e.prevent_default();
    });
  }
  ~Program() {
    s.reset();
    fs::remove_all(dir);
  }
  // Where the program's development build finds the model of `role`.
  models::ModelPaths dev_paths(models::ModelRole role) const {
    const models::ModelRegistry registry(settings);
    return registry.model_file_path(registry.spec_for(role));
  }
  shell::Reply call(const std::string& command, json::Object args, std::chrono::milliseconds timeout = 60s) {
    auto a = s->call("main", command, json::Value(std::move(args)), {}, timeout);
    EXPECT_TRUE(a) << command;
    return a ? a->reply : shell::Reply::error("no reply");
  }
  json::Value call_json(const std::string& command, json::Object args) {
    const auto body = call(command, std::move(args)).body;
    auto v = json::parse(body);
    EXPECT_TRUE(v.has_value()) << body;
    return v ? *v : json::Value();
  }
  // Picks `folder` in the dialog; the canonical path the program answered.
  std::string pick(const fs::path& folder) {
    dialogs->push_folder(std::optional<std::string>("file://" + folder.string()));
    auto v = call_json("folder_pick", {});
    return v.if_string() ? *v.if_string() : std::string();
  }
  std::shared_ptr<retrieval::RetrievalState> state() { return s->app().state<retrieval::RetrievalState>(); }
  std::int64_t count(const std::string& sql) {
    auto g = state()->store.lock();
    auto st = (*g)->connection().prepare(sql);
    if (!st) return -1;
    auto row = st->step();
    return row && *row ? st->int64(0).value_or(-1) : -1;
  }
  // The relative paths of a search's hits, best first.
  std::vector<std::string> search(const std::string& query) {
    auto v = call_json("local_retrieval_search", {{"query", json::Value(query)}, {"topK", json::Value(10)}});
    std::vector<std::string> paths;
    if (const auto* a = v.if_array()) {
      for (const auto& hit : *a) {
        paths.push_back(text_of(hit, "relative_path"));
      }
    }
    return paths;
  }
  // The generated cross-encoder where a development build finds the reranker, with the
  // embedder's vocabulary. Its logit grows with every passage token, so longer passages win.
  void install_reranker() {
    const auto from = dev_paths(models::ModelRole::embedder);
    const auto to = dev_paths(models::ModelRole::reranker);
    fs::create_directories(to.first.parent_path());
    fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / "reranker.onnx", to.first);
    fs::copy_file(from.second, to.second);
  }
  std::size_t events_named(std::string_view name) {
    std::size_t n = 0;
    for (const auto& e : s->events()) n += e.name == name;
    return n;
  }
  std::vector<std::string> payloads(std::string_view name) {
    std::vector<std::string> out;
    for (const auto& e : s->events()) {
      if (e.name == name) out.push_back(e.payload);
    }
    return out;
  }
};



// ---------------------------------------------------------------- the indexing road

TEST(IndexingRoad, AGrantedFolderBecomesSearchableFollowsEditsAndIsGoneOnRevoke) {
  Program p;
  const fs::path root = p.dir / "Documents";
  const auto firsts = write_mixed_documents(root, p.dir);

  // The embedder is resident before the count, so its runtime's threads are not the grant's.
  EXPECT_TRUE(p.search("report").empty());
  const std::size_t threads_before = thread_count();

  const std::string picked = p.pick(root);
  ASSERT_EQ(picked, root.string());
  auto grant = p.call_json("folder_grant_create",
                           {{"rootPath", json::Value(picked)}, {"displayPath", json::Value("Documents")}});
  ASSERT_TRUE(grant.if_object()) << json::dump(grant);
  const std::string id = text_of(grant, "source_id");
  EXPECT_EQ(id, retrieval::folder_source_id(root));
  EXPECT_EQ(uint_of(grant, "file_count").value_or(99), 4u) << json::dump(grant);
  EXPECT_EQ(uint_of(member(grant, "reading"), "files").value_or(99), 1u) << json::dump(grant);
  EXPECT_TRUE(uint_of(grant, "scan_duration_ms").has_value());
  EXPECT_GE(p.events_named("folder-index-progress-event"), 1u);

  EXPECT_EQ(p.count("SELECT COUNT(DISTINCT relative_path) FROM chunks WHERE source_id = '" + id +
                    "' AND version_removed IS NULL"),
            4);
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM ocr_files WHERE source_id = '" + id + "' AND relative_path = 'scan.pdf'"), 1);
  for (const auto& [word, file] : firsts) {
    auto hits = p.search(word);
    ASSERT_FALSE(hits.empty()) << word;
    EXPECT_EQ(hits.front(), file) << word;
  }
  EXPECT_TRUE(retrieval::is_watched(*p.state(), id));

  // An edit reaches the index through the watcher.
  const std::size_t batches = p.events_named("folder-reindex-batch-event");
  std::ofstream(root / "recipe.md", std::ios::app) << "\nA lighthouse keeper wrote it.\n";
  ASSERT_TRUE(eventually([&] { return p.events_named("folder-reindex-batch-event") > batches; }, 15s));
  std::vector<std::string> lit;
  ASSERT_TRUE(eventually([&] { return !(lit = p.search("lighthouse")).empty(); }, 5s));
  EXPECT_EQ(lit.front(), "recipe.md");

  // Revoked: every row of the folder goes, no search finds its text, and its threads end.
  EXPECT_GT(p.count("SELECT COUNT(*) FROM embedding_cache"), 0);
  EXPECT_EQ(p.call("folder_grant_revoke", {{"sourceId", json::Value(id)}}).body, "null");
  for (const char* table : {"chunks", "file_hashes", "file_issues", "ocr_files", "chunk_quant"}) {
    EXPECT_EQ(p.count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE source_id = '" + id + "'"), 0) << table;
  }
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM embedding_cache"), 0);  // no other folder shares its contents
  for (const auto& w : kWords) EXPECT_TRUE(p.search(w).empty()) << w;
  EXPECT_FALSE(retrieval::is_watched(*p.state(), id));
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before; }, 15s))
      << thread_count() << " threads, " << threads_before << " before the grant";
  // Revoking again succeeds.
  EXPECT_EQ(p.call("folder_grant_revoke", {{"sourceId", json::Value(id)}}).body, "null");
}

// A manual's HTML page is indexed by its text: the navigation bar, the sidebar's contents list
// and the page footer, each naming other words, leave nothing in the store.
TEST(IndexingRoad, AnHtmlManualIsIndexedWithoutItsNavigationAndContentsLists) {
  Program p;
  const fs::path root = p.dir / "Manual";
  write(root / "emulator.html",
        "<html><head><title>The emulator</title></head><body>"
        "<div class=\"related\" role=\"navigation\"><ul><li><a href=\"index.html\">Zanzibar docs</a></li></ul></div>"
        "<nav class=\"wy-nav-side\"><p class=\"caption\">Contents:</p><ul><li><a href=\"a.html\">Lighthouse mode</a>"
        "</li><li><a href=\"b.html\">Harvest mode</a></li></ul></nav>"
        "<div role=\"main\"><section><h1>The emulator</h1><p>The marmalade emulator runs programs built for "
        "another processor on this one. It translates every system call of the guest for the host.</p>"
        "<ul><li><a href=\"#use\">Quixotic use</a></li><li><a href=\"#limits\">Quixotic limits</a></li></ul>"
        "</section></div><footer><p>Pterodactyl theme.</p></footer></body></html>");
  const std::string picked = p.pick(root);
  ASSERT_EQ(picked, root.string());
  auto grant = p.call_json("folder_grant_create",
                           {{"rootPath", json::Value(picked)}, {"displayPath", json::Value("Manual")}});
  ASSERT_TRUE(grant.if_object()) << json::dump(grant);
  const std::string id = text_of(grant, "source_id");
  const std::string live = "SELECT COUNT(*) FROM chunks WHERE source_id = '" + id + "' AND version_removed IS NULL";
  EXPECT_GE(p.count(live + " AND text LIKE '%marmalade emulator runs%'"), 1);
  for (const auto& w : kWords) {
    if (w == "marmalade") continue;
    EXPECT_EQ(p.count(live + " AND (text LIKE '%" + w + "%' OR context_header LIKE '%" + w + "%')"), 0) << w;
  }
  auto hits = p.search("marmalade");
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front(), "emulator.html");
}

// ---------------------------------------------------------------- reranking

std::vector<std::string> paths_of(const std::expected<std::vector<retrieval::LocalHit>, std::string>& hits) {
  std::vector<std::string> out;
  if (hits) {
    for (const auto& h : *hits) out.push_back(h.hit.relative_path);
  }
  return out;
}

TEST(LocalSearch, CodeHeavyResultsAreRerankedWithTestsLastAndProseKeepsItsOrder) {
  Program p;
  p.install_reranker();
  const fs::path root = p.dir / "Code";
  // Short code chunks that the keyword search favours, a long one the cross-encoder favours
  // and a longer test file it favours most, which still goes last.
  std::string long_body = "def harvest():\n";
  for (int i = 0; i < 60; ++i) long_body += "    step_" + std::to_string(i) + " = compute(value_" + std::to_string(i) + ")\n";
  std::string test_body = "def test_harvest():\n";
  for (int i = 0; i < 90; ++i) test_body += "    assert check_" + std::to_string(i) + "(sample_" + std::to_string(i) + ")\n";
  write(root / "src" / "a.py", "def harvest():\n    return 1\n");
  write(root / "src" / "b.py", "def harvest():\n    return 2\n");
  write(root / "src" / "c.py", "def harvest():\n    return 3\n");
  write(root / "src" / "long.py", long_body);
  write(root / "tests" / "test_harvest.py", test_body);
  // Prose of growing length: the cross-encoder would reverse it, but prose is never reranked.
  write(root / "one.md", "The report.\n");
  write(root / "two.md", "The report, with the quarter and the trip and the plan.\n");
  write(root / "three.md", std::string("The report ") + std::string(400, 'x') + " and more words about nothing much.\n");
  const std::string picked = p.pick(root);
  auto grant = p.call_json("folder_grant_create", {{"rootPath", json::Value(picked)}, {"displayPath", json::Value("Code")}});
  ASSERT_TRUE(grant.if_object()) << json::dump(grant);
  const std::string id = text_of(grant, "source_id");
  auto state = p.state();

  const auto fused = paths_of(retrieval::search_local(*state, "harvest", {.limit = 3}));
  ASSERT_EQ(fused.size(), 3u);
  ASSERT_NE(fused.front(), "src/long.py") << "the fixture must give the keyword order another first hit";
  // The command reranks: the long chunk first, the test file behind every other hit, three kept.
  auto reranked = p.search("harvest");
  ASSERT_FALSE(reranked.empty());
  EXPECT_EQ(reranked.front(), "src/long.py");
  EXPECT_EQ(reranked.back(), "tests/test_harvest.py");
  const auto three = paths_of(retrieval::search_local(*state, "harvest", {.limit = 3, .rerank = true}));
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three.front(), "src/long.py");
  EXPECT_EQ(std::count(three.begin(), three.end(), "tests/test_harvest.py"), 0);

  // Prose-dominated: the same hits in the same order as without reranking.
  const auto prose = paths_of(retrieval::search_local(*state, "report", {.limit = 3}));
  ASSERT_FALSE(prose.empty());
  EXPECT_EQ(paths_of(retrieval::search_local(*state, "report", {.limit = 3, .rerank = true})), prose);

  // Shed: the wide fused order with the test file moved last, cut to the limit.
  state->reranker_shed.store(true);
  auto wide = paths_of(retrieval::search_local(*state, "harvest", {.limit = 20}));
  std::stable_partition(wide.begin(), wide.end(), [](const std::string& path) { return !path.starts_with("tests/"); });
  wide.resize(std::min<std::size_t>(wide.size(), 3));
  EXPECT_EQ(paths_of(retrieval::search_local(*state, "harvest", {.limit = 3, .rerank = true})), wide);
  state->reranker_shed.store(false);

  // Each road reads under one snapshot and ends it: the store is left with no transaction open,
  // so the next write is not swallowed by a search's.
  EXPECT_FALSE((*state->store.lock())->connection().in_transaction());

  // No session folder is noted outside a live session; inside one, the top hit's folder is.
  EXPECT_TRUE((*state->session_folders.lock())->empty());
  ASSERT_TRUE(state->pin_session_folders().has_value());
  ASSERT_EQ(paths_of(retrieval::search_local(*state, "harvest", {.limit = 3, .rerank = true})).front(), "src/long.py");
  EXPECT_EQ(**state->session_folders.lock(), (std::vector<velmorrith::search::SessionFolder>{{id, "src"}}));
  ASSERT_TRUE(state->unpin_session_folders().has_value());
}

// Above the brute-force size the first search builds the dense index, writing the quantised
// rows it lacks. The search reads under a snapshot of its own; those rows must outlive it.
TEST(LocalSearch, QuantisedRowsWrittenWhileASearchBuildsTheIndexAreKept) {
  Program p;
  const fs::path root = p.dir / "Notes";
  for (int i = 0; i < 6; ++i) write(root / ("n" + std::to_string(i) + ".md"), "Harvest notes number " + std::to_string(i) + ".\n");
  auto grant = p.call_json("folder_grant_create", {{"rootPath", json::Value(p.pick(root))}, {"displayPath", json::Value("Notes")}});
  ASSERT_TRUE(grant.if_object()) << json::dump(grant);
  auto state = p.state();
  const std::int64_t vectors = p.count("SELECT COUNT(*) FROM chunk_vectors");
  ASSERT_GT(vectors, 0);
  {
    auto g = state->store.lock();
    // The index road is taken above 25,000 visible chunks: the cached count says so.
    ASSERT_TRUE((*g)->connection().execute_batch("DELETE FROM chunk_quant; UPDATE sources SET chunk_count = 30000").has_value());
  }
  state->dense_cache.clear();
  ASSERT_EQ(p.count("SELECT COUNT(*) FROM chunk_quant"), 0);
  auto hits = retrieval::search_local(*state, "harvest notes", {.limit = 3, .rerank = true});
  ASSERT_TRUE(hits.has_value()) << hits.error();
  EXPECT_FALSE(hits->empty());
  EXPECT_FALSE((*state->store.lock())->connection().in_transaction());
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM chunk_quant"), vectors);
}

// ---------------------------------------------------------------- picks, dry run, re-grant

TEST(FolderGrants, OnlyPickedFoldersAndTheDryRunWritesNothing) {
  Program p;
  const fs::path root = p.dir / "Proj";
  write(root / "a.md", "alpha\n");
  write(root / "node_modules" / "x" / "index.js", "module.exports = 1;\n");
  write(root / ".env", "TOKEN=1\n");
  fs::create_directories(root / "sub");
  fs::create_directory_symlink(root, p.dir / "link");
  const std::string unpicked = as_json("choose the folder with the folder picker first");
  auto dry = [&](const fs::path& path) { return p.call("folder_grant_dry_run", {{"rootPath", json::Value(path.string())}}).body; };
  EXPECT_EQ(dry(root), unpicked);
  EXPECT_EQ(p.call("folder_grant_create", {{"rootPath", json::Value(root.string())}, {"displayPath", json::Value("P")}}).body,
            unpicked);
  // A cancelled pick answers null and picks nothing.
  EXPECT_EQ(p.call("folder_pick", {}).body, "null");
  EXPECT_EQ(dry(root), unpicked);
  ASSERT_EQ(p.pick(root), root.string());
  EXPECT_EQ(dry(root / "sub"), unpicked);
  EXPECT_EQ(dry(p.dir / "gone"), as_json("could not resolve folder path: No such file or directory"));
  const std::string expected =
      R"({"file_count":1,"estimated_chunks":1,"estimated_text_bytes":6,"estimated_seconds":0.048,"tier":"Optimal",)"
      R"("skipped_count":2,"skipped_by_reason":{"denylisted":1,"secret_pattern":1},"skipped_files":[)"
      R"({"reason":"denylisted","description":"a denylisted directory or filename","files":["node_modules"],"count":1},)"
      R"({"reason":"secret_pattern","description":"matches a secret-file naming pattern","files":[".env"],"count":1}]})";
  EXPECT_EQ(dry(root), expected);
  EXPECT_EQ(dry(p.dir / "link"), expected);          // a link to the picked folder
  EXPECT_EQ(dry(root.string() + "/"), expected);     // a trailing "/"
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM sources"), 0);
  for (const auto& e : p.s->events()) EXPECT_FALSE(e.name.starts_with("folder-")) << e.name;
}

// The bytes this process has read so far (all threads), as the kernel counts them.
std::uint64_t bytes_read_by_process() {
  std::ifstream in("/proc/self/io");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("rchar: ")) return std::stoull(line.substr(7));
  }
  return 0;
}

// The estimate needs each file's size, not its content: a large document is sniffed, never read.
TEST(FolderGrants, TheDryRunReadsOnlyTheStartOfALargeFile) {
  Program p;
  const fs::path root = p.dir / "Big";
  write(root / "a.md", "alpha\n");
  fs::create_directories(root);
  constexpr std::uint64_t kSize = 256ull << 20;  // sparse: costs no disk, but reading it costs the time
  { std::ofstream(root / "scan.pdf", std::ios::binary); }
  ASSERT_EQ(::truncate((root / "scan.pdf").c_str(), static_cast<off_t>(kSize)), 0);
  ASSERT_EQ(p.pick(root), fs::canonical(root).string());
  const std::uint64_t before = bytes_read_by_process();
  auto dry = p.call_json("folder_grant_dry_run", {{"rootPath", json::Value(root.string())}});
  const std::uint64_t read = bytes_read_by_process() - before;
  ASSERT_TRUE(dry.if_object()) << json::dump(dry);
  EXPECT_EQ(uint_of(dry, "file_count"), 2u);
  EXPECT_EQ(uint_of(dry, "estimated_text_bytes"), kSize + 6);
  EXPECT_LT(read, 8u << 20) << "the dry run read " << read << " bytes";
}

// The launch catch-up passes over folders that are watched, and a folder whose grant is still
// running its first pass counts as one: it is never indexed twice at once.
TEST(FolderGrants, AFolderCountsAsWatchedFromItsGrantsFirstPassOn) {
  Program p;
  const fs::path root = p.dir / "Fresh";
  for (int i = 0; i < 3; ++i) {
    fs::create_directories(root);
    std::ofstream(root / ("n" + std::to_string(i) + ".md")) << "The report number " << i << ".\n";
  }
  const std::string id = retrieval::folder_source_id(fs::canonical(root));
  std::vector<bool> watched_during_pass;
  const auto listener = p.s->app().listen(std::nullopt, [&](const shell::EventMessage& e) {
    if (e.name == "folder-index-progress-event") watched_during_pass.push_back(retrieval::is_watched(*p.state(), id));
  });
  const std::string picked = p.pick(root);
  auto grant = p.call_json("folder_grant_create", {{"rootPath", json::Value(picked)}, {"displayPath", json::Value("Fresh")}});
  p.s->app().unlisten(listener);
  ASSERT_TRUE(grant.if_object()) << json::dump(grant);
  ASSERT_FALSE(watched_during_pass.empty());
  EXPECT_TRUE(std::all_of(watched_during_pass.begin(), watched_during_pass.end(), [](bool w) { return w; }));
  EXPECT_TRUE(retrieval::is_watched(*p.state(), id));
  auto marks = p.state()->watcher_registry.granting.lock();
  ASSERT_TRUE(marks.has_value());
  EXPECT_TRUE((*marks)->empty());  // the mark goes once the watcher is there
}

TEST(FolderGrants, ARegrantKeepsTheIdStoresTheNewLabelAndEndsTheOldWatcher) {
  Program p;
  const fs::path root = p.dir / "Notes";
  write(root / "a.md", "The marmalade report.\n");
  ASSERT_EQ(p.pick(root), root.string());
  auto grant = [&](const std::string& label) {
    return p.call_json("folder_grant_create", {{"rootPath", json::Value(root.string())}, {"displayPath", json::Value(label)}});
  };
  auto first = grant("Notes");
  const std::string id = text_of(first, "source_id");
  std::stop_source old_stop;
  {
    auto entries = p.state()->watcher_registry.entries.lock();
    ASSERT_TRUE((*entries)->contains(id));
    old_stop = (*entries)->at(id).stop;
  }
  auto second = grant("My notes");
  EXPECT_EQ(text_of(second, "source_id"), id);
  EXPECT_TRUE(old_stop.stop_requested());
  {
    auto entries = p.state()->watcher_registry.entries.lock();
    ASSERT_EQ((*entries)->size(), 1u);
    EXPECT_FALSE((*entries)->at(id).stop.stop_requested());
  }
  // The list shows the one folder under its new label, without a scan duration.
  auto list = p.call_json("folder_grant_list", {});
  ASSERT_TRUE(list.if_array());
  ASSERT_EQ(list.if_array()->size(), 1u);
  const auto& row = list.if_array()->front();
  EXPECT_EQ(text_of(row, "display_path"), "My notes");
  EXPECT_TRUE(member(row, "scan_duration_ms").is_null());
  EXPECT_EQ(uint_of(row, "file_count").value_or(99), 1u);
  const auto stamp = json::get_string(row, "last_indexed_at");
  ASSERT_TRUE(stamp);
  EXPECT_EQ(stamp->size(), 20u);
  EXPECT_EQ((*stamp)[10], 'T');
  EXPECT_EQ(stamp->back(), 'Z');
  // Revoked, then granted again: the same row comes back.
  EXPECT_EQ(p.call("folder_grant_revoke", {{"sourceId", json::Value(id)}}).body, "null");
  auto again = grant("Notes");
  EXPECT_EQ(text_of(again, "source_id"), id);
  EXPECT_TRUE(member(again, "cloud_read_grant_id").is_null());
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM sources WHERE revoked_at IS NULL"), 1);
}

// ---------------------------------------------------------------- listings and file reads

TEST(FolderListings, PagesHaveNoGapOrOverlapAndTheLimitIsChecked) {
  Program p;
  const fs::path root = p.dir / "Big";
  for (int i = 0; i < 7; ++i) write(root / ("f" + std::to_string(i) + ".md"), "The report " + std::to_string(i) + "\n");
  ASSERT_EQ(p.pick(root), root.string());
  auto grant = p.call_json("folder_grant_create", {{"rootPath", json::Value(root.string())}, {"displayPath", json::Value("B")}});
  const std::string id = text_of(grant, "source_id");
  {
    // Seven failed files, as a pass records them.
    auto g = p.state()->store.lock();
    for (int i = 0; i < 7; ++i) {
      ASSERT_TRUE((*g)->record_file_issue(id, {"f" + std::to_string(i) + ".md", "failed", "boom", std::nullopt}));
    }
  }
  for (std::uint64_t bad : {0u, 51u}) {
    EXPECT_EQ(p.call("folder_file_issues", {{"sourceId", json::Value(id)}, {"group", json::Value("failed")},
                                            {"limit", json::Value(bad)}})
                  .body,
              as_json("a page holds 1 to 50 rows"));
    EXPECT_EQ(p.call("folder_masked_files", {{"sourceId", json::Value(id)}, {"limit", json::Value(bad)}}).body,
              as_json("a page holds 1 to 50 rows"));
  }
  EXPECT_EQ(p.call("folder_hard_files", {{"sourceId", json::Value(id)}, {"limit", json::Value(50)}}).body, "[]");
  std::vector<std::string> seen;
  std::optional<std::string> after;
  for (int pages = 0; pages < 10; ++pages) {
    json::Object args{{"sourceId", json::Value(id)}, {"group", json::Value("failed")}, {"limit", json::Value(3)}};
    if (after) args.emplace_back("after", json::Value(*after));
    auto page = p.call_json("folder_file_issues", std::move(args));
    ASSERT_TRUE(page.if_array());
    for (const auto& v : *page.if_array()) seen.emplace_back(*v.if_string());
    if (page.if_array()->size() < 3) break;
    after = seen.back();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"f0.md", "f1.md", "f2.md", "f3.md", "f4.md", "f5.md", "f6.md"}));
  EXPECT_EQ(p.call("folder_file_issues", {{"sourceId", json::Value(id)}, {"group", json::Value("no_such_group")},
                                          {"limit", json::Value(1)}})
                .body,
            "[]");
}

TEST(FolderListings, KeptFileReadServesOnlyIndexedRegularFilesUpToTheLimit) {
  Program p;
  const fs::path root = p.dir / "Read";
  write(root / "a.md", "The marmalade report.\n");
  write(root / "b.md", "The harvest report.\n");
  write(root / "c.md", "The lighthouse report.\n");
  ASSERT_EQ(p.pick(root), root.string());
  auto grant = p.call_json("folder_grant_create", {{"rootPath", json::Value(root.string())}, {"displayPath", json::Value("R")}});
  const std::string id = text_of(grant, "source_id");
  auto read = [&](const std::string& rel) {
    return p.call("kept_file_read", {{"sourceId", json::Value(id)}, {"relativePath", json::Value(rel)}});
  };
  auto a = read("a.md");
  EXPECT_EQ(a.kind, shell::Reply::Kind::bytes);
  EXPECT_EQ(a.body, "The marmalade report.\n");
  EXPECT_EQ(read("../a.md").body, as_json("this file isn't in the folder"));
  EXPECT_EQ(read("missing.md").body, as_json("this file isn't in the folder"));
  // The watcher is stopped first so it does not drop the changed files from the index: a file
  // grown past the walk's size bound leaves the index at the watcher's next batch, which comes
  // before the reads below end when reading 50 MB is slow (as under the sanitizers).
  {
    auto entries = p.state()->watcher_registry.entries.lock();
    (*entries)->at(id).stop.request_stop();
    (*entries)->erase(id);
  }
  // The indexed file grown to the limit is served whole; one byte more is refused.
  ASSERT_EQ(::truncate((root / "a.md").c_str(), 52'428'800), 0);
  auto full = read("a.md");
  EXPECT_EQ(full.kind, shell::Reply::Kind::bytes);
  EXPECT_EQ(full.body.size(), 52'428'800u);
  ASSERT_EQ(::truncate((root / "a.md").c_str(), 52'428'801), 0);
  EXPECT_EQ(read("a.md").body, as_json("the file is too large to show here"));
  // A FIFO and a directory in an indexed file's place are refused at once.
  fs::remove(root / "b.md");
  ASSERT_EQ(::mkfifo((root / "b.md").c_str(), 0600), 0);
  fs::remove(root / "c.md");
  fs::create_directory(root / "c.md");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read("b.md").body, as_json("the file was moved or deleted"));
  EXPECT_EQ(read("c.md").body, as_json("the file was moved or deleted"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(p.call("folder_grant_revoke", {{"sourceId", json::Value(id)}}).body, "null");
  EXPECT_EQ(read("a.md").body, as_json("this folder is no longer kept on this computer"));
}

// ---------------------------------------------------------------- the wipe

TEST(RetrievalWipe, KeepsTheLedgerStopsEveryWatcherAndDropsThePins) {
  Program p;
  const fs::path root = p.dir / "W";
  write(root / "a.md", "The marmalade report.\n");
  ASSERT_EQ(p.pick(root), root.string());
  auto grant = p.call_json("folder_grant_create", {{"rootPath", json::Value(root.string())}, {"displayPath", json::Value("W")}});
  const std::string id = text_of(grant, "source_id");
  EXPECT_EQ(p.call("record_egress_event", {{"destination", json::Value("model-host")}, {"direction", json::Value("inbound")},
                                           {"byteCount", json::Value(5)}, {"purpose", json::Value("x")},
                                           {"category", json::Value("model")}})
                .body,
            "null");
  auto state = p.state();
  ASSERT_TRUE(state->pin_session_folders());
  std::stop_source stop;
  {
    auto entries = state->watcher_registry.entries.lock();
    stop = (*entries)->at(id).stop;
  }
  const std::vector<std::string> keep = {"egress_ledger"};
  ASSERT_TRUE(retrieval::wipe_retrieval_store(*state, keep));
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_TRUE((*state->watcher_registry.entries.lock())->empty());
  EXPECT_FALSE(state->has_session_pins());
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM sources"), 0);
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM chunks"), 0);
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM egress_ledger"), 1);
  EXPECT_EQ(p.call("folder_grant_list", {}).body, "[]");
  EXPECT_TRUE(p.search("marmalade").empty());
}

// ---------------------------------------------------------------- records and their groups

TEST(FolderRecords, GrantGroupsAndFailedPathsAreCutInByteOrder) {
  std::vector<std::pair<std::string, std::string>> failed;
  for (int i = 29; i >= 0; --i) failed.emplace_back("f" + std::to_string(i), "boom");
  const auto paths = retrieval::failed_file_paths(failed);
  ASSERT_EQ(paths.size(), 20u);
  EXPECT_EQ(paths.front(), "f0");
  EXPECT_EQ(paths[1], "f1");
  EXPECT_EQ(paths[2], "f10");  // byte order, not number order
  EXPECT_EQ(paths.back(), "f26");

  std::vector<std::tuple<std::string, std::string, std::string>> skipped = {
      {"big.pdf", "too big", "too_large"}, {"scan.png", "no text", "no_text"}, {"odd.bin", "?", "Too_Large"}};
  const auto groups = retrieval::grant_file_results(skipped);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].reason, "Too_Large");  // an unknown key keeps its own name
  EXPECT_EQ(groups[0].description, "could not be indexed");
  EXPECT_EQ(groups[1], (wire::SkippedGroup{"no_text", "no text layer (scanned or image-only)", {"scan.png"}, 1}));
  EXPECT_EQ(groups[2], (wire::SkippedGroup{"too_large", "too large to extract", {"big.pdf"}, 1}));
}

TEST(FolderRecords, TheFolderListShowsGroupsWaitingAndStampsExactly) {
  Program p;
  auto state = p.state();
  {
    auto g = state->store.lock();
    store::Store& s = **g;
    ASSERT_TRUE(s.upsert_source("z1", "Zeta", "local_only"));
    ASSERT_TRUE(s.upsert_source("a1", "alpha", "local_only"));
    ASSERT_TRUE(s.upsert_source("kb", "A synced base", "full"));
    // Both indexed whole once (an unfinished folder is listed otherwise, see below).
    ASSERT_TRUE(s.set_pipeline_version("z1", velmorrith::indexer::pipeline_version()));
    ASSERT_TRUE(s.set_pipeline_version("a1", velmorrith::indexer::pipeline_version()));
    for (int i = 0; i < 25; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "big%02d.pdf", 24 - i);
      ASSERT_TRUE(s.record_file_issue("z1", {name, "skipped", "too big", "too_large"}));
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.record_file_issue("z1", {"bad" + std::to_string(i), "failed", "x", std::nullopt}));
    ASSERT_TRUE(s.record_file_issue("z1", {"odd.bin", "skipped", "?", "Too_Large"}));
    ASSERT_TRUE(s.connection().execute_batch("UPDATE sources SET last_scan_at = '2024-05-01 09:30:00' WHERE id = 'z1'"));
    // A folder whose first indexing never ended, though its counts were refreshed as it wrote.
    ASSERT_TRUE(s.upsert_source("m1", "mid", "local_only"));
    ASSERT_TRUE(s.connection().execute_batch("UPDATE sources SET last_scan_at = '2024-05-01 09:31:00' WHERE id = 'm1'"));
  }
  {
    // A watcher holding three changed files during a live session, and one with two waiting.
    WatcherEntry entry;
    entry.status->files = 3;
    entry.status->hold = kHoldLiveSession;
    (*state->watcher_registry.entries.lock())->emplace("z1", entry);
    WatcherEntry unfinished;
    unfinished.status->files = 2;
    (*state->watcher_registry.entries.lock())->emplace("m1", unfinished);
  }
  auto list = retrieval::folder_grant_list_body(*state);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(wire::write((*list)[2]),
            R"({"source_id":"m1","display_path":"mid","file_count":0,"chunk_count":0,"failed_file_count":0,)"
            R"("scan_duration_ms":null,"cloud_read_grant_id":null,"skipped_files":[],"failed_files":[],)"
            R"("last_indexed_at":null,"waiting":{"files":2,"whole_folder":true,"held_for":null},"reading":null,)"
            R"("hard_pages":[],"hard_file_count":0,"cloud_reading":false,"cloud_read_pages":0,"masked_files":[],)"
            R"("masked_file_count":0})");
  std::string big;
  for (int i = 0; i < 20; ++i) {
    const std::string name = (i < 10 ? "big0" : "big") + std::to_string(i) + ".pdf";
    big += std::string(i ? "," : "") + "\"" + name + "\"";
  }
  EXPECT_EQ(wire::write((*list)[0]),
            R"({"source_id":"z1","display_path":"Zeta","file_count":0,"chunk_count":0,"failed_file_count":3,)"
            R"("scan_duration_ms":null,"cloud_read_grant_id":null,"skipped_files":[)"
            R"({"reason":"other","description":"could not be indexed","files":["odd.bin"],"count":1},)"
            R"({"reason":"too_large","description":"too large to extract","files":[)" + big + R"(],"count":25}],)"
            R"("failed_files":["bad0","bad1","bad2"],"last_indexed_at":"2024-05-01T09:30:00Z",)"
            R"("waiting":{"files":3,"whole_folder":false,"held_for":"live_session"},"reading":null,"hard_pages":[],)"
            R"("hard_file_count":0,"cloud_reading":false,"cloud_read_pages":0,"masked_files":[],"masked_file_count":0})");
  EXPECT_EQ(wire::write((*list)[1]),
            R"({"source_id":"a1","display_path":"alpha","file_count":0,"chunk_count":0,"failed_file_count":0,)"
            R"("scan_duration_ms":null,"cloud_read_grant_id":null,"skipped_files":[],"failed_files":[],)"
            R"("last_indexed_at":null,"waiting":null,"reading":null,"hard_pages":[],"hard_file_count":0,)"
            R"("cloud_reading":false,"cloud_read_pages":0,"masked_files":[],"masked_file_count":0})");
}

TEST(FolderRecords, DryRunAndFileRecordsInWireOrder) {
  wire::DryRunEstimate empty;
  empty.tier = "Warned";
  EXPECT_EQ(wire::write(empty),
            R"({"file_count":0,"estimated_chunks":0,"estimated_text_bytes":0,"estimated_seconds":0.0,"tier":"Warned",)"
            R"("skipped_count":0,"skipped_by_reason":{},"skipped_files":[]})");
  empty.estimated_seconds = std::numeric_limits<double>::infinity();
  EXPECT_NE(wire::write(empty).find(R"("estimated_seconds":null)"), std::string::npos);

  // The walk's groups: reasons in byte order, paths below the root with their own separators.
  const fs::path root = "/r";
  velmorrith::folder_index::WalkResult walk;
  using R = velmorrith::folder_index::SkipReason;
  walk.skipped = {{"/r/z/secret.bin", R::Binary, ""}, {"/r/.git", R::GitIgnored, ".git"},
                  {"/r/sub/a\\b.bin", R::Binary, ""}, {"/elsewhere/x", R::Unreadable, "gone"}};
  const auto est = retrieval::dry_run_estimate(root, walk);
  ASSERT_EQ(est.skipped_files.size(), 3u);
  EXPECT_EQ(est.skipped_files[0], (wire::SkippedGroup{"binary", "detected as binary content", {"sub/a\\b.bin", "z/secret.bin"}, 2}));
  EXPECT_EQ(est.skipped_files[1].reason, "git_ignored");
  EXPECT_EQ(est.skipped_files[2], (wire::SkippedGroup{"unreadable", "could not be read", {"/elsewhere/x"}, 1}));
  EXPECT_EQ(est.skipped_count, 4u);

  const std::vector<store::MaskedFile> masked = {{"a.env.md", {"an API key", "a password"}}};
  EXPECT_EQ(wire::write(std::span<const store::MaskedFile>(masked)),
            R"([{"relative_path":"a.env.md","kinds":["an API key","a password"]}])");
  const std::vector<store::HardFile> hard = {{"scan.pdf", {{0, "blurred"}, {3, "empty"}}}};
  EXPECT_EQ(wire::write(std::span<const store::HardFile>(hard)),
            R"([{"relative_path":"scan.pdf","pages":[{"page":0,"reason":"blurred"},{"page":3,"reason":"empty"}]}])");
}

TEST(SearchRecords, HitsCarryOnlyTheMembersTheyHave) {
  velmorrith::search::SearchHit prose;
  prose.id = "c1";
  prose.source_id = "s1";
  prose.relative_path = "a.md";
  prose.text = "Hello";
  prose.context_header = "A > B";
  prose.origin = "local_folder";
  prose.score = 0.5;
  const std::optional<std::string> consent = "grant-1";
  const std::optional<std::string> none;
  EXPECT_EQ(json::dump(*json::parse([&] {
              json::Writer w;
              wire::write(w, wire::LocalSearchHit{prose, consent, none});
              return w.take();
            }())),
            R"({"chunk_id":"c1","source_id":"s1","relative_path":"a.md","text":"Hello","context_header":"A > B",)"
            R"("origin":"local_folder","score":0.5,"cloud_read_grant_id":"grant-1","injection_flag":null,"page":null})");

  velmorrith::search::SearchHit code = prose;
  code.origin = "synced_bundle";
  code.score = std::nan("");
  code.page = 0;
  code.code = store::CodeSpan{"python", 3, 9};
  code.read_with_cloud = true;
  const std::optional<std::string> flag = "asks to ignore instructions";
  const std::vector<wire::LocalSearchHit> hits = {{code, consent, flag}};
  EXPECT_EQ(wire::write(std::span<const wire::LocalSearchHit>(hits)),
            R"([{"chunk_id":"c1","source_id":"s1","relative_path":"a.md","text":"Hello","context_header":"A > B",)"
            R"("origin":"synced_bundle","score":null,"cloud_read_grant_id":null,)"
            R"("injection_flag":"asks to ignore instructions","page":0,)"
            R"("code":{"language":"python","lineStart":3,"lineEnd":9},"read_with_cloud":true}])");
}

// ---------------------------------------------------------------- synced bundles

std::string run(const std::string& command) {
  auto r = velmorrith::testing::run_command(command);
  EXPECT_EQ(r.status, 0) << command;
  return r.out;
}

// An Ed25519 key of the test's own, made and used by OpenSSL's tool.
struct Signer {
  fs::path dir;
  std::string public_hex;
  explicit Signer(const fs::path& d) : dir(d) {
    fs::create_directories(dir);
    run("openssl genpkey -algorithm ed25519 -out " + (dir / "key.pem").string() + " 2>&1");
    run("openssl pkey -in " + (dir / "key.pem").string() + " -pubout -outform DER -out " + (dir / "pub.der").string() +
        " 2>&1");
    const std::string der = read_file(dir / "pub.der");
    EXPECT_EQ(der.size(), 44u);
    const std::string raw = der.substr(der.size() - 32);
    public_hex = velmorrith::hash::to_hex(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  }
  std::string sign(std::string_view message) const {
    std::ofstream(dir / "msg", std::ios::binary) << message;
    run("openssl pkeyutl -sign -rawin -inkey " + (dir / "key.pem").string() + " -in " + (dir / "msg").string() +
        " -out " + (dir / "sig").string() + " 2>&1");
    return velmorrith::support::base64_encode(read_file(dir / "sig"));
  }
};

std::string chunk_json(const std::string& id, const std::string& path, std::size_t axis,
                       const std::string& word = "bundle") {
  std::vector<float> v(384, 0.0f);
  v[axis % 384] = 1.0f;
  json::Writer w;
  w.begin_object();
  w.key("id").value(id);
  w.key("relative_path").value(path);
  w.key("ordinal").value(static_cast<std::int64_t>(axis));
  w.key("text").value(word + " text about topic " + id);
  w.key("context_header").value("# " + path);
  w.key("embedding_base64")
      .value(velmorrith::support::base64_encode(std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * 4)));
  w.end_object();
  return w.take();
}

// A signed manifest over `parts` for base `kb`, and the parts.
struct Bundle {
  std::string manifest;
  std::vector<std::string> parts;
};
Bundle make_bundle(const Signer& signer, const std::string& kb, int part_count, const std::string& word = "bundle") {
  namespace bp = velmorrith::bundle_parts;
  Bundle b;
  bp::PartsManifest m;
  m.format = 2;
  m.knowledge_base_id = kb;
  m.index_version = 1;
  m.embedding_model_id = "all-MiniLM-L6-v2";
  for (int i = 0; i < part_count; ++i) {
    const std::string text = "{\"chunks\":[" + chunk_json((word == "bundle" ? "c" : word) + std::to_string(i), i % 2 ? "b.md" : "a.md", i, word) + "]}";
    b.parts.push_back(text);
    m.parts.push_back(bp::PartEntry{static_cast<std::uint32_t>(i), 1, text.size(), velmorrith::hash::sha256_hex(text)});
    m.chunk_count += 1;
  }
  m.manifest_hash = bp::manifest_digest(m);
  b.manifest = "{\"manifest\":" + bp::write_manifest(m) + ",\"signature_base64\":\"" + signer.sign(m.manifest_hash) + "\"}";
  return b;
}

TEST(IndexBundles, SignedPartsInOrderThenFinishListAndForget) {
  Program p;
  const Signer signer(p.dir / "signer");
  const Bundle b = make_bundle(signer, "kb", 5);
  auto begin = [&](const std::string& kb, const std::string& manifest) {
    return p.call("index_bundle_begin", {{"knowledgeBaseId", json::Value(kb)}, {"manifestJson", json::Value(manifest)}}).body;
  };
  auto part = [&](int n) {
    return p.call("index_bundle_part", {{"knowledgeBaseId", json::Value("kb")}, {"ordinal", json::Value(n)},
                                        {"partJson", json::Value(b.parts[static_cast<std::size_t>(n)])}})
        .body;
  };
  auto finish = [&] {
    return p.call("index_bundle_finish", {{"knowledgeBaseId", json::Value("kb")}, {"displayPath", json::Value("Team base")}}).body;
  };
  // The built-in placeholder verifies nothing; a wrong or malformed key refuses too.
  ::unsetenv("VELMORRITH_INDEX_BUNDLE_PUBLIC_KEY_HEX");
  EXPECT_EQ(begin("kb", b.manifest), as_json("public key is not valid hex-encoded 32 raw Ed25519 bytes"));
  ::setenv("VELMORRITH_INDEX_BUNDLE_PUBLIC_KEY_HEX", "not hex", 1);
  EXPECT_EQ(begin("kb", b.manifest), as_json("public key is not valid hex-encoded 32 raw Ed25519 bytes"));
  const Signer other(p.dir / "other");
  ::setenv("VELMORRITH_INDEX_BUNDLE_PUBLIC_KEY_HEX", other.public_hex.c_str(), 1);
  EXPECT_EQ(begin("kb", b.manifest),
            as_json("bundle signature verification failed -- rejecting an unsigned or tampered bundle"));
  EXPECT_EQ(part(0), as_json("no bundle is being synced for this knowledge base"));
  ::setenv("VELMORRITH_INDEX_BUNDLE_PUBLIC_KEY_HEX", signer.public_hex.c_str(), 1);
  EXPECT_EQ(begin("other", b.manifest), as_json("bundle manifest is not valid JSON: the manifest is for another knowledge base"));
  for (const std::string& bad : {std::string(65, 'k'), std::string("a b")}) {
    EXPECT_EQ(begin(bad, b.manifest), as_json("not a knowledge base id")) << bad;
    EXPECT_EQ(p.call("index_bundle_forget", {{"knowledgeBaseId", json::Value(bad)}}).body, as_json("not a knowledge base id"));
    EXPECT_EQ(p.call("index_bundle_synced_files", {{"knowledgeBaseId", json::Value(bad)}}).body,
              as_json("not a knowledge base id"));
  }

  EXPECT_EQ(begin("kb", b.manifest), "5");
  EXPECT_EQ(part(1), as_json("bundle part 1 is not the part expected next (0)"));
  EXPECT_EQ(part(0), "1");
  EXPECT_EQ(part(2), as_json("bundle part 2 is not the part expected next (1)"));
  EXPECT_EQ(part(1), "1");
  EXPECT_EQ(part(2), "1");
  EXPECT_EQ(finish(), as_json("bundle is missing parts: 3 of 5 staged"));
  EXPECT_EQ(part(3), "1");
  EXPECT_EQ(part(4), "1");
  auto grant = json::parse(finish());
  ASSERT_TRUE(grant && grant->if_object());
  EXPECT_EQ(text_of(*grant, "source_id"), "kb");
  EXPECT_EQ(text_of(*grant, "display_path"), "Team base");
  EXPECT_EQ(uint_of(*grant, "file_count").value_or(0), 2u);
  EXPECT_EQ(uint_of(*grant, "chunk_count").value_or(0), 5u);
  EXPECT_TRUE(member(*grant, "scan_duration_ms").is_null());
  EXPECT_EQ(text_of(*grant, "last_indexed_at").size(), 20u);

  EXPECT_EQ(p.call("index_bundle_synced_list", {}).body, R"(["kb"])");
  EXPECT_EQ(p.call("index_bundle_synced_files", {{"knowledgeBaseId", json::Value("kb")}}).body, R"(["a.md","b.md"])");
  auto hits = p.call_json("local_retrieval_search", {{"query", json::Value("bundle topic")}, {"topK", json::Value(3)}});
  ASSERT_TRUE(hits.if_array() && !hits.if_array()->empty());
  EXPECT_EQ(text_of(hits.if_array()->front(), "origin"), "synced_bundle");
  EXPECT_TRUE(member(hits.if_array()->front(), "cloud_read_grant_id").is_null());
  // A bundle's id is not a kept folder: the revoke refuses it and it stays.
  EXPECT_EQ(p.call("folder_grant_revoke", {{"sourceId", json::Value("kb")}}).body,
            as_json("Only a folder kept on this computer can be revoked."));
  EXPECT_EQ(p.call("folder_grant_list", {}).body, "[]");

  // Forget: the base, its cached file and its practice attempts go.
  const fs::path cached = p.dir / "data" / "index-bundles" / "kb.json";
  write(cached, "{}");
  auto sessions = p.s->app().state<practice::PrivateSessions>();
  auto attempts = [&](const std::string& source) {
    auto g = sessions->lock();
    auto st = (*g)->prepare("SELECT COUNT(*) FROM practice_attempts WHERE source_id = '" + source + "'");
    return st && st->step().value_or(false) ? st->int64(0).value_or(-1) : -1;
  };
  auto add_attempt = [&](const std::string& q, const std::string& source) {
    auto g = sessions->lock();
    ASSERT_TRUE((*g)->execute_batch(
        "INSERT INTO practice_attempts (question_id, question, origin, source_id, no_answer, practised_at_ms)"
        " VALUES ('" + q + "', 'Q?', 'heading', '" + source + "', 1, 1)"));
  };
  add_attempt("q1", "kb");
  EXPECT_EQ(p.call("index_bundle_forget", {{"knowledgeBaseId", json::Value("kb")}}).body, "true");
  EXPECT_FALSE(fs::exists(cached));
  EXPECT_EQ(attempts("kb"), 0);
  EXPECT_EQ(p.call("index_bundle_synced_list", {}).body, "[]");
  EXPECT_EQ(p.count("SELECT COUNT(*) FROM chunks WHERE source_id = 'kb'"), 0);
  EXPECT_EQ(p.call("index_bundle_forget", {{"knowledgeBaseId", json::Value("kb")}}).body, "false");

  // A kept folder's id passes the id check: forget answers false and leaves the folder whole,
  // its chunks and its practice history included.
  const fs::path root = p.dir / "Kept";
  write(root / "a.md", "The marmalade report.\n");
  ASSERT_EQ(p.pick(root), root.string());
  auto kept = p.call_json("folder_grant_create", {{"rootPath", json::Value(root.string())}, {"displayPath", json::Value("K")}});
  const std::string id = text_of(kept, "source_id");
  add_attempt("q2", id);
  EXPECT_EQ(p.call("index_bundle_forget", {{"knowledgeBaseId", json::Value(id)}}).body, "false");
  EXPECT_EQ(attempts(id), 1);
  EXPECT_GT(p.count("SELECT COUNT(*) FROM chunks WHERE source_id = '" + id + "'"), 0);
  EXPECT_EQ(p.call("index_bundle_synced_files", {{"knowledgeBaseId", json::Value(id)}}).body, "[]");
  // The removal of account data forgets every synced base.
  EXPECT_EQ(begin("kb", b.manifest), "5");
  for (int n = 0; n < 5; ++n) ASSERT_EQ(part(n), "1");
  ASSERT_NE(finish().find("\"source_id\":\"kb\""), std::string::npos);
  EXPECT_EQ(retrieval::forget_all_synced_bases_body(*p.state()).value_or(99), 1u);
  EXPECT_EQ(retrieval::index_bundle_synced_list_body(*p.state()).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
  ::unsetenv("VELMORRITH_INDEX_BUNDLE_PUBLIC_KEY_HEX");
}

// A base synced again: searches running while the new copy is swapped in find the old copy's
// chunks or the new one's, never some of each.
TEST(IndexBundles, ASearchDuringAFinishSeesTheOldBaseOrTheNewNeverAMix) {
  Program p;
  const Signer signer(p.dir / "signer");
  ::setenv("VELMORRITH_INDEX_BUNDLE_PUBLIC_KEY_HEX", signer.public_hex.c_str(), 1);
  auto sync = [&](const Bundle& b, bool finish) {
    ASSERT_EQ(p.call("index_bundle_begin", {{"knowledgeBaseId", json::Value("kb")}, {"manifestJson", json::Value(b.manifest)}}).body,
              std::to_string(b.parts.size()));
    for (std::size_t n = 0; n < b.parts.size(); ++n) {
      ASSERT_EQ(p.call("index_bundle_part", {{"knowledgeBaseId", json::Value("kb")}, {"ordinal", json::Value(static_cast<std::int64_t>(n))},
                                             {"partJson", json::Value(b.parts[n])}})
                    .body,
                "1");
    }
    if (finish) {
      ASSERT_NE(p.call("index_bundle_finish", {{"knowledgeBaseId", json::Value("kb")}, {"displayPath", json::Value("Base")}})
                    .body.find("\"source_id\":\"kb\""),
                std::string::npos);
    }
  };
  constexpr int kParts = 40;
  ASSERT_NO_FATAL_FAILURE(sync(make_bundle(signer, "kb", kParts, "first"), true));
  ASSERT_NO_FATAL_FAILURE(sync(make_bundle(signer, "kb", kParts, "second"), false));
  // Each reply: how many hits are of the first copy and how many of the second.
  std::vector<std::pair<int, int>> seen;
  std::atomic<bool> stop{false};
  std::atomic<int> replies{0};
  std::thread searcher([&] {
    while (!stop.load()) {
      auto body = p.call("local_retrieval_search", {{"query", json::Value("text about topic")}, {"topK", json::Value(50)}}).body;
      auto v = json::parse(body);
      if (!v || !v->if_array()) {
        seen.emplace_back(-1, -1);
        continue;
      }
      std::pair<int, int> counts{0, 0};
      for (const auto& hit : *v->if_array()) {
        const std::string text = text_of(hit, "text");
        counts.first += text.starts_with("first ");
        counts.second += text.starts_with("second ");
      }
      seen.push_back(counts);
      ++replies;
    }
  });
  // Waits (with a hang bound, not a speed bound) until the searcher has answered `n` times.
  auto await_replies = [&](int n) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (replies.load() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  };
  // At least one search before the finish, and two after it returns (the second of them began
  // after the swap).
  await_replies(1);
  const auto finished = p.call("index_bundle_finish", {{"knowledgeBaseId", json::Value("kb")}, {"displayPath", json::Value("Base")}});
  await_replies(replies.load() + 2);
  stop = true;
  searcher.join();
  ::unsetenv("VELMORRITH_INDEX_BUNDLE_PUBLIC_KEY_HEX");
  ASSERT_NE(finished.body.find("\"source_id\":\"kb\""), std::string::npos) << finished.body;
  ASSERT_GE(seen.size(), 2u);
  for (const auto& [first, second] : seen) {
    EXPECT_TRUE((first == kParts && second == 0) || (first == 0 && second == kParts)) << first << " + " << second;
  }
  EXPECT_EQ(seen.front(), std::make_pair(kParts, 0));
  EXPECT_EQ(seen.back(), std::make_pair(0, kParts));
}

}  // namespace

namespace {

// The groups of a record's "skipped_files" as reason -> paths.
std::map<std::string, std::vector<std::string>> groups_of(const json::Value& record) {
  std::map<std::string, std::vector<std::string>> out;
  if (const auto* a = member(record, "skipped_files").if_array()) {
    for (const auto& g : *a) {
      auto& paths = out[text_of(g, "reason")];
      if (const auto* f = member(g, "files").if_array()) {
        for (const auto& path : *f) paths.push_back(path.if_string() ? *path.if_string() : "<not text>");
      }
      EXPECT_EQ(uint_of(g, "count").value_or(0), paths.size());
    }
  }
  return out;
}

std::string description_of(const json::Value& record, std::string_view reason) {
  if (const auto* a = member(record, "skipped_files").if_array()) {
    for (const auto& g : *a) {
      if (text_of(g, "reason") == reason) return text_of(g, "description");
    }
  }
  return "<none>";
}

}  // namespace

// A granted tree tells what it left out and why, in the grant's reply and in the list: the
// walk's denylisted folder, secret-named file, binary and link (a link is left out, not failed),
// and a text file whose bytes are not UTF-8.
TEST(FolderRecords, WhatTheWalkAndTheIndexerLeftOutIsListedWithItsReason) {
  Program p;
  const fs::path root = p.dir / "Tree";
  write(root / "a.md", "The marmalade report.\n");
  write(root / "node_modules" / "x" / "index.js", "module.exports = 1;\n");
  write(root / ".env", "TOKEN=1\n");
  write(root / "blob.dat", std::string("ab\0cd", 5));
  write(root / "latin1.txt", "caf\xE9 cr\xE8me\n");
  fs::create_symlink(root / "a.md", root / "link.md");
  ASSERT_EQ(p.pick(root), root.string());
  const std::map<std::string, std::vector<std::string>> want = {
      {"binary", {"blob.dat"}},   {"denylisted", {"node_modules"}}, {"not_regular_file", {"link.md"}},
      {"not_text", {"latin1.txt"}}, {"secret_pattern", {".env"}},
  };
  auto grant = p.call_json("folder_grant_create", {{"rootPath", json::Value(root.string())}, {"displayPath", json::Value("T")}});
  auto list = p.call_json("folder_grant_list", {});
  ASSERT_TRUE(list.if_array() && list.if_array()->size() == 1u);
  for (const json::Value* record : {&grant, &list.if_array()->front()}) {
    EXPECT_EQ(groups_of(*record), want);
    EXPECT_EQ(uint_of(*record, "failed_file_count").value_or(99), 0u);
    EXPECT_EQ(description_of(*record, "not_regular_file"), "not a regular file (symlink or special file)");
    EXPECT_EQ(description_of(*record, "secret_pattern"), "matches a secret-file naming pattern");
    EXPECT_EQ(description_of(*record, "not_text"), "not UTF-8 text");
  }
  // The dry run keeps the link apart from what could not be read too.
  auto dry = p.call_json("folder_grant_dry_run", {{"rootPath", json::Value(root.string())}});
  EXPECT_EQ(uint_of(member(dry, "skipped_by_reason"), "not_regular_file").value_or(0), 1u);
  EXPECT_FALSE(uint_of(member(dry, "skipped_by_reason"), "unreadable").has_value());
}

// A folder whose name is not valid UTF-8 is answered as text with U+FFFD, and that text is what
// the front end sends back: it stands for the folder that was picked.
TEST(FolderGrants, AFolderNamedInAnotherEncodingCanBeEstimatedAndGranted) {
  Program p;
  const fs::path root = p.dir / "caf\xE9";
  write(root / "a.md", "The marmalade report.\n");
  const std::string text = p.pick(p.dir / "caf%E9");
  ASSERT_EQ(text, p.dir.string() + "/caf\xEF\xBF\xBD");
  auto dry = p.call_json("folder_grant_dry_run", {{"rootPath", json::Value(text)}});
  EXPECT_EQ(uint_of(dry, "file_count").value_or(0), 1u) << json::dump(dry);
  auto grant = p.call_json("folder_grant_create", {{"rootPath", json::Value(text)}, {"displayPath", json::Value("C")}});
  EXPECT_EQ(uint_of(grant, "file_count").value_or(0), 1u) << json::dump(grant);
  EXPECT_EQ(p.search("marmalade"), std::vector<std::string>{"a.md"});
  // Only that folder: a sibling that is not picked stays refused, whatever its text.
  write(p.dir / "caf\xE8" / "b.md", "x\n");
  EXPECT_EQ(p.call("folder_grant_dry_run", {{"rootPath", json::Value(p.dir.string() + "/caf\xE8")}}).body,
            as_json("choose the folder with the folder picker first"));
}

// The text of a pick under such a name stands for the folder picked, not for whatever bears the
// name later: a link put in the folder's place since is refused, the folder it leads to unread.
TEST(FolderGrants, APickUnderAnotherEncodingRefusesALinkSwappedInSince) {
  Program p;
  const fs::path root = p.dir / "caf\xE9";
  write(root / "a.md", "The marmalade report.\n");
  write(p.dir / "elsewhere" / "secret.md", "Not picked.\n");
  const std::string text = p.pick(p.dir / "caf%E9");
  ASSERT_EQ(text, p.dir.string() + "/caf\xEF\xBF\xBD");
  fs::rename(root, p.dir / "moved");
  fs::create_directory_symlink(p.dir / "elsewhere", root);
  const std::string refused = as_json("choose the folder with the folder picker first");
  EXPECT_EQ(p.call("folder_grant_dry_run", {{"rootPath", json::Value(text)}}).body, refused);
  EXPECT_EQ(p.call("folder_grant_create", {{"rootPath", json::Value(text)}, {"displayPath", json::Value("C")}}).body,
            refused);
  EXPECT_TRUE(p.search("secret").empty());
  // The folder itself back in its place is accepted again.
  fs::remove(root);
  fs::rename(p.dir / "moved", root);
  auto dry = p.call_json("folder_grant_dry_run", {{"rootPath", json::Value(text)}});
  EXPECT_EQ(uint_of(dry, "file_count").value_or(0), 1u) << json::dump(dry);
}

// Two grants of one folder at once: the folder stays marked as being granted until the last of
// them ends, so the launch catch-up never indexes it beside a grant still running.
TEST(FolderGrants, TwoGrantsOfOneFolderKeepItMarkedUntilTheLastEnds) {
  Program p;
  auto& state = *p.state();
  const std::string id = "a-folder";
  auto first = std::make_unique<retrieval::GrantingMark>(state.watcher_registry, id);
  auto second = std::make_unique<retrieval::GrantingMark>(state.watcher_registry, id);
  EXPECT_TRUE(retrieval::is_watched(state, id));
  first.reset();  // the first grant ends while the second still runs
  EXPECT_TRUE(retrieval::is_watched(state, id));
  second.reset();
  EXPECT_FALSE(retrieval::is_watched(state, id));
  // In the other order too.
  first = std::make_unique<retrieval::GrantingMark>(state.watcher_registry, id);
  second = std::make_unique<retrieval::GrantingMark>(state.watcher_registry, id);
  second.reset();
  EXPECT_TRUE(retrieval::is_watched(state, id));
  first.reset();
  EXPECT_FALSE(retrieval::is_watched(state, id));
}

// Work beyond the slots waits for one to be free, and a stop ends a wait with no slot.
TEST(FolderGrants, RunningSlotsLetInNoMoreThanTheirNumber) {
  retrieval::RunningSlots slots(2);
  std::stop_source never;
  ASSERT_TRUE(slots.acquire(slots.enter("a"), never.get_token()));
  const auto b = slots.enter("b");
  ASSERT_TRUE(slots.acquire(b, never.get_token()));
  std::atomic<bool> third{false};
  std::thread waiting([&] { third = slots.acquire(slots.enter("c"), never.get_token()); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(third.load());
  slots.leave(b);
  waiting.join();
  EXPECT_TRUE(third.load());
  std::stop_source stop;
  std::atomic<int> stopped{-1};
  std::thread cut([&] { stopped = slots.acquire(slots.enter("d"), stop.get_token()) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  stop.request_stop();
  cut.join();
  EXPECT_EQ(stopped.load(), 0);
}

// Slots go in the order the work came, and work that gave its slot back (held by a session)
// keeps its place: once the hold ends it runs before work that came after it. The turns tell
// which runs, which is next for the slots free and which waits behind the others.
TEST(FolderGrants, RunningSlotsGoInTheOrderTheWorkCame) {
  using Turn = retrieval::RunningSlots::Turn;
  retrieval::RunningSlots slots(2);
  std::stop_source never;
  std::vector<std::uint64_t> places;
  for (const char* id : {"a", "b", "c", "d", "e"}) places.push_back(slots.enter(id));
  // a and b run, then are held (a session): they give their slots back and keep their places.
  ASSERT_TRUE(slots.acquire(places[0], never.get_token()));
  ASSERT_TRUE(slots.acquire(places[1], never.get_token()));
  EXPECT_EQ(slots.turns(), (std::map<std::string, Turn, std::less<>>{
                               {"a", Turn::Running}, {"b", Turn::Running}, {"c", Turn::Later},
                               {"d", Turn::Later}, {"e", Turn::Later}}));
  slots.release(places[0]);
  slots.release(places[1]);
  // The earliest places are next for the free slots.
  EXPECT_EQ(slots.turns(), (std::map<std::string, Turn, std::less<>>{
                               {"a", Turn::Next}, {"b", Turn::Next}, {"c", Turn::Later},
                               {"d", Turn::Later}, {"e", Turn::Later}}));
  // c asks while a and b are held: though both slots are free, it waits behind their places.
  std::atomic<bool> c_runs{false};
  std::thread c([&] { c_runs = slots.acquire(places[2], never.get_token()); });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(c_runs.load());
  // a and b come back first (from the same places), and c waits on for a free slot.
  ASSERT_TRUE(slots.acquire(places[0], never.get_token()));
  ASSERT_TRUE(slots.acquire(places[1], never.get_token()));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(c_runs.load());
  slots.leave(places[0]);
  c.join();
  EXPECT_TRUE(c_runs.load());
  EXPECT_EQ(slots.turns(), (std::map<std::string, Turn, std::less<>>{
                               {"b", Turn::Running}, {"c", Turn::Running}, {"d", Turn::Later}, {"e", Turn::Later}}));
  for (std::size_t i = 1; i < places.size(); ++i) slots.leave(places[i]);
  EXPECT_TRUE(slots.turns().empty());
}

// Work that waited behind a held place runs once that place leaves, though the place held no slot
// when it left (its session ended the grant while it waited).
TEST(FolderGrants, APlaceThatLeavesWithoutASlotLetsTheNextRun) {
  retrieval::RunningSlots slots(1);
  const std::uint64_t held = slots.enter("a");
  const std::uint64_t next = slots.enter("b");
  std::stop_source never;
  ASSERT_TRUE(slots.acquire(held, never.get_token()));
  slots.release(held);  // held by a session: the slot is free, the place kept
  std::stop_source give_up;
  std::atomic<bool> runs{false};
  std::thread waiter([&] { runs = slots.acquire(next, give_up.get_token()); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(runs.load()) << "ran before the earlier place";
  slots.leave(held);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  while (!runs.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  const bool woken = runs.load();
  give_up.request_stop();  // ends a waiter nobody woke, so the test fails rather than hangs
  waiter.join();
  EXPECT_TRUE(woken) << "the next place was never woken";
  slots.leave(next);
}

// A disk with less room than the downloads keep free stops a grant before it writes: the reply
// says so in plain words and the folder is listed as unfinished, with the reason, until a grant
// with room again completes it.
TEST(FolderGrants, AGrantOnADiskShortOfRoomStopsAndIsListedUnfinished) {
  // The disks the program sees: the machine's, or one short of room while `tight`.
  auto tight = std::make_shared<std::atomic<bool>>(false);
  Program p([tight] {
    if (!tight->load()) return velmorrith::platform::disks::list_disks();
    return std::vector<velmorrith::platform::disks::Disk>{{"/", models::kSpaceMargin - 1}};
  });
  const fs::path root = p.dir / "Notes";
  write(root / "a.md", "The marmalade report.\n");
  ASSERT_EQ(p.pick(root), root.string());
  EXPECT_TRUE(p.search("report").empty());  // the embedder is resident: nothing is downloaded below
  tight->store(true);
  const auto r = p.call("folder_grant_create", {{"rootPath", json::Value(root.string())}, {"displayPath", json::Value("N")}});
  const std::string stopped_text =
      "There isn't enough free space on this computer to finish indexing this folder. Free up some space: the "
      "folder is indexed again at the next start.";
  EXPECT_EQ(r.body, as_json(stopped_text));
  // The stop is told as an event too, as every pass the disk stops tells it.
  const std::string id = retrieval::folder_source_id(root);
  EXPECT_EQ(p.payloads("folder-index-stopped-event"),
            std::vector<std::string>{R"({"sourceId":")" + id + R"(","reason":"disk_full","message":)" +
                                     as_json(stopped_text) + "}"});
  EXPECT_TRUE(p.search("marmalade").empty());
  auto list = p.call_json("folder_grant_list", {});
  ASSERT_TRUE(list.if_array() && list.if_array()->size() == 1u) << json::dump(list);
  const json::Value& row = list.if_array()->front();
  EXPECT_TRUE(member(row, "last_indexed_at").is_null()) << json::dump(row);
  EXPECT_EQ(json::dump(member(row, "waiting")), R"({"files":0,"whole_folder":true,"held_for":null})");
  // The stop is the folder's, not a file's: the group names no file.
  EXPECT_EQ(groups_of(row), (std::map<std::string, std::vector<std::string>>{{"disk_full", {}}}));
  EXPECT_EQ(description_of(row, "disk_full"), "indexing stopped: the disk was full");
  auto page = p.call_json("folder_file_issues", {{"sourceId", json::Value(id)},
                                                 {"group", json::Value("disk_full")},
                                                 {"limit", json::Value(50)}});
  EXPECT_EQ(json::dump(page), "[]");

  tight->store(false);
  auto grant = p.call_json("folder_grant_create", {{"rootPath", json::Value(root.string())}, {"displayPath", json::Value("N")}});
  EXPECT_EQ(uint_of(grant, "file_count").value_or(0), 1u) << json::dump(grant);
  list = p.call_json("folder_grant_list", {});
  ASSERT_TRUE(list.if_array() && list.if_array()->size() == 1u);
  const json::Value& done = list.if_array()->front();
  EXPECT_TRUE(member(done, "last_indexed_at").if_string()) << json::dump(done);
  EXPECT_TRUE(groups_of(done).empty()) << json::dump(done);
}

// Six grants made during a live session: every row names the session first (none runs before
// it ends), and beside it what the two behind the four that run first once it ends (in the
// order they came, a few at once) wait for then: their turn. Once the session ends every grant
// finishes.
TEST(FolderGrants, GrantsHeldBySessionSayWhichWaitForItAndWhichForATurn) {
  Program p;
  constexpr int kGrants = static_cast<int>(retrieval::kRunningGrants) + 2;
  std::vector<fs::path> roots;
  for (int i = 0; i < kGrants; ++i) {
    roots.push_back(p.dir / ("Folder" + std::to_string(i)));
    for (int f = 0; f < 3; ++f) write(roots.back() / ("n" + std::to_string(f) + ".md"), "The report " + std::to_string(f) + "\n");
    ASSERT_EQ(p.pick(roots.back()), roots.back().string());
  }
  EXPECT_TRUE(p.search("report").empty());  // the embedder is resident
  ASSERT_TRUE(p.state()->pin_session_folders());
  // The grants come one after the other, each once the one before has its place in line.
  std::vector<std::future<shell::Reply>> replies;
  for (int i = 0; i < kGrants; ++i) {
    replies.push_back(std::async(std::launch::async, [&, i] {
      return p.call("folder_grant_create", {{"rootPath", json::Value(roots[i].string())},
                                            {"displayPath", json::Value("F" + std::to_string(i))}});
    }));
    ASSERT_TRUE(eventually([&] { return p.state()->watcher_registry.grant_slots.turns().size() == static_cast<std::size_t>(i + 1); }));
  }
  // Held for the session: what each row says, by its folder's number.
  auto held_for = [&] {
    std::map<std::string, std::string> out;
    auto list = p.call_json("folder_grant_list", {});
    for (const auto& row : *list.if_array()) {
      const json::Value& waiting = member(row, "waiting");
      std::string said = waiting.is_null() ? "none" : json::dump(member(waiting, "held_for"));
      if (const json::Value* then = waiting.is_null() ? nullptr : waiting.find("after_session")) said += " then " + json::dump(*then);
      out[text_of(row, "display_path")] = said;
    }
    return out;
  };
  // Every pass that took a slot reached the session's hold and gave its slot back.
  const bool paused = eventually([&] { return p.events_named("folder-index-paused-event") >= retrieval::kRunningGrants; });
  if (!paused) ADD_FAILURE() << "the first grants never reached the session's hold";
  const std::map<std::string, std::string> during{{"F0", R"("live_session")"}, {"F1", R"("live_session")"},
                                                  {"F2", R"("live_session")"}, {"F3", R"("live_session")"},
                                                  {"F4", R"("live_session" then "turn")"},
                                                  {"F5", R"("live_session" then "turn")"}};
  EXPECT_EQ(held_for(), during);
  ASSERT_TRUE(p.state()->unpin_session_folders());
  for (auto& r : replies) {
    const auto reply = r.get();
    EXPECT_EQ(reply.kind, shell::Reply::Kind::json) << reply.body;
  }
  for (const auto& [name, said] : held_for()) EXPECT_EQ(said, "none") << name;
}

// A folder deleted while its first pass runs fails the grant, and the list says it is missing.
TEST(FolderGrants, AFolderDeletedDuringItsFirstPassIsReportedMissing) {
  Program p;
  const fs::path root = p.dir / "Gone";
  for (int i = 0; i < 5; ++i) write(root / ("f" + std::to_string(i) + ".md"), "The report " + std::to_string(i) + "\n");
  ASSERT_EQ(p.pick(root), root.string());
  // A live session holds the pass before its first batch, after the walk.
  ASSERT_TRUE(p.state()->pin_session_folders());
  auto reply = std::async(std::launch::async, [&] {
    return p.call("folder_grant_create", {{"rootPath", json::Value(root.string())}, {"displayPath", json::Value("G")}});
  });
  ASSERT_TRUE(eventually([&] { return p.events_named("folder-index-paused-event") >= 1; }));
  fs::remove_all(root);
  ASSERT_TRUE(p.state()->unpin_session_folders());
  const auto r = reply.get();
  EXPECT_EQ(r.body, as_json("the folder was deleted or moved while it was being indexed: " + root.string()));
  auto list = p.call_json("folder_grant_list", {});
  ASSERT_TRUE(list.if_array() && list.if_array()->size() == 1u);
  const auto& row = list.if_array()->front();
  EXPECT_EQ(groups_of(row), (std::map<std::string, std::vector<std::string>>{{"folder_missing", {}}}));
  EXPECT_EQ(description_of(row, "folder_missing"), "the folder is missing (deleted or moved)");
}
