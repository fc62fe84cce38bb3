#include "velmorrith/local-retrieval/folder_passes.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>

#include "dense_test_util.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/local_retrieval_testing/folder_store.hpp"
#include "velmorrith/local_retrieval_testing/sine_embedding.hpp"

namespace {

using namespace velmorrith;
namespace fs = std::filesystem;
using dense_testing::TempDir;
using indexer::IndexProgressUpdate;
using indexer::IndexReport;
using indexer::StoreLock;
using store::IndexError;

using namespace std::chrono_literals;

const char* kSource = "src-1";

// Nanoseconds of a monotonic clock of the test's own: it moves only when a model run says so.
using TestTime = std::shared_ptr<std::atomic<std::int64_t>>;

// The sine embedding model (local_retrieval_testing). With a test clock, every run takes `run_time`
// on it.
class FakeSession final : public inference::Session {
 public:
  FakeSession() = default;
  FakeSession(TestTime time, std::chrono::nanoseconds run_time) : time_(std::move(time)), run_time_(run_time) {}
  std::expected<std::vector<inference::FloatOutput>, std::string> run(
      std::span<const inference::Int64Input> in) override {
    if (time_) time_->fetch_add(run_time_.count());
    return embedding_testing::sine_embedding(in);
  }

 private:
  TestTime time_;
  std::chrono::nanoseconds run_time_{0};
};

// Records what the batch driver tells it, as a sequence of events; `options` paces the passes it
// watches by its own batch size, poll and clock.
class RecordingSink : public indexer::IndexProgressSink {
 public:
  std::vector<IndexProgressUpdate> updates;
  std::vector<std::string> events;
  std::function<void(const IndexProgressUpdate&)> on_progress;
  std::function<bool()> hold;
  // Asked at each look of this thread's work at a stop (a walk's, a batch's, a pass's); once it
  // says true the pass's stop is requested.
  std::function<bool()> stop;
  std::stop_source stop_source;
  std::function<bool()> full;
  std::optional<std::size_t> batch;
  std::chrono::nanoseconds poll = indexer::kDefaultHoldPoll;
  // The driver's clock: it stands still unless a test moves it, so a slow machine sends no
  // progress of its own between files.
  TestTime time = std::make_shared<std::atomic<std::int64_t>>(0);
  std::vector<double> seconds_at;  // the clock at each progress event

  indexer::FolderPassOptions options() const {
    indexer::FolderPassOptions out;
    out.env = local_retrieval_testing::helper_environment(VELMORRITH_EXTRACT_HELPER);
    if (batch) out.batch_size = [n = *batch](std::span<const std::uint64_t>, std::uint64_t) { return n; };
    out.hold_poll_interval = poll;
    out.now = [time = time] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(time->load())); };
    return out;
  }

  void progress(const IndexProgressUpdate& u) override {
    updates.push_back(u);
    seconds_at.push_back(static_cast<double>(time->load()) / 1e9);
    events.push_back("progress " + std::to_string(u.files_done));
    if (on_progress) on_progress(u);
  }
  bool should_hold() override { return hold ? hold() : false; }
  std::stop_token stop_token() override { return stop_source.get_token(); }
  bool disk_full() override { return full ? full() : false; }
  void paused(bool held) override { events.push_back(held ? "paused true" : "paused false"); }

 private:
  folder_index::testing::LookingAtStops looking_{[this] {
    if (stop && stop()) stop_source.request_stop();
  }};
};

const std::string kText =
    "The quarterly report explains how the team shipped the new search feature and what it learned.";

class FolderPassesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() / "folder";
    auto opened = local_retrieval_testing::open_folder_store(dir_.path(), kSource, root_, /*record_root=*/true);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    store_ = std::move(*opened);
    auto tok = embedding::build_bert_tokenizer(dir_.write("vocab.txt", "[PAD]\n[UNK]\n[CLS]\n[SEP]\n[MASK]\nthe\nreport\n"));
    ASSERT_TRUE(tok.has_value()) << tok.error();
    embedder_ = embedding::Embedder::from_parts(*tok, std::make_unique<FakeSession>());
    loader_ = [this]() -> std::expected<std::shared_ptr<embedding::Embedder>, std::string> {
      ++loads_;
      if (loader_fails_) return std::unexpected(std::string("no model file"));
      return embedder_;
    };
  }

  void write(const std::string& rel, const std::string& content) {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  template <class... Args>
  std::int64_t count(std::string_view sql, const Args&... args) {
    return local_retrieval_testing::count_rows(*store_, sql, args...);
  }
  std::int64_t live_chunks(const std::string& rel) {
    return count("SELECT COUNT(*) FROM chunks WHERE source_id = ?1 AND relative_path = ?2 AND version_removed IS NULL",
                 std::string(kSource), rel);
  }
  std::int64_t all_chunks() { return count("SELECT COUNT(*) FROM chunks"); }
  std::int64_t has_hash(const std::string& rel) {
    return count("SELECT COUNT(*) FROM file_hashes WHERE source_id = ?1 AND relative_path = ?2", std::string(kSource),
                 rel);
  }
  std::optional<store::FileIssue> issue_of(const std::string& rel) {
    auto guard = store_->lock();
    auto r = (*guard)->file_issues(kSource);
    EXPECT_TRUE(r.has_value());
    for (auto& i : *r) {
      if (i.relative_path == rel) return i;
    }
    return std::nullopt;
  }

  indexer::IndexResult full(RecordingSink& sink, bool remove_vanished = false) {
    auto options = sink.options();
    options.remove_vanished = remove_vanished;
    return indexer::index_folder(*store_, *embedder_, kSource, root_, sink, options);
  }
  indexer::IndexResult catch_up(RecordingSink& sink) {
    return indexer::catch_up_folder(*store_, loader_, kSource, root_, sink, sink.options());
  }
  store::KeptFolder kept(std::optional<std::string> version) {
    return store::KeptFolder{kSource, root_.string(), std::move(version)};
  }

  TempDir dir_;
  fs::path root_;
  std::unique_ptr<StoreLock> store_;
  std::shared_ptr<embedding::Embedder> embedder_;
  indexer::EmbedderLoader loader_;
  int loads_ = 0;
  bool loader_fails_ = false;
};

TEST(IndexProgressSinkDefaults, AreTheDocumentedOnes) {
  indexer::IndexProgressSink sink;
  EXPECT_FALSE(sink.should_hold());
  const indexer::FolderPassOptions options;
  EXPECT_EQ(options.hold_poll_interval, std::chrono::milliseconds(200));
  EXPECT_EQ(options.batch_size({}, 0), 250u);
}

