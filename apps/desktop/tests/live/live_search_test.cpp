// The local search and the best-passage command through the running program: the reranker's
// download held by a slow loopback model server while indexing and the egress ledger go on,
// the search's recent folders and annotations, and both commands over the real loopback IPC
// with the "main" window's token.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "models/model_prefetch.hpp"
#include "models/models.hpp"
#include "retrieval/folder_grants.hpp"
#include "retrieval/retrieval_state.hpp"
#include "retrieval/search_answer.hpp"
#include "support/download_fixture.hpp"
#include "support/in_process_program.hpp"
#include "support/live_program.hpp"
#include "support/test_embedder.hpp"
#include "velmorrith/core-algo/policy/answer/answer_from_passages.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/audio_testing.hpp"
#include "velmorrith/platform/credentials.hpp"
#include "velmorrith/platform/dialog.hpp"
#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/json.hpp"
#include "wire/wire_retrieval.hpp"

namespace fs = std::filesystem;
namespace shell = velmorrith::platform::shell;
namespace dialog = velmorrith::platform::dialog;
namespace json = velmorrith::json;
namespace models = velmorrith::desktop::models;
namespace tl = velmorrith::desktop::testing_live;
namespace dl = velmorrith::desktop::testing_downloads;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::live;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kWords = {"harvest", "refund", "window", "annual", "plans", "days",
                                         "purchase", "report", "lighthouse", "notes"};

