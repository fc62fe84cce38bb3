// The retrieval state's shared services: session pins on a real store file, the embedder's
// vocabulary and slot loader, the folder-indexing callbacks, and the idle unloader as start-up
// runs it on a manual clock.
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "live/capture_session.hpp"
#include "live/live_answer.hpp"
#include "base/states.hpp"
#include "models/model_prefetch.hpp"
#include "models/models.hpp"
#include "retrieval/folder_watcher.hpp"
#include "retrieval/retrieval.hpp"
#include "retrieval/retrieval_state.hpp"
#include "support/retrieval_state.hpp"
#include "support/temp_dir.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/platform/onnx_runtime.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "velmorrith/egress/fetch.hpp"
#include "velmorrith/egress/registry.hpp"
#include "velmorrith/egress_testing/https_server.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/leave_at_exit.hpp"

namespace shell = velmorrith::platform::shell;
namespace store = velmorrith::store;
namespace search = velmorrith::search;
namespace support = velmorrith::support;
namespace embedding = velmorrith::embedding;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::retrieval;

namespace {

struct Temp : velmorrith::desktop::testing_live::TempDir {
  Temp() : TempDir("velmorrith-retrieval") {}
};

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Poisons a lock the way a failing holder does.
template <class M>
void poison(M& mutex) {
  try {
    auto g = mutex.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(mutex.is_poisoned());
}

// A loader that counts its calls and hands out a fresh handle each time. The slot and the
// unloader only copy, count and drop handles, never call the model, so the handle shares the
// ownership of a plain object and is never dereferenced.
struct CountingLoader {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  retrieval::RetrievalState::EmbedderSlot::Loader bind() const {
    return [calls = calls]() -> std::expected<retrieval::EmbedderHandle, std::string> {
      ++*calls;
      // An aliasing handle to a live object stands in for a loaded embedder.
      auto owner = std::make_shared<int>(*calls);
      return retrieval::EmbedderHandle(owner, reinterpret_cast<embedding::Embedder*>(owner.get()));
    };
  }
};

using velmorrith::desktop::testing_retrieval::open_state;

store::ChunkRecord chunk(const std::string& source, const std::string& path, const std::string& id,
                         std::size_t axis = 0) {
  store::ChunkRecord r;
  r.id = id;
  r.source_id = source;
  r.relative_path = path;
  r.text = "text of " + id;
  r.origin = "local_folder";
  r.embedding.assign(384, 0.0f);
  r.embedding[axis % 384] = 1.0f;
  return r;
}

// ---------------------------------------------------------------- session pins

class PinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = open_state(temp_.dir, clock_, CountingLoader{}.bind());
    ASSERT_TRUE(state_);
  }
  // The store under its lock, held until done().
  store::Store& db() {
    if (!guard_) guard_.emplace(*state_->store.lock());
    return **guard_;
  }
  void done() { guard_.reset(); }
  // Moves the source to `version`, as indexing it would.
  void bump_to(const std::string& source, std::int64_t version) {
    while (db().source_versions()->at(source) < version) {
      ASSERT_TRUE(store::Store::bump_version(db().connection(), source));
    }
    done();
  }
  void add_source(const std::string& id) {
    ASSERT_TRUE(db().upsert_source(id, "/home/me/" + id, "local_only"));
    done();
  }
  std::int64_t rows(const std::string& chunk_id) {
    auto st = db().connection().prepare("SELECT COUNT(*) FROM chunks WHERE id = ?1");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind_all(chunk_id));
    EXPECT_TRUE(st->step());
    const auto n = *st->int64(0);
    done();
    return n;
  }
  void fill_folders() {
    auto folders = state_->session_folders.lock();
    ASSERT_TRUE(folders);
    (*folders)->push_back(search::SessionFolder{"s1", "notes/a"});
  }
  bool folders_empty() {
    auto folders = state_->session_folders.lock();
    return folders && (*folders)->empty();
  }
  search::Pins pins() {
    auto p = state_->session_pins.lock();
    return p ? **p : search::Pins{};
  }
  // s1 at version 3, s2 at version 5, s3 revoked.
  void three_sources() {
    add_source("s1");
    add_source("s2");
    add_source("s3");
    bump_to("s1", 3);
    bump_to("s2", 5);
    ASSERT_TRUE(db().revoke_source("s3"));
    done();
  }
  // A chunk that is written and then soft-removed, as a removal during a session leaves it:
  // the removal comes after the version the writer was pinned at.
  void soft_removed_chunk(const std::string& source, const std::string& id) {
    const std::vector<store::ChunkRecord> records{chunk(source, id + ".md", id)};
    ASSERT_TRUE(db().replace_file_chunks(source, id + ".md", records, std::nullopt));
    const std::int64_t version = db().source_versions()->at(source);
    ASSERT_TRUE(db().remove_file(source, id + ".md", version));
    done();
    ASSERT_EQ(rows(id), 1);
  }

  Temp temp_;
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  std::unique_ptr<retrieval::RetrievalState> state_;
  std::optional<support::PoisonableMutex<store::Store>::Guard> guard_;
};