TEST_F(FolderPassesTest, SixHundredFilesGoInBatchesOf250) {
  std::vector<std::string> paths;
  for (int i = 0; i < 600; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    write(name, kText + " number " + std::to_string(i));
    paths.emplace_back(name);
  }
  RecordingSink sink;
  auto r = indexer::index_files(*store_, *embedder_, kSource, root_, paths, sink, sink.options());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->files_indexed, 600u);
  ASSERT_EQ(sink.updates.size(), 3u);
  std::uint64_t total = 0;
  for (const auto& p : paths) total += fs::file_size(root_ / p);
  const std::uint64_t want_done[] = {250, 500, 600};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sink.updates[i].files_done, want_done[i]);
    EXPECT_EQ(sink.updates[i].files_total, 600u);
    EXPECT_EQ(sink.updates[i].bytes_total, total);
  }
  EXPECT_GT(sink.updates[0].seconds_left, 0.0);
  EXPECT_EQ(sink.updates[2].bytes_done, total);
  EXPECT_EQ(sink.updates[2].seconds_left, 0.0);
}

// A pass whose files take 0.3 s each, all in one batch: progress comes at least once a second
// with the counts so far, and by half-way the time left it tells is within a quarter of the time
// the pass really still takes.
TEST_F(FolderPassesTest, ASlowBatchReportsEverySecondAndItsEstimateFollowsTheRate) {
  RecordingSink sink;
  auto tok = embedding::build_bert_tokenizer(dir_.path() / "vocab.txt");
  ASSERT_TRUE(tok.has_value());
  auto slow = embedding::Embedder::from_parts(*tok, std::make_unique<FakeSession>(sink.time, 300ms));
  std::vector<std::string> paths;
  for (int i = 0; i < 240; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    write(name, kText + " " + kText + " " + kText + " number " + std::to_string(i));
    paths.emplace_back(name);
  }
  auto r = indexer::index_files(*store_, *slow, kSource, root_, paths, sink, sink.options());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->files_indexed, 240u);
  const double total = static_cast<double>(sink.time->load()) / 1e9;
  ASSERT_NEAR(total, 72.0, 1e-6);
  ASSERT_GE(sink.updates.size(), 72u);
  double last = 0;
  std::optional<std::size_t> halfway;
  for (std::size_t i = 0; i < sink.updates.size(); ++i) {
    EXPECT_LE(sink.seconds_at[i] - last, 1.0 + 1e-9) << "event " << i;
    EXPECT_EQ(sink.updates[i].files_total, 240u);
    if (i > 0) {
      EXPECT_GE(sink.updates[i].files_done, sink.updates[i - 1].files_done);
    }
    last = sink.seconds_at[i];
    if (last <= total / 2) halfway = i;
  }
  EXPECT_EQ(sink.updates.back().files_done, 240u);
  ASSERT_TRUE(halfway.has_value());
  const double left = total - sink.seconds_at[*halfway];
  EXPECT_NEAR(sink.updates[*halfway].seconds_left, left, 0.25 * left);
}

TEST_F(FolderPassesTest, BatchSizeZeroMeansOneFileAndMissingFilesCountZeroBytes) {
  write("a.txt", kText);
  write("b.txt", "");
  RecordingSink sink;
  sink.batch = 0;
  std::vector<std::string> paths{"a.txt", "b.txt", "gone.txt"};
  auto r = indexer::index_files(*store_, *embedder_, kSource, root_, paths, sink, sink.options());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_THAT(sink.events, ::testing::ElementsAre("progress 1", "progress 2", "progress 3"));
  EXPECT_EQ(sink.updates[0].bytes_total, kText.size());
  EXPECT_EQ(sink.updates[0].bytes_done, kText.size());
  // The driver's clock stands still, so the pass has no pace of its own: the bytes left at the
  // seed's, none here, but never less than the least while files remain.
  EXPECT_EQ(sink.updates[0].seconds_left, indexer::kLeastSecondsLeft);
  EXPECT_EQ(sink.updates[2].seconds_left, 0.0);
}

TEST_F(FolderPassesTest, NoPathsAsksTheBatchSizeOnceAndSendsNoProgress) {
  RecordingSink sink;
  int asked = 0;
  auto options = sink.options();
  options.batch_size = [&](std::span<const std::uint64_t>, std::uint64_t) { return ++asked, std::size_t{250}; };
  auto r = indexer::index_files(*store_, *embedder_, kSource, root_, {}, sink, options);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(sink.events.empty());
}

// A caller that clears the batch size or the clock gets the defaults, not a throw.
TEST_F(FolderPassesTest, ClearedPacingFallsBackToTheDefaults) {
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    paths.push_back("c" + std::to_string(i) + ".txt");
    write(paths.back(), kText + " cleared " + std::to_string(i));
  }
  RecordingSink sink;
  auto r = indexer::index_files(*store_, *embedder_, kSource, root_, paths, sink, {.batch_size = {}, .now = {}});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->files_indexed, 3u);
  ASSERT_FALSE(sink.updates.empty());
  EXPECT_EQ(sink.updates.back().files_done, 3u);
}

TEST_F(FolderPassesTest, AHoldStartedDuringABatchPausesBeforeTheNext) {
  write("a.txt", kText);
  write("b.txt", kText + " two");
  RecordingSink sink;
  sink.batch = 1;
  int polls = 0;
  bool pinned = false;
  sink.on_progress = [&](const IndexProgressUpdate& u) {
    if (u.files_done == 1) pinned = true;  // a live session pins during the first batch
  };
  sink.hold = [&] {
    if (!pinned) return false;
    if (++polls > 3) pinned = false;
    return pinned;
  };
  const auto began = std::chrono::steady_clock::now();
  auto r = indexer::index_files(*store_, *embedder_, kSource, root_, std::vector<std::string>{"a.txt", "b.txt"},
                                sink, sink.options());
  const auto waited = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(r.has_value());
  EXPECT_THAT(sink.events, ::testing::ElementsAre("progress 1", "paused true", "paused false", "progress 2"));
  EXPECT_EQ(polls, 4);
  EXPECT_GE(waited, std::chrono::milliseconds(400));  // two sleeps of the default 200 ms
}

TEST_F(FolderPassesTest, AStopEndsThePassBetweenBatchesAndDuringAHold) {
  write("a.txt", kText);
  write("b.txt", kText + " two");
  const std::vector<std::string> paths{"a.txt", "b.txt"};
  {
    RecordingSink sink;
    sink.batch = 1;
    sink.stop = [&] { return !sink.updates.empty(); };
    auto r = indexer::index_files(*store_, *embedder_, kSource, root_, paths, sink, sink.options());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IndexError::Kind::Revoked);
    EXPECT_THAT(sink.events, ::testing::ElementsAre("progress 1"));
    EXPECT_EQ(live_chunks("b.txt"), 0);
  }
  {
    RecordingSink sink;
    sink.poll = std::chrono::milliseconds(1);
    int polls = 0;
    sink.hold = [] { return true; };  // a session that never ends
    sink.stop = [&] { return ++polls > 3; };
    auto r = indexer::index_files(*store_, *embedder_, kSource, root_, paths, sink, sink.options());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IndexError::Kind::Revoked);
    EXPECT_THAT(sink.events, ::testing::ElementsAre("paused true"));
  }
}

