// The indexing batch's embedding step on several sessions at once.

#include "indexer/embed_stage.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "dense_test_util.hpp"
#include "indexer/internal.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/local_retrieval_testing/folder_store.hpp"
#include "velmorrith/local_retrieval_testing/sine_embedding.hpp"

namespace {

using namespace velmorrith;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using dense_testing::TempDir;
using embedding::Embedder;
using indexer::detail::EmbedStage;
using indexer::detail::RunnerShelf;

const char* kSource = "src-1";

// Distinct English paragraphs of different lengths, one chunk each.
std::vector<std::string> paragraphs(std::size_t n) {
  const char* subjects[] = {"The team", "Our office", "The new service", "This report", "The release plan"};
  const char* middles[] = {"reviewed the schedule for the next quarter", "explained how the search feature works",
                           "measured the time it takes to build the product", "listed the open questions of the users",
                           "described what changed in the latest version"};
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string p = std::string(subjects[i % 5]) + " " + middles[(i / 5) % 5] + " in week " + std::to_string(i) + ".";
    for (std::size_t k = 0; k < 1 + i % 4; ++k) {
      p += " It is one of the things we want to keep in mind when we plan the work and talk with the people who use it.";
    }
    out.push_back(std::move(p));
  }
  return out;
}

// A scripted model: each position's hidden vector follows from its id (the sine embedding), so
// a vector depends on its text alone. Runs from any number of threads at once, as the runtime's sessions do; counts
// its runs and those under way, and may hold them at a gate, which a stop opens as the runtime's
// terminate flag ends a run, fail one, or note the priority of the thread it runs on.
struct Script {
  std::atomic<int> runs{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> stopped_runs{0};  // runs a stop ended
  std::mutex mu;
  std::condition_variable_any cv;
  bool held = false;
  std::atomic<std::int64_t> fail_once_id{-1};  // the first run with this token id fails
  std::atomic<int> nice{-100};   // the nice value of the last run's thread

  void release() {
    {
      std::lock_guard lock(mu);
      held = false;
    }
    cv.notify_all();
  }
};

class ScriptedSession final : public inference::Session {
 public:
  explicit ScriptedSession(Script& s) : s_(s) {}
  std::expected<std::vector<inference::FloatOutput>, std::string> run(std::span<const inference::Int64Input> in) override {
    return run(in, std::stop_token{});
  }
  std::expected<std::vector<inference::FloatOutput>, std::string> run(std::span<const inference::Int64Input> in,
                                                                      std::stop_token stop) override {
    ++s_.runs;
    ++s_.in_flight;
    struct Out {
      Script& s;
      ~Out() { --s.in_flight; }
    } out{s_};
    {
      // A held run waits for the gate or a stop; one given neither gives up after a while, so
      // that a stage that cannot stop its runs fails its test instead of hanging it.
      std::unique_lock lock(s_.mu);
      if (!s_.cv.wait_for(lock, stop, 30s, [&] { return !s_.held; }) && stop.stop_requested()) {
        ++s_.stopped_runs;
        return std::unexpected(std::string(inference::kStoppedText));
      }
    }
    s_.nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    for (std::int64_t id : in[0].values) {
      std::int64_t want = id;
      if (id >= 0 && s_.fail_once_id.compare_exchange_strong(want, -1)) {
        return std::unexpected(std::string("scripted failure"));
      }
    }
    return embedding_testing::sine_embedding(in);
  }

