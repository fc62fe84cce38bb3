// The dense cache: building and incrementally refreshing the resident quantised index.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "store/id_lists.hpp"
#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/search.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/mutex.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::dense_index {

namespace {

constexpr std::size_t kMaxSlots = 65'536;

[[noreturn]] void stop_poisoned() {
  std::fputs("dense cache lock poisoned\n", stderr);
  std::abort();
}

DbResult<std::int64_t> single_int(store::Connection& c, std::string_view sql) {
  VEL_ASSIGN_OR_RETURN(auto st, c.cached(sql));
  VEL_TRY(st.step_row());
  return st.int64(0);
}

// The highest row id chunk_quant ever handed out (it never decreases).
DbResult<std::int64_t> qid_sequence(store::Connection& c) {
  return single_int(c, "SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'chunk_quant'), 0)");
}

DbResult<SourceVersionMap> read_versions(store::Connection& c) {
  VEL_ASSIGN_OR_RETURN(auto st, c.cached("SELECT id, current_version FROM sources"));
  SourceVersionMap out;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    VEL_ASSIGN_OR_RETURN(auto id, st.text(0));
    VEL_ASSIGN_OR_RETURN(auto v, st.int64(1));
    out.emplace(std::move(id), v);
  }
  return out;
}

struct Entry {
  std::vector<std::uint8_t> code;
  std::int64_t qid = 0;
  std::uint16_t slot = 0;
  std::int64_t added = 0;
  std::int64_t removed = kLive;
};

void append(QuantIndex& index, const Entry& e) {
  index.codes.insert(index.codes.end(), e.code.begin(), e.code.end());
  index.qids.push_back(e.qid);
  index.slots.push_back(e.slot);
  index.version_added.push_back(e.added);
  index.version_removed.push_back(e.removed);
}

// Reads one joined row of (rowid, binary, version_added, version_removed) starting at `first`.
DbResult<std::optional<Entry>> read_entry(const store::Statement& st, int qid_col, int code_col, int added_col,
                                          int removed_col) {
  Entry e;
  VEL_ASSIGN_OR_RETURN(e.qid, st.int64(qid_col));
  VEL_ASSIGN_OR_RETURN(e.code, st.blob(code_col));
  VEL_ASSIGN_OR_RETURN(e.added, st.int64(added_col));
  VEL_ASSIGN_OR_RETURN(auto removed, st.optional_int64(removed_col));
  // Codes are written from 384-float vectors; a row of another length cannot be scanned at the
  // index's fixed stride and is left to the store.
  if (e.code.size() != kCodeBytes) return std::optional<Entry>{};
  e.removed = removed.value_or(kLive);
  return std::optional<Entry>(std::move(e));
}

DbResult<void> backfill(store::Connection& c) {
  VEL_ASSIGN_OR_RETURN(auto st, c.prepare(
      "SELECT v.source_id, v.chunk_id, v.embedding FROM chunk_vectors v\n"
      "LEFT JOIN chunk_quant q ON q.source_id = v.source_id AND q.chunk_id = v.chunk_id\n"
      "WHERE q.chunk_id IS NULL"));
  struct Missing {
    std::string source, chunk;
    std::vector<float> vector;
  };
  std::vector<Missing> rows;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    VEL_ASSIGN_OR_RETURN(auto s, st.text(0));
    VEL_ASSIGN_OR_RETURN(auto ch, st.text(1));
    VEL_ASSIGN_OR_RETURN(auto blob, st.blob(2));
    // A damaged vector gets no codes (its scale could not even be stored): the searches refuse it.
    if (!store::embedding_blob_is_finite(blob)) continue;
    rows.push_back({std::move(s), std::move(ch), store::decode_embedding_blob(blob)});
  }
  st.reset();
  if (rows.empty()) return {};
  VEL_ASSIGN_OR_RETURN(auto tx, store::Transaction::begin(c));
  for (const Missing& m : rows) {
    if (auto r = store::Store::put_chunk_quant(c, m.source, m.chunk, m.vector); !r) return r;  // rolled back
  }
  return tx.commit();
}