TEST_F(FolderPassesTest, ARevokeOrWipeDuringAPassEndsItAtTheNextBatch) {
  for (const bool wipe : {false, true}) {
    SCOPED_TRACE(wipe ? "wipe" : "revoke");
    if (wipe) {
      auto guard = store_->lock();
      ASSERT_TRUE((*guard)->upsert_source(kSource, root_.string(), "local_only").has_value());
      ASSERT_TRUE((*guard)->unrevoke_source(kSource).has_value());
    }
    for (int i = 0; i < 3; ++i) write("f" + std::to_string(i) + ".txt", kText + std::to_string(i) + (wipe ? "w" : ""));
    RecordingSink sink;
    sink.batch = 1;
    sink.on_progress = [&](const IndexProgressUpdate& u) {
      if (u.files_done != 1) return;
      auto guard = store_->lock();
      if (wipe) {
        ASSERT_TRUE((*guard)->wipe_all({}).has_value());
      } else {
        ASSERT_TRUE((*guard)->revoke_source(kSource).has_value());
      }
    };
    auto r = full(sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IndexError::Kind::Revoked);
    EXPECT_EQ(sink.updates.size(), 1u);
    if (wipe) {
      EXPECT_EQ(all_chunks(), 0);
      EXPECT_EQ(count("SELECT COUNT(*) FROM file_hashes"), 0);
    } else {
      EXPECT_EQ(live_chunks("f1.txt"), 0);
      EXPECT_EQ(has_hash("f1.txt"), 0);
    }
  }
}

TEST_F(FolderPassesTest, CatchUpOfAnUnchangedFolderLoadsNothingAndStillPrunes) {
  write("a.txt", kText);
  write("docs/b.md", "# Notes\n\n" + kText);
  RecordingSink first;
  ASSERT_TRUE(full(first).has_value());
  // The batch, then the walk's records and the checkpoint.
  EXPECT_EQ(first.updates.size(), 3u);
  {
    auto guard = store_->lock();
    ASSERT_TRUE((*guard)->record_file_issue(kSource, {"old.txt", "skipped", "gone", std::nullopt}).has_value());
    ASSERT_TRUE((*guard)->queue_ocr(kSource, "old.pdf", std::string(64, 'a')).has_value());
  }
  RecordingSink sink;
  auto r = catch_up(sink);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(loads_, 0);
  EXPECT_TRUE(sink.events.empty());
  EXPECT_EQ(*r, IndexReport{});
  EXPECT_FALSE(issue_of("old.txt").has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ocr_files WHERE source_id = ?1", std::string(kSource)), 0);
  EXPECT_GT(live_chunks("a.txt"), 0);
}

TEST_F(FolderPassesTest, CatchUpRemovesDeletedUnreadableAndIgnoredFilesAndIndexesChanges) {
  write("deleted.txt", kText + " deleted");
  write("fifo.txt", kText + " soon a pipe");
  write("ignored.txt", kText + " soon ignored");
  write("changed.txt", kText + " before");
  write("same.txt", kText + " same");
  RecordingSink first;
  ASSERT_TRUE(full(first).has_value());
  {
    auto guard = store_->lock();
    ASSERT_TRUE((*guard)->record_file_issue(kSource, {"ignored.txt", "skipped", "old", std::nullopt}).has_value());
  }
  fs::remove(root_ / "deleted.txt");
  fs::remove(root_ / "fifo.txt");
  ASSERT_EQ(::mkfifo((root_ / "fifo.txt").c_str(), 0600), 0);
  write(".gitignore", "ignored.txt\n");
  write("changed.txt", kText + " after the edit");
  write("new.txt", kText + " brand new");
  RecordingSink sink;
  auto r = catch_up(sink);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(loads_, 1);
  EXPECT_EQ(r->files_removed, 3u);
  EXPECT_EQ(r->files_indexed, 3u);  // changed.txt, new.txt and the new .gitignore; same.txt is not read again
  // A pipe is left out on purpose, not a failure; it and the ignored file are told under their
  // groups, in the report and in the stored issues.
  EXPECT_TRUE(r->failed.empty());
  using Skip = std::tuple<std::string, std::string, std::string>;
  EXPECT_THAT(r->skipped, ::testing::ElementsAre(Skip{"fifo.txt", std::string(folder_index::kNotRegularFile), "not_regular_file"},
                                                 Skip{"ignored.txt", "", "git_ignored"}));
  for (const char* gone : {"deleted.txt", "fifo.txt", "ignored.txt"}) {
    SCOPED_TRACE(gone);
    EXPECT_EQ(live_chunks(gone), 0);
    EXPECT_EQ(has_hash(gone), 0);
  }
  EXPECT_FALSE(issue_of("deleted.txt").has_value());
  auto ignored = issue_of("ignored.txt");
  ASSERT_TRUE(ignored.has_value());
  EXPECT_EQ(ignored->kind, "skipped");
  EXPECT_EQ(ignored->category, "git_ignored");
  auto fifo = issue_of("fifo.txt");
  ASSERT_TRUE(fifo.has_value());
  EXPECT_EQ(fifo->kind, "skipped");
  EXPECT_EQ(fifo->reason, folder_index::kNotRegularFile);
  EXPECT_EQ(fifo->category, "not_regular_file");
  // Ignored no more: the file is indexed again and its issue is gone.
  fs::remove(root_ / ".gitignore");
  RecordingSink again;
  ASSERT_TRUE(catch_up(again).has_value());
  EXPECT_GT(live_chunks("ignored.txt"), 0);
  EXPECT_FALSE(issue_of("ignored.txt").has_value());
  EXPECT_GT(live_chunks("new.txt"), 0);
  EXPECT_EQ(sink.updates.size(), 3u);
  EXPECT_EQ(sink.updates[0].files_done, 3u);
}

TEST_F(FolderPassesTest, ALoaderFailureMattersOnlyWhenAFileMustBeIndexed) {
  write("a.txt", kText);
  RecordingSink first;
  ASSERT_TRUE(full(first).has_value());
  loader_fails_ = true;
  RecordingSink sink;
  EXPECT_TRUE(catch_up(sink).has_value());
  write("b.txt", kText + " b");
  auto r = catch_up(sink);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IndexError::Kind::EmbeddingModelUnavailable);
  EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr("no model file"));
}

TEST_F(FolderPassesTest, FullPassWithRemoveVanishedDropsLivePathsNoLongerWalked) {
  write("a.txt", kText);
  write("b.txt", kText + " b");
  RecordingSink first;
  ASSERT_TRUE(full(first).has_value());
  fs::remove(root_ / "b.txt");
  RecordingSink keep;
  auto kept_run = full(keep, false);
  ASSERT_TRUE(kept_run.has_value());
  EXPECT_EQ(kept_run->files_removed, 0u);
  RecordingSink sink;
  auto r = full(sink, true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->files_removed, 1u);
  EXPECT_EQ(live_chunks("b.txt"), 0);
  EXPECT_GT(live_chunks("a.txt"), 0);
}

