#pragma once
// The managed state of local retrieval: the store, the resident index and models, the session pins.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "retrieval/folder_watchers.hpp"
#include "velmorrith/core-algo/policy/answer/answer_scorer.hpp"
#include "velmorrith/core-algo/policy/turn/heard_match.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/idle_cache.hpp"
#include "velmorrith/local-retrieval/pair_model.hpp"
#include "velmorrith/local-retrieval/reranker.hpp"
#include "velmorrith/local-retrieval/search.hpp"
#include "velmorrith/local-retrieval/search_hit.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/local-retrieval/store/store_lock.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/mutex.hpp"

namespace velmorrith::embedding {
class Embedder;
}

namespace velmorrith::desktop::retrieval {

// The embedder's look and load off the callers' threads (retrieval.cpp).
struct EmbedderRoad;

// A scoring model's load handed to a thread of its own, one at a time, so that its caller reads
// no model file (retrieval.cpp); the callers wait on `ended` for a while at most. Shared with the
// loading thread.
struct LoadOffThread {
  std::mutex mutex;
  std::condition_variable_any ended;
  bool running = false;                   // guarded by mutex
  std::uint64_t runs = 0;                 // loads ended so far; guarded by mutex
  std::optional<std::string> last_error;  // the last load's failure; guarded by mutex
};

// The plain lower-case words of a vocabulary file (heard_match::parse_known_words), which heard
// match never corrects.
using VocabularySet = heard_match::KnownWords;

// A set filled at most once, from the first vocabulary file that can be read (retrieval.cpp).
class VocabularyCell {
 public:
  // Reads `vocab` unless the set is filled already. A file that cannot be read (or is not
  // UTF-8 text) leaves the set empty, writes "[LA-02] " and the error when diagnostics are on,
  // and lets a later call try again.
  void seed(const std::filesystem::path& vocab);
  // The set, or null before it is filled. The set never changes once published.
  [[nodiscard]] const VocabularySet* get() const { return published_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::unique_ptr<const VocabularySet> owned_;  // guarded by mutex_
  std::atomic<const VocabularySet*> published_{nullptr};
};

// The local retrieval handles: the one connection to "local-retrieval.sqlite3" behind the local
// index lock, the resident dense index and embedder, and the pins of a live capture session.
// The current account is no member: it lives in the store's temporary table.
//
// Lock order, outer to inner: `store`, then `session_pins` (only to copy them) or
// `session_folders`, then the dense cache's own locks or a model slot. Pinning and unpinning
// take the store and the pins one after the other, never nested.
struct RetrievalState {
  using EmbedderSlot = idle_cache::IdleCache<embedding::Embedder>;
  using RerankerSlot = idle_cache::IdleCache<reranking::Reranker>;
  using PairSlot = idle_cache::IdleCache<pair_model::PairModel>;

  // The loaders of the three optional scoring models; each one left empty answers that its
  // model is not on this computer.
  struct ScoringLoaders {
    RerankerSlot::Loader answer_check;
    PairSlot::Loader repeat_check;
    PairSlot::Loader multilingual;
  };

  // `embedder_loader` answers the sentence embedder and `reranker_loader` the cross-encoder; the
  // setup hook binds them and the scoring loaders to the application. Without a reranker loader
  // every rerank fails and searches keep their fused order.
  // A caller waiting for another's load of a model stops waiting at `stop` (the
  // program's stop; empty: never).
  RetrievalState(store::Store opened, std::shared_ptr<support::Clock> time, EmbedderSlot::Loader embedder_loader,
                 RerankerSlot::Loader reranker_loader = no_reranker(), ScoringLoaders scoring = {},
                 std::stop_token stop = {})
      : clock(std::move(time)),
        program_stop(stop),
        dense_cache(*clock),
        embedder_slot(clock, std::move(embedder_loader), stop),
        reranker_slot(clock, std::move(reranker_loader), stop),
        answer_check_slot(clock, scoring.answer_check ? std::move(scoring.answer_check) : no_answer_check(), stop),
        repeat_check_slot(clock,
                          scoring.repeat_check ? std::move(scoring.repeat_check) : missing_pair_model(kRepeatCheckMissing),
                          stop),
        multilingual_slot(std::make_shared<PairSlot>(
            clock, scoring.multilingual ? std::move(scoring.multilingual) : missing_pair_model(kMultilingualMissing),
            stop)),
        store("local index lock", std::move(opened)) {}
  RetrievalState(const RetrievalState&) = delete;
  RetrievalState& operator=(const RetrievalState&) = delete;

  // ---- session pins (retrieval.cpp). Errors are the texts callers log.
  // Pins every live source at its current version and empties `session_folders`.
  [[nodiscard]] std::expected<void, std::string> pin_session_folders();
  // Drops the pins and empties `session_folders`; when there were pins, purges the chunks
  // removed while they held.
  [[nodiscard]] std::expected<void, std::string> unpin_session_folders();
  [[nodiscard]] std::expected<void, std::string> clear_session_folders();
  // False when the pin lock is poisoned.
  [[nodiscard]] bool has_session_pins();
  // The source's pinned version; none outside a session, for an unknown source or when the
  // pin lock is poisoned.
  [[nodiscard]] store::PinnedVersion is_session_pinned(std::string_view source_id);