std::string vocabulary() {
  std::string vocab = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nthe\n";
  for (const auto& w : kWords) vocab += w + "\n";
  return vocab;
}

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string jtext(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

std::string text_of(const json::Value& v, std::string_view key) {
  auto t = json::get_string(v, key);
  return t ? std::string(*t) : std::string("<none>");
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

// The compiled catalogue without its model hub.
std::array<models::ModelSpec, models::kRoleCount> catalogue_without_hub() {
  auto table = models::built_in_catalogue();
  for (auto& spec : table) spec.base_url = {};
  return table;
}

// Models the program reads: the generated embedder in the development location (unless
// `embedder` is false) and that catalogue and these origins, the compiled ones where none is
// given. Unless a test says otherwise there is nowhere to fetch from: a model it does not provide
// (the reranker a code-heavy search starts fetching in the background) fails at once and no
// download outlives the test. The program's downloads trust the test CA unless a test gives its
// own transport.
struct ModelSetup {
  bool embedder = true;
  std::optional<std::array<models::ModelSpec, models::kRoleCount>> catalogue = catalogue_without_hub();
  std::optional<std::vector<std::string>> origins = std::vector<std::string>{};
  velmorrith::egress::TransportSettings transport = dl::test_transport();
};

// The program with its real setup and its loopback IPC, in a folder of this test's own.
struct Program {
  fs::path dir;
  std::shared_ptr<dialog::RecordingDialogs> dialogs = std::make_shared<dialog::RecordingDialogs>();
  std::unique_ptr<shell::TestShell> s;

  explicit Program(const ModelSetup& setup = {}) {
    char tmpl[] = "/tmp/velmorrith-livesearch-XXXXXX";
    dir = fs::canonical(::mkdtemp(tmpl));
    // Each program has a model registry of its own, made from these settings.
    models::Settings settings;
    settings.development_base = dir / "dev" / "a" / "b" / "c";
    settings.catalogue = setup.catalogue;
    settings.origins = setup.origins;
    if (setup.embedder) {
      const models::ModelRegistry paths_of(settings);
      const auto paths = paths_of.model_file_path(paths_of.spec_for(models::ModelRole::embedder));
      fs::create_directories(paths.first.parent_path());
      fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", paths.first);
      write(paths.second, vocabulary());
    }
    EXPECT_TRUE(velmorrith::desktop::testing_embedders::commit_test_runtime());

    app::SetupOptions opts{dir / "data", true, {}};
    opts.capture.host = velmorrith::platform::audio::testing::ScriptedHost::make();
    opts.secret_store = std::make_shared<velmorrith::platform::credentials::MemorySecretStore>();
    opts.dialogs = dialogs;
    opts.transport = setup.transport;
    opts.models = settings;
    s = testing_program::start_in_process(std::move(opts));
  }
  ~Program() {
    s->stop();
    s.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::shared_ptr<retrieval::RetrievalState> state() { return s->app().state<retrieval::RetrievalState>(); }

  shell::Reply call(const std::string& command, json::Object args, std::chrono::milliseconds timeout = 120s) {
    auto a = s->call("main", command, json::Value(std::move(args)), {}, timeout);
    EXPECT_TRUE(a) << command;
    return a ? a->reply : shell::Reply::error("no reply");
  }
  // Over the loopback transport, with the "main" window's token.
  // The program's model registry.
  models::ModelRegistry& registry() { return *models::registry(s->app()); }
  tl::HttpReply http(const std::string& command, const std::string& body) {
    std::vector<std::string> headers = {"Content-Type: application/json",
                                        "Authorization: Bearer " + s->app().window_token("main")};
    auto r = tl::http_call(s->app().ipc_port(), "POST", "/ipc/" + command, headers, body, 120s);
    EXPECT_TRUE(r) << command;
    return r.value_or(tl::HttpReply{});
  }
  // Picks and grants `folder`; its source id.
  std::string grant(const fs::path& folder, const std::string& label) {
    dialogs->push_folder(std::optional<std::string>("file://" + folder.string()));
    auto picked = json::parse(call("folder_pick", {}).body);
    EXPECT_TRUE(picked && picked->if_string());
    if (!picked || !picked->if_string()) return {};
    auto reply = call("folder_grant_create", {{"rootPath", json::Value(*picked->if_string())}, {"displayPath", json::Value(label)}});
    auto v = json::parse(reply.body);
    EXPECT_EQ(reply.kind, shell::Reply::Kind::json) << reply.body;
    return v ? text_of(*v, "source_id") : std::string();
  }
};

// Code files whose keyword order puts short chunks first, a long one the generated
// cross-encoder prefers (its logit grows with every passage token) and a test file.
void code_folder(const fs::path& root) {
  std::string long_body = "def harvest():\n";
  for (int i = 0; i < 60; ++i) long_body += "    step_" + std::to_string(i) + " = compute(value_" + std::to_string(i) + ")\n";
  write(root / "src" / "a.py", "def harvest():\n    return 1\n");
  write(root / "src" / "b.py", "def harvest():\n    return 2\n");
  write(root / "src" / "c.py", "def harvest():\n    return 3\n");
  write(root / "src" / "long.py", long_body);
  write(root / "tests" / "test_harvest.py", "def test_harvest():\n    assert harvest() == 1\n");
}

std::vector<std::string> paths_of(const std::expected<std::vector<retrieval::LocalHit>, std::string>& hits) {
  std::vector<std::string> out;
  if (!hits) {
    ADD_FAILURE() << hits.error();
    return out;
  }
  for (const auto& h : *hits) out.push_back(h.hit.relative_path);
  return out;
}

// ---------------------------------------------------------------- the reranker's download

// A loopback model host that serves the generated reranker only when the test lets it.
struct SlowModelHost {
  std::string graph = read_all(fs::path(VELMORRITH_TEST_MODEL_DIR) / "reranker.onnx");
  std::string vocab = vocabulary();
  std::string graph_pin = models::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(graph.data()), graph.size()));
  std::string vocab_pin = models::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(vocab.data()), vocab.size()));
  std::mutex mutex;
  std::condition_variable cv;
  bool asked = false, released = false;
  std::unique_ptr<dl::HttpsServer> server;

  SlowModelHost() {
    server = dl::serve([this](const dl::HttpRequest& r) {
      if (r.target.find(graph_pin) != std::string::npos) {
        std::unique_lock lock(mutex);
        asked = true;
        cv.notify_all();
        // Held until the test has done its writes (or 30 s, so a blocked test still ends).
        cv.wait_for(lock, 30s, [this] { return released; });
        released = true;
        return dl::HttpResponse::ok(graph);
      }
      if (r.target.find(vocab_pin) != std::string::npos) return dl::HttpResponse::ok(vocab);
      return dl::HttpResponse::with_status(404);
    });
  }
  ~SlowModelHost() { release(); }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    cv.notify_all();
  }
  bool wait_asked() {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 60s, [this] { return asked; });
  }
  bool is_released() {
    std::lock_guard lock(mutex);
    return released;
  }

  // The built-in catalogue with the reranker pinned to the generated files, from this host only.
  std::array<models::ModelSpec, models::kRoleCount> catalogue() const {
    auto table = models::built_in_catalogue();
    auto& r = table[static_cast<std::size_t>(models::ModelRole::reranker)];
    r.base_url = {};
    r.model = models::ModelFile{"reranker.onnx", "model_int8.onnx", graph_pin, graph.size()};
    r.tokenizer = models::ModelFile{"vocab.txt", "vocab.txt", vocab_pin, vocab.size()};
    return table;
  }
};