// A pass told to stop while it walks the folder ends there: a walk cut short is no listing of
// the folder, so no file it had not reached is taken for removed, and a file gone from the disk
// stays indexed until a pass that walked the whole folder says so. Each walking pass (the
// size-only full pass a watcher's whole-folder batch runs, and the hashing catch-up) is held by
// the stop the walk heard itself: a stop told only once, to the walk, ends the pass as well
// (the checks after the walk would otherwise hide a pass that took the cut-short walk for the
// folder).
TEST_F(FolderPassesTest, AStopDuringTheWalkEndsThePassWithNothingRemoved) {
  for (int i = 0; i < 40; ++i) write("f" + std::to_string(100 + i) + ".txt", kText + " " + std::to_string(i));
  write("gone.txt", kText + " gone");
  RecordingSink first;
  ASSERT_TRUE(full(first).has_value());
  fs::remove(root_ / "gone.txt");
  for (const bool catching_up : {false, true}) {
    for (const int at : {0, 10, -10}) {
      const bool once = at < 0;
      const int after = once ? -at : at;
      SCOPED_TRACE(std::string(catching_up ? "catch-up" : "full pass") + ", stopped after " + std::to_string(after) +
                   (once ? ", told once" : ""));
      RecordingSink sink;
      int asked = 0;
      sink.stop = [&] {
        ++asked;
        return once ? asked == after + 1 : asked > after;
      };
      auto r = catching_up ? catch_up(sink) : full(sink, /*remove_vanished=*/true);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), IndexError::Kind::Revoked);
      EXPECT_TRUE(sink.updates.empty());
      EXPECT_GT(live_chunks("gone.txt"), 0);
      for (int i = 0; i < 40; ++i) EXPECT_GT(live_chunks("f" + std::to_string(100 + i) + ".txt"), 0) << i;
    }
  }
  EXPECT_EQ(loads_, 0);
}

// Each pass ends with the write-ahead log folded back and cut to nothing; a reader of another
// connection that still needs the log keeps it, without the pass waiting or failing, and the
// next pass after it is gone cuts it.
TEST_F(FolderPassesTest, PassesLeaveNoWriteAheadLogBehind) {
  const fs::path wal = dir_.path() / "local-retrieval.sqlite3-wal";
  auto wal_bytes = [&] {
    std::error_code ec;
    const auto n = fs::file_size(wal, ec);
    return ec ? std::uintmax_t{0} : n;
  };
  std::string body;
  for (int i = 0; i < 40; ++i) body += kText + " paragraph " + std::to_string(i) + ".\n\n";
  for (int f = 0; f < 60; ++f) write("notes/n" + std::to_string(f) + ".txt", body + std::to_string(f));
  RecordingSink first;
  ASSERT_TRUE(full(first).has_value());
  EXPECT_GT(all_chunks(), 60);
  EXPECT_EQ(wal_bytes(), 0u);

  write("notes/n0.txt", body + " changed");
  RecordingSink second;
  ASSERT_TRUE(catch_up(second).has_value());
  EXPECT_EQ(wal_bytes(), 0u);

  // A reader elsewhere holds a snapshot: the pass succeeds and the log stays for it.
  auto reader = store::Connection::open(dir_.path() / "local-retrieval.sqlite3");
  ASSERT_TRUE(reader.has_value());
  ASSERT_TRUE(reader->execute_batch("BEGIN; SELECT COUNT(*) FROM chunks;").has_value());
  write("notes/n1.txt", body + " changed too");
  RecordingSink third;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(catch_up(third).has_value());
  // Not held up by the reader: a wait for it would last the whole busy timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(store::kBusyTimeoutMs / 2));
  EXPECT_GT(wal_bytes(), 0u);
  ASSERT_TRUE(reader->execute_batch("COMMIT").has_value());
  write("notes/n2.txt", body + " changed as well");
  RecordingSink fourth;
  ASSERT_TRUE(catch_up(fourth).has_value());
  EXPECT_EQ(wal_bytes(), 0u);
  EXPECT_EQ(live_chunks("notes/n2.txt"), live_chunks("notes/n3.txt"));
}

// A disk short of room stops every kind of pass before its next batch writes: the folder is
// marked unfinished (no pipeline version, a "disk_full" issue on its root) and the log is
// checkpointed, so the disk gets the log's room back. A pass that completes clears the mark.
TEST_F(FolderPassesTest, ADiskShortOfRoomStopsThePassAndMarksTheFolderUnfinished) {
  const fs::path wal = dir_.path() / "local-retrieval.sqlite3-wal";
  std::string body;
  for (int i = 0; i < 20; ++i) body += kText + " paragraph " + std::to_string(i) + ".\n\n";
  for (int f = 0; f < 6; ++f) write("n" + std::to_string(f) + ".txt", body + std::to_string(f));
  auto version_recorded = [&] {
    return count("SELECT COUNT(*) FROM sources WHERE id = ?1 AND pipeline_version IS NOT NULL", std::string(kSource));
  };
  auto record_version = [&] {
    auto guard = store_->lock();
    ASSERT_TRUE((*guard)->set_pipeline_version(kSource, indexer::pipeline_version()).has_value());
  };
  struct Case {
    const char* name;
    std::function<indexer::IndexResult(RecordingSink&)> pass;
  };
  const std::vector<Case> cases = {
      {"full pass", [&](RecordingSink& sink) { return full(sink); }},
      {"catch-up", [&](RecordingSink& sink) { return catch_up(sink); }},
      {"changed files", [&](RecordingSink& sink) {
         const std::vector<std::string> paths = {"n0.txt", "n1.txt", "n2.txt", "n3.txt", "n4.txt", "n5.txt"};
         return indexer::index_files(*store_, *embedder_, kSource, root_, paths, sink, sink.options());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto guard = store_->lock();
      ASSERT_TRUE((*guard)->connection().execute_batch("DELETE FROM chunks; DELETE FROM file_hashes;").has_value());
    }
    record_version();
    RecordingSink sink;
    sink.batch = 2;
    int asked = 0;
    sink.full = [&] { return ++asked > 1; };  // room for the first batch only
    auto r = c.pass(sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), store::IndexError::Kind::DiskFull);
    EXPECT_THAT(r.error().to_string(), ::testing::HasSubstr("There isn't enough free space on this computer"));
    EXPECT_EQ(live_chunks("n0.txt") > 0, true);
    EXPECT_EQ(live_chunks("n2.txt"), 0);
    EXPECT_EQ(version_recorded(), 0);
    const auto mark = issue_of("");
    ASSERT_TRUE(mark.has_value());
    EXPECT_EQ(mark->category, std::optional<std::string>(std::string(indexer::kDiskFullGroup)));
    std::error_code ec;
    EXPECT_EQ(fs::file_size(wal, ec), 0u);
    // With room again a completed pass drops the mark.
    RecordingSink roomy;
    ASSERT_TRUE(full(roomy).has_value());
    EXPECT_FALSE(issue_of("").has_value());
  }
}

