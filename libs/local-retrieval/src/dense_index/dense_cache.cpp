// The dense cache: building and incrementally refreshing the resident quantised index.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "store/id_lists.hpp"
#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/mutex.hpp"

namespace velmorrith::dense_index {

namespace {

constexpr std::size_t kMaxSlots = 65'536;

[[noreturn]] void stop_poisoned() {
  std::fputs("dense cache lock poisoned\n", stderr);
  std::abort();
}

DbResult<std::int64_t> single_int(store::Connection& c, std::string_view sql) {
  auto st = c.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->step_row(); !r) return std::unexpected(r.error());
  return st->int64(0);
}

// The highest row id chunk_quant ever handed out (it never decreases).
DbResult<std::int64_t> qid_sequence(store::Connection& c) {
  return single_int(c, "SELECT COALESCE((SELECT seq FROM sqlite_sequence WHERE name = 'chunk_quant'), 0)");
}

DbResult<SourceVersionMap> read_versions(store::Connection& c) {
  auto st = c.prepare("SELECT id, current_version FROM sources");
  if (!st) return std::unexpected(st.error());
  SourceVersionMap out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = st->text(0);
    if (!id) return std::unexpected(id.error());
    auto v = st->int64(1);
    if (!v) return std::unexpected(v.error());
    out.emplace(std::move(*id), *v);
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
  auto qid = st.int64(qid_col);
  if (!qid) return std::unexpected(qid.error());
  auto code = st.blob(code_col);
  if (!code) return std::unexpected(code.error());
  auto added = st.int64(added_col);
  if (!added) return std::unexpected(added.error());
  auto removed = st.optional_int64(removed_col);
  if (!removed) return std::unexpected(removed.error());
  // Codes are written from 384-float vectors; a row of another length cannot be scanned at the
  // index's fixed stride and is left to the store.
  if (code->size() != kCodeBytes) return std::optional<Entry>{};
  e.code = std::move(*code);
  e.qid = *qid;
  e.added = *added;
  e.removed = removed->value_or(kLive);
  return std::optional<Entry>(std::move(e));
}

DbResult<void> backfill(store::Connection& c) {
  auto st = c.prepare(
      "SELECT v.source_id, v.chunk_id, v.embedding FROM chunk_vectors v\n"
      "LEFT JOIN chunk_quant q ON q.source_id = v.source_id AND q.chunk_id = v.chunk_id\n"
      "WHERE q.chunk_id IS NULL");
  if (!st) return std::unexpected(st.error());
  struct Missing {
    std::string source, chunk;
    std::vector<float> vector;
  };
  std::vector<Missing> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto s = st->text(0);
    if (!s) return std::unexpected(s.error());
    auto ch = st->text(1);
    if (!ch) return std::unexpected(ch.error());
    auto blob = st->blob(2);
    if (!blob) return std::unexpected(blob.error());
    rows.push_back({std::move(*s), std::move(*ch), store::decode_embedding_blob(*blob)});
  }
  st->reset();
  if (rows.empty()) return {};
  auto tx = store::Transaction::begin(c);
  if (!tx) return std::unexpected(tx.error());
  for (const Missing& m : rows) {
    if (auto r = store::Store::put_chunk_quant(c, m.source, m.chunk, m.vector); !r) return r;  // rolled back
  }
  return tx->commit();
}

DbResult<std::shared_ptr<QuantIndex>> full_build(store::Connection& c) {
  if (auto r = backfill(c); !r) return std::unexpected(r.error());
  auto st = c.prepare(
      "SELECT q.rowid, q.source_id, q.binary, c.version_added, c.version_removed\n"
      "FROM chunk_quant q JOIN chunks c ON c.source_id = q.source_id AND c.id = q.chunk_id");
  if (!st) return std::unexpected(st.error());
  auto index = std::make_shared<QuantIndex>();
  std::unordered_map<std::string, std::uint16_t> slot_of;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto entry = read_entry(*st, 0, 2, 3, 4);
    if (!entry) return std::unexpected(entry.error());
    if (!*entry) continue;
    auto source = st->text(1);
    if (!source) return std::unexpected(source.error());
    auto it = slot_of.find(*source);
    if (it == slot_of.end()) {
      if (index->sources.size() >= kMaxSlots) return std::shared_ptr<QuantIndex>{};
      it = slot_of.emplace(*source, static_cast<std::uint16_t>(index->sources.size())).first;
      index->sources.push_back(*source);
    }
    (*entry)->slot = it->second;
    append(*index, **entry);
  }
  return index;
}