// The reranker's download, which the first code-heavy search starts, holds up nothing: not the
// search itself (it answers in fused order), nor indexing, nor the ledger; the next search once
// the model is here is reranked.
TEST(RerankerDownload, AHeldDownloadBlocksNeitherTheSearchNorIndexingNorTheLedger) {
  SlowModelHost host;
  Program p(ModelSetup{true, host.catalogue(), std::vector<std::string>{host.server->origin()}});
  code_folder(p.dir / "Code");
  p.grant(p.dir / "Code", "Code");
  auto state = p.state();

  // A code-heavy search wants the reranker, which is not here yet: it goes on without it while
  // the download starts.
  auto search = std::async(std::launch::async,
                           [&] { return retrieval::search_local(*state, "harvest", {.limit = 3, .rerank = true}); });
  ASSERT_TRUE(host.wait_asked()) << "the search never asked for the reranker";
  ASSERT_EQ(search.wait_for(30s), std::future_status::ready) << "the search waited for the download";
  const auto fused = paths_of(search.get());
  ASSERT_FALSE(fused.empty());
  EXPECT_NE(fused.front(), "src/long.py") << "reranked without a reranker";
  EXPECT_FALSE(host.is_released());

  // Meanwhile a whole indexing pass and a ledger write go through the store.
  write(p.dir / "Notes" / "lighthouse.md", "The lighthouse report.\n");
  const std::string notes = p.grant(p.dir / "Notes", "Notes");
  const bool grant_done_while_held = !host.is_released();
  auto ledger = p.call("record_egress_event", {{"destination", json::Value("model-host")},
                                               {"direction", json::Value("outbound")},
                                               {"byteCount", json::Value(12)},
                                               {"purpose", json::Value("a test write")},
                                               {"category", json::Value("model")}});
  const bool ledger_done_while_held = !host.is_released();
  host.release();
  EXPECT_FALSE(notes.empty());
  EXPECT_TRUE(grant_done_while_held) << "the indexing pass waited for the download";
  EXPECT_EQ(ledger.kind, shell::Reply::Kind::json) << ledger.body;
  EXPECT_TRUE(ledger_done_while_held) << "the ledger write waited for the download";

  // Once the download has ended, a search is reranked: the long chunk first.
  auto ready = [&p] {
    auto entry = p.registry().status_of(models::ModelRole::reranker);
    return entry && entry->status == models::ModelState::ready;
  };
  for (auto by = std::chrono::steady_clock::now() + 60s; !ready() && std::chrono::steady_clock::now() < by;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(ready());
  const auto reranked = paths_of(retrieval::search_local(*state, "harvest", {.limit = 3, .rerank = true}));
  ASSERT_FALSE(reranked.empty());
  EXPECT_EQ(reranked.front(), "src/long.py");
  EXPECT_TRUE(state->reranker_slot.is_loaded());
  // The new folder was indexed meanwhile and is searchable.
  const auto lighthouse = paths_of(retrieval::search_local(*state, "lighthouse", {.limit = 3}));
  EXPECT_NE(std::find(lighthouse.begin(), lighthouse.end(), "lighthouse.md"), lighthouse.end());
}

// ---------------------------------------------------------------- the search itself

TEST(LocalSearch, RecentFoldersAnnotationsAndTheLimits) {
  Program p;
  const fs::path root = p.dir / "Code";
  code_folder(root);
  for (int i = 0; i < 24; ++i) {
    write(root / "gen" / fmt::format("g{:02}.py", i), fmt::format("def harvest_{}():\n    return harvest() + {}\n", i, i));
  }
  write(root / "notes" / "a" / "b.md", "Harvest notes for the team.\n");
  write(root / "notes" / "a" / "c" / "d.py", "def harvest():\n    return 'deep'\n");
  write(root / "readme.md", "The harvest readme.\n");
  const std::string id = p.grant(root, "Code");
  auto state = p.state();

  // The first three hits carry neighbour lookups; later ones never do.
  auto hits = retrieval::search_local(*state, "harvest", {.limit = 10});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_GE(hits->size(), 5u);
  for (std::size_t i = 3; i < hits->size(); ++i) EXPECT_FALSE((*hits)[i].neighbours) << i;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE((*hits)[i].neighbours) << i;
  // No consent: no grant id on any hit.
  for (const auto& h : *hits) EXPECT_FALSE(h.cloud_read_grant_id);

  // Limits: at most `limit` hits on the rerank road as on the fused one.
  EXPECT_LE(paths_of(retrieval::search_local(*state, "harvest", {.limit = 6, .rerank = true})).size(), 6u);
  const auto thirty = paths_of(retrieval::search_local(*state, "harvest", {.limit = 30, .rerank = true}));
  EXPECT_GT(thirty.size(), 20u) << "a limit past 20 widens the candidates to the limit";
  EXPECT_LE(thirty.size(), 30u);

  // Outside a live session nothing is noted; inside one, the top hit's folder, once.
  EXPECT_TRUE((*state->session_folders.lock())->empty());
  ASSERT_TRUE(state->pin_session_folders());
  auto folders = [&] { return **state->session_folders.lock(); };
  auto dir_of = [](const std::string& path) { return path.substr(0, path.rfind('/')); };
  const auto pinned = paths_of(retrieval::search_local(*state, "harvest", {.limit = 6, .rerank = true}));
  ASSERT_FALSE(pinned.empty());
  ASSERT_NE(pinned.front().find('/'), std::string::npos);
  const std::vector<velmorrith::search::SessionFolder> noted = {{id, dir_of(pinned.front())}};
  EXPECT_EQ(folders(), noted);
  // The next search also runs the boost over the noted folder; the entry stays single.
  const auto again = paths_of(retrieval::search_local(*state, "harvest", {.limit = 6, .rerank = true}));
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(folders().size(), 1u);
  EXPECT_EQ(folders().front().dir, dir_of(again.front()));
  // A prose result is not reranked and notes nothing.
  ASSERT_TRUE(state->clear_session_folders());
  (void)paths_of(retrieval::search_local(*state, "readme", {.limit = 6, .rerank = true}));
  EXPECT_TRUE(folders().empty());
  ASSERT_TRUE(state->unpin_session_folders());
}

TEST(LocalSearch, EachBridgeEntityAddsAtMostTwoHits) {
  Program p;
  const fs::path root = p.dir / "Launch";
  // Many notes name each person, so a wider bridge search would find more of them.
  for (int i = 0; i < 5; ++i) {
    write(root / fmt::format("maria{}.md", i), fmt::format("Maria Lopez chaired review {} of the budget.\n", i));
    write(root / fmt::format("daniel{}.md", i), fmt::format("Daniel Okafor drafted memo {} for finance.\n", i));
  }
  p.grant(root, "Launch");
  auto state = p.state();
  std::vector<retrieval::LocalHit> hits(2);
  hits[0].hit.id = "h1";
  hits[0].hit.origin = "synced_bundle";
  hits[0].hit.text = "The Falcon launch review was approved by Maria Lopez in March.";
  hits[1].hit.id = "h2";
  hits[1].hit.origin = "synced_bundle";
  hits[1].hit.text = "The Falcon launch budget was signed off by Daniel Okafor.";
  const std::string question = "Who approved the Falcon launch?";
  const auto texts = velmorrith::instant_answer::bridge_entities(retrieval::answer_passages(hits), 2, question);
  ASSERT_FALSE(texts.empty());
  for (const auto& t : texts) {
    auto wide = retrieval::search_local(*state, t, {.limit = 6, .rerank = true});
    ASSERT_TRUE(wide) << wide.error();
    ASSERT_GE(wide->size(), 3u) << t << ": the folder must hold more than the bridge limit";
  }
  const auto found = retrieval::best_passage(*state, hits, question);
  EXPECT_FALSE(found.error);
  EXPECT_EQ(found.hits.size(), 2 * texts.size());
}

TEST(LocalSearch, GrantIdsFollowTheCurrentAccountsConsents) {
  Program p;
  write(p.dir / "Docs" / "refund.md", "Annual plans can be refunded within 30 days of purchase.\n");
  const std::string id = p.grant(p.dir / "Docs", "Docs");
  auto state = p.state();
  auto grant_of_first = [&]() -> std::optional<std::string> {
    auto hits = retrieval::search_local(*state, "refund window", {.limit = 3, .rerank = true});
    EXPECT_TRUE(hits && !hits->empty());
    return hits && !hits->empty() ? hits->front().cloud_read_grant_id : std::nullopt;
  };
  ASSERT_EQ(p.call("retrieval_set_account", {{"userId", json::Value("user-a")}}).kind, shell::Reply::Kind::json);
  ASSERT_EQ(p.call("folder_grant_set_cloud_read", {{"sourceId", json::Value(id)}, {"consentId", json::Value("consent-1")}}).kind,
            shell::Reply::Kind::json);
  EXPECT_EQ(grant_of_first(), "consent-1");
  // Another account does not see the consent.
  ASSERT_EQ(p.call("retrieval_set_account", {{"userId", json::Value("user-b")}}).kind, shell::Reply::Kind::json);
  EXPECT_EQ(grant_of_first(), std::nullopt);
}

// ---------------------------------------------------------------- both commands over the IPC

TEST(RetrievalCommandsIpc, HitsAndTheCardAsTheirRecordsNullAndTheArgumentTexts) {
  Program p;
  write(p.dir / "Docs" / "refund.md", "# Refunds\n\nAnnual plans can be refunded within 30 days of purchase.\n");
  write(p.dir / "Docs" / "report.md", "The lighthouse report covers the harvest.\n");
  const std::string id = p.grant(p.dir / "Docs", "Docs");
  ASSERT_EQ(p.call("retrieval_set_account", {{"userId", json::Value("user-a")}}).kind, shell::Reply::Kind::json);
  ASSERT_EQ(p.call("folder_grant_set_cloud_read", {{"sourceId", json::Value(id)}, {"consentId", json::Value("consent-1")}}).kind,
            shell::Reply::Kind::json);
  auto state = p.state();
  const std::string question = "What is the refund window for annual plans?";

  // The search: exactly the records of the same search made here.
  auto r = p.http("local_retrieval_search", R"({"query":")" + question + R"(","topK":5})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto hits = retrieval::search_local(*state, question, {.limit = 5, .rerank = true});
  ASSERT_TRUE(hits && !hits->empty());
  std::vector<wire::LocalSearchHit> rows;
  for (const auto& h : *hits) rows.push_back(wire::LocalSearchHit{h.hit, h.cloud_read_grant_id, h.injection_flag});
  EXPECT_EQ(r.body, wire::write(std::span<const wire::LocalSearchHit>(rows)));
  EXPECT_NE(r.body.find(R"("relative_path":"refund.md")"), std::string::npos);
  EXPECT_NE(r.body.find(R"("cloud_read_grant_id":"consent-1")"), std::string::npos);

  // The best passage: the card of that document, with it in the evidence.
  auto card = p.http("local_best_passage", R"({"query":")" + question + R"("})");
  ASSERT_EQ(card.status, 200) << card.body;
  auto expected = retrieval::local_best_passage_body(state, question, std::nullopt);
  ASSERT_TRUE(expected && *expected);
  EXPECT_EQ(card.body, wire::write(*expected));
  auto v = json::parse(card.body);
  ASSERT_TRUE(v && v->if_object()) << card.body;
  EXPECT_EQ(text_of(*v, "relativePath"), "refund.md");
  EXPECT_NE(text_of(*v, "passage").find("within 30 days"), std::string::npos) << card.body;
  EXPECT_NE(card.body.find(R"("evidence":[{"chunkId":)"), std::string::npos) << card.body;
  EXPECT_NE(card.body.find(R"("grantId":"consent-1")"), std::string::npos) << card.body;
  // A recent question is read along without breaking the reply.
  auto follow = p.http("local_best_passage", R"({"query":")" + question + R"(","recentQuestion":"Who owns billing?"})");
  EXPECT_EQ(follow.status, 200) << follow.body;

  // "topK" at both ends answers, the largest without reserving by it.
  auto none = p.http("local_retrieval_search", R"({"query":"refund","topK":0})");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]");
  auto all = p.http("local_retrieval_search", R"({"query":"refund","topK":4294967295})");
  EXPECT_EQ(all.status, 200) << all.body;
  auto all_v = json::parse(all.body);
  ASSERT_TRUE(all_v && all_v->if_array());
  EXPECT_LE(all_v->if_array()->size(), 2u);

  // The command layer's texts.
  struct Row {
    std::string command, body, reply;
  };
  const auto invalid = [](std::string_view key, std::string_view command, std::string_view reason) {
    return jtext(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
  };
  const auto missing = [&](std::string_view key, std::string_view command) {
    return invalid(key, command, fmt::format("command {} missing required key {}", command, key));
  };
  for (const Row& row : std::vector<Row>{
           {"local_retrieval_search", R"({"topK":3})", missing("query", "local_retrieval_search")},
           {"local_retrieval_search", R"({"query":"x"})", missing("topK", "local_retrieval_search")},
           {"local_retrieval_search", R"({"query":"x","topK":-1})",
            invalid("topK", "local_retrieval_search", "invalid value: integer `-1`, expected u32")},
           {"local_retrieval_search", R"({"query":"x","topK":4294967296})",
            invalid("topK", "local_retrieval_search", "invalid value: integer `4294967296`, expected u32")},
           {"local_retrieval_search", R"({"query":"x","topK":"3"})",
            invalid("topK", "local_retrieval_search", "invalid type: string \"3\", expected u32")},
           {"local_best_passage", R"({})", missing("query", "local_best_passage")},
           {"local_best_passage", R"({"query":"x","recentQuestion":7})",
            invalid("recentQuestion", "local_best_passage", "invalid type: integer `7`, expected a string")}}) {
    auto reply = p.http(row.command, row.body);
    EXPECT_EQ(reply.status, 400) << row.command << " " << row.body;
    EXPECT_EQ(reply.body, row.reply) << row.command << " " << row.body;
  }
}

// A stand-in for the product's download host, its mirror and the model hub, reached under
// their real names: connections to them go to one loopback server (the transport's connect-to
// mapping) whose certificate the test CA signs for those names. Without files it answers 404,
// so a model that must be fetched fails as it would without a network, and no request ever
// leaves this computer.
struct HubStandIn {
  static const velmorrith::egress_testing::TestCa& ca() {
    static const auto made = velmorrith::egress_testing::TestCa::generate(
        {"downloads.velmorrith.com", "mirror.velmorrith.com", "huggingface.co"});
    return *made;
  }
  std::map<std::string, std::string> files;  // request path -> body
  std::atomic<int> answer_after_ms{0};        // a slow host: each answer waits this long
  std::unique_ptr<dl::HttpsServer> server;
  // The program's transport: the CA trusted, the product's hosts reached on this server.
  velmorrith::egress::TransportSettings transport;

  HubStandIn() {
    auto s = dl::HttpsServer::start(ca(), [this](const dl::HttpRequest& r) {
      std::this_thread::sleep_for(std::chrono::milliseconds(answer_after_ms.load()));
      auto it = files.find(r.target);
      return it != files.end() ? dl::HttpResponse::ok(it->second) : dl::HttpResponse::with_status(404);
    });
    EXPECT_TRUE(s.has_value());
    server = std::move(*s);
    transport.extra_ca_pem = ca().ca_cert_pem;
    for (const char* host : {"downloads.velmorrith.com", "mirror.velmorrith.com", "huggingface.co"}) {
      transport.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(server->port()));
    }
  }
  ~HubStandIn() { server->stop(); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server->requests()) out.push_back(r.target);
    return out;
  }
};