TEST_F(FolderPassesTest, LaunchStepChoosesByPipelineVersion) {
  write("a.txt", kText);
  const std::string current = indexer::pipeline_version();
  struct Case {
    std::optional<std::string> stored;
    indexer::LaunchFolderOutcome::Kind want;
  };
  const Case cases[] = {
      {std::nullopt, indexer::LaunchFolderOutcome::Kind::Reindexed},
      {"chunker-10+extract-6+ocr-1+code-1+secrets-1+language-1", indexer::LaunchFolderOutcome::Kind::Reindexed},
      // Indexed before the readers fenced listings: its headings are redone.
      {"chunker-11+extract-6+ocr-1+code-1+secrets-1+language-1", indexer::LaunchFolderOutcome::Kind::Reindexed},
      // Indexed before the readers left out page furniture, struck-out text and terminal codes:
      // read again.
      {"chunker-11+extract-7+ocr-1+code-1+secrets-1+language-1", indexer::LaunchFolderOutcome::Kind::Reindexed},
      // Indexed before no chunk passed its size bound: read again.
      {"chunker-11+extract-8+ocr-1+code-1+secrets-1+language-1", indexer::LaunchFolderOutcome::Kind::Reindexed},
      // Indexed before DOCX list items stood as a list and unclosed HTML contents kept the page.
      {"chunker-12+extract-8+ocr-1+code-1+secrets-1+language-1", indexer::LaunchFolderOutcome::Kind::Reindexed},
      {current, indexer::LaunchFolderOutcome::Kind::CaughtUp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("none"));
    {
      auto guard = store_->lock();
      ASSERT_TRUE((*guard)->set_pipeline_version(kSource, c.stored.value_or("")).has_value());
    }
    RecordingSink sink;
    auto r = indexer::catch_up_kept_folders(*store_, loader_, kept(c.stored), sink, sink.options());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->kind, c.want);
    auto guard = store_->lock();
    auto folders = (*guard)->kept_folders();
    ASSERT_TRUE(folders.has_value());
    ASSERT_EQ(folders->size(), 1u);
    if (c.want == indexer::LaunchFolderOutcome::Kind::Reindexed) {
      EXPECT_EQ((*folders)[0].pipeline_version, current);
      EXPECT_EQ(r->report.files_indexed, 1u);
    } else {
      EXPECT_EQ(r->report.files_indexed, 0u);
    }
  }
}

TEST_F(FolderPassesTest, LaunchStepLeavesAMissingRootAndReportsRevokedAndLoaderFailures) {
  write("a.txt", kText);
  RecordingSink first;
  ASSERT_TRUE(full(first).has_value());
  const auto chunks = all_chunks();
  fs::rename(root_, dir_.path() / "moved");
  RecordingSink sink;
  auto missing = indexer::catch_up_kept_folders(*store_, loader_, kept(std::nullopt), sink, sink.options());
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->kind, indexer::LaunchFolderOutcome::Kind::RootMissing);
  EXPECT_EQ(all_chunks(), chunks);
  EXPECT_EQ(has_hash("a.txt"), 1);
  EXPECT_EQ(loads_, 0);
  fs::rename(dir_.path() / "moved", root_);

  loader_fails_ = true;
  auto failed = indexer::catch_up_kept_folders(*store_, loader_, kept(std::nullopt), sink, sink.options());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), IndexError::Kind::EmbeddingModelUnavailable);

  {
    auto guard = store_->lock();
    ASSERT_TRUE((*guard)->revoke_source(kSource).has_value());
  }
  auto revoked = indexer::catch_up_kept_folders(*store_, loader_, kept(std::nullopt), sink, sink.options());
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(revoked->kind, indexer::LaunchFolderOutcome::Kind::Revoked);
  {
    auto guard = store_->lock();
    ASSERT_TRUE((*guard)->wipe_all({}).has_value());
  }
  auto wiped = indexer::catch_up_kept_folders(*store_, loader_, kept(std::nullopt), sink, sink.options());
  ASSERT_TRUE(wiped.has_value());
  EXPECT_EQ(wiped->kind, indexer::LaunchFolderOutcome::Kind::Revoked);
}

// The passes a watcher runs a batch through, over this fixture's store.
indexer::FolderPasses real_passes(StoreLock& store, const embedding::Embedder& embedder, const fs::path& root,
                                  RecordingSink& sink) {
  return indexer::FolderPasses{
      .whole_folder =
          [&] {
            auto options = sink.options();
            options.remove_vanished = true;
            return indexer::index_folder(store, embedder, kSource, root, sink, options);
          },
      .catch_up = [] { return indexer::IndexResult(IndexReport{}); },
      .paths =
          [&](std::vector<std::string> paths) {
            return indexer::index_files(store, embedder, kSource, root, paths, sink, sink.options());
          },
      .remove =
          [&](std::vector<std::string> paths, std::vector<std::pair<std::string, std::string>> failures) {
            return indexer::remove_refused(store, kSource, paths, failures, std::nullopt, sink.stop_token());
          },
      .stop = sink.stop_token(),
  };
}