DbResult<std::shared_ptr<QuantIndex>> full_build(store::Connection& c) {
  VEL_TRY(backfill(c));
  VEL_ASSIGN_OR_RETURN(auto st, c.prepare(
      "SELECT q.rowid, q.source_id, q.binary, c.version_added, c.version_removed\n"
      "FROM chunk_quant q JOIN chunks c ON c.source_id = q.source_id AND c.id = q.chunk_id"));
  auto index = std::make_shared<QuantIndex>();
  std::unordered_map<std::string, std::uint16_t> slot_of;
  for (;;) {
    VEL_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    auto entry = read_entry(st, 0, 2, 3, 4);
    VEL_TRY(entry);
    if (!*entry) continue;
    VEL_ASSIGN_OR_RETURN(auto source, st.text(1));
    auto it = slot_of.find(source);
    if (it == slot_of.end()) {
      if (index->sources.size() >= kMaxSlots) return std::shared_ptr<QuantIndex>{};
      it = slot_of.emplace(source, static_cast<std::uint16_t>(index->sources.size())).first;
      index->sources.push_back(source);
    }
    (*entry)->slot = it->second;
    append(*index, **entry);
  }
  return index;
}

// The index without the entries at `removed` (ascending positions), with `pending` appended,
// in arrays of exactly the size they need. Survivors keep their relative order and move in
// runs, so the cost is one pass of copying whatever the number of changes.
std::shared_ptr<QuantIndex> rebuilt(const QuantIndex& old, std::vector<std::string> sources,
                                    const std::vector<std::size_t>& removed, const std::vector<Entry>& pending) {
  auto index = std::make_shared<QuantIndex>();
  index->sources = std::move(sources);
  index->source_versions = old.source_versions;
  index->qid_high_water = old.qid_high_water;
  const std::size_t total = old.qids.size() - removed.size() + pending.size();
  index->codes.reserve(total * kCodeBytes);
  index->qids.reserve(total);
  index->slots.reserve(total);
  index->version_added.reserve(total);
  index->version_removed.reserve(total);
  auto copy_run = [&](std::size_t from, std::size_t to) {
    if (from >= to) return;
    const auto f = static_cast<std::ptrdiff_t>(from), t = static_cast<std::ptrdiff_t>(to);
    const auto stride = static_cast<std::ptrdiff_t>(kCodeBytes);
    index->codes.insert(index->codes.end(), old.codes.begin() + f * stride, old.codes.begin() + t * stride);
    index->qids.insert(index->qids.end(), old.qids.begin() + f, old.qids.begin() + t);
    index->slots.insert(index->slots.end(), old.slots.begin() + f, old.slots.begin() + t);
    index->version_added.insert(index->version_added.end(), old.version_added.begin() + f, old.version_added.begin() + t);
    index->version_removed.insert(index->version_removed.end(), old.version_removed.begin() + f,
                                  old.version_removed.begin() + t);
  };
  std::size_t next = 0;
  for (std::size_t r : removed) {
    copy_run(next, r);
    next = r + 1;
  }
  copy_run(next, old.qids.size());
  for (const Entry& e : pending) append(*index, e);
  return index;
}

// The sources whose entries may differ from the index: a version other than the one it was read
// at, or rows newer than the index whatever their versions say (a base forgotten and synced again
// starts its versions over).
DbResult<std::vector<std::string>> changed_sources(store::Connection& c, const QuantIndex& index,
                                                   const SourceVersionMap& versions) {
  std::vector<std::string> changed;
  for (const auto& [id, version] : versions) {
    auto it = index.source_versions.find(id);
    if (it == index.source_versions.end() || it->second != version) changed.push_back(id);
  }
  VEL_ASSIGN_OR_RETURN(auto st, c.cached("SELECT DISTINCT source_id FROM chunk_quant WHERE qid > ?1"));
  VEL_TRY(st.bind(1, index.qid_high_water));
  for (;;) {
    VEL_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    VEL_ASSIGN_OR_RETURN(auto id, st.text(0));
    if (versions.contains(id) && std::find(changed.begin(), changed.end(), id) == changed.end()) {
      changed.push_back(std::move(id));
    }
  }
  return changed;
}

// The slot `source` has among the new index's `sources`, if any.
std::optional<std::uint16_t> slot_of_source(const std::vector<std::string>& sources, const std::string& source) {
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (sources[i] == source) return static_cast<std::uint16_t>(i);
  }
  return std::nullopt;
}