TEST_F(PinsTest, PinTakesEveryLiveSourceAndEmptiesTheFolders) {
  three_sources();
  fill_folders();
  EXPECT_FALSE(state_->has_session_pins());
  EXPECT_EQ(state_->is_session_pinned("s1"), std::nullopt) << "no session";

  ASSERT_TRUE(state_->pin_session_folders());
  const search::Pins want = std::map<std::string, std::int64_t, std::less<>>{{"s1", 3}, {"s2", 5}};
  EXPECT_EQ(pins(), want);
  EXPECT_TRUE(folders_empty());
  EXPECT_TRUE(state_->has_session_pins());
  EXPECT_EQ(state_->is_session_pinned("s1"), 3);
  EXPECT_EQ(state_->is_session_pinned("s2"), 5);
  EXPECT_EQ(state_->is_session_pinned("s3"), std::nullopt) << "revoked";
  EXPECT_EQ(state_->is_session_pinned("s9"), std::nullopt) << "unknown";
  EXPECT_EQ(retrieval::pinned_version_check(std::shared_ptr<retrieval::RetrievalState>(state_.get(), [](auto*) {}))("s2"), 5);

  // A second pin replaces the whole map.
  bump_to("s1", 4);
  ASSERT_TRUE(db().revoke_source("s2"));
  done();
  ASSERT_TRUE(state_->pin_session_folders());
  EXPECT_EQ(pins(), (search::Pins{std::map<std::string, std::int64_t, std::less<>>{{"s1", 4}}}));
}

TEST_F(PinsTest, UnpinPurgesOnlyAfterASession) {
  three_sources();
  // Without a pin: success, and the soft-removed chunk stays.
  soft_removed_chunk("s1", "c1");
  fill_folders();
  ASSERT_TRUE(state_->unpin_session_folders());
  EXPECT_EQ(rows("c1"), 1) << "nothing is purged without a session";
  EXPECT_TRUE(folders_empty());

  // Pin; a chunk removed during the session stays until the session ends, then goes.
  ASSERT_TRUE(state_->pin_session_folders());
  soft_removed_chunk("s2", "c2");
  fill_folders();
  ASSERT_TRUE(state_->unpin_session_folders());
  EXPECT_FALSE(state_->has_session_pins());
  EXPECT_EQ(pins(), std::nullopt);
  EXPECT_TRUE(folders_empty());
  EXPECT_EQ(rows("c2"), 0) << "purged at the session's end";
  EXPECT_EQ(rows("c1"), 0);
}

TEST_F(PinsTest, PoisonedLocksAreReportedByName) {
  struct Case {
    const char* lock;
    bool pinned_first;
    const char* pin;
    const char* unpin;
  };
  const Case cases[] = {
      {"pins", false, "session pin lock poisoned", "session pin lock poisoned"},
      {"store", true, "local index lock poisoned", "local index lock poisoned"},
      {"folders", false, "session folders lock poisoned", "session folders lock poisoned"},
  };
  for (const Case& c : cases) {
    Temp t;
    auto state = open_state(t.dir, clock_, CountingLoader{}.bind());
    ASSERT_TRUE(state);
    if (c.pinned_first) {
      ASSERT_TRUE(state->pin_session_folders());
    }
    if (std::string(c.lock) == "pins") poison(state->session_pins);
    if (std::string(c.lock) == "store") poison(state->store);
    if (std::string(c.lock) == "folders") poison(state->session_folders);
    auto pinned = state->pin_session_folders();
    ASSERT_FALSE(pinned) << c.lock;
    EXPECT_EQ(pinned.error(), c.pin) << c.lock;
    auto unpinned = state->unpin_session_folders();
    ASSERT_FALSE(unpinned) << c.lock;
    EXPECT_EQ(unpinned.error(), c.unpin) << c.lock;
  }

  // The queries answer "no" on a poisoned pin lock, even mid-session.
  ASSERT_TRUE(state_->pin_session_folders());
  poison(state_->session_pins);
  EXPECT_FALSE(state_->has_session_pins());
  EXPECT_EQ(state_->is_session_pinned("s1"), std::nullopt);
}

TEST_F(PinsTest, QueriesAnswerWhileTheStoreIsLocked) {
  three_sources();
  ASSERT_TRUE(state_->pin_session_folders());
  auto held = state_->store.lock();  // as a long search or an index write would
  ASSERT_TRUE(held);
  auto answer = std::async(std::launch::async, [&] {
    return std::pair(state_->has_session_pins(), state_->is_session_pinned("s2"));
  });
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready) << "a query waited for the store lock";
  EXPECT_EQ(answer.get(), std::pair(true, store::PinnedVersion(5)));
}

// ---------------------------------------------------------------- embedder vocabulary and slot

TEST(EmbedderVocabulary, KeepsOnlyPlainLowercaseWords) {
  Temp t;
  const auto vocab = t.write("vocab.txt", "[PAD]\n##ing\n[CLS]\na\nWord\nx1\n\xC3\xA9\nab\n cd \nef\r\nno-pe\n\nzz");
  retrieval::VocabularyCell cell;
  EXPECT_EQ(cell.get(), nullptr);
  cell.seed(vocab);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), (retrieval::VocabularySet{"ab", "cd", "ef", "zz"}));
}