TEST_F(FolderPassesTest, AWatcherBatchReadsOnlyWhatTheWalkWouldKeep) {
  write("notes.txt", kText + " notes");
  write("soon-ignored.txt", kText + " soon ignored");
  write("dir-swap/inner.md", "# Inner\n\n" + kText + " inside");
  RecordingSink first;
  ASSERT_TRUE(full(first).has_value());
  ASSERT_GT(live_chunks("soon-ignored.txt"), 0);
  ASSERT_GT(live_chunks("dir-swap/inner.md"), 0);

  // Saved after the first pass: every one of these is refused by the walk.
  const std::string secret = "ghp_secretsecretsecret token in " + kText;
  write(".env", "API_KEY=" + secret);
  write("id_rsa", secret);
  write("server.pem", secret);
  write(".git/config", "[remote]\n url = https://" + secret);
  write("node_modules/pkg/index.js", secret);
  write("yarn.lock", secret);
  write("app.min.js", secret);
  write("blob.dat", std::string("ab\0cd", 5) + secret);
  write(".gitignore", "soon-ignored.txt\nlogs/\n");
  write("logs/today.txt", secret);
  write("soon-ignored.txt", kText + " edited while ignored");
  // A directory swapped for a link to a folder outside the grant.
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "inner.md") << "# Outside\n\n" << secret;
  fs::remove_all(root_ / "dir-swap");
  fs::create_directory_symlink(outside, root_ / "dir-swap");
  write("kept.txt", kText + " kept");

  const std::vector<std::string> refused{".env",        ".git/config",      "app.min.js", "blob.dat",
                                         "dir-swap/inner.md", "id_rsa", "logs/today.txt",
                                         "node_modules/pkg/index.js", "server.pem", "soon-ignored.txt", "yarn.lock"};
  std::vector<std::string> batch = refused;
  batch.insert(batch.end(), {"kept.txt", ".gitignore", "dir-swap", "gone.txt"});
  RecordingSink sink;
  auto r = indexer::reindex_changes(root_, real_passes(*store_, *embedder_, root_, sink),
                                    {indexer::FolderChangeBatch::Kind::Paths, batch});
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(live_chunks(path), 0);
    EXPECT_EQ(has_hash(path), 0);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE text LIKE '%ghp_secret%'"), 0);
  // soon-ignored.txt (refused), and dir-swap/inner.md and gone.txt (vanished from the folder).
  EXPECT_EQ(r->files_removed, 3u);
  EXPECT_GT(live_chunks("kept.txt"), 0);
  EXPECT_GT(live_chunks("notes.txt"), 0);
  // The link itself is reported as the walk reports it; what lies behind it is simply gone.
  ASSERT_EQ(r->failed.size(), 1u);
  EXPECT_EQ(r->failed[0].first, "dir-swap");
  EXPECT_EQ(r->failed[0].second, folder_index::kNotRegularFile);
  EXPECT_FALSE(issue_of("dir-swap/inner.md").has_value());

  // A root that is gone judges nothing and removes nothing.
  const auto chunks = all_chunks();
  fs::rename(root_, dir_.path() / "moved");
  auto missing = indexer::reindex_changes(root_, real_passes(*store_, *embedder_, root_, sink),
                                          {indexer::FolderChangeBatch::Kind::Paths, {"notes.txt", "kept.txt"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), IndexError::Kind::RootMissing);
  EXPECT_EQ(all_chunks(), chunks);
}

// A stop that comes after the walk, in the loops that follow it, ends the pass there too: the
// catch-up's removals of files gone from the folder, and a watcher batch's removals of the
// paths the walk's rules now refuse, after it judged them (which hears the stop before each
// path). What was done before the stop stays done; the rest waits for the next pass. Only the
// pass's own thread counts its looks at the stop.
TEST_F(FolderPassesTest, AStopInTheLoopsAfterTheWalkEndsThePassThere) {
  constexpr int kFiles = 60;
  auto name = [](int i) { return "n/f" + std::to_string(100 + i) + ".txt"; };
  for (int i = 0; i < kFiles; ++i) write(name(i), kText + " " + std::to_string(i));
  RecordingSink first;
  ASSERT_TRUE(full(first).has_value());
  const auto live_files = [&] {
    return count("SELECT COUNT(DISTINCT relative_path) FROM chunks WHERE source_id = ?1 AND version_removed IS NULL",
                 std::string(kSource));
  };
  ASSERT_EQ(live_files(), kFiles);
  const auto pass_thread = std::this_thread::get_id();
  std::atomic<std::int64_t> asked{0};
  // Stops once the pass's thread has asked more than `after` times.
  auto stop_after = [&](RecordingSink& sink, std::int64_t after) {
    asked = 0;
    sink.stop = [&asked, after, pass_thread] {
      if (std::this_thread::get_id() != pass_thread) return asked.load() > after;
      return ++asked > after;
    };
  };

  {
    SCOPED_TRACE("the catch-up's removals");
    for (int i = 0; i < kFiles; ++i) fs::remove(root_ / name(i));
    // The walk of what is left asks as often as the pass's own walk will.
    std::int64_t walk_asks = 0;
    (void)folder_index::testing::walk_folder_looking(root_, folder_index::WalkContent::Hash, {}, [&] { ++walk_asks; });
    RecordingSink sink;
    stop_after(sink, walk_asks + 5);
    auto r = catch_up(sink);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IndexError::Kind::Revoked);
    EXPECT_GT(live_files(), kFiles - 10) << "the removals went on after the stop";
    EXPECT_LT(live_files(), kFiles) << "the stop came before any removal";
    RecordingSink again;
    ASSERT_TRUE(catch_up(again).has_value());
    EXPECT_EQ(live_files(), 0);
  }
  {
    SCOPED_TRACE("a watcher batch's removals of refused paths");
    for (int i = 0; i < kFiles; ++i) write(name(i), kText + " again " + std::to_string(i));
    ASSERT_TRUE(full(first).has_value());
    ASSERT_EQ(live_files(), kFiles);
    std::vector<std::string> changed;
    for (int i = 0; i < kFiles; ++i) changed.push_back(name(i));
    write(".gitignore", "n/\n");
    RecordingSink sink;
    // Judging the paths asks once before they are judged, then before each (an ignored folder's
    // files are not opened, so no read asks between blocks).
    stop_after(sink, 1 + kFiles + 5);
    auto r = indexer::reindex_changes(root_, real_passes(*store_, *embedder_, root_, sink),
                                      {indexer::FolderChangeBatch::Kind::Paths, changed});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IndexError::Kind::Revoked);
    EXPECT_GT(live_files(), kFiles - 10) << "the removals went on after the stop";
    EXPECT_LT(live_files(), kFiles) << "the stop came before any removal";
  }
}

TEST_F(FolderPassesTest, AFileOpenedThroughADirectorySwappedForALinkIsNotRead) {
  write("dir-swap/inner.md", "# Inner\n\n" + kText + " inside");
  RecordingSink first;
  ASSERT_TRUE(full(first).has_value());
  ASSERT_GT(live_chunks("dir-swap/inner.md"), 0);
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "inner.md") << "# Outside\n\nzebraword " << kText;
  fs::remove_all(root_ / "dir-swap");
  fs::create_directory_symlink(outside, root_ / "dir-swap");
  // Straight to the batch driver, as a pass whose walk ran before the swap would.
  RecordingSink sink;
  auto r = indexer::index_files(*store_, *embedder_, kSource, root_, std::vector<std::string>{"dir-swap/inner.md"},
                                sink, sink.options());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunks WHERE text LIKE '%zebraword%'"), 0);
  EXPECT_EQ(live_chunks("dir-swap/inner.md"), 0);  // no longer inside the folder: gone
  EXPECT_EQ(has_hash("dir-swap/inner.md"), 0);
}

