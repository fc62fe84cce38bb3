// The float table of a small store: the exact dense scan over vectors held in memory.
//
// The table holds the rows of the exact scan's own statement, in the order it reads them, so
// the best k by (score, order) are the plain scan's. A row the plain scan could never return
// (versions, vector or hit columns unreadable) is left out: the plain scan skips such a row
// wherever it would have entered, which keeps the same best k as never offering it.

#include <cmath>
#include <unordered_map>

#include "dense_index/visibility.hpp"
#include "search/best_k.hpp"
#include "search/row_mapping.hpp"
#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/store/store.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::dense_index {

namespace {

// Rows scored side by side: each sum still adds its terms in index order, in doubles, as
// quant::exact_cosine_stored does, but the chains of several rows overlap. The sums are
// separate locals so that they stay in registers.
constexpr std::size_t kLanes = 4;

void dots(const float* const* rows, const double* q, std::size_t n, double* out) {
  const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  for (std::size_t d = 0; d < n; ++d) {
    const double qd = q[d];
    s0 += static_cast<double>(r0[d]) * qd;
    s1 += static_cast<double>(r1[d]) * qd;
    s2 += static_cast<double>(r2[d]) * qd;
    s3 += static_cast<double>(r3[d]) * qd;
  }
  out[0] = s0, out[1] = s1, out[2] = s2, out[3] = s3;
}

double dot(const float* row, const double* q, std::size_t n) {
  double sum = 0.0;
  for (std::size_t d = 0; d < n; ++d) sum += static_cast<double>(row[d]) * q[d];
  return sum;
}

}  // namespace

DbResult<std::shared_ptr<ExactTable>> ExactTable::read(store::Connection& connection) {
  VEL_ASSIGN_OR_RETURN(auto st, connection.prepare(search::detail::kExactScanSql));
  VEL_TRY(st.check_parameter_count(0));
  auto table = std::make_shared<ExactTable>();
  std::unordered_map<std::string, std::uint32_t> slot_of;
  for (;;) {
    auto row = st.step();
    if (!row) return std::shared_ptr<ExactTable>{};  // the plain scan ranks what it read; so does the caller
    if (!*row) break;
    auto v = search::detail::versions(st, search::detail::kExactAddedColumn, search::detail::kExactRemovedColumn);
    if (!v) continue;
    auto blob = st.blob_view(search::detail::kExactVectorColumn);
    if (!blob || !store::embedding_blob_is_finite(*blob)) continue;  // refused, as the plain scan refuses it
    auto hit = search::detail::map_hit(st, search::detail::kExactHitColumns);
    if (!hit) continue;
    auto [it, fresh] = slot_of.try_emplace(hit->source_id, static_cast<std::uint32_t>(table->sources.size()));
    if (fresh) table->sources.push_back(hit->source_id);
    const std::vector<float> vector = store::decode_embedding_blob(*blob);
    double squares = 0.0;
    for (float x : vector) {
      const double w = x;
      squares += w * w;
    }
    table->slots.push_back(it->second);
    table->chunk_ids.push_back(std::move(hit->id));
    table->version_added.push_back(v->first);
    table->version_removed.push_back(v->second.value_or(kLive));
    table->offsets.push_back(table->floats.size());
    table->lengths.push_back(static_cast<std::uint32_t>(vector.size()));
    // A zero sum marks a row that scores 0, as in the plain cosine.
    table->norms.push_back(squares == 0.0 ? 0.0 : std::sqrt(squares));
    table->floats.insert(table->floats.end(), vector.begin(), vector.end());
  }
  table->floats.shrink_to_fit();
  return table;
}

DbResult<std::optional<std::vector<search::SearchHit>>> ExactTable::search(store::Connection& connection,
                                                                          std::span<const float> query, std::size_t k,
                                                                          const search::Pins& pins) const {
  using Result = std::optional<std::vector<search::SearchHit>>;
  if (query.empty()) return Result(std::vector<search::SearchHit>{});
  const std::size_t n = query.size();
  std::vector<double> q(query.begin(), query.end());
  double qq = 0.0;
  for (double x : q) qq += x * x;
  const double query_norm = std::sqrt(qq);

  const auto pin_of = detail::pinned_version_by_slot(sources, pins);
  std::vector<std::size_t> rows;
  rows.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) {
    if (detail::is_visible(pin_of[slots[i]], version_added[i], version_removed[i])) rows.push_back(i);
  }

  // The cosine of quant::exact_cosine_stored, with the row's sum of squares summed once.
  std::vector<double> scores(rows.size(), 0.0);
  auto cosine = [&](std::size_t i, double d) {
    if (norms[i] == 0.0 || qq == 0.0) return 0.0;
    return d / (norms[i] * query_norm);
  };
  std::size_t r = 0;
  while (r < rows.size()) {
    const float* lane[kLanes];
    std::size_t taken = 0;
    while (taken < kLanes && r + taken < rows.size() && lengths[rows[r + taken]] == n) {
      lane[taken] = floats.data() + offsets[rows[r + taken]];
      ++taken;
    }
    if (taken == kLanes) {
      double d[kLanes];
      dots(lane, q.data(), n, d);
      for (std::size_t j = 0; j < kLanes; ++j) scores[r + j] = cosine(rows[r + j], d[j]);
      r += kLanes;
      continue;
    }
    const std::size_t i = rows[r];
    scores[r] = lengths[i] == n ? cosine(i, dot(floats.data() + offsets[i], q.data(), n)) : 0.0;
    ++r;
  }

  search::detail::BestK<std::size_t> best(k);
  for (std::size_t j = 0; j < rows.size(); ++j) {
    if (best.would_enter(scores[j])) best.push(scores[j], rows[j], rows[j]);
  }
  const std::vector<std::size_t> chosen = std::move(best).take();

  // The hit columns of the chosen rows only.
  VEL_ASSIGN_OR_RETURN(auto st, connection.cached(search::detail::kChunkByKeySql));
  std::vector<search::SearchHit> out;
  out.reserve(chosen.size());
  for (std::size_t i : chosen) {
    st.reset();
    VEL_TRY(st.bind_all(sources[slots[i]], chunk_ids[i]));
    VEL_ASSIGN_OR_RETURN(auto found, st.step());
    if (!found) return Result{};
    auto hit = search::detail::map_hit(st, search::detail::kChunkByKeyColumns);
    if (!hit) return Result{};
    out.push_back(std::move(*hit));
  }
  st.reset();
  return Result(std::move(out));
}

}  // namespace velmorrith::dense_index
