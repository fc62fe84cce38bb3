// The three-stage search of the resident index: sign-code scan, 8-bit rescoring, exact cosine.

#include <algorithm>
#include <array>
#include <memory>
#include <bit>
#include <cmath>
#include <cstring>

#include "dense_index/visibility.hpp"
#include "search/score_order.hpp"
#include "search/row_mapping.hpp"
#include "store/id_lists.hpp"
#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/quant.hpp"
#include "velmorrith/local-retrieval/quant_score.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::dense_index {

namespace {

using store::detail::each_row_in;

// An unsigned key that orders like the float (-0 just below +0), a non-finite score below every
// finite one.
std::uint32_t order_key(float f) {
  if (!std::isfinite(f)) return 0;
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

// The query's 48 tables laid out back to back, so the scan reads one flat array.
struct FlatLut {
  std::array<float, kCodeBytes * 256> entries{};
  explicit FlatLut(const quant::SignLut& lut) {
    const std::size_t tables = std::min(lut.table_count(), kCodeBytes);
    for (std::size_t c = 0; c < tables; ++c) {
      for (std::size_t b = 0; b < 256; ++b) entries[c * 256 + b] = lut.entry(c, static_cast<std::uint8_t>(b));
    }
    tables_ = tables;
  }
  // Sum over the tables in order, as SignLut::score adds them.
  float score(const std::uint8_t* code) const {
    float sum = 0.0f;
    for (std::size_t c = 0; c < tables_; ++c) sum += entries[c * 256 + code[c]];
    return sum;
  }
  // The scores of kBlock consecutive codes. Each sum still adds its tables in order (the same
  // float as score()), but the kBlock sums run side by side instead of one long chain.
  static constexpr std::size_t kBlock = 8;
  void score_block(const std::uint8_t* code, float* out) const {
    float sum[kBlock] = {};
    for (std::size_t c = 0; c < tables_; ++c) {
      const float* table = entries.data() + c * 256;
      for (std::size_t j = 0; j < kBlock; ++j) sum[j] += table[code[j * kCodeBytes + c]];
    }
    for (std::size_t j = 0; j < kBlock; ++j) out[j] = sum[j];
  }
  std::size_t tables_ = 0;
};

// The sign-code scan: the qids of the `candidate_budget` visible entries that score best, kept in
// a min-heap of (key, position) where the lower position leaves first among equal keys.
std::vector<std::int64_t> sign_code_candidates(const QuantIndex& index, const FlatLut& flat,
                                               const std::vector<std::optional<std::int64_t>>& pin_of,
                                               std::size_t candidate_budget) {
  using Item = std::pair<std::uint32_t, std::size_t>;
  const auto cmp = std::greater<Item>{};
  std::vector<Item> heap;
  heap.reserve(candidate_budget + 1);
  const std::uint8_t* code = index.codes.data();
  const std::size_t entries = index.qids.size();
  // Once the heap is full, an entry must beat this key to enter; the scan tests that first, so
  // most entries cost only their score.
  std::uint32_t floor_key = 0;
  bool full = candidate_budget == 0;
  float block[FlatLut::kBlock];
  for (std::size_t first = 0; first < entries; first += FlatLut::kBlock) {
    const std::size_t n = std::min(FlatLut::kBlock, entries - first);
    if (n == FlatLut::kBlock) {
      flat.score_block(code + first * kCodeBytes, block);
    } else {
      for (std::size_t j = 0; j < n; ++j) block[j] = flat.score(code + (first + j) * kCodeBytes);
    }
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t i = first + j;
      if (!detail::is_visible(pin_of[index.slots[i]], index.version_added[i], index.version_removed[i])) continue;
      const std::uint32_t key = order_key(block[j]);
      if (!full) {
        heap.emplace_back(key, i);
        std::push_heap(heap.begin(), heap.end(), cmp);
        if (heap.size() == candidate_budget) {
          full = true;
          floor_key = heap.front().first;
        }
      } else if (candidate_budget > 0 && key > floor_key) {
        std::pop_heap(heap.begin(), heap.end(), cmp);
        heap.back() = {key, i};
        std::push_heap(heap.begin(), heap.end(), cmp);
        floor_key = heap.front().first;
      }
    }
  }
  std::vector<std::int64_t> candidates;
  candidates.reserve(heap.size());
  for (const Item& item : heap) candidates.push_back(index.qids[item.second]);
  return candidates;
}

// 8-bit rescoring of the candidates that still exist: (score, qid), best first, at most
// `rescore_budget` of them.
DbResult<std::vector<std::pair<float, std::int64_t>>> rescore_int8(store::Connection& connection,
                                                                  std::span<const float> query,
                                                                  const std::vector<std::int64_t>& candidates,
                                                                  std::size_t rescore_budget) {
  const quant::Int8Code q8 = quant::int8_code(query);
  std::vector<std::pair<float, std::int64_t>> rescored;
  rescored.reserve(candidates.size());
  VEL_TRY(each_row_in(connection, "SELECT rowid, int8, scale FROM chunk_quant WHERE rowid IN (",
                        std::span<const std::int64_t>(candidates), [&](store::Statement& st) -> DbResult<void> {
                          VEL_ASSIGN_OR_RETURN(const std::int64_t id, st.int64(0));
                          VEL_ASSIGN_OR_RETURN(const store::ByteView row_code, st.blob_view(1));
                          VEL_ASSIGN_OR_RETURN(const double scale, st.real(2));
                          const std::span<const std::int8_t> as_int8(
                              reinterpret_cast<const std::int8_t*>(row_code.data()), row_code.size());
                          const float score =
                              quant::int8_score(q8.code, q8.scale, as_int8, static_cast<float>(scale));
                          // A damaged row's scale (an infinity) is refused, as its vector would be.
                          if (std::isfinite(score)) rescored.emplace_back(score, id);
                          return {};
                        }));
  std::stable_sort(rescored.begin(), rescored.end(),
                   [](const auto& a, const auto& b) { return search::detail::score_before(a.first, b.first); });
  if (rescored.size() > rescore_budget) rescored.resize(rescore_budget);
  return rescored;
}

// Exact cosine over the float vectors of the rescored rows: the k best hits, best first.
DbResult<std::vector<search::SearchHit>> best_by_exact_cosine(
    store::Connection& connection, std::span<const float> query,
    const std::vector<std::pair<float, std::int64_t>>& rescored, std::size_t k) {
  std::vector<std::int64_t> finalists;
  finalists.reserve(rescored.size());
  for (const auto& r : rescored) finalists.push_back(r.second);
  static constexpr search::detail::HitColumns kColumns{0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11};
  std::vector<std::pair<double, search::SearchHit>> finals;
  finals.reserve(finalists.size());
  VEL_TRY(each_row_in(
      connection,
      "SELECT c.id, c.source_id, c.relative_path, c.text, c.context_header, c.origin, v.embedding, c.page,\n"
      "c.code_language, c.code_line_start, c.code_line_end, c.read_with_cloud\n"
      "FROM chunk_quant q\n"
      "JOIN chunks c ON c.source_id = q.source_id AND c.id = q.chunk_id\n"
      "JOIN chunk_vectors v ON v.source_id = q.source_id AND v.chunk_id = q.chunk_id\n"
      "WHERE q.rowid IN (",
      std::span<const std::int64_t>(finalists), [&](store::Statement& st) -> DbResult<void> {
        VEL_ASSIGN_OR_RETURN(search::SearchHit hit, search::detail::map_hit(st, kColumns));
        VEL_ASSIGN_OR_RETURN(const store::ByteView blob, st.blob_view(6));
        // A stored vector holding a non-finite value is refused: the row drops out.
        if (!store::embedding_blob_is_finite(blob)) return {};
        finals.emplace_back(quant::exact_cosine_stored(query, blob), std::move(hit));
        return {};
      }));
  std::stable_sort(finals.begin(), finals.end(),
                   [](const auto& a, const auto& b) { return search::detail::score_before(a.first, b.first); });
  std::vector<search::SearchHit> out;
  for (std::size_t i = 0; i < finals.size() && i < k; ++i) out.push_back(std::move(finals[i].second));
  return out;
}

}  // namespace

DbResult<std::vector<search::SearchHit>> QuantIndex::search(store::Connection& connection, std::span<const float> query,
                                                            std::size_t k, const search::Pins& pins,
                                                            std::size_t candidate_budget,
                                                            std::size_t rescore_budget) const {
  if (query.empty() || qids.empty()) return std::vector<search::SearchHit>{};
  const quant::SignLut lut(query);
  const auto flat = std::make_unique<FlatLut>(lut);
  const auto pin_of = detail::pinned_version_by_slot(sources, pins);
  // Three stages, each narrowing the last: sign codes over every entry, 8-bit codes over the
  // candidates, exact cosine over the float vectors of the few left.
  const std::vector<std::int64_t> candidates = sign_code_candidates(*this, *flat, pin_of, candidate_budget);
  VEL_ASSIGN_OR_RETURN(const auto rescored, rescore_int8(connection, query, candidates, rescore_budget));
  return best_by_exact_cosine(connection, query, rescored, k);
}

}  // namespace velmorrith::dense_index