 private:
  Script& s_;
};

void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

constexpr std::uint64_t kMiB = 1'048'576;

// Heap in use by this process (the runtime takes its weights and buffers from it).
std::uint64_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

std::string small_vocab() {
  std::string v = "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\n";
  for (const char* w : {"the", "team", "report", "week", "it", "is", "one", "of", "we", "plan", "work", "new", "broken"}) {
    v += std::string(w) + "\n";
  }
  return v;
}

// Four workers, plenty of memory free whatever this machine has, and the evaluator's memory level
// the test's own (calm unless a test says otherwise).
class EmbedStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto tok = embedding::build_bert_tokenizer(dir_.write("vocab.txt", small_vocab()));
    ASSERT_TRUE(tok.has_value()) << tok.error();
    tok_.emplace(std::move(*tok));
    embedder_ = make_embedder(true);
  }

  std::shared_ptr<Embedder> make_embedder(bool can_open) {
    Embedder::SessionOpener opener;
    if (can_open) {
      opener = [this](int) -> std::expected<std::unique_ptr<inference::Session>, std::string> {
        ++opened_;
        return std::make_unique<ScriptedSession>(runners_);
      };
    } else {
      opener = [this](int) -> std::expected<std::unique_ptr<inference::Session>, std::string> {
        ++opened_;
        return std::unexpected(std::string("no memory for another session"));
      };
    }
    return Embedder::from_parts(*tok_, std::make_unique<ScriptedSession>(shared_), std::move(opener));
  }

  // Every text's vector from a stage over `texts`, taken in order.
  std::vector<EmbedStage::Result> all_of(EmbedStage& stage, std::size_t n) {
    std::vector<EmbedStage::Result> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto r = stage.get(i, std::stop_token());
      EXPECT_TRUE(r.has_value());
      if (r) out.push_back(std::move(*r));
    }
    return out;
  }

  void expect_one_text_a_call(const std::vector<std::string_view>& texts, const std::vector<EmbedStage::Result>& got) {
    // The reference runs on a separate embedder so the counts of the one under test stay its own.
    Script reference_script;
    auto reference = Embedder::from_parts(*tok_, std::make_unique<ScriptedSession>(reference_script));
    ASSERT_EQ(got.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto want = reference->embed(texts[i]);
      ASSERT_TRUE(want.has_value() && got[i].has_value()) << i;
      EXPECT_EQ(*got[i], *want) << "text " << i;
    }
  }

  TempDir dir_;
  std::atomic<std::uint8_t> level_{0};
  indexer::IndexEnvironment env_{.available_memory = 64 * 1024 * kMiB,
                                 .embed_sessions = 4,
                                 .memory_level = [this] { return level_.load(); }};
  std::optional<tokenizer::Tokenizer> tok_;
  Script shared_, runners_;
  std::atomic<int> opened_{0};
  std::shared_ptr<Embedder> embedder_;
};

TEST_F(EmbedStageTest, WorkersEmbedEveryTextOnOneSessionOfTheirOwnAtALowerPriority) {
  const auto owned = paragraphs(40);
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  RunnerShelf shelf;
  {
    runners_.held = true;
    EmbedStage stage(*embedder_, texts, shelf, env_);
    EXPECT_EQ(stage.workers(), 4u);
    wait_until([&] { return runners_.in_flight == 4; });
    EXPECT_EQ(opened_, 1) << "the four workers run at once on one session, one copy of the weights";
    runners_.release();
    expect_one_text_a_call(texts, all_of(stage, texts.size()));
  }
  EXPECT_EQ(shared_.runs, 0) << "the live road's session is left alone";
  EXPECT_EQ(runners_.runs, 40);
  EXPECT_GT(runners_.nice.load(), ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())));
  // The pass's next batch takes the same session from the shelf instead of opening another.
  {
    EmbedStage stage(*embedder_, texts, shelf, env_);
    (void)all_of(stage, texts.size());
  }
  EXPECT_EQ(opened_, 1);
  EXPECT_EQ(runners_.runs, 80);
  // A handful of texts is not worth a session: they go through the shared one.
  const std::vector<std::string_view> few(texts.begin(), texts.begin() + 3);
  RunnerShelf empty;
  EmbedStage stage(*embedder_, few, empty, env_);
  EXPECT_EQ(stage.workers(), 0u);
  expect_one_text_a_call(few, all_of(stage, few.size()));
  EXPECT_EQ(shared_.runs, 3);
  EXPECT_EQ(opened_, 1);
}

