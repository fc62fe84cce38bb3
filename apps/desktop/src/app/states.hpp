#pragma once
// Managed state objects that this part of the program defines, one per type, registered by the
// setup hook and looked up by type by commands and threads.

#include <mutex>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "live/capture_session.hpp"
#include "retrieval/folder_watchers.hpp"
#include "velmorrith/core-algo/policy/answer/answer_scorer.hpp"
#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/idle_cache.hpp"
#include "velmorrith/local-retrieval/pair_model.hpp"
#include "velmorrith/local-retrieval/reranker.hpp"
#include "velmorrith/local-retrieval/search.hpp"
#include "velmorrith/local-retrieval/search_hit.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/clock.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/mutex.hpp"

namespace velmorrith::embedding {
class Embedder;
}

namespace velmorrith::desktop::app {

// The application data directory, as the setup hook resolved and created it.
struct AppDataDir {
  std::filesystem::path path;
};

// Where the on-device inference runtime is looked for. Built once at start-up from the data
// directory; the runtime loader reads it on the first start and on every retry.
struct LocalAiEngine {
  // The runtime version the program is built against, and its library's file name.
  static constexpr std::string_view kRuntimeVersion = "1.22.0";
  static constexpr std::string_view kLibraryFileName = "libonnxruntime.so.1";

  // data directory / "onnxruntime" / "1.22.0": where the downloaded library is kept.
  std::filesystem::path cache_dir;
  // The library shipped beside the program, when the program has a resource folder.
  std::optional<std::filesystem::path> resource_path;
  // The text of the last failed start; cleared by a successful one.
  support::PoisonableMutex<std::optional<std::string>> last_error{"local ai engine lock"};

  LocalAiEngine(std::filesystem::path cache, std::optional<std::filesystem::path> resource)
      : cache_dir(std::move(cache)), resource_path(std::move(resource)) {}

  // The downloaded library's path inside `cache_dir`.
  [[nodiscard]] std::filesystem::path cached_library() const { return cache_dir / kLibraryFileName; }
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
  RetrievalState(store::Store opened, std::shared_ptr<support::Clock> time, EmbedderSlot::Loader embedder_loader,
                 RerankerSlot::Loader reranker_loader = no_reranker(), ScoringLoaders scoring = {})
      : clock(std::move(time)),
        dense_cache(*clock),
        embedder_slot(*clock, std::move(embedder_loader)),
        reranker_slot(*clock, std::move(reranker_loader)),
        answer_check_slot(*clock, scoring.answer_check ? std::move(scoring.answer_check) : no_answer_check()),
        repeat_check_slot(*clock, scoring.repeat_check ? std::move(scoring.repeat_check)
                                                       : missing_pair_model(kRepeatCheckMissing)),
        multilingual_slot(std::make_shared<PairSlot>(
            *clock, scoring.multilingual ? std::move(scoring.multilingual) : missing_pair_model(kMultilingualMissing))),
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

  // ---- scoring (retrieval.cpp)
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
  // The resident quantised index; empty until the first dense search of a large store.
  dense_index::DenseCache dense_cache;
  // The resident sentence embedder (does its own locking).
  EmbedderSlot embedder_slot;
  // The resident cross-encoder that reorders code-heavy results.
  RerankerSlot reranker_slot;
  // The resident answer-check model, which scores candidate answers one at a time.
  RerankerSlot answer_check_slot;
  // The resident repeat-check pair model (never downloaded by a load).
  PairSlot repeat_check_slot;
  // The resident multilingual pair model (never downloaded by a load); shared, so that a
  // scorer handed out keeps its slot alive.
  const std::shared_ptr<PairSlot> multilingual_slot;
  // Every use of the database goes through this lock.
  support::PoisonableMutex<store::Store> store;
  // The version of every live source when the current capture session started; none outside a
  // session.
  support::PoisonableMutex<search::Pins> session_pins{"session pin lock"};
  // The current session's most recently used folders, newest first.
  support::PoisonableMutex<std::vector<search::SessionFolder>> session_folders{"session folders lock"};
  // Set while memory is short: the optional scoring models stay unused.
  std::atomic<bool> reranker_shed{false};
  // The running folder watchers and what each has waiting.
  retrieval::WatcherRegistry watcher_registry;
};

// The always-on-top answer window: the latest state value sent to it, and its two flags. The
// two parts have separate locks, and neither lock is held while the other is taken, while a
// window operation runs or while an event is sent.
struct CompactWindowFlags {
  bool on_top = false;
  // Only ever stored true while `on_top` is true: every write combines it with `on_top`.
  bool click_through = false;
};
struct CompactWindowState {
  // The value most recently given by the front end, verbatim; cleared when the window is closed.
  support::PoisonableMutex<std::optional<json::Value>> last_update{"compact window lock"};
  support::PoisonableMutex<CompactWindowFlags> flags{"compact window lock"};
  // Held across one whole change of the flags and the window, so the window follows the
  // flags in the order they were stored. Never taken on the shell's loop.
  std::mutex transitions;
};

// Counts webview teardowns reported to the front end.
struct WebviewLifecycle {
  std::atomic<std::uint64_t> teardowns{0};
};

// Whether the "hidden while capturing" notice was shown this run.
struct HiddenWhileCapturingNotified {
  std::atomic<bool> value{false};
};

// Whether a session started from the phone may begin; read when the main window is closed.
struct RemoteStartReady {
  std::atomic<bool> value{false};
};

// The memory elasticity level, 0 at start.
struct ElasticityLevel {
  std::atomic<std::uint32_t> level{0};
};

// The marker that the close-to-tray explainer was shown.
struct CloseExplainer {
  std::filesystem::path marker;
  // Creates the marker unless it exists; true only for the call that created it. Any failure
  // (it exists, its folder is missing, access is refused) is false and reported nowhere.
  [[nodiscard]] bool claim() const;
};

// The key-store heads-up: where the "keychain-build" marker lives and the program's version.
// The commands of the heads-up look it up and consult neither: this system's key store asks
// the user nothing, so the heads-up is never needed.
struct KeychainHeadsUpState {
  std::filesystem::path marker;
  std::string version;
};

// The start-at-sign-in offer marker ("autostart-offered").
struct AutostartMarker {
  std::filesystem::path marker;
};

}  // namespace velmorrith::desktop::app
