#pragma once
// The resident quantised dense index: the 48-byte sign codes of every stored chunk, kept in
// memory for stores of more than 25,000 visible chunks, refreshed incrementally before every
// dense search, and searched in three stages (sign-code scan, 8-bit rescoring, exact cosine).
//
// `DenseCache` holds the one index of the process. A published `QuantIndex` is never changed;
// a refresh that finds changes publishes a new one, and a search that still holds the old one
// finishes on it.
//
// For stores of at most 25,000 visible chunks the exact scan serves instead. Its float vectors
// are kept in memory too (`ExactTable`), in the order the scan reads them, and re-read whenever
// the store has changed in the way that makes the quantised index refresh; what the scan
// returns is exactly the plain scan's list (`search::brute_force_dense`).
//
// Thread safety: DenseCache's members may be called from any thread (refresh and search under
// the store lock their caller holds). Lock order: store, index, exact, last_used; the float
// table's lock is never held while the table is read or scored.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmorrith/local-retrieval/search_hit.hpp"
#include "velmorrith/local-retrieval/store/errors.hpp"
#include "velmorrith/local-retrieval/store/sqlite.hpp"
#include "velmorrith/support/clock.hpp"

namespace velmorrith::dense_index {

inline constexpr std::int64_t BRUTE_FORCE_MAX_CHUNKS = 25'000;
inline constexpr std::size_t kCodeBytes = 48;
inline constexpr std::int64_t kLive = INT64_MAX;  // version_removed of a live chunk

template <class T>
using DbResult = std::expected<T, store::DbError>;

using SourceVersionMap = std::map<std::string, std::int64_t, std::less<>>;

class QuantIndex {
 public:
  std::vector<std::uint8_t> codes;  // 48 bytes per entry
  std::vector<std::int64_t> qids;
  std::vector<std::uint16_t> slots;
  std::vector<std::int64_t> version_added;
  std::vector<std::int64_t> version_removed;
  std::vector<std::string> sources;  // source id per slot
  SourceVersionMap source_versions;
  // The highest qid the store had handed out when this index was read. Row ids of chunk_quant
  // are never reused, so rows above it are new, whatever the versions say.
  std::int64_t qid_high_water = 0;

  [[nodiscard]] std::size_t size() const { return qids.size(); }

  // The k best visible chunks for `query`, best first, without scores.
  [[nodiscard]] DbResult<std::vector<search::SearchHit>> search(store::Connection& connection,
                                                                std::span<const float> query, std::size_t k,
                                                                const search::Pins& pins, std::size_t candidate_budget,
                                                                std::size_t rescore_budget) const;
};

// The float vectors of the rows the exact scan can return, in the order its statement reads
// them, with what the scan needs to rank them: source, versions and the row's sum of squares.
// The chunks' texts are read back only for the hits returned. Never changed once published.
// Resident cost: the floats (1,536 bytes for 384 of them) and about 40 bytes more per row,
// some 40 MB at 25,000 chunks; it goes with the quantised index when idle or cleared.
class ExactTable {
 public:
  // The rows of the exact scan's statement that it could ever return (their versions, vector
  // and hit columns readable), read in full; none when a step fails (the caller scans plainly).
  [[nodiscard]] static DbResult<std::shared_ptr<ExactTable>> read(store::Connection& connection);

  // search::brute_force_dense's list over the rows held here, the hit columns read back from
  // the store; none when one of them can no longer be mapped (the caller scans plainly).
  [[nodiscard]] DbResult<std::optional<std::vector<search::SearchHit>>> search(store::Connection& connection,
                                                                              std::span<const float> query,
                                                                              std::size_t k,
                                                                              const search::Pins& pins) const;

  [[nodiscard]] std::size_t size() const { return chunk_ids.size(); }

  // Per row, in scan order.
  std::vector<std::uint32_t> slots;       // index into `sources`
  std::vector<std::string> chunk_ids;
  std::vector<std::int64_t> version_added;
  std::vector<std::int64_t> version_removed;  // kLive when the chunk is live
  std::vector<std::size_t> offsets;           // first float of the row in `floats`
  std::vector<std::uint32_t> lengths;         // floats in the stored vector
  std::vector<double> norms;                  // sqrt of the row's sum of squares, summed in order
  std::vector<float> floats;
  std::vector<std::string> sources;  // source id per slot
  // What the store looked like when the table was read (as QuantIndex keeps it).
  SourceVersionMap source_versions;
  std::int64_t qid_high_water = 0;
};

struct Refreshed {
  std::shared_ptr<const QuantIndex> index;
  std::size_t candidate_budget = 0;
  std::size_t rescore_budget = 0;
};

// N / 150 within 2,000..6,000, and a tenth of that.
[[nodiscard]] std::pair<std::size_t, std::size_t> budgets(std::int64_t visible_chunks);

class DenseCache {
 public:
  explicit DenseCache(const support::Clock& clock);
  ~DenseCache();
  DenseCache(const DenseCache&) = delete;
  DenseCache& operator=(const DenseCache&) = delete;

  // None: the store is small; use the exact scan.
  [[nodiscard]] DbResult<std::optional<Refreshed>> refresh(store::Connection& connection);
  // The exact dense list (search::brute_force_dense's result) for a store that refresh found
  // small, scored over the resident float table; the table is read first when the store has
  // changed since (or when none is resident).
  [[nodiscard]] DbResult<std::vector<search::SearchHit>> exact_search(store::Connection& connection,
                                                                      std::span<const float> query, std::size_t k,
                                                                      const search::Pins& pins);
  // Drops the quantised index and the float table.
  void clear();
  void unload_if_idle(std::chrono::nanoseconds idle);

  // For tests and diagnostics: the resident index and float table, if any.
  [[nodiscard]] std::shared_ptr<const QuantIndex> resident() const;
  [[nodiscard]] std::shared_ptr<const ExactTable> resident_exact() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorrith::dense_index
