#pragma once
// The indexer: turns one batch of files of a granted folder into stored, embedded chunks.
//
// `index_batch` reads every file of the batch (hash, extraction, chunk step) and embeds the
// chunks without the store lock, then writes the whole batch in one locked store pass. The
// store lock is taken twice per batch: once for the embedding-cache lookup, once for the
// writes. Per-file failures become file issues; store errors, a poisoned lock and a folder
// revoked or wiped meanwhile end the batch with an `IndexError`.
//
// Files are opened without following a final link and without blocking, and only regular
// files are read: a FIFO or device named like a document can never stall the indexing thread,
// and no file is held in memory beyond the indexing byte limit.
//
// Thread safety: every function here may run on any thread; `index_batch` blocks (run it on the
// indexing thread). `PendingFolderChanges` is owned by one watcher and has no lock of its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "velmorrith/core-algo/chunking/code.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/local-retrieval/embedding.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/local-retrieval/store/store_lock.hpp"
#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/mutex.hpp"

namespace velmorrith::indexer {

using StoreLock = store::StoreLock;

// Largest file the indexer reads or hands to extraction (50 MiB).
inline constexpr std::uint64_t kMaxIndexBytes = 52'428'800;

// ---------------------------------------------------------------- content hashes

// Feeds the whole open file into `state` in reads of at most 8 KiB (an interrupted read is
// retried) and answers the number of bytes read, or the I/O error. `stop` is looked at before
// each read: once it is requested the hash ends with std::errc::operation_canceled, which says
// nothing of the file.
[[nodiscard]] std::expected<std::uint64_t, std::error_code> file_content_hash(int fd, hash::Sha256& state,
                                                                              const std::stop_token& stop = {});
// Lowercase hex SHA-256 of the pieces concatenated with nothing between them.
[[nodiscard]] std::string text_content_hash(std::span<const std::string_view> pieces);
[[nodiscard]] std::string text_content_hash(std::initializer_list<std::string_view> pieces);

// ---------------------------------------------------------------- chunk step

// One chunk as the indexer keeps it between the chunk step and the store pass.
struct IndexChunk {
  std::string id;  // the chunker's id
  std::string text;
  std::string context_header;
  std::optional<std::uint32_t> page;
  std::optional<store::CodeSpan> code;
};

struct ChunkOutcome {
  enum class Kind { NoText, NotEnglish, NoChunks, Chunks };
  Kind kind = Kind::NoText;
  std::vector<IndexChunk> chunks;         // Chunks only
  std::vector<std::string> masked_kinds;  // Chunks only
};

// The language of a code file by its lower-cased extension; none for every other file.
[[nodiscard]] std::optional<chunking::code::CodeLanguage> code_language(const std::filesystem::path& path);
// Blank test, English-only gate (not for code), secret masking, then code or paragraph chunking.
[[nodiscard]] ChunkOutcome chunk_for_index(std::string_view relative_path, std::span<const std::string> blocks);
// The version text of the indexing pipeline.
[[nodiscard]] std::string pipeline_version();

// ---------------------------------------------------------------- extraction

struct ExtractOutcome {
  enum class Kind { Text, Skipped, NotText, NeedsRecognition };
  Kind kind = Kind::Text;
  std::vector<std::string> blocks;  // Text and NeedsRecognition
  std::string reason;               // Skipped
  std::string category;             // Skipped
  // Text and NeedsRecognition of a document read only in part: what was left out.
  std::optional<std::string> incomplete;
};

// Whether the folder walk should hand this path to extraction (document types only).
[[nodiscard]] bool is_extractable_path(const std::filesystem::path& path);
// What the indexer can take from one file, documents read in `runner`'s helper (null: the
// default one). Only an unreadable file is an error.
[[nodiscard]] std::expected<ExtractOutcome, store::IndexError> extract_for_index(
    const std::filesystem::path& path, const doc_extract::RunnerConfig* runner = nullptr);

// ---------------------------------------------------------------- embedding cache

struct EmbedCounts {
  std::uint64_t chunks_embedded = 0;
  std::uint64_t cache_hits = 0;
};
using EmbeddingMap = store::EmbeddingMap;
using EmbeddingCacheRow = store::CachedEmbedding;

// The vector of a text (its key, its text), computed elsewhere, e.g. ahead on other threads.
using VectorSupply =
    std::function<std::expected<embedding::Vector, embedding::EmbedError>(const std::string& key, std::string_view text)>;

// Embeds every chunk text the map does not hold yet, one model call per text; the vector of each
// comes from `supply` when given (it must be the one Embedder::embed gives), else it is embedded
// here.
[[nodiscard]] std::expected<void, embedding::EmbedError> embed_chunks_cached(const embedding::Embedder& embedder,
                                                                              std::span<const IndexChunk> chunks,
                                                                              EmbeddingMap& map,
                                                                              std::vector<EmbeddingCacheRow>& new_rows,
                                                                              EmbedCounts& counts,
                                                                              const VectorSupply& supply = {});
// One vector per chunk from the map; every chunk must have been looked up or embedded.
[[nodiscard]] std::vector<std::vector<float>> vectors_for_chunks(std::span<const IndexChunk> chunks,
                                                                 const EmbeddingMap& map);

// ---------------------------------------------------------------- the batch

// What the machine gives an indexing pass, handed down with the pass to each batch. Every
// member's default is the machine's own, read where the pass needs it; a test or a bench passes
// other values here, never through a process-wide setter.
struct IndexEnvironment {
  // The available physical memory the embedding step goes by, in bytes; 0: the machine's own
  // (probe::memory_snapshot), read at every batch.
  std::uint64_t available_memory = 0;
  // How the embedding step spreads out: `embed_sessions` workers on one session of
  // `embed_threads` intra-op threads; 0 sessions: a worker per usable core, on a session of one
  // thread (`embed_threads` is then not read).
  std::size_t embed_sessions = 0;
  int embed_threads = 1;
  // How many files a batch prepares at once (read, extract, chunk); 0: up to four, by the
  // machine's cores. 1 reads the files one after the other.
  std::size_t prepare_workers = 0;
  // The memory elasticity level (0 to 6) the embedding step goes by beside the free memory, read
  // at every text, by several workers at once: a program passes the level its evaluator keeps
  // during a live session. Each batch's embedding step also reads the free memory itself, by
  // the same levels, and goes by the higher of the two: at level 1 it starts half its workers,
  // and from level 2 up, where the optional models are shed, it opens no session of its own and
  // lets go of the one it has: its texts then go through the embedder's shared session one at a
  // time. Empty: level 0 (the free memory alone).
  std::function<std::uint8_t()> memory_level;
  // The document helper the extract step reads documents in (its binary, children at once and
  // memory limit): a program passes its own. Default: the library's.
  doc_extract::RunnerConfig extraction = {};
};

// The issue group of a file whose bytes are not UTF-8 text (`ExtractOutcome::Kind::NotText`).
inline constexpr std::string_view kNotTextGroup = "not_text";

struct IndexReport {
  std::vector<std::pair<std::string, std::string>> failed;                  // (path, message)
  std::vector<std::tuple<std::string, std::string, std::string>> skipped;  // (path, reason, category)
  std::uint64_t files_indexed = 0;
  std::uint64_t files_without_chunks = 0;
  std::uint64_t files_removed = 0;
  std::uint64_t chunks_written = 0;
  std::uint64_t chunks_embedded = 0;
  std::uint64_t cache_hits = 0;
  std::uint64_t ocr_queued = 0;