TEST_F(FolderPassesTest, PassesOverAMissingRootFailAndKeepTheIndex) {
  write("a.txt", kText);
  write("sub/b.txt", kText + " b");
  RecordingSink first;
  ASSERT_TRUE(full(first).has_value());
  const auto chunks = all_chunks();
  fs::rename(root_, dir_.path() / "unplugged");
  RecordingSink sink;
  auto caught = catch_up(sink);
  ASSERT_FALSE(caught.has_value());
  EXPECT_EQ(caught.error().kind(), IndexError::Kind::RootMissing);
  EXPECT_EQ(caught.error().to_string(), "the folder " + root_.string() + " is missing");
  auto whole = full(sink, true);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().kind(), IndexError::Kind::RootMissing);
  EXPECT_EQ(all_chunks(), chunks);
  EXPECT_EQ(has_hash("a.txt"), 1);
  EXPECT_EQ(has_hash("sub/b.txt"), 1);
  // An unreadable root (a drive mounted without access) is no empty folder either.
  fs::rename(dir_.path() / "unplugged", root_);
  if (::geteuid() != 0) {
    fs::permissions(root_, fs::perms::owner_exec, fs::perm_options::replace);
    auto unlisted = catch_up(sink);
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_FALSE(unlisted.has_value());
    EXPECT_EQ(unlisted.error().kind(), IndexError::Kind::RootMissing);
    EXPECT_EQ(all_chunks(), chunks);
  }
}

TEST_F(FolderPassesTest, CatchUpRemovesALivePathWithoutAHashOnceItIsGone) {
  write("a.txt", kText + " a");
  write("b.txt", kText + " b");
  RecordingSink first;
  ASSERT_TRUE(full(first).has_value());
  // A re-read that fails forgets the hash and keeps the chunks ...
  fs::remove(root_ / "a.txt");
  ASSERT_EQ(::mkfifo((root_ / "a.txt").c_str(), 0600), 0);
  RecordingSink again;
  auto failed = indexer::index_files(*store_, *embedder_, kSource, root_, std::vector<std::string>{"a.txt"},
                                     again, again.options());
  ASSERT_TRUE(failed.has_value());
  ASSERT_EQ(failed->failed.size(), 1u);
  ASSERT_EQ(has_hash("a.txt"), 0);
  ASSERT_GT(live_chunks("a.txt"), 0);
  // ... so only the live paths tell the catch-up that the deleted file had any.
  fs::remove(root_ / "a.txt");
  RecordingSink sink;
  auto r = catch_up(sink);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->files_removed, 1u);
  EXPECT_EQ(live_chunks("a.txt"), 0);
  EXPECT_GT(live_chunks("b.txt"), 0);
}