TEST(EmbedderVocabulary, AnUnreadableFileIsLoggedAndTriedAgainLater) {
  Temp t;
  for (const bool diagnostics : {true, false}) {
    support::set_diagnostics_override(diagnostics);
    retrieval::VocabularyCell cell;
    testing::internal::CaptureStderr();
    cell.seed(t.dir / "missing-vocab.txt");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cell.get(), nullptr);
    if (diagnostics) {
      EXPECT_TRUE(err.starts_with("[LA-02] could not read ")) << err;
      EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
  support::set_diagnostics_override(std::nullopt);

  // A file that is not UTF-8 text counts as unreadable too.
  retrieval::VocabularyCell cell;
  cell.seed(t.write("bad.txt", "ab\n\xFF\xFE\n"));
  EXPECT_EQ(cell.get(), nullptr);

  // A later load seeds it, and the one after that reads nothing.
  cell.seed(t.write("vocab.txt", "ab\ncd\n"));
  ASSERT_NE(cell.get(), nullptr);
  const auto* first = cell.get();
  cell.seed(t.write("vocab2.txt", "zz\n"));
  EXPECT_EQ(cell.get(), first);
  EXPECT_EQ(*cell.get(), (retrieval::VocabularySet{"ab", "cd"}));
}

// The build's inference runtime, loaded and committed for this process.
void commit_build_runtime() {
  auto runtime = velmorrith::platform::ort::Runtime::load(VELMORRITH_ORT_LIBRARY_PATH);
  ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  velmorrith::ai_engine::commit(*runtime);
}

TEST(EmbedderSlot, TheLoadReportsItsOwnResultWhateverTheSeeding) {
  ASSERT_NO_FATAL_FAILURE(commit_build_runtime());
  Temp t;
  const fs::path model = fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx";

  retrieval::VocabularyCell cell;
  auto missing = retrieval::load_embedder({model, t.dir / "missing.txt"}, cell);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("could not load local embedding model: ")) << missing.error();
  EXPECT_EQ(cell.get(), nullptr);

  const auto vocab = t.write("vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nthe\ncat\nsat\n##s\n");
  auto loaded = retrieval::load_embedder({model, vocab}, cell);
  ASSERT_TRUE(loaded) << loaded.error();
  auto vector = (*loaded)->embed("the cat sat");
  ASSERT_TRUE(vector);
  EXPECT_EQ(vector->size(), embedding::kDimension);
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(*cell.get(), (retrieval::VocabularySet{"cat", "sat", "the"}));
}

