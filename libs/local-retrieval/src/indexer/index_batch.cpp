// One indexing batch: read and chunk every file, embed through the cache, write in one pass.

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "indexer/embed_stage.hpp"
#include "indexer/internal.hpp"
#include "velmorrith/core-algo/extract/code_terms.hpp"
#include "velmorrith/doc-extract/extract.hpp"
#include "velmorrith/folder-index/walk.hpp"
#include "velmorrith/local-retrieval/indexer.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::indexer {

namespace {

constexpr std::string_view kNotEnglishReason = "Can't be searched yet: documents are searched in English only for now";
constexpr std::string_view kNotTextReason = "the file is not UTF-8 text";

// What the first pass keeps beside the records.
struct FirstPass {
  std::vector<PreparedFile> records;
  IndexReport report;
  std::vector<std::pair<std::string, std::string>> hashes_to_record;
  std::vector<std::string> hashes_to_forget;

  void fail(const std::string& relative_path, std::string message) {
    report.failed.emplace_back(relative_path, std::move(message));
    hashes_to_forget.push_back(relative_path);
  }
};

PreparedFile record(PreparedFile::Kind kind, const std::string& relative_path, std::optional<std::string> hash) {
  PreparedFile p;
  p.kind = kind;
  p.relative_path = relative_path;
  p.hash = std::move(hash);
  return p;
}

void prepare_one(FirstPass& pass, const std::filesystem::path& root, const std::string& relative_path,
                 const doc_extract::RunnerConfig& runner, const std::stop_token& stopping) {
  const std::filesystem::path full = root / relative_path;
  auto file = detail::open_in_root(root, relative_path);
  if (!file) {
    // Only a missing file, or one no longer inside the folder (a directory on its way is gone or
    // was swapped for a link), means the file vanished; any other failure keeps its chunks.
    const detail::OpenError& e = file.error();
    if (e.outside || (!e.not_regular && e.io == std::errc::no_such_file_or_directory)) {
      pass.records.push_back(record(PreparedFile::Kind::Remove, relative_path, std::nullopt));
      return;
    }
    pass.fail(relative_path, detail::open_error_text(full, file.error()));
    return;
  }
  hash::Sha256 state;
  if (auto n = file_content_hash(file->fd.get(), state, stopping); !n) {
    // A stopped batch drops what its workers made: the file is neither read nor failed.
    if (n.error() == std::errc::operation_canceled && stopping.stop_requested()) return;
    pass.fail(relative_path, store::IndexError::read(full.string(), n.error()).to_string());
    return;
  }
  std::string hash = hash::to_hex(state.finish());

  auto extracted = detail::extract_opened(full, *file, &runner);
  file->fd = detail::UniqueFd();
  if (!extracted) {
    pass.fail(relative_path, extracted.error().to_string());
    return;
  }
  ExtractOutcome& out = *extracted;
  if (out.incomplete) pass.report.skipped.emplace_back(relative_path, *out.incomplete, "corrupt");
  switch (out.kind) {
    case ExtractOutcome::Kind::Skipped:
      pass.report.skipped.emplace_back(relative_path, std::move(out.reason), std::move(out.category));
      pass.hashes_to_record.emplace_back(relative_path, std::move(hash));
      return;
    case ExtractOutcome::Kind::NotText:
      ++pass.report.files_without_chunks;
      pass.report.skipped.emplace_back(relative_path, std::string(kNotTextReason), std::string(kNotTextGroup));
      pass.hashes_to_record.emplace_back(relative_path, std::move(hash));
      return;
    case ExtractOutcome::Kind::Text: {
      ChunkOutcome chunked = chunk_for_index(relative_path, out.blocks);
      switch (chunked.kind) {
        case ChunkOutcome::Kind::NoText:
          pass.records.push_back(record(PreparedFile::Kind::Remove, relative_path, std::move(hash)));
          return;
        case ChunkOutcome::Kind::NoChunks:
          ++pass.report.files_without_chunks;
          pass.hashes_to_record.emplace_back(relative_path, std::move(hash));
          return;
        case ChunkOutcome::Kind::NotEnglish:
          pass.report.skipped.emplace_back(relative_path, std::string(kNotEnglishReason), "not_english");
          pass.records.push_back(record(PreparedFile::Kind::NotEnglish, relative_path, std::move(hash)));
          return;
        case ChunkOutcome::Kind::Chunks: {
          PreparedFile p = record(PreparedFile::Kind::Chunks, relative_path, std::move(hash));
          p.chunks = std::move(chunked.chunks);
          p.masked_kinds = std::move(chunked.masked_kinds);
          pass.records.push_back(std::move(p));
          return;
        }
      }
      return;
    }
    case ExtractOutcome::Kind::NeedsRecognition: {
      PreparedFile p = record(PreparedFile::Kind::Recognize, relative_path, std::move(hash));
      if (!out.blocks.empty()) {
        ChunkOutcome chunked = chunk_for_index(relative_path, out.blocks);
        if (chunked.kind == ChunkOutcome::Kind::Chunks) {
          p.chunks = std::move(chunked.chunks);
          p.masked_kinds = std::move(chunked.masked_kinds);
        }
      }
      pass.records.push_back(std::move(p));
      return;
    }
  }
}

// Appends one file's part of the first pass; files merged in list order give exactly the
// records and lists of a pass that reads them one after the other.
void merge_piece(FirstPass& pass, FirstPass&& piece) {
  for (auto& r : piece.records) pass.records.push_back(std::move(r));
  for (auto& f : piece.report.failed) pass.report.failed.push_back(std::move(f));
  for (auto& k : piece.report.skipped) pass.report.skipped.push_back(std::move(k));
  pass.report.files_without_chunks += piece.report.files_without_chunks;
  for (auto& h : piece.hashes_to_record) pass.hashes_to_record.push_back(std::move(h));
  for (auto& h : piece.hashes_to_forget) pass.hashes_to_forget.push_back(std::move(h));
}

// Files read, extracted and chunked at once for one batch. Extraction runs in helper children
// (four slots by default), chunking and hashing on the workers themselves.
constexpr std::size_t kMaxPrepareWorkers = 4;

}  // namespace