std::vector<std::string> events_named(Program& p, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : p.s->events()) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

constexpr std::string_view kNotOnTheHosts =
    "Velmorrith's one-time download isn't available from its download servers right now. Try again later.";
constexpr std::string_view kNotThePinnedFile =
    "Velmorrith's one-time download didn't match the file it should be, so it wasn't kept. Try again later.";

TEST(RetrievalCommandsIpc, NullWhenNothingAnswersAndTheEmbeddersDownloadFailureWhenItCannotBeFetched) {
  {
    Program p;
    auto r = p.http("local_best_passage", R"({"query":"What is the refund window?"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "null");
  }
  // A fresh data folder, the compiled hosts and pins, and hosts that have no such file: the first
  // search asks for the embedder and answers at once from the keyword side; the download goes on
  // in the background and reports its failure with its text.
  HubStandIn hub;
  Program bare(ModelSetup{false, std::nullopt, std::nullopt, hub.transport});
  for (const auto& [command, body, reply] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"local_retrieval_search", R"({"query":"refund","topK":3})", "[]"},
           {"local_best_passage", R"({"query":"refund"})", "null"}}) {
    auto r = bare.http(command, body);
    EXPECT_EQ(r.status, 200) << command;
    EXPECT_EQ(r.body, reply) << command;
  }
  ASSERT_TRUE(eventually([&] { return events_named(bare, "models:progress").size() >= 2; }));
  const auto needed = events_named(bare, "models:needed");
  ASSERT_FALSE(needed.empty());
  EXPECT_EQ(needed[0], R"({"id":"embedder"})");
  const auto progress = events_named(bare, "models:progress");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress[0], R"({"id":"embedder","status":"downloading","sizeBytes":23203878,"doneBytes":0,"totalBytes":null})");
  EXPECT_EQ(progress[1], R"({"id":"embedder","status":"failed","sizeBytes":23203878,"doneBytes":0,"totalBytes":null,)"
                         R"("cause":"unavailable","message":)" + jtext(kNotOnTheHosts) + "}");
  // The product's host first, then the hub's published file, then the mirror.
  const auto targets = hub.targets();
  ASSERT_GE(targets.size(), 3u);
  const std::string pin(bare.registry().spec_for(models::ModelRole::embedder).model.sha256);
  EXPECT_EQ(targets[0], "/a/" + pin + "/model_int8.onnx");
  EXPECT_EQ(targets[1], "/Xenova/all-MiniLM-L6-v2/resolve/main/onnx/model_int8.onnx");
  EXPECT_EQ(targets[2], "/a/" + pin + "/model_int8.onnx");

  auto state = bare.http("models_state", "{}");
  EXPECT_NE(state.body.find(R"({"id":"embedder","status":"failed","sizeBytes":23203878,)"), std::string::npos) << state.body;
  const std::size_t before = events_named(bare, "models:progress").size();
  EXPECT_EQ(bare.http("models_download_again", "{}").body, "null");
  ASSERT_TRUE(eventually([&] { return events_named(bare, "models:progress").size() > before; }));
  EXPECT_EQ(events_named(bare, "models:progress")[before],
            R"({"id":"embedder","status":"waiting","sizeBytes":23203878,"doneBytes":0,"totalBytes":null})");
  // The prefetch pass that follows fails the same way; let it end before the program does.
  EXPECT_TRUE(eventually([&] { return !bare.s->app().state<models::ModelPrefetch>()->running.load(); }));
}