// Two programs, one after the other in one process, each with its own embedder (the same model
// file with another vocabulary) in its development model folder: each heard-match step reads
// the words of its own program's embedder, never the first program's.
TEST(EmbedderSlot, EachProgramReadsTheVocabularyOfItsOwnEmbedder) {
  ASSERT_NO_FATAL_FAILURE(commit_build_runtime());
  Temp t;
  const auto run_program = [&](const std::string& name, const std::string& word) -> std::set<std::string> {
    models::Settings settings;
    settings.development_base = t.dir / name / "dev" / "a" / "b" / "c";
    auto registry = std::make_shared<models::ModelRegistry>(settings);
    const auto paths = registry->model_file_path(registry->spec_for(models::ModelRole::embedder));
    fs::create_directories(paths.first.parent_path());
    fs::copy_file(fs::path(VELMORRITH_TEST_MODEL_DIR) / "embedder.onnx", paths.first);
    std::ofstream(paths.second) << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nthe\n" << word << "\n";
    const fs::path store_file = t.dir / name / "local-retrieval.sqlite3";
    shell::Builder b;
    b.setup([registry, store_file](shell::App& app) -> shell::Result<void> {
      app.manage(registry);
      auto opened = store::Store::open(store_file);
      if (!opened) return support::fail("{}", opened.error().to_string());
      app.manage(std::make_shared<RetrievalState>(std::move(*opened), support::system_clock(),
                                                  embedder_loader(app.handle())));
      return {};
    });
    shell::TestShell s(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
    auto state = s.app().state<RetrievalState>();
    auto loaded = state->embedder_slot.get_or_load();
    EXPECT_TRUE(loaded) << loaded.error();
    const auto* words = velmorrith::desktop::live::program_search_context(s.handle()).vocabulary();
    std::set<std::string> out;
    if (words != nullptr) out.insert(words->begin(), words->end());
    s.stop();
    return out;
  };
  EXPECT_EQ(run_program("first", "kubernetes"), (std::set<std::string>{"kubernetes", "the"}));
  EXPECT_EQ(run_program("second", "postgres"), (std::set<std::string>{"postgres", "the"}));
}

TEST(EmbedderSlot, TheLoaderNeedsTheApplication) {
  auto loader = retrieval::embedder_loader(std::weak_ptr<shell::App>());
  auto got = loader();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the application has ended");
}

// ---------------------------------------------------------------- live steps never wait for a download

// A model hub on loopback that sends every file so slowly that its download is still running when
// the test ends, and an application whose models come only from it: a data directory, the
// fetch on demand, no model on the computer.
struct SlowHub {
  // This program has no network-use ledger: its downloads' uses wait here, and go with it,
  // rather than reach the next program's ledger. Made first, so it goes last.
  velmorrith::egress::PendingUses uses;
  Temp temp;
  velmorrith::egress_testing::TestCa ca = *velmorrith::egress_testing::TestCa::generate();
  std::unique_ptr<velmorrith::egress_testing::HttpsServer> server;
  std::shared_ptr<models::ModelPrefetch> prefetch = std::make_shared<models::ModelPrefetch>();
  std::shared_ptr<models::ModelRegistry> registry;
  std::unique_ptr<shell::TestShell> shell;
  std::unique_ptr<retrieval::RetrievalState> state;

  explicit SlowHub(retrieval::RetrievalState::EmbedderSlot::Loader embedder = {}) {
    server = *velmorrith::egress_testing::HttpsServer::start(ca, [](const velmorrith::egress_testing::HttpRequest&) {
      auto r = velmorrith::egress_testing::HttpResponse::ok(std::string(1 << 20, 'x'));
      r.trickle_bytes_per_second = 4096;
      return r;
    });
    velmorrith::egress::TransportSettings transport;
    transport.extra_ca_pem = ca.ca_cert_pem;
    models::Settings settings;
    auto table = models::built_in_catalogue();
    for (auto& spec : table) spec.base_url = {};
    settings.catalogue = table;
    settings.origins = std::vector<std::string>{server->origin()};
    settings.development_base = temp.dir / "no-dev" / "a" / "b" / "c";
    registry = std::make_shared<models::ModelRegistry>(std::move(settings));
    shell::Builder b;
    b.setup([this, transport](shell::App& app) -> shell::Result<void> {
      app.manage(std::make_shared<base::AppDataDir>(base::AppDataDir{temp.dir / "data"}));
      app.manage(std::make_shared<base::Transport>(base::Transport{transport}));
      app.manage(registry);
      app.manage(prefetch);
      return {};
    });
    shell = std::make_unique<shell::TestShell>(std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())));
    auto opened = store::Store::open(temp.dir / "local-retrieval.sqlite3");
    if (!opened) throw std::runtime_error(opened.error().to_string());
    state = std::make_unique<retrieval::RetrievalState>(
        std::move(*opened), support::system_clock(), embedder ? std::move(embedder) : CountingLoader{}.bind(),
        retrieval::reranker_loader(shell->handle()));
  }
  ~SlowHub() {
    // The exit step: the downloads end at their next chunk and the fetch's thread is joined.
    models::stop_prefetch(*prefetch);
    server->stop();
    state.reset();
    shell.reset();
  }
  bool downloading(models::ModelRole role) const {
    auto s = registry->status_of(role);
    return s && s->status == models::ModelState::downloading;
  }
};

template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
  return pred();
}

// Files of the right names and the wrong bytes for the development model `model` of `package`
// in the hub's development base, and the base the lookup climbs from; the model's folder.
fs::path place_unloadable_dev_model(SlowHub& hub, const std::string& package, const std::string& model) {
  const fs::path dir = hub.temp.dir / "no-dev" / "packages" / package / "models" / model;
  fs::create_directories(dir);
  fs::create_directories(hub.temp.dir / "no-dev" / "a" / "b" / "c");
  std::ofstream(dir / "model_int8.onnx") << "not a graph";
  std::ofstream(dir / "vocab.txt") << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n";
  return dir;
}

// The entry of `role` told failed for the cause "unusable", once since `before` failures, and
// nothing downloaded.
void expect_told_unusable_once(SlowHub& hub, models::ModelRole role, std::uint64_t before) {
  auto entry = hub.registry->status_of(role);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, models::ModelState::failed);
  EXPECT_EQ(entry->cause, velmorrith::egress::FailureCause::unusable);
  EXPECT_EQ(hub.registry->failures_reported(role), before + 1);
  EXPECT_EQ(hub.server->request_count(), 0u);
}

// Reranker files that are here but do not load: each rerank fails with the load's text, the
// reranker's entry is told failed for the cause "unusable" once (not at every rerank that tries
// the load again), and nothing is downloaded.
TEST(ScoringSlots, RerankerFilesThatDoNotLoadAreToldUnusableOnce) {
  // The runtime is loaded, so the refusal is of the files themselves.
  ASSERT_NO_FATAL_FAILURE(commit_build_runtime());
  SlowHub hub;
  place_unloadable_dev_model(hub, "adapters-reranking", "ms-marco-MiniLM-L-6-v2");
  const std::vector<std::string> passages{"a passage"};
  const std::uint64_t before = hub.registry->failures_reported(models::ModelRole::reranker);
  for (int i = 0; i < 2; ++i) {
    auto got = hub.state->rerank("a question", passages);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().find("could not load local reranker model"), std::string::npos) << got.error();
  }
  expect_told_unusable_once(hub, models::ModelRole::reranker, before);
}