// The qids the store holds for `source`, ascending.
DbResult<std::vector<std::int64_t>> stored_qids(store::Connection& c, const std::string& source) {
  std::vector<std::int64_t> stored;
  {
    VEL_ASSIGN_OR_RETURN(auto st, c.cached("SELECT rowid FROM chunk_quant WHERE source_id = ?1"));
    VEL_TRY(st.bind(1, source));
    for (;;) {
      VEL_ASSIGN_OR_RETURN(auto row, st.step());
      if (!row) break;
      VEL_ASSIGN_OR_RETURN(auto id, st.int64(0));
      stored.push_back(id);
    }
  }
  if (!std::is_sorted(stored.begin(), stored.end())) std::sort(stored.begin(), stored.end());
  return stored;
}

// The (qid, position) of the entries the index holds in `slot`, ascending.
std::vector<std::pair<std::int64_t, std::size_t>> held_entries(const QuantIndex& index,
                                                               std::optional<std::uint16_t> slot) {
  std::vector<std::pair<std::int64_t, std::size_t>> held;
  if (slot) {
    const std::uint16_t want = *slot;
    const std::size_t n = index.slots.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (index.slots[i] == want) held.emplace_back(index.qids[i], i);
    }
  }
  // Builds and refreshes append entries in qid order, so this is usually sorted already.
  if (!std::is_sorted(held.begin(), held.end())) std::sort(held.begin(), held.end());
  return held;
}

// One walk over both ascending lists: qids only stored are `fresh`, entries in both are `kept`,
// and the positions of entries only held go to `removed_positions`.
void match_stored_to_held(const std::vector<std::int64_t>& stored,
                          const std::vector<std::pair<std::int64_t, std::size_t>>& held,
                          std::vector<std::int64_t>& fresh, std::vector<std::pair<std::int64_t, std::size_t>>& kept,
                          std::vector<std::size_t>& removed_positions) {
  std::size_t a = 0, b = 0;
  while (a < stored.size() || b < held.size()) {
    if (a < stored.size() && b < held.size() && stored[a] == held[b].first) {
      kept.push_back(held[b]);
      ++a, ++b;
    } else if (b >= held.size() || (a < stored.size() && stored[a] < held[b].first)) {
      fresh.push_back(stored[a++]);
    } else {
      removed_positions.push_back(held[b++].second);
    }
  }
}

// Soft removals of rows the index already holds: (position in the old index, version).
DbResult<void> soft_removals_of_kept(store::Connection& c, const std::string& source,
                                     const std::vector<std::pair<std::int64_t, std::size_t>>& kept,
                                     std::vector<std::pair<std::size_t, std::int64_t>>& removal_versions) {
  VEL_ASSIGN_OR_RETURN(auto st, c.cached(
      "SELECT q.rowid, c.version_removed FROM chunks c\n"
      "JOIN chunk_quant q ON q.source_id = c.source_id AND q.chunk_id = c.id\n"
      "WHERE c.source_id = ?1 AND c.version_removed IS NOT NULL"));
  VEL_TRY(st.bind(1, source));
  for (;;) {
    VEL_ASSIGN_OR_RETURN(auto row, st.step());
    if (!row) break;
    VEL_ASSIGN_OR_RETURN(auto qid, st.int64(0));
    VEL_ASSIGN_OR_RETURN(auto version, st.int64(1));
    auto it = std::lower_bound(kept.begin(), kept.end(), std::pair{qid, std::size_t{0}});
    if (it != kept.end() && it->first == qid) removal_versions.emplace_back(it->second, version);
  }
  return {};
}

// The entries of the `fresh` rows, in `slot`, appended to `pending`.
DbResult<void> read_fresh_entries(store::Connection& c, const std::vector<std::int64_t>& fresh, std::uint16_t slot,
                                  std::vector<Entry>& pending) {
  return store::detail::each_row_in(
      c,
      "SELECT q.rowid, q.binary, c.version_added, c.version_removed\n"
      "FROM chunk_quant q JOIN chunks c ON c.source_id = q.source_id AND c.id = q.chunk_id\n"
      "WHERE q.rowid IN (",
      std::span<const std::int64_t>(fresh), [&](store::Statement& st) -> DbResult<void> {
        VEL_ASSIGN_OR_RETURN(std::optional<Entry> entry, read_entry(st, 0, 1, 2, 3));
        if (!entry) return {};
        entry->slot = slot;
        pending.push_back(std::move(*entry));
        return {};
      });
}