// Whatever stops the workers early (memory short from the start, memory short half-way, no
// session to be had), every text still gets its one-text vector, on the shared session; free
// memory is read at every batch, live session or not.
TEST_F(EmbedStageTest, WithoutWorkersTheSharedSessionEmbedsWhatIsLeft) {
  const auto owned = paragraphs(40);
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  {
    level_ = 2;
    RunnerShelf shelf;
    EmbedStage stage(*embedder_, texts, shelf, env_);
    EXPECT_EQ(stage.workers(), 0u);
    expect_one_text_a_call(texts, all_of(stage, texts.size()));
    EXPECT_EQ(opened_, 0);
    EXPECT_EQ(shared_.runs, 40);
    level_ = 0;
  }
  {
    shared_.runs = 0;
    runners_.held = true;
    RunnerShelf shelf;
    EmbedStage stage(*embedder_, texts, shelf, env_);
    wait_until([&] { return runners_.runs == 4; });
    level_ = 3;  // the four runs under way finish; nothing more is started
    runners_.release();
    expect_one_text_a_call(texts, all_of(stage, texts.size()));
    EXPECT_EQ(runners_.runs, 4);
    EXPECT_EQ(shared_.runs, 36);
    EXPECT_EQ(shelf.take(), nullptr) << "sessions are let go of while memory is short";
    level_ = 0;
  }
  {
    shared_.runs = 0;
    opened_ = 0;
    auto refused = make_embedder(false);
    RunnerShelf shelf;
    EmbedStage stage(*refused, texts, shelf, env_);
    EXPECT_EQ(stage.workers(), 0u);
    expect_one_text_a_call(texts, all_of(stage, texts.size()));
    EXPECT_EQ(opened_, 1);
    EXPECT_EQ(shared_.runs, 40);
  }
  // No live session, so the evaluator says nothing (level 0); the free memory alone decides.
  struct Case {
    std::uint64_t available_mib;
    std::size_t workers;
  };
  // One pass's batches, each reading the free memory anew; short of memory, the pass's session
  // is let go of.
  RunnerShelf shelf;
  for (const Case c : {Case{1200, 2}, Case{2048, 4}, Case{900, 0}}) {
    SCOPED_TRACE(c.available_mib);
    env_.available_memory = c.available_mib * kMiB;
    shared_.runs = 0;
    runners_.runs = 0;
    {
      EmbedStage stage(*embedder_, texts, shelf, env_);
      EXPECT_EQ(stage.workers(), c.workers);
      expect_one_text_a_call(texts, all_of(stage, texts.size()));
    }
    EXPECT_EQ(shared_.runs + runners_.runs, 40);
    if (c.workers == 0) {
      EXPECT_EQ(shared_.runs, 40);
      EXPECT_EQ(shelf.take(), nullptr);
    }
  }
}

// Through the batch: files indexed with workers hold the vectors one text a call gives, a text
// whose run failed fails its file only and is run again for a later file with the same text,
// and a stop while the workers embed ends the batch at once with nothing written.
class EmbedStageBatchTest : public EmbedStageTest {
 protected:
  void SetUp() override {
    EmbedStageTest::SetUp();
    root_ = dir_.path() / "folder";
    auto opened = local_retrieval_testing::open_folder_store(dir_.path(), kSource, root_, /*record_root=*/false);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store_ = std::move(*opened);
  }
  std::vector<std::string> write_files(const std::vector<std::string>& contents) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      const std::string name = (i < 10 ? "f0" : "f") + std::to_string(i) + ".md";
      std::ofstream(root_ / name, std::ios::binary) << contents[i];
      paths.push_back(name);
    }
    return paths;
  }
  // (text, stored vector bytes) of every live chunk.
  std::vector<std::pair<std::string, store::Bytes>> stored() {
    auto guard = store_->lock();
    auto st = (*guard)->connection().prepare(
        "SELECT c.text, v.embedding FROM chunks c JOIN chunk_vectors v ON v.source_id = c.source_id AND "
        "v.chunk_id = c.id WHERE c.version_removed IS NULL ORDER BY c.relative_path");
    std::vector<std::pair<std::string, store::Bytes>> out;
    if (!st) return out;
    while (st->step().value_or(false)) out.emplace_back(*st->text(0), *st->blob(1));
    return out;
  }

  fs::path root_;
  std::unique_ptr<indexer::StoreLock> store_;
};