std::size_t detail::prepare_workers(std::size_t files, const IndexEnvironment& env) {
  const std::size_t workers =
      env.prepare_workers != 0 ? env.prepare_workers : std::min(kMaxPrepareWorkers, usable_cores());
  return std::min(files, workers);
}

namespace {

// Work items 0..n-1 done by worker threads, each taking the next item not yet taken, and taken
// back by one consumer in item order: the results are those of doing the items one after the
// other. Workers hold no lock while they work. Abandoning sets the workers' stop flag, which
// also cuts short an extraction under way (doc_extract::CancelScope), and joins them; so does
// the destructor.
template <class Result>
class OrderedWorkers {
 public:
  OrderedWorkers(std::size_t items, std::size_t workers, std::function<Result(std::size_t)> work, const char* name)
      : work_(std::move(work)), items_(items), results_(items), ready_(items, false), errors_(items) {
    threads_.reserve(workers);
    try {
      for (std::size_t w = 0; w < workers; ++w) {
        threads_.emplace_back([this] { run(); });
        pthread_setname_np(threads_.back().native_handle(), name);
      }
    } catch (...) {
      // Fewer workers than asked (the system refused a thread): the ones started do the work.
      if (threads_.empty()) throw;
    }
  }
  ~OrderedWorkers() { abandon(); }
  OrderedWorkers(const OrderedWorkers&) = delete;
  OrderedWorkers& operator=(const OrderedWorkers&) = delete;

  // The result of item `i`, once it is ready; null when `stopping` says true while waiting. An
  // exception a worker met is thrown here, as doing the item here would have thrown it. The
  // result stays valid, and may be looked at again, until the workers are destroyed: a ready
  // item is never written again.
  Result* wait_for(std::size_t i, const std::stop_token& stopping) {
    std::unique_lock lock(mu_);
    while (!ready_[i]) {
      lock.unlock();
      if (folder_index::stop_seen(stopping)) return nullptr;
      lock.lock();
      if (ready_[i]) break;
      ready_cv_.wait_for(lock, kStopPoll);
    }
    if (errors_[i]) std::rethrow_exception(errors_[i]);
    return &results_[i];
  }
  // The same, moved out: for an item taken once.
  std::optional<Result> take(std::size_t i, const std::stop_token& stopping) {
    Result* r = wait_for(i, stopping);
    if (r == nullptr) return std::nullopt;
    return std::move(*r);
  }

