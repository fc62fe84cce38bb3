// Hybrid search: keyword, dense and code-aware lists fused by reciprocal rank, then
// near-duplicate folding.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "velmorrith/core-algo/extract/code.hpp"
#include "velmorrith/core-algo/extract/code_terms.hpp"
#include "velmorrith/core-algo/rank/rrf.hpp"
#include "velmorrith/local-retrieval/dense_index.hpp"
#include "velmorrith/local-retrieval/search.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::search {

namespace {

std::vector<std::string> keys_of(const std::vector<SearchHit>& hits) {
  std::vector<std::string> out;
  out.reserve(hits.size());
  for (const auto& h : hits) out.push_back(h.key());
  return out;
}

struct Kept {
  SearchHit hit;
  std::string normalized;
  std::unordered_set<std::string> shingles;
};

std::string normalize_text(std::string_view text) {
  const std::string lower = unicode::to_lower(text);
  std::string out;
  for (std::string_view piece : unicode::split_white_space(lower)) {
    if (piece.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::vector<std::string> tokens_of(std::string_view n) {
  std::vector<std::string> tokens;
  std::string word;
  for (std::size_t pos = 0; pos < n.size();) {
    const std::size_t start = pos;
    const char32_t c = unicode::decode_next(n, pos);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      word.push_back(static_cast<char>(c));
      continue;
    }
    if (!word.empty()) tokens.push_back(std::move(word)), word.clear();
    if (!unicode::is_white_space(c)) tokens.emplace_back(n.substr(start, pos - start));
  }
  if (!word.empty()) tokens.push_back(std::move(word));
  return tokens;
}

std::unordered_set<std::string> shingles_of(const std::vector<std::string>& tokens) {
  std::unordered_set<std::string> set;
  auto join = [&](std::size_t from, std::size_t count) {
    std::string s;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) s.push_back(' ');
      s += tokens[from + i];
    }
    return s;
  };
  if (tokens.size() > SHINGLE_TOKENS) {
    for (std::size_t i = 0; i + SHINGLE_TOKENS <= tokens.size(); ++i) set.insert(join(i, SHINGLE_TOKENS));
  } else {
    set.insert(join(0, tokens.size()));
  }
  return set;
}

double jaccard(const std::unordered_set<std::string>& a, const std::unordered_set<std::string>& b) {
  std::size_t common = 0;
  for (const auto& s : a) common += b.contains(s) ? 1 : 0;
  const std::size_t uni = a.size() + b.size() - common;
  return uni == 0 ? 0.0 : static_cast<double>(common) / static_cast<double>(uni);
}

}  // namespace

std::vector<SearchHit> dedupe_near_duplicates(std::vector<SearchHit> candidates, std::size_t top_k, double threshold) {
  std::vector<Kept> kept;
  for (SearchHit& candidate : candidates) {
    std::string n = normalize_text(candidate.text);
    auto shingles = shingles_of(tokens_of(n));
    Kept* twin = nullptr;
    for (Kept& k : kept) {
      // Chunks of one file are never folded together.
      if (k.hit.source_id == candidate.source_id && k.hit.relative_path == candidate.relative_path) continue;
      if (n == k.normalized || jaccard(shingles, k.shingles) >= threshold) {
        twin = &k;
        break;
      }
    }
    if (twin != nullptr) {
      auto& paths = twin->hit.duplicate_paths;
      if (std::find(paths.begin(), paths.end(), candidate.relative_path) == paths.end()) {
        paths.push_back(candidate.relative_path);
      }
      continue;
    }
    if (kept.size() >= top_k) break;
    kept.push_back({std::move(candidate), std::move(n), std::move(shingles)});
  }
  std::vector<SearchHit> out;
  out.reserve(kept.size());
  for (Kept& k : kept) out.push_back(std::move(k.hit));
  return out;
}