TEST_F(EmbedStageBatchTest, AFailedRunFailsItsFileOnlyAndAStopWritesNothing) {
  auto contents = paragraphs(20);
  contents[0] += " The broken part.";
  contents.push_back(contents[0]);  // f20 repeats f00's text
  const auto paths = write_files(contents);
  auto broken = tok_->token_to_id("broken");
  ASSERT_TRUE(broken.has_value());
  runners_.fail_once_id = *broken;  // f00's run on a worker fails
  runners_.held = true;
  std::thread release([&] {
    wait_until([&] { return runners_.runs >= 4; });
    runners_.release();
  });
  auto report = indexer::index_batch(*store_, *embedder_, kSource, root_, paths, {.env = env_});
  release.join();
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  ASSERT_EQ(report->failed.size(), 1u);
  EXPECT_EQ(report->failed[0].first, "f00.md");
  EXPECT_EQ(report->files_indexed, 20u);
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 20u);
  for (const auto& [text, blob] : rows) {
    auto want = embedder_->embed(text);
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ(blob, store::encode_embedding(*want));
  }

  // A stop while every worker sits in a run that would not end on its own: the stop ends them.
  TempDir other;
  auto opened = store::Store::open(other.path() / "s.sqlite3");
  ASSERT_TRUE(opened.has_value());
  ASSERT_TRUE(opened->upsert_source(kSource, root_.string(), "local_only").has_value());
  indexer::StoreLock fresh("local index lock", std::move(*opened));
  runners_.runs = 0;
  runners_.held = true;
  std::stop_source stop;
  auto batch = std::async(std::launch::async, [&] {
    return indexer::index_batch(fresh, *embedder_, kSource, root_, paths, {.stop = stop.get_token(), .env = env_});
  });
  wait_until([&] { return runners_.in_flight == 4; });
  stop.request_stop();
  auto stopped = batch.get();
  EXPECT_EQ(runners_.stopped_runs, 4) << "the runs under way were ended by the stop";
  EXPECT_EQ(runners_.in_flight, 0) << "every worker was joined";
  EXPECT_EQ(runners_.runs, 4) << "no other run was started";
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().kind(), store::IndexError::Kind::Revoked);
  auto guard = fresh.lock();
  for (const char* table : {"chunks", "embedding_cache"}) {
    auto st = (*guard)->connection().prepare(std::string("SELECT COUNT(*) FROM ") + table);
    ASSERT_TRUE(st.has_value() && st->step().value_or(false));
    EXPECT_EQ(st->int64(0).value_or(-1), 0) << table;
  }
}

// The embedder of the shipped model's size that the build generates, on a session of its own;
// each further session it opens (with `options`, at the thread count asked for) counts in
// `opened`.
std::expected<std::shared_ptr<Embedder>, std::string> real_size_embedder(std::atomic<int>& opened,
                                                                         inference::SessionOptions options = {}) {
  dense_testing::commit_runtime();
  const fs::path model = fs::path(VELMORRITH_BENCH_MODEL_DIR) / "bench_embedder.onnx";
  auto tok = embedding::build_bert_tokenizer(fs::path(VELMORRITH_BENCH_MODEL_DIR) / "bench_vocab.txt");
  if (!tok) return std::unexpected(tok.error());
  auto shared = inference::open_model_session(model);
  if (!shared) return std::unexpected(shared.error());
  return Embedder::from_parts(*tok, std::move(*shared), [&opened, model, options](int threads) {
    ++opened;
    inference::SessionOptions o = options;
    o.intra_op_threads = threads;
    return inference::open_model_session(model, o);
  });
}

// A model of the shipped embedder's size, where the runtime's thread count could change a
// result if anything did: the stored vectors of every layout are those of one text a call on the
// embedder's own session, bit for bit.
TEST_F(EmbedStageBatchTest, VectorsOfARealSizeModelAreThoseOfOneTextACallInEveryLayout) {
  std::atomic<int> opened{0};
  auto made = real_size_embedder(opened);
  ASSERT_TRUE(made.has_value()) << made.error();
  const std::shared_ptr<Embedder> real = *made;
  const auto paths = write_files(paragraphs(24));
  struct Case {
    std::size_t sessions;
    int threads;
  };
  for (const Case c : {Case{4, 1}, Case{3, 2}}) {
    SCOPED_TRACE(std::to_string(c.sessions) + "x" + std::to_string(c.threads));
    env_.embed_sessions = c.sessions;
    env_.embed_threads = c.threads;
    TempDir other;
    auto db = store::Store::open(other.path() / "s.sqlite3");
    ASSERT_TRUE(db.has_value());
    ASSERT_TRUE(db->upsert_source(kSource, root_.string(), "local_only").has_value());
    store_ = std::make_unique<indexer::StoreLock>("local index lock", std::move(*db));
    opened = 0;
    auto report = indexer::index_batch(*store_, *real, kSource, root_, paths, {.env = env_});
    ASSERT_TRUE(report.has_value()) << report.error().to_string();
    EXPECT_EQ(report->files_indexed, 24u);
    EXPECT_EQ(opened, 1) << "one session for every worker";
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 24u);
    for (const auto& [text, blob] : rows) {
      auto want = real->embed(text);
      ASSERT_TRUE(want.has_value()) << want.error().text();
      EXPECT_EQ(blob, store::encode_embedding(*want)) << text;
    }
  }
}