  void merge(const IndexReport& batch);
  friend bool operator==(const IndexReport&, const IndexReport&) = default;
};

// The per-file record of the first pass.
struct PreparedFile {
  enum class Kind { Remove, NotEnglish, Chunks, Recognize };
  Kind kind = Kind::Remove;
  std::string relative_path;
  std::optional<std::string> hash;  // none only for a vanished file
  std::vector<IndexChunk> chunks;
  std::vector<std::string> masked_kinds;
};

// Rows of one file, chunks and vectors paired in order, ordinals from 0.
[[nodiscard]] std::vector<store::ChunkRecord> chunk_rows(std::string_view source_id, std::string_view relative_path,
                                                         std::span<const IndexChunk> chunks,
                                                         std::span<const std::vector<float>> vectors);
[[nodiscard]] store::FileIssue failed_issue(std::string_view relative_path, std::string_view message);

using IndexResult = std::expected<IndexReport, store::IndexError>;

// Told after each file's step of a batch, on the indexing thread with no lock held: the file's
// position in the batch once all its work before the store pass is over (read, and embedded when
// it has chunks), none when the file has a step still to come.
using BatchTick = std::function<void(std::optional<std::size_t> done)>;

// How one batch runs; every default is that of a batch on its own.
struct IndexBatchOptions {
  // The version a live session pinned for the source (rows it may still read are kept); none: no
  // session pins one.
  store::PinnedVersion purge_bound = std::nullopt;
  BatchTick tick = {};
  // The batch's stop (the program's, or a pass's own source linked to it): looked at before each
  // file is read, before each file is embedded and before each file's writes, a stop abandoning
  // the batch; while the store writes the batch, a stop interrupts the engine's work
  // (`store::InterruptOnStop`). Empty: never stops.
  std::stop_token stop = {};
  // What the machine gives the batch; the machine's own unless set.
  IndexEnvironment env = {};
};

// Indexes one batch of relative paths of the source under `root`, in list order: the files are
// read, extracted and chunked by a few worker threads at once (named "index-prepare"), and the
// texts to embed are embedded by others ("index-embed"), one per core as free memory allows, all
// running one session of their own (one copy of the weights, apart from the live road's) at a
// lower priority than the live road; both are joined before the call returns, and their results
// are taken in list order, so the batch writes what doing it all on one thread would write. A
// stop ends the model runs under way at once. Each file is
// opened from the root one component at a time without following links, so a directory swapped
// for a link after the walk cannot lead outside the folder. A batch stopped by `options.stop`
// writes nothing and ends with `IndexError::Revoked`.
[[nodiscard]] IndexResult index_batch(StoreLock& store, const embedding::Embedder& embedder,
                                      std::string_view source_id, const std::filesystem::path& root,
                                      std::span<const std::string> relative_paths,
                                      const IndexBatchOptions& options = {});

// Takes refused paths (the walk's rules keep them out) out of the index as if they had
// vanished: chunks, vectors, hash, recognition rows and issues. `failures` are recorded as
// "failed" issues afterwards. Counts in `files_removed` the paths that had chunks. `stop` is
// looked at before each path (and cuts the engine's work short): its stop ends it as
// `IndexError::Revoked`, the paths done so far taken out.
[[nodiscard]] IndexResult remove_refused(StoreLock& store, std::string_view source_id,
                                         std::span<const std::string> relative_paths,
                                         std::span<const std::pair<std::string, std::string>> failures,
                                         store::PinnedVersion purge_bound, std::stop_token stop = {});

// Records the pipeline version on a live local source after a full pass and passes its report on.
[[nodiscard]] IndexResult record_pipeline_version(StoreLock& store, std::string_view source_id,
                                                  std::string_view version, IndexReport report);

// ---------------------------------------------------------------- pending folder changes

using Instant = std::chrono::steady_clock::time_point;

struct FolderChangeBatch {
  enum class Kind { WholeFolder, Rescan, Paths };
  Kind kind = Kind::Paths;
  std::vector<std::string> paths;  // Paths only
  friend bool operator==(const FolderChangeBatch&, const FolderChangeBatch&) = default;
};

// Most paths kept pending before the next batch becomes a whole-folder pass.
inline constexpr std::size_t kMaxPendingPaths = 5'000;

class PendingFolderChanges {
 public:
  void request_rescan(Instant now);
  // Adds the paths seen since the last turn; unless held, hands out the next batch with the
  // instant of its first change.
  [[nodiscard]] std::optional<std::pair<FolderChangeBatch, Instant>> take(std::span<const std::string> changed,
                                                                          bool hold, Instant now);
  // Puts back a batch that could not be processed.
  void restore(FolderChangeBatch batch, Instant first_change);