// An embedder in the development model folder that does not load is told as the data folder's
// copy is: its entry fails "unusable" once, and the caller (a grant, a search) reads the plain
// words, not the runtime's with the paths; the files are never marked ready again meanwhile.
TEST(ScoringSlots, ADevelopmentEmbedderThatDoesNotLoadIsToldUnusableInPlainWords) {
  // The runtime is loaded, so the refusal is of the files themselves.
  ASSERT_NO_FATAL_FAILURE(commit_build_runtime());
  SlowHub hub;
  const fs::path dir = place_unloadable_dev_model(hub, "adapters-embeddings", "all-MiniLM-L6-v2");
  auto load = retrieval::embedder_loader(hub.shell->handle());
  const std::uint64_t before = hub.registry->failures_reported(models::ModelRole::embedder);
  for (int i = 0; i < 2; ++i) {
    auto got = load();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), velmorrith::egress::failure_text(velmorrith::egress::FailureCause::unusable));
    EXPECT_EQ(got.error().find(dir.string()), std::string::npos) << got.error();
  }
  expect_told_unusable_once(hub, models::ModelRole::embedder, before);
}

// The first rerank of a program without the reranker is answered while the reranker's download
// has only begun, and asking again starts no second download.
TEST(ScoringSlots, AMissingRerankerIsAnsweredAtOnceWhileItsDownloadGoesOn) {
  SlowHub hub;
  const std::vector<std::string> passages{"a passage"};
  auto first = std::async(std::launch::async, [&] { return hub.state->rerank("a question", passages); });
  const bool at_once = first.wait_for(10s) == std::future_status::ready;
  if (!at_once) hub.server->stop();  // ends the download the rerank waits for
  ASSERT_TRUE(at_once) << "the rerank waited for the download";
  auto got = first.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "the reranker model ms-marco-MiniLM-L-6-v2 is not on this computer yet");
  ASSERT_TRUE(eventually([&] { return hub.server->request_count() == 1 && hub.downloading(models::ModelRole::reranker); }));
  EXPECT_FALSE(hub.state->rerank("a question", passages));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(hub.server->request_count(), 1u) << "one download, not one per rerank";
  EXPECT_TRUE(hub.downloading(models::ModelRole::reranker));
}

// A scoring model slow to read (a disk with nothing cached) is loaded on a thread of its own:
// each caller meanwhile is answered within the wait, told the model is being loaded, and no second
// load starts; once it has ended, the caller has its outcome.
TEST(ScoringSlots, AModelSlowToReadIsLoadedOffTheCallersThread) {
  Temp tmp;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> loads{0};
  std::mutex seen_mutex;
  std::set<std::thread::id> loaded_on;
  auto opened = store::Store::open(tmp.dir / "local-retrieval.sqlite3");
  ASSERT_TRUE(opened);
  auto state = std::make_unique<RetrievalState>(
      std::move(*opened), support::system_clock(),
      []() -> std::expected<EmbedderHandle, std::string> { return std::unexpected(std::string("no embedder")); },
      [&]() -> std::expected<RetrievalState::RerankerSlot::Handle, std::string> {
        ++loads;
        {
          std::lock_guard lock(seen_mutex);
          loaded_on.insert(std::this_thread::get_id());
        }
        released.wait();
        return std::unexpected(std::string("no model file here"));
      });
  const std::vector<std::string> passages{"a passage"};
  for (int i = 0; i < 2; ++i) {
    auto call = std::async(std::launch::async, [&] { return state->rerank("a question", passages); });
    const bool answered = call.wait_for(2s) == std::future_status::ready;
    if (!answered) release.set_value();  // the caller reads the model itself: let it end
    ASSERT_TRUE(answered) << "the caller waited for the model's read";
    auto got = call.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "the reranker is being loaded");
  }
  EXPECT_EQ(loads.load(), 1) << "one load, whoever asks meanwhile";
  release.set_value();
  EXPECT_TRUE(eventually([&] {
    auto got = state->rerank("a question", passages);
    return !got && got.error() == "no model file here";
  }));
  std::lock_guard lock(seen_mutex);
  EXPECT_FALSE(loaded_on.contains(std::this_thread::get_id())) << "the caller's thread read no model";
}