// Asking for the answer check in a build that has no pins for it (and no development copy) is
// answered in words: nothing would ever follow the null, and the refusal does nothing (no model
// is wanted, no download begins). With its pins the ask is taken, the download goes to the
// background and the reply is null.
TEST(RetrievalCommandsIpc, WantingTheAnswerCheckABuildCannotFetchSaysSo) {
  for (const bool pinned : {false, true}) {
    auto table = catalogue_without_hub();
    auto& check = table[static_cast<std::size_t>(models::ModelRole::answer_check)];
    static constexpr std::string_view kPin = "0000000000000000000000000000000000000000000000000000000000000000";
    check.model.sha256 = pinned ? kPin : std::string_view();
    check.tokenizer.sha256 = pinned ? kPin : std::string_view();
    Program p(ModelSetup{true, table, std::vector<std::string>{}});
    const auto reply = p.http("models_want_answer_check", "{}");

    if (pinned) {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, "null");
    } else {
      EXPECT_EQ(reply.status, 400);
      EXPECT_EQ(reply.body, jtext("the answer check model " + std::string(check.name) + " is not available in this build"));
      EXPECT_TRUE(p.registry().wanted_roles().empty());
      auto prefetch = p.s->app().state<models::ModelPrefetch>();
      std::lock_guard lk(prefetch->worker_mutex);
      EXPECT_FALSE(prefetch->worker.joinable()) << "a refusal starts no prefetch pass";
    }
    // The pass this started (the voice model's download among it) ends with the program.
  }
}