  [[nodiscard]] std::optional<Instant> first_change() const { return first_change_; }
  [[nodiscard]] const std::set<std::string>& paths() const { return paths_; }
  [[nodiscard]] bool whole_folder() const { return whole_folder_; }
  [[nodiscard]] bool rescan() const { return rescan_; }

 private:
  // True when at least one path was added or the set overflowed.
  bool add_paths(std::span<const std::string> changed);

  std::optional<Instant> first_change_;
  std::set<std::string> paths_;
  bool whole_folder_ = false;
  bool rescan_ = false;
};

// The folder passes `reindex_changes` runs a batch through (bound by the folder runtime).
struct FolderPasses {
  std::function<IndexResult()> whole_folder;
  std::function<IndexResult()> catch_up;
  std::function<IndexResult(std::vector<std::string>)> paths;
  // Paths the walk's rules refuse, with the failures among them: taken out of the index.
  std::function<IndexResult(std::vector<std::string>, std::vector<std::pair<std::string, std::string>>)> remove;
  // The batch's stop: the program's, or the watcher's own source linked to it; empty: never
  // stops.
  std::stop_token stop;
};

// WholeFolder runs the whole-folder pass, Rescan the hash-based catch-up. Paths judges every
// path by the walk's rules first (`folder_index::check_paths`): empty paths and directories are
// dropped, refused paths go to `remove` (unreadable ones with their failure), and only the kept
// and the vanished ones are indexed, in byte order. A root that cannot be opened fails the batch
// with `IndexError::RootMissing` and touches nothing. A stop while the paths are judged ends the
// batch as `IndexError::Revoked` before anything is written.
[[nodiscard]] IndexResult reindex_changes(const std::filesystem::path& root, const FolderPasses& passes,
                                          FolderChangeBatch batch);

}  // namespace velmorrith::indexer