// The index with the changes found applied: in place when no search holds it (`shared` false),
// else as a new index made in one copying pass.
std::shared_ptr<QuantIndex> apply_changes(std::shared_ptr<QuantIndex> index, bool shared,
                                          std::vector<std::string> sources,
                                          std::vector<std::size_t>& removed_positions,
                                          const std::vector<Entry>& pending,
                                          const std::vector<std::pair<std::size_t, std::int64_t>>& removal_versions) {
  if (!shared) {
    for (const auto& [position, version] : removal_versions) index->version_removed[position] = version;
    if (removed_positions.empty() && pending.empty()) {
      index->sources = std::move(sources);
      return index;
    }
  }
  std::sort(removed_positions.begin(), removed_positions.end());
  std::shared_ptr<QuantIndex> out = rebuilt(*index, std::move(sources), removed_positions, pending);
  if (shared) {
    // Positions of the old index, moved down by the removed entries before them.
    for (const auto& [position, version] : removal_versions) {
      const auto before = std::lower_bound(removed_positions.begin(), removed_positions.end(), position);
      out->version_removed[position - static_cast<std::size_t>(before - removed_positions.begin())] = version;
    }
  }
  return out;
}

DbResult<std::shared_ptr<QuantIndex>> incremental(store::Connection& c, std::shared_ptr<QuantIndex> taken,
                                                  const SourceVersionMap& versions) {
  // The arrays are written in place only when no search holds the old index; a search that
  // holds it keeps it unchanged, and the new index is made in one copying pass.
  const bool shared = taken.use_count() != 1;
  std::shared_ptr<QuantIndex> index = std::move(taken);
  std::vector<std::string> sources = index->sources;  // slots of the new index
  // Soft removals found for held entries: (position in the old index, version).
  std::vector<std::pair<std::size_t, std::int64_t>> removal_versions;
  VEL_ASSIGN_OR_RETURN(const std::vector<std::string> changed, changed_sources(c, *index, versions));

  std::vector<std::size_t> removed_positions;
  std::vector<Entry> pending;
  for (const std::string& source : changed) {
    std::optional<std::uint16_t> slot = slot_of_source(sources, source);
    VEL_ASSIGN_OR_RETURN(const std::vector<std::int64_t> stored, stored_qids(c, source));
    const std::vector<std::pair<std::int64_t, std::size_t>> held = held_entries(*index, slot);
    std::vector<std::int64_t> fresh;
    std::vector<std::pair<std::int64_t, std::size_t>> kept;
    match_stored_to_held(stored, held, fresh, kept, removed_positions);
    VEL_TRY(soft_removals_of_kept(c, source, kept, removal_versions));
    if (fresh.empty()) continue;
    if (!slot) {
      if (sources.size() >= kMaxSlots) return std::shared_ptr<QuantIndex>{};
      sources.push_back(source);
      slot = static_cast<std::uint16_t>(sources.size() - 1);
    }
    VEL_TRY(read_fresh_entries(c, fresh, *slot, pending));
  }
  return apply_changes(std::move(index), shared, std::move(sources), removed_positions, pending, removal_versions);
}

}  // namespace

std::pair<std::size_t, std::size_t> budgets(std::int64_t visible_chunks) {
  const std::int64_t n1 = std::clamp<std::int64_t>(visible_chunks / 150, 2'000, 6'000);
  return {static_cast<std::size_t>(n1), static_cast<std::size_t>(n1 / 10)};
}

struct DenseCache::Impl {
  const support::Clock& clock;
  support::PoisonableMutex<std::shared_ptr<QuantIndex>> index{"dense cache lock"};
  support::PoisonableMutex<std::shared_ptr<const ExactTable>> exact{"dense cache lock"};
  support::PoisonableMutex<std::optional<support::Clock::MonoTime>> last_used{"dense cache lock"};
  explicit Impl(const support::Clock& c) : clock(c) {}

  // Stamps a search or refresh now, for the idle unloader.
  void mark_used() {
    auto last = last_used.lock();
    if (!last) stop_poisoned();
    **last = clock.monotonic_now();
  }
};

DenseCache::DenseCache(const support::Clock& clock) : impl_(std::make_unique<Impl>(clock)) {}
DenseCache::~DenseCache() = default;

namespace {

template <class T>
void drop(support::PoisonableMutex<std::shared_ptr<T>>& held) {
  std::shared_ptr<T> gone;  // released after the lock
  auto guard = held.lock();
  if (!guard) stop_poisoned();
  gone = std::move(**guard);
}

}  // namespace

void DenseCache::clear() {
  drop(impl_->index);
  drop(impl_->exact);
}