DbResult<std::shared_ptr<QuantIndex>> incremental(store::Connection& c, std::shared_ptr<QuantIndex> taken,
                                                  const SourceVersionMap& versions) {
  // Reuse the arrays when no search holds the old index; copy them otherwise.
  std::shared_ptr<QuantIndex> index =
      taken.use_count() == 1 ? std::move(taken) : std::make_shared<QuantIndex>(*taken);

  std::vector<std::string> changed;
  for (const auto& [id, version] : versions) {
    auto it = index->source_versions.find(id);
    if (it == index->source_versions.end() || it->second != version) changed.push_back(id);
  }
  // Sources with rows newer than the index, whatever their versions say (a base forgotten and
  // synced again starts its versions over).
  {
    auto st = c.prepare("SELECT DISTINCT source_id FROM chunk_quant WHERE qid > ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind(1, index->qid_high_water); !b) return std::unexpected(b.error());
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = st->text(0);
      if (!id) return std::unexpected(id.error());
      if (versions.contains(*id) && std::find(changed.begin(), changed.end(), *id) == changed.end()) {
        changed.push_back(std::move(*id));
      }
    }
  }

  std::vector<std::size_t> removed_positions;
  std::vector<Entry> pending;
  for (const std::string& source : changed) {
    std::optional<std::uint16_t> slot;
    for (std::size_t i = 0; i < index->sources.size(); ++i) {
      if (index->sources[i] == source) {
        slot = static_cast<std::uint16_t>(i);
        break;
      }
    }
    std::vector<std::int64_t> stored;
    {
      auto st = c.prepare("SELECT rowid FROM chunk_quant WHERE source_id = ?1");
      if (!st) return std::unexpected(st.error());
      if (auto b = st->bind(1, source); !b) return std::unexpected(b.error());
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto id = st->int64(0);
        if (!id) return std::unexpected(id.error());
        stored.push_back(*id);
      }
    }
    std::sort(stored.begin(), stored.end());
    std::vector<std::pair<std::int64_t, std::size_t>> held;
    if (slot) {
      for (std::size_t i = 0; i < index->slots.size(); ++i) {
        if (index->slots[i] == *slot) held.emplace_back(index->qids[i], i);
      }
    }
    std::sort(held.begin(), held.end());
    std::vector<std::int64_t> fresh;
    std::vector<std::pair<std::int64_t, std::size_t>> kept;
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
    // Soft removals of rows the index already holds.
    {
      auto st = c.prepare(
          "SELECT q.rowid, c.version_removed FROM chunks c\n"
          "JOIN chunk_quant q ON q.source_id = c.source_id AND q.chunk_id = c.id\n"
          "WHERE c.source_id = ?1 AND c.version_removed IS NOT NULL");
      if (!st) return std::unexpected(st.error());
      if (auto bnd = st->bind(1, source); !bnd) return std::unexpected(bnd.error());
      for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        auto qid = st->int64(0);
        if (!qid) return std::unexpected(qid.error());
        auto version = st->int64(1);
        if (!version) return std::unexpected(version.error());
        auto it = std::lower_bound(kept.begin(), kept.end(), std::pair{*qid, std::size_t{0}});
        if (it != kept.end() && it->first == *qid) index->version_removed[it->second] = *version;
      }
    }
    if (fresh.empty()) continue;
    if (!slot) {
      if (index->sources.size() >= kMaxSlots) return std::shared_ptr<QuantIndex>{};
      index->sources.push_back(source);
      slot = static_cast<std::uint16_t>(index->sources.size() - 1);
    }
    STORE_TRY(store::detail::each_row_in(
        c,
        "SELECT q.rowid, q.binary, c.version_added, c.version_removed\n"
        "FROM chunk_quant q JOIN chunks c ON c.source_id = q.source_id AND c.id = q.chunk_id\n"
        "WHERE q.rowid IN (",
        std::span<const std::int64_t>(fresh), [&](store::Statement& st) -> DbResult<void> {
          STORE_ASSIGN(std::optional<Entry> entry, read_entry(st, 0, 1, 2, 3));
          if (!entry) return {};
          entry->slot = *slot;
          pending.push_back(std::move(*entry));
          return {};
        }));
  }

  if (!removed_positions.empty()) {
    std::sort(removed_positions.begin(), removed_positions.end());
    std::size_t write = 0, r = 0;
    for (std::size_t i = 0; i < index->qids.size(); ++i) {
      if (r < removed_positions.size() && removed_positions[r] == i) {
        ++r;
        continue;
      }
      if (write != i) {
        std::copy_n(index->codes.begin() + static_cast<std::ptrdiff_t>(i * kCodeBytes), kCodeBytes,
                    index->codes.begin() + static_cast<std::ptrdiff_t>(write * kCodeBytes));
        index->qids[write] = index->qids[i];
        index->slots[write] = index->slots[i];
        index->version_added[write] = index->version_added[i];
        index->version_removed[write] = index->version_removed[i];
      }
      ++write;
    }
    index->codes.resize(write * kCodeBytes);
    index->qids.resize(write);
    index->slots.resize(write);
    index->version_added.resize(write);
    index->version_removed.resize(write);
    index->codes.shrink_to_fit();
    index->qids.shrink_to_fit();
    index->slots.shrink_to_fit();
    index->version_added.shrink_to_fit();
    index->version_removed.shrink_to_fit();
  }
  for (const Entry& e : pending) append(*index, e);
  return index;
}

}  // namespace