// Work that needs the embedder to go on (a watcher's batch, the launch catch-up) has the slot's
// load run on a thread of its own and waits for it only until its stop. The exit of a program
// that ends its process afterwards leaves that thread inside the model library's read, which
// holds nothing of the program's, where it would otherwise wait for the read to its end.
TEST(ScoringSlots, WorkWaitingForTheEmbeddersReadEndsAtItsStopAndTheExitLeavesTheRead) {
  Temp tmp;
  // The loader's records are its own (shared): the thread may outlive the test's state.
  auto release = std::make_shared<std::promise<void>>();
  auto reading = std::make_shared<std::atomic<bool>>(false);
  auto caller = std::make_shared<std::atomic<bool>>(false);
  auto opened = store::Store::open(tmp.dir / "local-retrieval.sqlite3");
  ASSERT_TRUE(opened);
  const std::thread::id test_thread = std::this_thread::get_id();
  auto state = std::make_unique<RetrievalState>(
      std::move(*opened), support::system_clock(),
      [released = release->get_future().share(), reading, caller, test_thread]() -> std::expected<EmbedderHandle, std::string> {
        if (std::this_thread::get_id() == test_thread) caller->store(true);
        const support::LeavableStretch library_reads_the_model;
        reading->store(true);
        released.wait();
        return std::unexpected(std::string("no model file here"));
      });
  std::stop_source work_stop;
  auto work = std::async(std::launch::async, [&] { return retrieval::embedder_for_work(*state, work_stop.get_token()); });
  ASSERT_TRUE(eventually([&] { return reading->load(); }));
  work_stop.request_stop();
  const bool stopped = work.wait_for(2s) == std::future_status::ready;
  if (!stopped) release->set_value();
  ASSERT_TRUE(stopped) << "the work waited for the model's read past its stop";
  auto got = work.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), velmorrith::idle_cache::kWaitStoppedText);
  auto exit = std::async(std::launch::async, [&] { state->watcher_registry.stop_all(true); });
  const bool left = exit.wait_for(2s) == std::future_status::ready;
  release->set_value();
  ASSERT_TRUE(left) << "the exit waited for the model library's read";
  EXPECT_FALSE(caller->load()) << "the caller's thread read the model";
  // The read ends on its own records once let go.
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(state->embedder_load->mutex);
    return state->embedder_load->runs == 1;
  }));
}

// A live step asks for the embedder without waiting, whether its files are missing (its
// download starts in the background) or another caller's load holds the slot for a download.
TEST(ScoringSlots, ALiveStepNeverWaitsForTheEmbeddersDownload) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> loads{0};
  SlowHub hub([&]() -> std::expected<retrieval::EmbedderHandle, std::string> {
    ++loads;
    released.wait();  // a grant's load, downloading
    return std::unexpected(std::string("offline"));
  });
  auto grant = std::async(std::launch::async, [&] { return hub.state->embedder_slot.get_or_load(); });
  ASSERT_TRUE(eventually([&] { return loads.load() == 1; }));
  auto live = std::async(std::launch::async, [&] { return retrieval::embedder_present_now(*hub.state, hub.shell->app()); });
  const bool at_once = live.wait_for(10s) == std::future_status::ready;
  release.set_value();
  ASSERT_TRUE(at_once) << "the live step waited for the slot's load";
  auto got = live.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().fetching);
  EXPECT_EQ(got.error().text, "the embedder model all-MiniLM-L6-v2 is not on this computer yet");
  EXPECT_TRUE(eventually([&] { return hub.server->request_count() == 1 && hub.downloading(models::ModelRole::embedder); }));
  EXPECT_FALSE(grant.get());
}

// ---------------------------------------------------------------- the idle unloader in a running shell

// A capture session whose active flag the test sets.
class TestCapture : public live::CaptureSession {
 public:
  TestCapture() : CaptureSession(30000, 1000) {}
  void set_active(bool on) { capturing_.store(on); }
};

struct Started {
  std::unique_ptr<shell::TestShell> shell;
  std::shared_ptr<std::string> setup_error = std::make_shared<std::string>();
};

Started start_shell(std::function<support::Result<void>(shell::App&)> setup) {
  Started s;
  shell::Builder b;
  b.invoke_handler(&app::invoke_handler);
  b.setup([setup = std::move(setup), err = s.setup_error](shell::App& app) {
    auto r = setup(app);
    if (!r) *err = r.error().message;
    return r;
  });
  auto keep_running = [](shell::App&, shell::RunEvent& e) {
    if (e.kind() == shell::RunEventKind::exit_requested && !e.code()) e.prevent_default();
  };
  s.shell = std::make_unique<shell::TestShell>(
      std::move(b), app::shell_context(std::make_shared<const app::AppContext>(app::build_app_context())), keep_running);
  return s;
}

// Drives the unloader's sweeps on the manual clock, one 10 s turn at a time.
class Sweeps {
 public:
  Sweeps(support::ManualClock& clock, const retrieval::IdleUnloader& unloader) : clock_(clock), unloader_(unloader) {}
  // Advances to the next sweep and waits until it is done and the thread sleeps again.
  void next() {
    ASSERT_TRUE(clock_.wait_for_blocked(1));
    const auto before = unloader_.turns();
    clock_.advance(retrieval::kSweepPeriod);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (unloader_.turns() == before) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no sweep";
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(clock_.wait_for_blocked(1));
  }
  void run(int n) {
    for (int i = 0; i < n; ++i) ASSERT_NO_FATAL_FAILURE(next());
  }

 private:
  support::ManualClock& clock_;
  const retrieval::IdleUnloader& unloader_;
};

// Makes the dense index resident: a few vectors, with the source's count raised past the exact
// scan's limit.
void make_dense_resident(retrieval::RetrievalState& state) {
  auto guard = state.store.lock();
  ASSERT_TRUE(guard);
  store::Store& db = **guard;
  ASSERT_TRUE(db.upsert_source("big", "/home/me/big", "local_only"));
  std::vector<store::ChunkRecord> records;
  for (std::size_t i = 0; i < 8; ++i) records.push_back(chunk("big", "a.md", "b" + std::to_string(i), i));
  ASSERT_TRUE(db.replace_file_chunks("big", "a.md", records, std::nullopt));
  ASSERT_TRUE(db.connection().execute_batch("UPDATE sources SET chunk_count = 30000 WHERE id = 'big'"));
  auto refreshed = state.dense_cache.refresh(db.connection());
  ASSERT_TRUE(refreshed) << refreshed.error().to_string();
  ASSERT_TRUE(*refreshed) << "the index path was not taken";
  ASSERT_TRUE(state.dense_cache.resident());
}