void DenseCache::unload_if_idle(std::chrono::nanoseconds idle) {
  std::optional<support::Clock::MonoTime> last;
  {
    auto guard = impl_->last_used.lock();
    if (!guard) stop_poisoned();
    last = **guard;
  }
  if (!last || impl_->clock.monotonic_now() - *last >= idle) clear();
}

std::shared_ptr<const QuantIndex> DenseCache::resident() const {
  auto guard = impl_->index.lock();
  if (!guard) stop_poisoned();
  return **guard;
}

std::shared_ptr<const ExactTable> DenseCache::resident_exact() const {
  auto guard = impl_->exact.lock();
  if (!guard) stop_poisoned();
  return **guard;
}

DbResult<std::vector<search::SearchHit>> DenseCache::exact_search(store::Connection& connection,
                                                                  std::span<const float> query, std::size_t k,
                                                                  const search::Pins& pins) {
  if (query.empty()) return std::vector<search::SearchHit>{};
  // The store's state as the quantised index tells it: every write that changes a source's
  // chunks or vectors raises its version or hands out new quantised row ids.
  VEL_ASSIGN_OR_RETURN(auto versions, read_versions(connection));
  VEL_ASSIGN_OR_RETURN(auto seq, qid_sequence(connection));
  std::shared_ptr<const ExactTable> table;
  {
    auto guard = impl_->exact.lock();
    if (!guard) stop_poisoned();
    const auto& held = **guard;
    if (held && held->source_versions == versions && held->qid_high_water == seq) table = held;
  }
  if (!table) {
    // Read without the cache's lock: the store lock the caller holds keeps the store still,
    // and clear() or the idle unloader never wait on a read.
    VEL_ASSIGN_OR_RETURN(auto read, ExactTable::read(connection));
    if (read == nullptr) return search::brute_force_dense(connection, query, k, pins);
    read->source_versions = std::move(versions);
    read->qid_high_water = seq;
    table = std::move(read);
    std::shared_ptr<const ExactTable> replaced;  // released after the lock
    auto guard = impl_->exact.lock();
    if (!guard) stop_poisoned();
    replaced = std::exchange(**guard, table);
  }
  impl_->mark_used();
  VEL_ASSIGN_OR_RETURN(auto hits, table->search(connection, query, k, pins));
  if (hits) return std::move(*hits);
  // A row changed under an unchanged state (not by the store's own writes): read it all again
  // next time, and answer from the store now.
  {
    std::shared_ptr<const ExactTable> stale;
    auto guard = impl_->exact.lock();
    if (!guard) stop_poisoned();
    if (**guard == table) stale = std::move(**guard);
  }
  return search::brute_force_dense(connection, query, k, pins);
}

DbResult<std::optional<Refreshed>> DenseCache::refresh(store::Connection& connection) {
  VEL_ASSIGN_OR_RETURN(auto n, single_int(connection, "SELECT COALESCE(SUM(chunk_count), 0) FROM sources WHERE revoked_at IS NULL"));
  if (n <= BRUTE_FORCE_MAX_CHUNKS) {
    drop(impl_->index);  // the float table serves the exact scan now
    return std::optional<Refreshed>{};
  }
  VEL_ASSIGN_OR_RETURN(auto versions, read_versions(connection));
  VEL_ASSIGN_OR_RETURN(auto seq, qid_sequence(connection));

  auto guard = impl_->index.lock();
  if (!guard) stop_poisoned();
  std::shared_ptr<QuantIndex>& slot = **guard;
  std::shared_ptr<QuantIndex> current;
  if (slot && slot->source_versions == versions && slot->qid_high_water == seq) {
    current = slot;
  } else {
    std::shared_ptr<QuantIndex> taken = std::move(slot);
    slot.reset();  // from here on the cache holds none until the new index is published
    DbResult<std::shared_ptr<QuantIndex>> built =
        taken ? incremental(connection, std::move(taken), versions) : full_build(connection);
    VEL_TRY(built);
    if (*built == nullptr) return std::optional<Refreshed>{};  // more sources than slots: exact scan
    current = std::move(*built);
    current->source_versions = versions;
    current->qid_high_water = seq;
    slot = current;
  }
  impl_->mark_used();
  drop(impl_->exact);  // the quantised index serves; a store with more sources than slots keeps its table
  const auto [n1, n2] = budgets(n);
  return std::optional<Refreshed>(Refreshed{current, n1, n2});
}

}  // namespace velmorrith::dense_index
