// The three-stage search of the resident index: sign-code scan, 8-bit rescoring, exact cosine.

#include <algorithm>
#include <bit>
#include <cstring>

#include "search/row_mapping.hpp"
#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/quant.hpp"
#include "velmorrith/local-retrieval/quant_score.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"

namespace velmorrith::dense_index {

namespace {

constexpr std::size_t kMaxIds = store::kMaxListParameters;

// An unsigned key that orders like the float (-0 just below +0).
std::uint32_t order_key(float f) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(f);
  return (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
}

std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
  return s;
}

}  // namespace

DbResult<std::vector<search::SearchHit>> QuantIndex::search(store::Connection& connection, std::span<const float> query,
                                                            std::size_t k, const search::Pins& pins,
                                                            std::size_t candidate_budget,
                                                            std::size_t rescore_budget) const {
  std::vector<search::SearchHit> out;
  if (query.empty() || qids.empty()) return out;
  const quant::SignLut lut(query);

  // Per slot: pinned version, or none.
  std::vector<std::optional<std::int64_t>> pin_of(sources.size());
  if (pins) {
    for (std::size_t s = 0; s < sources.size(); ++s) {
      auto it = pins->find(sources[s]);
      if (it != pins->end()) pin_of[s] = it->second;
    }
  }

  // Stage 1: a min-heap of (key, position); the lower position leaves first among equal keys.
  using Item = std::pair<std::uint32_t, std::size_t>;
  const auto cmp = std::greater<Item>{};
  std::vector<Item> heap;
  heap.reserve(candidate_budget + 1);
  for (std::size_t i = 0; i < qids.size(); ++i) {
    const auto& pin = pin_of[slots[i]];
    const bool is_visible =
        pin ? (version_added[i] <= *pin && *pin < version_removed[i]) : version_removed[i] == kLive;
    if (!is_visible) continue;
    const std::uint32_t key = order_key(lut.score(std::span(codes).subspan(i * kCodeBytes, kCodeBytes)));
    if (heap.size() < candidate_budget) {
      heap.emplace_back(key, i);
      std::push_heap(heap.begin(), heap.end(), cmp);
    } else if (candidate_budget > 0 && key > heap.front().first) {
      std::pop_heap(heap.begin(), heap.end(), cmp);
      heap.back() = {key, i};
      std::push_heap(heap.begin(), heap.end(), cmp);
    }
  }
  std::vector<std::int64_t> candidates;
  candidates.reserve(heap.size());
  for (const Item& item : heap) candidates.push_back(qids[item.second]);

  // Stage 2: 8-bit rescoring of the candidates that still exist.
  const quant::Int8Code q8 = quant::int8_code(query);
  std::vector<std::pair<float, std::int64_t>> rescored;
  rescored.reserve(candidates.size());
  for (std::size_t from = 0; from < candidates.size(); from += kMaxIds) {
    const std::size_t n = std::min(kMaxIds, candidates.size() - from);
    auto st = connection.prepare("SELECT rowid, int8, scale FROM chunk_quant WHERE rowid IN (" + placeholders(n) + ")");
    if (!st) return std::unexpected(st.error());
    for (std::size_t i = 0; i < n; ++i) {
      if (auto b = st->bind(static_cast<int>(i + 1), candidates[from + i]); !b) return std::unexpected(b.error());
    }
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto id = st->int64(0);
      if (!id) return std::unexpected(id.error());
      auto code = st->blob(1);
      if (!code) return std::unexpected(code.error());
      auto scale = st->real(2);
      if (!scale) return std::unexpected(scale.error());
      const std::span<const std::int8_t> row_code(reinterpret_cast<const std::int8_t*>(code->data()), code->size());
      rescored.emplace_back(quant::int8_score(q8.code, q8.scale, row_code, static_cast<float>(*scale)), *id);
    }
  }
  std::stable_sort(rescored.begin(), rescored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  if (rescored.size() > rescore_budget) rescored.resize(rescore_budget);

  // Stage 3: exact cosine over the float vectors.
  static constexpr search::detail::HitColumns kColumns{0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11};
  std::vector<std::pair<double, search::SearchHit>> finals;
  for (std::size_t from = 0; from < rescored.size(); from += kMaxIds) {
    const std::size_t n = std::min(kMaxIds, rescored.size() - from);
    auto st = connection.prepare(
        "SELECT c.id, c.source_id, c.relative_path, c.text, c.context_header, c.origin, v.embedding, c.page,\n"
        "c.code_language, c.code_line_start, c.code_line_end, c.read_with_cloud\n"
        "FROM chunk_quant q\n"
        "JOIN chunks c ON c.source_id = q.source_id AND c.id = q.chunk_id\n"
        "JOIN chunk_vectors v ON v.source_id = q.source_id AND v.chunk_id = q.chunk_id\n"
        "WHERE q.rowid IN (" + placeholders(n) + ")");
    if (!st) return std::unexpected(st.error());
    for (std::size_t i = 0; i < n; ++i) {
      if (auto b = st->bind(static_cast<int>(i + 1), rescored[from + i].second); !b) return std::unexpected(b.error());
    }
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto hit = search::detail::map_hit(*st, kColumns);
      if (!hit) return std::unexpected(hit.error());
      auto blob = st->blob(6);
      if (!blob) return std::unexpected(blob.error());
      const std::vector<float> vec = store::decode_embedding_blob(*blob);
      finals.emplace_back(quant::exact_cosine(query, vec), std::move(*hit));
    }
  }
  std::stable_sort(finals.begin(), finals.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = 0; i < finals.size() && i < k; ++i) out.push_back(std::move(finals[i].second));
  return out;
}

}  // namespace velmorrith::dense_index