  void abandon() {
    stop_.request_stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  static constexpr std::chrono::milliseconds kStopPoll{20};

  void run() {
    const doc_extract::CancelScope cancel(stop_.get_token());
    for (;;) {
      if (stop_.stop_requested()) return;
      const std::size_t i = next_.fetch_add(1);
      if (i >= items_) return;
      std::optional<Result> result;
      std::exception_ptr error;
      try {
        result.emplace(work_(i));
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(mu_);
        if (result) results_[i] = std::move(*result);
        errors_[i] = error;
        ready_[i] = true;
      }
      ready_cv_.notify_all();
    }
  }

  // Constant after construction.
  const std::function<Result(std::size_t)> work_;
  const std::size_t items_;
  // Guarded by mu_: each item's result, whether it is ready, and what its worker threw.
  std::mutex mu_;
  std::condition_variable ready_cv_;
  std::vector<Result> results_;
  std::vector<bool> ready_;
  std::vector<std::exception_ptr> errors_;
  // Atomic.
  std::atomic<std::size_t> next_{0};
  std::stop_source stop_;
  std::vector<std::thread> threads_;
};

using detail::EmbedStage;

// The chunk rows of the records that have chunks, one list per record (empty for the others),
// made before the store is locked: row ids, vectors and code terms cost nothing under the lock.
using RowsOfRecords = std::vector<std::vector<store::ChunkRecord>>;

// A stop seen between two records ends it with no rows.
std::optional<RowsOfRecords> rows_of_records(std::string_view source_id, const std::vector<PreparedFile>& records,
                                             const EmbeddingMap& map, const std::stop_token& stopping) {
  RowsOfRecords out(records.size());
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (folder_index::stop_seen(stopping)) return std::nullopt;
    const PreparedFile& p = records[k];
    if (p.chunks.empty()) continue;
    out[k] = chunk_rows(source_id, p.relative_path, p.chunks, vectors_for_chunks(p.chunks, map));
  }
  return out;
}

// Steps of the store pass that write a record's rows.
std::expected<void, store::IndexError> write_chunks(store::Store& db, std::string_view source_id,
                                                    const PreparedFile& p, const std::vector<store::ChunkRecord>& rows,
                                                    store::PinnedVersion purge_bound, IndexReport& report) {
  report.chunks_written += rows.size();
  VEL_TRY(db.replace_file_chunks(source_id, p.relative_path, rows, purge_bound));
  VEL_TRY(db.set_masked_kinds(source_id, p.relative_path, p.masked_kinds));
  return {};
}

// A stop seen between two files' writes abandons the batch: its transaction is rolled back,
// so the batch writes nothing, as a stop before the store pass does. A last batch of large files
// writes for seconds, and the exit must not wait for it.
std::expected<void, store::IndexError> store_writes(store::Store& db, std::string_view source_id,
                                                    std::span<const std::string> relative_paths, FirstPass& pass,
                                                    const RowsOfRecords& rows,
                                                    const std::vector<EmbeddingCacheRow>& new_rows,
                                                    store::PinnedVersion purge_bound,
                                                    const std::stop_token& stopping) {
  VEL_TRY(db.cache_embeddings(source_id, store::kEmbeddingCacheModel, new_rows));

  std::unordered_set<std::string> recognize_paths, known_paths;
  for (const PreparedFile& p : pass.records) {
    if (p.kind != PreparedFile::Kind::Recognize) continue;
    recognize_paths.insert(p.relative_path);
    VEL_ASSIGN_OR_RETURN(const bool exists,
                         db.ocr_file_exists(store::OcrFileKey{std::string(source_id), p.relative_path, *p.hash}));
    if (exists) known_paths.insert(p.relative_path);
  }
  for (const std::string& path : relative_paths) {
    if (known_paths.contains(path)) continue;
    VEL_TRY(db.clear_file_issue(source_id, path));
    if (!recognize_paths.contains(path)) VEL_TRY(db.delete_ocr_file(source_id, path));
  }
  for (const auto& [path, message] : pass.report.failed) VEL_TRY(db.record_file_issue(source_id, failed_issue(path, message)));
  for (const auto& [path, reason, category] : pass.report.skipped) {
    VEL_TRY(db.record_file_issue(source_id, store::FileIssue{path, "skipped", reason, category}));
  }

  IndexReport& report = pass.report;
  for (std::size_t k = 0; k < pass.records.size(); ++k) {
    if (folder_index::stop_seen(stopping)) return std::unexpected(store::IndexError::revoked());
    const PreparedFile& p = pass.records[k];
    switch (p.kind) {
      case PreparedFile::Kind::Remove:
        VEL_TRY(db.remove_file(source_id, p.relative_path, purge_bound));
        if (p.hash) {
          VEL_TRY(db.put_file_hash(source_id, p.relative_path, *p.hash));
        } else {
          VEL_TRY(db.delete_file_hash(source_id, p.relative_path));
        }
        ++report.files_removed;
        break;
      case PreparedFile::Kind::NotEnglish:
        VEL_TRY(db.remove_file(source_id, p.relative_path, purge_bound));
        VEL_TRY(db.put_file_hash(source_id, p.relative_path, *p.hash));
        break;
      case PreparedFile::Kind::Chunks: {
        VEL_TRY(write_chunks(db, source_id, p, rows[k], purge_bound, report));
        VEL_TRY(db.put_file_hash(source_id, p.relative_path, *p.hash));
        ++report.files_indexed;
        break;
      }
      case PreparedFile::Kind::Recognize:
        if (known_paths.contains(p.relative_path)) {
          VEL_TRY(db.put_file_hash(source_id, p.relative_path, *p.hash));
          break;
        }
        if (!p.chunks.empty()) {
          VEL_TRY(write_chunks(db, source_id, p, rows[k], purge_bound, report));
        } else {
          VEL_TRY(db.remove_file(source_id, p.relative_path, purge_bound));
        }
        VEL_TRY(db.put_file_hash(source_id, p.relative_path, *p.hash));
        VEL_TRY(db.queue_ocr(source_id, p.relative_path, *p.hash));
        ++report.ocr_queued;
        break;
    }
  }
  for (const auto& [path, hash] : pass.hashes_to_record) VEL_TRY(db.put_file_hash(source_id, path, hash));
  for (const std::string& path : pass.hashes_to_forget) VEL_TRY(db.delete_file_hash(source_id, path));
  return {};
}

std::expected<void, store::IndexError> store_pass(store::Store& db, std::string_view source_id,
                                                  std::span<const std::string> relative_paths, FirstPass& pass,
                                                  const RowsOfRecords& rows,
                                                  const std::vector<EmbeddingCacheRow>& new_rows,
                                                  store::PinnedVersion purge_bound,
                                                  const std::stop_token& stopping) {
  // A folder revoked or wiped while the batch was read gets none of it written back.
  VEL_ASSIGN_OR_RETURN(const bool live, db.is_live_source(source_id));
  if (!live) return std::unexpected(store::IndexError::revoked());
  // The batch's writes commit once: a file's rows no longer wait for a disk sync of their own,
  // and a batch that fails part-way leaves none of its rows behind.
  auto tx = store::Transaction::begin(db.connection());
  VEL_TRY(tx);
  // The files' writes go into this one transaction, and the source's counts are refreshed once.
  db.begin_write_batch();
  struct EndBatch {
    store::Store& db;
    ~EndBatch() { db.abandon_write_batch(); }
  } end_batch{db};
  VEL_TRY(store_writes(db, source_id, relative_paths, pass, rows, new_rows, purge_bound, stopping));
  VEL_TRY(db.finish_write_batch());
  VEL_TRY(tx->commit());
  return {};
}

}  // namespace