// A program's stop ends its own downloads, not those of a program started after it in the same
// process (as the tests start them): the next one is told its hosts' real answer.
TEST(RetrievalCommandsIpc, AProgramThatStoppedEndsNoDownloadOfTheNextOne) {
  {
    Program first(ModelSetup{false, std::nullopt, std::nullopt});
    EXPECT_EQ(first.s->stop(0), 0);
  }
  HubStandIn hub;
  hub.answer_after_ms = 300;  // a download that is still waiting when a closing program would end it
  Program bare(ModelSetup{false, std::nullopt, std::nullopt, hub.transport});
  auto r = bare.http("local_best_passage", R"({"query":"refund"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null");
  ASSERT_TRUE(eventually([&] {
    auto s = bare.registry().status_of(models::ModelRole::embedder);
    return s && s->status == models::ModelState::failed;
  }));
  EXPECT_EQ(bare.registry().status_of(models::ModelRole::embedder)->cause, velmorrith::egress::FailureCause::unavailable);
  EXPECT_EQ(hub.targets().size(), 3u) << "every origin was asked";
  EXPECT_TRUE(eventually([&] { return !bare.s->app().state<models::ModelPrefetch>()->running.load(); }));
}

// The embedder pinned to the generated files, published on the stand-in hub at the upstream
// paths of the compiled catalogue.
struct PublishedEmbedder {
  std::string graph = read_all(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx");
  std::string vocab = vocabulary();
  std::string graph_pin = models::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(graph.data()), graph.size()));
  std::string vocab_pin = models::sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(vocab.data()), vocab.size()));

  std::array<models::ModelSpec, models::kRoleCount> catalogue() const {
    auto table = models::built_in_catalogue();
    auto& e = table[static_cast<std::size_t>(models::ModelRole::embedder)];
    e.model = models::ModelFile{e.model.remote_path, e.model.local_name, graph_pin, graph.size()};
    e.tokenizer = models::ModelFile{e.tokenizer.remote_path, e.tokenizer.local_name, vocab_pin, vocab.size()};
    return table;
  }
  void publish(HubStandIn& hub, std::string_view graph_body) const {
    hub.files["/Xenova/all-MiniLM-L6-v2/resolve/main/onnx/model_int8.onnx"] = std::string(graph_body);
    hub.files["/Xenova/all-MiniLM-L6-v2/resolve/main/vocab.txt"] = vocab;
  }
};