// Files whose sizes on disk say nothing of their work (every fourth one carries half a megabyte
// of blank space, the rest a line of text; each takes one model run of 200 ms): the time left
// stays on the time the pass really still takes at every event, instead of swinging with the
// bytes of the files just done.
// A walking pass's work is its files and the steps after them (the last batch's writes, the
// walk's records, the checkpoint): every event before the end says work is left, with a share
// below 100 and a time left of at least the least, the share moves through those steps, and only
// the last event says all is done. Before, the event after the last batch said every file done
// and no time left while the records and the checkpoint still ran.
TEST_F(FolderPassesTest, AWalkingPassCountsTheStepsAfterItsFiles) {
  for (int i = 0; i < 4; ++i) write("f" + std::to_string(i) + ".txt", kText + " number " + std::to_string(i));
  write(".gitignore", "*.log\n");
  for (int i = 0; i < 30; ++i) write("skip" + std::to_string(i) + ".log", "left out");
  RecordingSink sink;
  sink.batch = 2;
  // Each event moves the clock on by a second, so the pass has a pace of its own.
  sink.on_progress = [&sink](const indexer::IndexProgressUpdate&) { sink.time->fetch_add(1'000'000'000); };
  ASSERT_TRUE(full(sink).has_value());
  // The batches' events, then one as each of the steps after the files ends.
  const std::size_t n = sink.updates.size();
  ASSERT_GE(n, indexer::kFinishStepCount + 1);
  const std::size_t end_of_files = n - indexer::kFinishStepCount;
  // The four notes and the ignore file are the pass's files.
  ASSERT_EQ(sink.updates[0].files_total, 5u);
  const std::uint64_t weight = indexer::finish_weight(5);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const auto& u = sink.updates[i];
    EXPECT_EQ(u.finish_total, weight);
    EXPECT_TRUE(u.work_remains()) << "event " << i;
    EXPECT_GE(u.seconds_left, indexer::kLeastSecondsLeft) << "event " << i;
    EXPECT_LE(u.work_done(), sink.updates[i + 1].work_done()) << "event " << i;
    if (i >= end_of_files) {
      EXPECT_LT(u.work_done(), sink.updates[i + 1].work_done()) << "event " << i;
    }
  }
  // The last batch's event has every file but not the steps after them.
  const auto& files_end = sink.updates[end_of_files];
  EXPECT_EQ(files_end.files_done, 5u);
  const std::uint64_t first_step = indexer::finish_done_after(indexer::FinishStep::last_batch, weight);
  EXPECT_EQ(files_end.finish_done, first_step);
  EXPECT_EQ(sink.updates[end_of_files - 1].finish_done, 0u);
  for (std::size_t k = 0; k < indexer::kFinishStepCount; ++k) {
    EXPECT_EQ(sink.updates[end_of_files + k].finish_done, weight * (k + 1) / indexer::kFinishStepCount)
        << indexer::kFinishSteps[k].name;
  }
  // The time left counts those steps at the pass's pace so far (its clock, over the files).
  EXPECT_NEAR(files_end.seconds_left, static_cast<double>(weight - first_step) * sink.seconds_at[end_of_files] / 5.0, 1e-9);
  const auto& last = sink.updates.back();
  EXPECT_FALSE(last.work_remains());
  EXPECT_EQ(last.seconds_left, 0.0);
  // A pass of files alone has no such steps.
  indexer::IndexProgressUpdate plain{1, 2, 10, 20, 0.0};
  EXPECT_EQ(plain.work_total(), 2u);
  EXPECT_DOUBLE_EQ(indexer::seconds_left(plain, 0.0), indexer::kLeastSecondsLeft);
}

TEST_F(FolderPassesTest, TheTimeLeftFollowsTheFilesStillToDoAtThePassesPace) {
  RecordingSink sink;
  auto tok = embedding::build_bert_tokenizer(dir_.path() / "vocab.txt");
  ASSERT_TRUE(tok.has_value());
  auto timed = embedding::Embedder::from_parts(*tok, std::make_unique<FakeSession>(sink.time, 200ms));
  std::vector<std::string> paths;
  for (int i = 0; i < 60; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    write(name, kText + " number " + std::to_string(i) + (i % 4 == 0 ? std::string(500'000, ' ') : ""));
    paths.emplace_back(name);
  }
  auto r = indexer::index_files(*store_, *timed, kSource, root_, paths, sink, sink.options());
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->files_indexed, 60u);
  const double total = static_cast<double>(sink.time->load()) / 1e9;
  ASSERT_NEAR(total, 12.0, 1e-6) << "one model run per file";
  ASSERT_GE(sink.updates.size(), 10u);
  for (std::size_t i = 0; i < sink.updates.size(); ++i) {
    const double left = total - sink.seconds_at[i];
    EXPECT_NEAR(sink.updates[i].seconds_left, left, 0.05 * total + 1e-9) << "event " << i;
  }
  EXPECT_EQ(sink.updates.back().seconds_left, 0.0);
  // Before any file is done, the seed's throughput over the bytes.
  indexer::IndexProgressUpdate fresh{0, 10, 0, 3'637'438, 0.0};
  EXPECT_DOUBLE_EQ(indexer::seconds_left(fresh, 0.0), 2.0);
  // Then the files left at the mean pace: 4 files in 8 s, 6 to go.
  indexer::IndexProgressUpdate later{4, 10, 100, 3'637'438, 0.0};
  EXPECT_DOUBLE_EQ(indexer::seconds_left(later, 8.0), 12.0);
}

TEST_F(FolderPassesTest, AStopBetweenFilesAbandonsTheBatchUnwritten) {
  for (int i = 0; i < 5; ++i) write("f" + std::to_string(i) + ".txt", kText + std::to_string(i));
  const std::vector<std::string> paths{"f0.txt", "f1.txt", "f2.txt", "f3.txt", "f4.txt"};
  int asked = 0;
  std::stop_source stop;
  const folder_index::testing::LookingAtStops looking([&] {
    if (++asked > 2) stop.request_stop();
  });
  auto r = indexer::index_batch(*store_, *embedder_, kSource, root_, paths, {.stop = stop.get_token()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), IndexError::Kind::Revoked);
  EXPECT_EQ(asked, 3);  // asked before each file: the third question stops it
  EXPECT_EQ(all_chunks(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM file_hashes"), 0);
}

// A stop that comes while the batch is being embedded (the model has run, the rows are not yet
// written) abandons the batch unwritten too: no chunk, no file hash, no cached embedding. With
// one file the stop lands after its last run, with three between two files' runs.
TEST_F(FolderPassesTest, AStopDuringTheEmbeddingStepWritesNothing) {
  for (std::size_t files : {1u, 3u}) {
    SCOPED_TRACE(files);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < files; ++i) {
      paths.push_back("e" + std::to_string(files) + "-" + std::to_string(i) + ".txt");
      write(paths.back(), kText + " embedded " + std::to_string(files * 10 + i));
    }
    auto runs = std::make_shared<std::atomic<std::int64_t>>(0);
    auto tok = embedding::build_bert_tokenizer(dir_.path() / "vocab.txt");
    ASSERT_TRUE(tok.has_value());
    auto counted = embedding::Embedder::from_parts(*tok, std::make_unique<FakeSession>(runs, std::chrono::nanoseconds(1)));
    int asked_before_runs = 0;
    std::stop_source stop;
    const folder_index::testing::LookingAtStops looking([&] {
      if (runs->load() == 0) ++asked_before_runs;
      if (runs->load() > 0) stop.request_stop();
    });
    auto r = indexer::index_batch(*store_, *counted, kSource, root_, paths, {.stop = stop.get_token()});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), IndexError::Kind::Revoked);
    EXPECT_GT(asked_before_runs, 0);
    EXPECT_EQ(runs->load(), 1);  // stopped at the first look after the first run
    EXPECT_EQ(all_chunks(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_hashes"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM embedding_cache"), 0);
  }
}

TEST(LaunchReportLines, Table) {
  using Tag = indexer::LaunchFolderReport::Tag;
  IndexReport some;
  some.files_indexed = 3;
  some.files_removed = 1;
  some.failed = {{"x", "y"}};
  IndexReport removed_only;
  removed_only.files_removed = 2;
  const std::string v = indexer::pipeline_version();
  struct Case {
    indexer::LaunchFolderReport report;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {{Tag::Reindexed, some, "", "s1", std::nullopt}, {"[LI-04] s1 " + v + " 3 1\n"}},
      {{Tag::CaughtUp, some, "", "s1", std::nullopt}, {"[LI-05] s1 3 1 1\n"}},
      {{Tag::CaughtUp, removed_only, "", "s1", std::nullopt}, {"[LI-05] s1 0 2 0\n"}},
      {{Tag::CaughtUp, IndexReport{}, "", "s1", std::nullopt}, {}},
      {{Tag::RootMissing, {}, "", "s1", std::nullopt}, {"[LI-06] s1\n"}},
      {{Tag::Failed, {}, "the embedding model is not available: gone", "s1", std::nullopt},
       {"[LI-07] s1 the embedding model is not available: gone\n"}},
      {{Tag::Revoked, {}, "", "s1", std::nullopt}, {}},
      {{Tag::AlreadyWatched, {}, "", "s1", std::nullopt}, {}},
      {{Tag::CaughtUp, IndexReport{}, "", "s1", "too many watches"}, {"[LI-01] s1 too many watches\n"}},
      {{Tag::RootMissing, {}, "", "s1", "no such folder"}, {"[LI-06] s1\n", "[LI-01] s1 no such folder\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(indexer::launch_report_lines(c.report), c.lines);
}

}  // namespace

namespace {

// Unreadable entries are named by their path below the root: a name that begins with ".." is
// still below it, the root itself is "", and only a path outside the root stays whole. A link or
// special file is no failure: it goes with the walk's other skips, under its own group.
TEST(WalkOutcomeLists, UnreadablePathsAreBelowTheRootAndLinksAreSkipsOfTheirOwn) {
  const fs::path root = "/data/Notes";
  folder_index::WalkResult walk;
  using folder_index::SkipReason;
  walk.skipped = {
      {root, SkipReason::Unreadable, "Permission denied"},
      {root / "..private", SkipReason::Unreadable, "Permission denied"},
      {root / "sub" / "..x.md", SkipReason::Unreadable, "Permission denied"},
      {"/elsewhere/f.md", SkipReason::Unreadable, "Input/output error"},
      {root / "link.md", SkipReason::Unreadable, std::string(folder_index::kNotRegularFile)},
      {root / "node_modules", SkipReason::Denylisted, "node_modules"},
      {root / "k.pem", SkipReason::SecretFile, "*.pem"},
  };
  // An ignore file used only in part is named to the user as too large.
  walk.cut_ignore_files = {{root / "sub" / ".gitignore", std::string(folder_index::kIgnorePatternsCut)}};
  using Pair = std::pair<std::string, std::string>;
  EXPECT_THAT(indexer::unreadable_list(root, walk),
              ::testing::ElementsAre(Pair{"", "Permission denied"}, Pair{"..private", "Permission denied"},
                                     Pair{"sub/..x.md", "Permission denied"}, Pair{"/elsewhere/f.md", "Input/output error"}));
  using Skip = indexer::SkipRecord;
  EXPECT_THAT(indexer::walk_skip_list(root, walk),
              ::testing::ElementsAre(Skip{"link.md", std::string(folder_index::kNotRegularFile), "not_regular_file"},
                                     Skip{"node_modules", "node_modules", "denylisted"},
                                     Skip{"k.pem", "*.pem", "secret_pattern"},
                                     Skip{"sub/.gitignore", std::string(folder_index::kIgnorePatternsCut), "too_large"}));
}

}  // namespace