void IndexReport::merge(const IndexReport& batch) {
  failed.insert(failed.end(), batch.failed.begin(), batch.failed.end());
  skipped.insert(skipped.end(), batch.skipped.begin(), batch.skipped.end());
  files_indexed += batch.files_indexed;
  files_without_chunks += batch.files_without_chunks;
  files_removed += batch.files_removed;
  chunks_written += batch.chunks_written;
  chunks_embedded += batch.chunks_embedded;
  cache_hits += batch.cache_hits;
  ocr_queued += batch.ocr_queued;
}

std::vector<store::ChunkRecord> chunk_rows(std::string_view source_id, std::string_view relative_path,
                                           std::span<const IndexChunk> chunks,
                                           std::span<const std::vector<float>> vectors) {
  std::vector<store::ChunkRecord> rows;
  rows.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const IndexChunk& c = chunks[i];
    store::ChunkRecord r;
    r.id = text_content_hash({relative_path, "|", c.id});
    r.source_id = std::string(source_id);
    r.relative_path = std::string(relative_path);
    r.text = c.text;
    r.context_header = c.context_header;
    r.origin = "local_folder";
    if (i < vectors.size()) r.embedding = vectors[i];
    r.code = c.code;
    if (c.code) r.code_terms = code_terms::code_index_terms(relative_path, c.text);
    r.page = c.page;
    r.ordinal = i;
    r.read_with_cloud = false;
    rows.push_back(std::move(r));
  }
  return rows;
}