// A folder "Notes" holding one note on refunds, granted; the grant's id.
std::string grant_refund_notes(Program& p) {
  write(p.dir / "Notes" / "refund.md", "The refund window is thirty days from purchase.\n");
  return p.grant(p.dir / "Notes", "Notes");
}

// Whether the embedder's entry turns ready within the wait.
bool embedder_turns_ready(Program& p) {
  return eventually([&] {
    auto s = p.registry().status_of(models::ModelRole::embedder);
    return s && s->status == models::ModelState::ready;
  });
}

TEST(EmbedderDownload, AGrantOnAFreshDataFolderFetchesTheEmbedderChecksItAndIndexes) {
  HubStandIn hub;
  PublishedEmbedder published;
  published.publish(hub, published.graph);
  Program p(ModelSetup{false, published.catalogue(), std::nullopt, hub.transport});
  const std::string id = grant_refund_notes(p);
  ASSERT_FALSE(id.empty());
  // The grant did not wait for the download: the folder waits for the model, and its first
  // pass runs by itself once the download has made the model ready.
  ASSERT_TRUE(embedder_turns_ready(p));
  const fs::path cache = p.dir / "data" / "models" / "all-MiniLM-L6-v2";
  EXPECT_EQ(read_all(cache / "model_int8.onnx"), published.graph);
  EXPECT_EQ(read_all(cache / "vocab.txt"), published.vocab);
  EXPECT_EQ(p.registry().status_of(models::ModelRole::embedder)->status, models::ModelState::ready);
  const auto needed = events_named(p, "models:needed");
  ASSERT_EQ(needed.size(), 1u);
  EXPECT_EQ(needed[0], R"({"id":"embedder"})");
  EXPECT_EQ(events_named(p, "models:progress").back(),
            fmt::format(R"({{"id":"embedder","status":"ready","sizeBytes":{0},"doneBytes":{0},"totalBytes":{0}}})",
                        published.graph.size() + published.vocab.size()));
  ASSERT_TRUE(eventually([&] {
    auto r = p.http("local_retrieval_search", R"({"query":"refund window","topK":3})");
    return r.status == 200 && r.body.find("refund.md") != std::string::npos;
  }));
}