struct UnloaderWorld {
  Temp temp;
  std::shared_ptr<support::ManualClock> clock = std::make_shared<support::ManualClock>();
  std::shared_ptr<TestCapture> capture = std::make_shared<TestCapture>();
  std::shared_ptr<std::atomic<bool>> low = std::make_shared<std::atomic<bool>>(false);
  CountingLoader loader;
  Started started;
  std::shared_ptr<retrieval::RetrievalState> state;
  std::shared_ptr<retrieval::IdleUnloader> unloader;

  // What the program's start does for the idle unloader, over a retrieval state whose embedder
  // loader counts.
  void start() {
    started = start_shell([this](shell::App& app) -> support::Result<void> {
      auto opened = store::Store::open(temp.dir / "local-retrieval.sqlite3");
      if (!opened) return support::fail("{}", opened.error().to_string());
      app.manage(std::make_shared<retrieval::RetrievalState>(std::move(*opened), clock, loader.bind()));
      app.manage(std::static_pointer_cast<live::CaptureSession>(capture));
      return retrieval::start_idle_unloader(app, [low = low] { return low->load(); }, live::capture_active_probe(app.handle()));
    });
    ASSERT_EQ(*started.setup_error, "");
    state = started.shell->app().state<retrieval::RetrievalState>();
    unloader = started.shell->app().state<retrieval::IdleUnloader>();
  }
  void load_both() {
    ASSERT_TRUE(state->embedder_slot.get_or_load());
    ASSERT_NO_FATAL_FAILURE(make_dense_resident(*state));
  }
  // Whether the slot and the dense cache are resident.
  std::pair<bool, bool> resident() const {
    return {state->embedder_slot.is_loaded(), static_cast<bool>(state->dense_cache.resident())};
  }
  void stop() {
    state.reset();
    unloader.reset();
    started.shell.reset();
  }
};

TEST(IdleUnloader, DropsWhatStayedIdleForTheLimitAtTheNextSweep) {
  for (const bool low : {false, true}) {
    UnloaderWorld w;
    w.low->store(low);
    ASSERT_NO_FATAL_FAILURE(w.start());
    ASSERT_NO_FATAL_FAILURE(w.load_both());
    Sweeps sweeps(*w.clock, *w.unloader);
    const int limit_turns = low ? 3 : 6;  // 30 s or 60 s in 10 s turns
    ASSERT_NO_FATAL_FAILURE(sweeps.run(limit_turns - 1));
    EXPECT_EQ(w.resident(), std::pair(true, true)) << (limit_turns - 1) * 10 << " s idle, low memory " << low;
    ASSERT_NO_FATAL_FAILURE(sweeps.next());
    EXPECT_EQ(w.resident(), std::pair(false, false)) << limit_turns * 10 << " s idle, low memory " << low;
    EXPECT_EQ(w.loader.calls->load(), 1);
    w.stop();
  }
}

TEST(IdleUnloader, AHeldModelStaysAndNothingIsUnloadedDuringACapture) {
  UnloaderWorld w;
  ASSERT_NO_FATAL_FAILURE(w.start());
  ASSERT_NO_FATAL_FAILURE(w.load_both());
  Sweeps sweeps(*w.clock, *w.unloader);

  w.capture->set_active(true);
  ASSERT_NO_FATAL_FAILURE(sweeps.run(60));  // ten minutes
  EXPECT_EQ(w.resident(), std::pair(true, true)) << "unloaded during a capture";

  auto held = w.state->embedder_slot.get_or_load();  // a running search holds the model
  ASSERT_TRUE(held);
  w.capture->set_active(false);
  ASSERT_NO_FATAL_FAILURE(sweeps.run(6));
  EXPECT_EQ(w.resident(), std::pair(true, false)) << "the held model stays, the idle index goes";
  held = std::unexpected(std::string("released"));
  ASSERT_NO_FATAL_FAILURE(sweeps.next());
  EXPECT_EQ(w.resident(), std::pair(false, false));
  w.stop();
}