store::FileIssue failed_issue(std::string_view relative_path, std::string_view message) {
  return store::FileIssue{std::string(relative_path), "failed", std::string(message), std::nullopt};
}

namespace {

// Reads and chunks the batch's files on workers, taken back in batch order. `positions` gets the
// batch position of each record, for the ticks of the embedding step.
std::expected<void, store::IndexError> prepare_batch(FirstPass& pass, std::vector<std::size_t>& positions,
                                                     const std::filesystem::path& root,
                                                     std::span<const std::string> relative_paths,
                                                     const BatchTick& tick, const std::stop_token& stopping,
                                                     const IndexEnvironment& env) {
  OrderedWorkers<FirstPass> workers(
      relative_paths.size(), detail::prepare_workers(relative_paths.size(), env),
      [&](std::size_t i) {
        FirstPass piece;
        prepare_one(piece, root, relative_paths[i], env.extraction, stopping);
        return piece;
      },
      "index-prepare");
  for (std::size_t i = 0; i < relative_paths.size(); ++i) {
    if (folder_index::stop_seen(stopping)) return std::unexpected(store::IndexError::revoked());
    auto piece = workers.take(i, stopping);
    if (!piece) return std::unexpected(store::IndexError::revoked());
    const std::size_t before = pass.records.size();
    merge_piece(pass, std::move(*piece));
    const bool to_embed = pass.records.size() > before && !pass.records.back().chunks.empty();
    if (pass.records.size() > before) positions.push_back(i);
    if (tick) tick(to_embed ? std::nullopt : std::optional<std::size_t>(i));
  }
  return {};
}

// The distinct text hashes of the batch, so the cache is looked up in one call.
std::vector<std::string> distinct_text_hashes(const FirstPass& pass) {
  std::vector<std::string> hashes;
  std::unordered_set<std::string> seen;
  for (const PreparedFile& p : pass.records) {
    for (const IndexChunk& c : p.chunks) {
      std::string h = text_content_hash({c.text});
      if (seen.insert(h).second) hashes.push_back(std::move(h));
    }
  }
  return hashes;
}

std::expected<EmbeddingMap, store::IndexError> look_up_cached_embeddings(StoreLock& store,
                                                                         const std::vector<std::string>& hashes) {
  VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
  auto cached = guard->cached_embeddings(store::kEmbeddingCacheModel, hashes);
  VEL_TRY(cached);
  return std::move(*cached);
}

// The texts the model will see, in the order it will see them (the first time each uncached
// text comes); `encoded_at` gets each text's place in that order, by its hash.
std::vector<std::string_view> texts_to_encode(const FirstPass& pass, const EmbeddingMap& map,
                                              std::unordered_map<std::string, std::size_t>& encoded_at) {
  std::vector<std::string_view> to_encode;
  for (const PreparedFile& p : pass.records) {
    for (const IndexChunk& c : p.chunks) {
      std::string h = text_content_hash({c.text});
      if (map.contains(h) || encoded_at.contains(h)) continue;
      encoded_at.emplace(std::move(h), to_encode.size());
      to_encode.push_back(c.text);
    }
  }
  return to_encode;
}

// Embeds each record's chunks through the cache; a file whose embedding fails is reported failed
// and its record dropped from the pass.
std::expected<void, store::IndexError> embed_records(const embedding::Embedder& embedder, FirstPass& pass,
                                                     std::span<const std::size_t> positions, EmbeddingMap& map,
                                                     std::vector<EmbeddingCacheRow>& new_rows, EmbedCounts& counts,
                                                     const VectorSupply& supply, const BatchTick& tick,
                                                     const std::stop_token& stopping) {
  std::vector<PreparedFile> kept;
  kept.reserve(pass.records.size());
  for (std::size_t k = 0; k < pass.records.size(); ++k) {
    if (folder_index::stop_seen(stopping)) return std::unexpected(store::IndexError::revoked());
    PreparedFile& p = pass.records[k];
    const bool to_embed = !p.chunks.empty();
    if (p.kind == PreparedFile::Kind::Chunks || p.kind == PreparedFile::Kind::Recognize) {
      auto e = embed_chunks_cached(embedder, p.chunks, map, new_rows, counts, supply);
      if (tick && to_embed) tick(positions[k]);
      if (!e) {
        pass.fail(p.relative_path, e.error().text());
        continue;
      }
    }
    kept.push_back(std::move(p));
  }
  pass.records = std::move(kept);
  return {};
}

}  // namespace