// A folder revoked while it waits for the embedder stays revoked when the model comes: its
// first pass never runs, and neither the list nor a search brings it back.
TEST(EmbedderDownload, AFolderRevokedWhileItWaitsForTheModelIsNotIndexedWhenItComes) {
  HubStandIn hub;
  hub.answer_after_ms = 300;  // the revoke comes before the model
  PublishedEmbedder published;
  published.publish(hub, published.graph);
  Program p(ModelSetup{false, published.catalogue(), std::nullopt, hub.transport});
  const std::string id = grant_refund_notes(p);
  ASSERT_FALSE(id.empty());
  EXPECT_NE(p.http("folder_grant_list", "{}").body.find(R"("held_for":"model_download")"), std::string::npos);
  EXPECT_EQ(p.call("folder_grant_revoke", {{"sourceId", json::Value(id)}}).kind, shell::Reply::Kind::json);
  ASSERT_TRUE(embedder_turns_ready(p));
  std::this_thread::sleep_for(600ms);  // the wait for the model looks at it every 250 ms
  EXPECT_EQ(p.http("folder_grant_list", "{}").body, "[]");
  EXPECT_EQ(p.http("local_retrieval_search", R"({"query":"refund window","topK":3})").body, "[]");
}

TEST(EmbedderDownload, AFileWhoseDigestDiffersIsRefusedAndNothingIsWritten) {
  HubStandIn hub;
  PublishedEmbedder published;
  published.publish(hub, published.graph + "tampered");
  Program p(ModelSetup{false, published.catalogue(), std::nullopt, hub.transport});
  velmorrith::support::set_diagnostics_override(true);
  ::testing::internal::CaptureStderr();
  auto r = p.http("local_retrieval_search", R"({"query":"refund","topK":3})");
  // The search answers at once; the download it started fails in the background.
  const bool failed = eventually([&] {
    auto s = p.registry().status_of(models::ModelRole::embedder);
    return s && s->status == models::ModelState::failed;
  });
  const std::string err = ::testing::internal::GetCapturedStderr();
  velmorrith::support::set_diagnostics_override(std::nullopt);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  ASSERT_TRUE(failed);
  EXPECT_EQ(p.registry().status_of(models::ModelRole::embedder)->cause, velmorrith::egress::FailureCause::mismatch);
  EXPECT_NE(events_named(p, "models:progress").back().find(jtext(kNotThePinnedFile)), std::string::npos);
  EXPECT_NE(err.find("[MD-02] Embedder every origin failed for model_int8.onnx: "), std::string::npos) << err;
  EXPECT_NE(err.find("https://huggingface.co/Xenova/all-MiniLM-L6-v2/resolve/main/onnx/model_int8.onnx: checksum "
                     "mismatch -- the file does not match its pinned hash"),
            std::string::npos)
      << err;
  const fs::path cache = p.dir / "data" / "models" / "all-MiniLM-L6-v2";
  EXPECT_FALSE(fs::exists(cache / "model_int8.onnx"));
  EXPECT_FALSE(fs::exists(cache / "model_int8.tmp"));
  EXPECT_FALSE(fs::exists(cache / "vocab.txt")) << "the vocabulary comes after the graph";
  EXPECT_EQ(p.registry().status_of(models::ModelRole::embedder)->status, models::ModelState::failed);
}

}  // namespace