TEST(IdleUnloader, StartUpRunsItAndTheAppTakesItsThreadAlong) {
  const std::size_t before = thread_count();
  {
    Temp t;
    // No development files, no origins and no hub: the embedder's download fails at once, with
    // no network use.
    velmorrith::desktop::models::Settings settings;
    auto table = velmorrith::desktop::models::built_in_catalogue();
    for (auto& spec : table) spec.base_url = {};
    settings.catalogue = table;
    settings.origins = std::vector<std::string>{};
    settings.development_base = t.dir / "dev" / "a" / "b" / "c";
    auto clock = std::make_shared<support::ManualClock>();
    auto s = start_shell([data = t.dir / "data", clock, settings](shell::App& app) {
      app::SetupOptions options{data, true, clock};
      options.models = settings;
      return app::setup_app(app, options);
    });
    ASSERT_EQ(*s.setup_error, "");
    auto& app = s.shell->app();
    auto state = app.state<retrieval::RetrievalState>();
    EXPECT_EQ(state->clock, clock);
    auto unloader = app.try_state<retrieval::IdleUnloader>();
    ASSERT_TRUE(unloader);
    // The launch catch-up sleeps on the same clock: let it run first (no kept folders), so that
    // the sweeps below count only the unloader as asleep.
    auto resume = app.try_state<retrieval::LaunchCatchUp>();
    ASSERT_TRUE(resume);
    ASSERT_TRUE(clock->wait_for_blocked(2));
    clock->advance(retrieval::kLaunchCatchUpDelay);
    for (int i = 0; i < 1000 && !resume->done(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(resume->done());
    resume.reset();

    // The embedder cannot be fetched: the slot gives the download's text and stays empty.
    auto provider = retrieval::embedder_provider(state);
    auto got = provider();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Velmorrith's one-time download isn't finished. Connect to the internet and try again.");
    EXPECT_FALSE(state->embedder_slot.is_loaded());

    ASSERT_NO_FATAL_FAILURE(make_dense_resident(*state));
    Sweeps sweeps(*clock, *unloader);
    ASSERT_NO_FATAL_FAILURE(sweeps.run(5));
    EXPECT_TRUE(state->dense_cache.resident());
    ASSERT_NO_FATAL_FAILURE(sweeps.next());
    EXPECT_FALSE(state->dense_cache.resident());

    // The last handle of the app goes on another thread, with the unloader asleep.
    unloader.reset();
    provider = nullptr;
    state.reset();
    std::thread([shell = std::move(s.shell)]() mutable { shell.reset(); }).join();
  }
  // A joined thread's task entry goes just after its join returns; one left running stays.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (thread_count() != before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(thread_count(), before);
}

}  // namespace

namespace {

// The application's last handle goes while a thread loads a model and the unloader waits for
// that slot: the unloader is stopped without waiting for it, and its thread ends once the load
// is done.
TEST(IdleUnloader, TheAppMayEndInsideAModelLoad) {
  const std::size_t before = thread_count();
  Temp t;
  auto clock = std::make_shared<support::ManualClock>();
  auto capture = std::make_shared<TestCapture>();
  std::promise<void> loading;
  std::promise<void> go;
  auto go_signal = go.get_future().share();
  auto shell_slot = std::make_shared<std::unique_ptr<shell::TestShell>>();
  retrieval::RetrievalState::EmbedderSlot::Loader loader =
      [&loading, go_signal, shell_slot]() -> std::expected<retrieval::EmbedderHandle, std::string> {
    loading.set_value();
    go_signal.wait();
    shell_slot->reset();  // the application ends on this thread, inside the load
    auto owner = std::make_shared<int>(1);
    return retrieval::EmbedderHandle(owner, reinterpret_cast<embedding::Embedder*>(owner.get()));
  };
  auto s = start_shell([&](shell::App& app) -> support::Result<void> {
    auto opened = store::Store::open(t.dir / "local-retrieval.sqlite3");
    if (!opened) return support::fail("{}", opened.error().to_string());
    app.manage(std::make_shared<retrieval::RetrievalState>(std::move(*opened), clock, loader));
    app.manage(std::static_pointer_cast<live::CaptureSession>(capture));
    return retrieval::start_idle_unloader(app, [] { return false; }, live::capture_active_probe(app.handle()));
  });
  ASSERT_EQ(*s.setup_error, "");
  auto state = s.shell->app().state<retrieval::RetrievalState>();
  *shell_slot = std::move(s.shell);
  ASSERT_TRUE(clock->wait_for_blocked(1));

  std::thread load([&] { (void)state->embedder_slot.get_or_load(); });
  loading.get_future().wait();
  clock->advance(retrieval::kSweepPeriod);  // the sweep now waits for the slot
  std::this_thread::sleep_for(50ms);
  go.set_value();
  load.join();
  EXPECT_FALSE(*shell_slot);
  EXPECT_TRUE(state->embedder_slot.is_loaded());

  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (thread_count() != before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(thread_count(), before) << "the unloader thread did not end";
}

// A granted folder's watch: the 2 s debounce, and the error as text for the callers to report.
TEST(KeptFolderWatch, ReportsChangesAndErrorsAsText) {
  const fs::path root = fs::path(VELMORRITH_TEST_TMP) / ("kept-watch-" + std::to_string(::getpid()));
  fs::create_directories(root / "docs");
  auto missing = velmorrith::desktop::retrieval::watch_kept_folder(root / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory");
  {
    auto watch = velmorrith::desktop::retrieval::watch_kept_folder(root);
    ASSERT_TRUE(watch.has_value()) << watch.error();
    const auto start = std::chrono::steady_clock::now();
    std::ofstream(root / "docs" / "plan.md") << "plan";
    auto change = watch->recv_timeout(5s);
    ASSERT_TRUE(change.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(change->paths.empty());
    EXPECT_EQ(change->paths.front(), root / "docs" / "plan.md");
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