std::pair<std::size_t, std::size_t> budgets(std::int64_t visible_chunks) {
  const std::int64_t n1 = std::clamp<std::int64_t>(visible_chunks / 150, 2'000, 6'000);
  return {static_cast<std::size_t>(n1), static_cast<std::size_t>(n1 / 10)};
}

struct DenseCache::Impl {
  const support::Clock& clock;
  support::PoisonableMutex<std::shared_ptr<QuantIndex>> index{"dense cache lock"};
  support::PoisonableMutex<std::optional<support::Clock::MonoTime>> last_used{"dense cache lock"};
  explicit Impl(const support::Clock& c) : clock(c) {}
};

DenseCache::DenseCache(const support::Clock& clock) : impl_(std::make_unique<Impl>(clock)) {}
DenseCache::~DenseCache() = default;

void DenseCache::clear() {
  auto guard = impl_->index.lock();
  if (!guard) stop_poisoned();
  (**guard).reset();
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

DbResult<std::optional<Refreshed>> DenseCache::refresh(store::Connection& connection) {
  auto n = single_int(connection, "SELECT COALESCE(SUM(chunk_count), 0) FROM sources WHERE revoked_at IS NULL");
  if (!n) return std::unexpected(n.error());
  if (*n <= BRUTE_FORCE_MAX_CHUNKS) {
    clear();
    return std::optional<Refreshed>{};
  }
  auto versions = read_versions(connection);
  if (!versions) return std::unexpected(versions.error());
  auto seq = qid_sequence(connection);
  if (!seq) return std::unexpected(seq.error());

  auto guard = impl_->index.lock();
  if (!guard) stop_poisoned();
  std::shared_ptr<QuantIndex>& slot = **guard;
  std::shared_ptr<QuantIndex> current;
  if (slot && slot->source_versions == *versions && slot->qid_high_water == *seq) {
    current = slot;
  } else {
    std::shared_ptr<QuantIndex> taken = std::move(slot);
    slot.reset();  // from here on the cache holds none until the new index is published
    DbResult<std::shared_ptr<QuantIndex>> built =
        taken ? incremental(connection, std::move(taken), *versions) : full_build(connection);
    if (!built) return std::unexpected(built.error());
    if (*built == nullptr) return std::optional<Refreshed>{};  // more sources than slots: exact scan
    current = std::move(*built);
    current->source_versions = *versions;
    current->qid_high_water = *seq;
    slot = current;
  }
  {
    auto last = impl_->last_used.lock();
    if (!last) stop_poisoned();
    **last = impl_->clock.monotonic_now();
  }
  const auto [n1, n2] = budgets(*n);
  return std::optional<Refreshed>(Refreshed{current, n1, n2});
}

}  // namespace velmorrith::dense_index
