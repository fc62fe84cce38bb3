#pragma once
// The embedding step of an indexing batch spread over the machine's cores.
//
// Worker threads ("index-embed") run texts on one runner (a session of the embedder's model of
// its own, Embedder::open_runner) all at once, one text a run, and the indexing thread takes the
// vectors back in the order it needs them: the vectors are those of Embedder::embed, only
// computed at once. The runner holds the weights once for every worker; the embedder's shared
// session stays free for the live road, and the workers run at a lower scheduling priority than
// the rest of the program, so a question asked meanwhile is served first. How many workers start
// follows the memory level (the higher of the environment's and the free memory's now): fewer
// when memory runs short, none from the level where the optional models are shed, or when no
// runner can be opened: the indexing thread then embeds what is left itself, one text at a time
// on the shared session. A stop ends the runs under way at the runtime's next step.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"

namespace velmorrith::indexer::detail {

struct EmbedLayout {
  std::size_t sessions = 1;  // worker threads, all running the one runner
  int threads = 1;           // intra-op threads of the runner
};

// The layout for `cores` processors, or the one the environment names.
[[nodiscard]] EmbedLayout embed_layout(const IndexEnvironment& env, std::size_t cores);
// The memory level now: the higher of the environment's and that of the free memory (the
// environment's, else the machine's).
[[nodiscard]] std::uint8_t memory_level_now(const IndexEnvironment& env);
// The workers a layout gets at a memory level: all of them at level 0, half at level 1, none
// from the level that sheds the optional models up.
[[nodiscard]] std::size_t workers_at(std::size_t workers, std::uint8_t level);
// Whether the environment's memory level (none: 0) lets the stage keep its runner (read at
// every text).
[[nodiscard]] bool memory_allows_runners(const IndexEnvironment& env);

// The runner kept between the batches of one pass, so that a pass opens its session once. It is
// put back only while memory allows; the shelf lets go of it when it is destroyed.
class RunnerShelf {
 public:
  [[nodiscard]] std::unique_ptr<embedding::Embedder::Runner> take();
  void put(std::unique_ptr<embedding::Embedder::Runner> runner, const IndexEnvironment& env);

 private:
  std::mutex mu_;
  std::unique_ptr<embedding::Embedder::Runner> idle_;
};

class EmbedStage {
 public:
  using Result = std::expected<embedding::Vector, embedding::EmbedError>;

  // Takes the pass's runner from the shelf, or opens it here, and starts the workers over
  // `texts` (each embedded at most once), as many as `env` and the memory level allow. Texts,
  // embedder and shelf must outlive the stage.
  EmbedStage(const embedding::Embedder& embedder, std::span<const std::string_view> texts, RunnerShelf& shelf,
             const IndexEnvironment& env);
  // Ends the runs under way, joins the workers and puts the runner back on the shelf.
  ~EmbedStage();
  EmbedStage(const EmbedStage&) = delete;
  EmbedStage& operator=(const EmbedStage&) = delete;

  // The vector of text `i` (or its error), once it is ready; none when `stopping` says true while
  // waiting, and then the runs under way are ended and no other is started. A text no worker
  // will reach is embedded here, on the shared session, and so is a text asked for again. Called
  // by one thread.
  [[nodiscard]] std::optional<Result> get(std::size_t i, const std::stop_token& stopping);

  // How many workers were started (tests).
  [[nodiscard]] std::size_t workers() const { return threads_.size(); }

 private:
  enum : std::uint8_t { kFree = 0, kTaken = 1 };
  void work();
  [[nodiscard]] bool claim(std::size_t i) {
    std::uint8_t expected = kFree;
    return state_[i].compare_exchange_strong(expected, kTaken);
  }
  void publish(std::size_t i, Result r);

  const embedding::Embedder& embedder_;
  const std::span<const std::string_view> texts_;
  RunnerShelf& shelf_;
  // The pass's environment, read by every worker; constant after construction.
  const IndexEnvironment env_;
  // Set before the workers start and let go of after they are joined; run by every worker.
  std::unique_ptr<embedding::Embedder::Runner> runner_;
  // Per text: free or taken (by a worker or by the indexing thread); atomic.
  std::vector<std::atomic<std::uint8_t>> state_;
  std::atomic<std::size_t> next_{0};
  // Asked for by a stop or the destructor: ends the runs under way (does its own locking).
  std::stop_source stop_;
  // The indexing thread's own: which texts' results it has had.
  std::vector<bool> handed_;
  // Guarded by mu_: the finished texts' results and the number of workers still running.
  std::mutex mu_;
  std::condition_variable ready_cv_;
  std::vector<std::optional<Result>> results_;
  std::size_t running_ = 0;
  std::vector<std::jthread> threads_;
};

// `indexer::index_batch` with the runners of its pass (the folder pass hands its own).
[[nodiscard]] IndexResult index_batch(StoreLock& store, const embedding::Embedder& embedder,
                                      std::string_view source_id, const std::filesystem::path& root,
                                      std::span<const std::string> relative_paths,
                                      const IndexBatchOptions& options, RunnerShelf& shelf);

}  // namespace velmorrith::indexer::detail