// The most heap in use, above what was in use at the start, while it lives.
class PeakHeap {
 public:
  PeakHeap() : start_(heap_in_use()), thread_([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      peak_ = std::max<std::uint64_t>(peak_, heap_in_use());
      std::this_thread::sleep_for(200us);
    }
  }) {}
  std::uint64_t growth() {
    thread_.request_stop();
    thread_.join();
    return std::max<std::uint64_t>(peak_, heap_in_use()) - start_;
  }

 private:
  const std::uint64_t start_;
  std::atomic<std::uint64_t> peak_{0};
  std::jthread thread_;
};

// With a model of the shipped embedder's size, four workers hold its weights once: the most
// heap the stage takes (its session's opening, the weights, four runs at a time) stays near what
// one session opened and run text by text takes, not one a worker; the vectors are still
// embed(text)'s.
TEST_F(EmbedStageTest, WorkersOfARealSizeModelHoldItsWeightsOnce) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator keeps the heap where mallinfo2 does not count it";
#endif
  inference::SessionOptions options;
  options.weights_outside_pool = true;
  std::atomic<int> opened{0};
  auto made = real_size_embedder(opened, options);
  ASSERT_TRUE(made.has_value()) << made.error();
  const std::shared_ptr<Embedder> real = *made;
  const auto owned = paragraphs(24);
  const std::vector<std::string_view> texts(owned.begin(), owned.end());
  std::uint64_t one_session = 0;
  {
    PeakHeap peak;
    {
      auto runner = real->open_runner(1);
      ASSERT_TRUE(runner.has_value()) << runner.error().text();
      for (auto t : texts) ASSERT_TRUE((*runner)->embed_encoded(*real->encode(t)).has_value());
    }
    one_session = peak.growth();
  }
  ASSERT_GT(one_session, 20 * kMiB) << "the model's weights";
  opened = 0;
  std::uint64_t stage_peak = 0;
  std::vector<EmbedStage::Result> got;
  {
    PeakHeap peak;
    RunnerShelf shelf;
    {
      EmbedStage stage(*real, texts, shelf, env_);
      EXPECT_EQ(stage.workers(), 4u);
      got = all_of(stage, texts.size());
    }
    stage_peak = peak.growth();
  }
  EXPECT_LT(stage_peak, 2 * one_session) << "the stage took " << stage_peak / kMiB << " MiB at most; one session "
                                         << one_session / kMiB << " MiB";
  EXPECT_EQ(opened, 1);
  ASSERT_EQ(got.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto want = real->embed(texts[i]);
    ASSERT_TRUE(want.has_value() && got[i].has_value()) << i;
    EXPECT_EQ(*got[i], *want) << "text " << i;
  }
}

// Each step of a batch that spreads out counts the cores this process may run on, which a CPU
// affinity mask (a container's, a user's taskset) narrows, not the machine's: under a mask of n
// cores a batch reads its files on at most n workers and embeds on n.
TEST(IndexCores, EveryStepCountsTheCoresAMaskLeaves) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  }
  if (cpus.size() < 3) GTEST_SKIP() << "needs three cores to narrow the mask below four";
  for (std::size_t n : {std::size_t{1}, std::size_t{2}}) {
    // On a thread of its own: a thread's mask is its own, and the rest of the tests keep theirs.
    std::thread([&] {
      cpu_set_t narrow;
      CPU_ZERO(&narrow);
      for (std::size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &narrow);
      ASSERT_EQ(::sched_setaffinity(0, sizeof narrow, &narrow), 0);
      EXPECT_EQ(indexer::detail::usable_cores(), n);
      EXPECT_EQ(indexer::detail::prepare_workers(8, {}), n);
      EXPECT_EQ(indexer::detail::prepare_workers(1, {}), 1u);
      indexer::IndexEnvironment three;
      three.prepare_workers = 3;
      EXPECT_EQ(indexer::detail::prepare_workers(8, three), 3u);  // the environment's own
      EXPECT_EQ(indexer::detail::embed_layout({}, indexer::detail::usable_cores()).sessions, n);
    }).join();
  }
}

}  // namespace