IndexResult index_batch(StoreLock& store, const embedding::Embedder& embedder, std::string_view source_id,
                        const std::filesystem::path& root, std::span<const std::string> relative_paths,
                        const IndexBatchOptions& options) {
  detail::RunnerShelf shelf;
  return detail::index_batch(store, embedder, source_id, root, relative_paths, options, shelf);
}

IndexResult detail::index_batch(StoreLock& store, const embedding::Embedder& embedder, std::string_view source_id,
                                const std::filesystem::path& root, std::span<const std::string> relative_paths,
                                const IndexBatchOptions& options, RunnerShelf& shelf) {
  const std::stop_token& stopping = options.stop;
  FirstPass pass;
  std::vector<std::size_t> positions;
  VEL_TRY(prepare_batch(pass, positions, root, relative_paths, options.tick, stopping, options.env));
  VEL_ASSIGN_OR_RETURN(EmbeddingMap map, look_up_cached_embeddings(store, distinct_text_hashes(pass)));

  // The uncached texts are embedded by workers at once, one text a run; the records take their
  // vectors here in order.
  std::unordered_map<std::string, std::size_t> encoded_at;
  const std::vector<std::string_view> to_encode = texts_to_encode(pass, map, encoded_at);
  std::optional<EmbedStage> stage(std::in_place, embedder, to_encode, shelf, options.env);
  const VectorSupply supply = [&](const std::string& key, std::string_view text) -> EmbedStage::Result {
    const auto at = encoded_at.find(key);
    if (at == encoded_at.end()) return embedder.embed(text);
    // Looked at, not taken: a text whose file failed may come again in a later file.
    auto v = stage->get(at->second, stopping);
    // A stop while waiting: the batch ends at the next record, unwritten.
    if (!v) return std::unexpected(embedding::EmbedError::inference("stopped"));
    return std::move(*v);
  };

  std::vector<EmbeddingCacheRow> new_rows;
  EmbedCounts counts;
  VEL_TRY(embed_records(embedder, pass, positions, map, new_rows, counts, supply, options.tick, stopping));
  if (folder_index::stop_seen(stopping)) return std::unexpected(store::IndexError::revoked());
  stage.reset();
  const std::optional<RowsOfRecords> rows = rows_of_records(source_id, pass.records, map, stopping);
  if (!rows) return std::unexpected(store::IndexError::revoked());

  VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
  {
    // The engine's own work (the keyword index's merges, the vectors' pages, the commit and the
    // log checkpoint it may start) is cut short by a stop too: a last batch of large files
    // writes for seconds on a busy machine, and the exit must not wait for it.
    store::InterruptOnStop interrupt(guard->connection(), stopping);
    auto stored = store_pass(*guard, source_id, relative_paths, pass, *rows, new_rows, options.purge_bound, stopping);
    if (!stored && folder_index::stop_seen(stopping)) return std::unexpected(store::IndexError::revoked());
    VEL_TRY(stored);
  }
  pass.report.chunks_embedded = counts.chunks_embedded;
  pass.report.cache_hits = counts.cache_hits;
  return std::move(pass.report);
}

IndexResult record_pipeline_version(StoreLock& store, std::string_view source_id, std::string_view version,
                                    IndexReport report) {
  VEL_ASSIGN_OR_RETURN(auto guard, store::lock(store));
  VEL_TRY(guard->set_pipeline_version(source_id, version));
  return report;
}

}  // namespace velmorrith::indexer
