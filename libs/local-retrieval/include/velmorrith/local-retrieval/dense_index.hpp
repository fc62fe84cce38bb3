#pragma once
// The resident quantised dense index: the 48-byte sign codes of every stored chunk, kept in
// memory for stores of more than 25,000 visible chunks, refreshed incrementally before every
// dense search, and searched in three stages (sign-code scan, 8-bit rescoring, exact cosine).
//
// `DenseCache` holds the one index of the process. A published `QuantIndex` is never changed;
// a refresh that finds changes publishes a new one, and a search that still holds the old one
// finishes on it.
//
// Thread safety: DenseCache's members may be called from any thread (refresh and search under
// the store lock their caller holds). Lock order: store, index, last_used.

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
  void clear();
  void unload_if_idle(std::chrono::nanoseconds idle);

  // For tests and diagnostics: the resident index, if any.
  [[nodiscard]] std::shared_ptr<const QuantIndex> resident() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorrith::dense_index