  // ---- scoring (retrieval.cpp). None reads a model file on the caller's thread: a model not
  // resident is loaded on a thread of its own, waited for `kModelLoadWait` at most
  // (retrieval.hpp), and a call that comes first fails ("the reranker is being loaded"), as a
  // missing model's does, so that its caller goes on without it.
  // One probability per passage from the cross-encoder, in passage order; refused while the
  // optional models are shed.
  [[nodiscard]] std::expected<std::vector<double>, std::string> rerank(std::string_view query,
                                                                      std::span<const std::string> passages);
  [[nodiscard]] std::expected<std::vector<double>, std::string> rerank(std::string_view query,
                                                                      std::span<const std::string_view> passages);
  // One answer-check probability per candidate, each scored as a batch of one, in candidate
  // order; the first failure is the result (no partial scores). Refused while shed.
  [[nodiscard]] std::expected<std::vector<double>, std::string> answer_check_scores(
      std::string_view question, std::span<const std::string_view> candidates);
  // The repeat-check model's score of two texts (the mean of both orders); none while shed,
  // when the model is not here or cannot be loaded, or when scoring fails.
  [[nodiscard]] std::optional<double> repeat_check_score(std::string_view a, std::string_view b);
  // A scorer over the resident multilingual model, which stays resident while the scorer
  // lives; none while shed or when the model cannot be had ("[RT-01] " and the reason are
  // written when diagnostics are on).
  [[nodiscard]] std::shared_ptr<instant_answer::MultilingualModel> multilingual_pair_model();

  static constexpr std::string_view kShedText = "the reranker is shed while this computer is low on memory";
  static constexpr std::string_view kRepeatCheckMissing = "the repeat check is not on this computer yet";
  static constexpr std::string_view kMultilingualMissing = "the multilingual model is not on this computer yet";
  [[nodiscard]] static RerankerSlot::Loader no_reranker();
  [[nodiscard]] static RerankerSlot::Loader no_answer_check();
  // A loader that always answers `text`.
  [[nodiscard]] static PairSlot::Loader missing_pair_model(std::string_view text);

  // The slots' and the dense cache's clock for their idle timing; declared first so that it
  // outlives them.
  const std::shared_ptr<support::Clock> clock;
  // The program's stop, which ends the waits for a model's load (empty: never).
  const std::stop_token program_stop;
  // The resident quantised index; empty until the first dense search of a large store.
  dense_index::DenseCache dense_cache;
  // The resident sentence embedder (does its own locking).
  EmbedderSlot embedder_slot;
  // The words of the embedder's vocabulary, which heard match never corrects: seeded by the
  // program's first embedder load, and the program's own (it goes with the program).
  VocabularyCell embedder_vocabulary;
  // The resident cross-encoder that reorders code-heavy results.
  RerankerSlot reranker_slot;
  // The resident answer-check model, which scores candidate answers one at a time.
  RerankerSlot answer_check_slot;
  // The resident repeat-check pair model (never downloaded by a load).
  PairSlot repeat_check_slot;
  // The resident multilingual pair model (never downloaded by a load); shared, so that a
  // scorer handed out keeps its slot alive.
  const std::shared_ptr<PairSlot> multilingual_slot;
  // Their loads off the callers' threads, each shared with its loading thread (which the
  // program's exit may leave behind while the model library reads the model).
  const std::shared_ptr<LoadOffThread> embedder_load = std::make_shared<LoadOffThread>(),
                                       reranker_load = std::make_shared<LoadOffThread>(),
                                       answer_check_load = std::make_shared<LoadOffThread>(),
                                       repeat_check_load = std::make_shared<LoadOffThread>(),
                                       multilingual_load = std::make_shared<LoadOffThread>();
  // Every use of the database goes through this lock.
  store::StoreLock store;
  // The version of every live source when the current capture session started; none outside a
  // session.
  support::PoisonableMutex<search::Pins> session_pins{"session pin lock"};
  // The current session's most recently used folders, newest first.
  support::PoisonableMutex<std::vector<search::SessionFolder>> session_folders{"session folders lock"};
  // Set while memory is short: the optional scoring models stay unused.
  std::atomic<bool> reranker_shed{false};
  // The running folder watchers and what each has waiting.
  WatcherRegistry watcher_registry;
  // The embedder's look and load that callers hand to a thread of its own, so that none of them
  // reads a model file (`embedder_present_now`); made at its first use.
  std::once_flag embedder_road_made;
  std::shared_ptr<EmbedderRoad> embedder_road;
  // Forgets the practice history of a source the user dropped (a revoked folder, a forgotten
  // bundle), the error text on failure. The start-up binds it to the private sessions store
  // before any command runs; until then there is no history to forget.
  std::function<std::expected<void, std::string>(std::string_view source_id)> forget_source_history =
      [](std::string_view) -> std::expected<void, std::string> { return {}; };
  // The free bytes of the disk holding a path, which the index's disk-room check reads. The
  // start-up binds it to the program's model registry (whose disks the set-up gives) before
  // any command runs; empty: the machine's disks.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path& path)> free_space;
  // The memory elasticity level (0 to 6) of the program's evaluator, which a folder's indexing
  // goes by beside the free memory: from the level that sheds the optional models up it gives
  // back its extra embedding sessions. The start-up binds it to the program's level before any
  // thread starts; empty: level 0. Read by several indexing threads at once.
  std::function<std::uint8_t()> memory_level;
  // The program's document helper, which its folder passes and its reading window's plans,
  // page images and recognition read documents in. The start-up sets it before any thread
  // starts, and it does not change after; default: the library's.
  doc_extract::RunnerConfig extraction;
};

}  // namespace velmorrith::desktop::retrieval