DbResult<FusedList> fused_list(store::Connection& connection, dense_index::DenseCache& cache, std::string_view question,
                               std::span<const float> query_vector, const Pins& pins) {
  // The keyword list, from the full-text index (none for a question with no searchable word).
  std::vector<SearchHit> lexical;
  if (auto match = fts_match_query(question)) {
    VEL_ASSIGN_OR_RETURN(lexical, lexical_hits(connection, FtsTable::Chunks, *match, pins));
  }
  // The dense list, from the vector index when one is built, else by an exact scan.
  std::vector<SearchHit> dense;
  // No vector (the embedder is not here yet): the keyword side alone.
  if (!query_vector.empty()) {
    VEL_ASSIGN_OR_RETURN(auto refreshed, cache.refresh(connection));
    DbResult<std::vector<SearchHit>> hits =
        refreshed ? refreshed->index->search(connection, query_vector, DENSE_LIST_SIZE, pins,
                                                 refreshed->candidate_budget, refreshed->rescore_budget)
                   : cache.exact_search(connection, query_vector, DENSE_LIST_SIZE, pins);
    VEL_TRY(hits);
    dense = std::move(*hits);
  }  // the shared index is released here
  // The two lists that are always present.
  std::vector<rrf::RankedList> lists;
  lists.push_back({"lexical", keys_of(lexical)});
  lists.push_back({"dense", keys_of(dense)});
  // "symbol": the code chunks of either list that declare what the question names.
  {
    std::vector<std::string> symbol;
    std::unordered_set<std::string> seen;
    for (const auto* list : {&lexical, &dense}) {
      for (const SearchHit& h : *list) {
        if (!h.code) continue;
        std::string key = h.key();
        // Each chunk is asked about once, even when both lists hold it.
        if (!seen.insert(key).second) continue;
        if (extract::code::code_search_terms(question, h.text)) symbol.push_back(std::move(key));
      }
    }
    if (!symbol.empty()) lists.push_back({"symbol", std::move(symbol)});
  }
  // "code_terms": chunks whose stored code terms share one with the question's.
  std::vector<SearchHit> code_hits;
  if (const auto terms = code_terms::query_term_set(question); !terms.empty()) {
    std::string match;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (i > 0) match += " OR ";
      match += '"' + terms[i] + '"';
    }
    VEL_ASSIGN_OR_RETURN(auto lookup, connection.cached("SELECT code_terms FROM chunks WHERE source_id = ?1 AND id = ?2"));
    VEL_ASSIGN_OR_RETURN(auto candidates, lexical_hits(connection, FtsTable::CodeTerms, match, pins));
    for (SearchHit& c : candidates) {
      lookup.reset();
      VEL_TRY(lookup.bind_all(c.source_id, c.id));
      VEL_TRY(lookup.step_row());
      std::string stored;
      if (!lookup.is_null(0)) {
        VEL_ASSIGN_OR_RETURN(stored, lookup.text(0));
      }
      if (code_terms::term_overlap(terms, stored)) code_hits.push_back(std::move(c));
    }
    lookup.reset();
    if (!code_hits.empty()) lists.push_back({"code_terms", keys_of(code_hits)});
  }
  // The lists fused by reciprocal rank.
  auto fused = rrf::reciprocal_rank_fusion(lists, RRF_K);
  if (!fused) {
    std::fputs("RRF_K is a positive constant, never user input\n", stderr);
    std::abort();
  }
  // Hit table: the first inserted copy of a key wins.
  std::unordered_map<std::string, const SearchHit*> table;
  for (const auto* list : {&lexical, &dense, &code_hits}) {
    for (const SearchHit& h : *list) table.try_emplace(h.key(), &h);
  }
  // The fused entries with their hits; an entry without one still takes its place, so a
  // cut counts entries as the fused list ranks them.
  FusedList out;
  out.entries.reserve(fused->size());
  for (const auto& entry : *fused) {
    auto it = table.find(entry.id);
    if (it == table.end()) {
      out.entries.emplace_back(std::nullopt);
      continue;
    }
    SearchHit h = *it->second;
    h.score = entry.score;
    h.duplicate_paths.clear();
    out.entries.emplace_back(std::move(h));
  }
  return out;
}

std::vector<SearchHit> cut_fused(const FusedList& fused, std::size_t top_k) {
  // Candidates: the first top_k x 3 entries.
  const std::size_t limit = top_k > std::numeric_limits<std::size_t>::max() / FUSION_CANDIDATE_FACTOR
                                ? std::numeric_limits<std::size_t>::max()
                                : top_k * FUSION_CANDIDATE_FACTOR;
  std::vector<SearchHit> candidates;
  for (std::size_t i = 0; i < fused.entries.size() && i < limit; ++i) {
    if (fused.entries[i]) candidates.push_back(*fused.entries[i]);
  }
  // Folding.
  return dedupe_near_duplicates(std::move(candidates), top_k, NEAR_DUPLICATE_JACCARD);
}

DbResult<std::vector<SearchHit>> hybrid_search(store::Connection& connection, dense_index::DenseCache& cache,
                                               std::string_view question, std::span<const float> query_vector,
                                               std::size_t top_k, const Pins& pins) {
  VEL_ASSIGN_OR_RETURN(auto fused, fused_list(connection, cache, question, query_vector, pins));
  return cut_fused(fused, top_k);
}

}  // namespace velmorrith::search
