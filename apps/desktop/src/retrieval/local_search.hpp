#pragma once
// The local search as a question meets it, live or typed: the hybrid search at the live
// session's pins, the wider rerank road for code-heavy results, and the hits annotated for the
// front end (neighbours, cloud-read grants, injection flags).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/retrieval_state.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/local-retrieval/search.hpp"
#include "velmorrith/local-retrieval/search_hit.hpp"

namespace velmorrith::desktop::retrieval {

// One hit of the local search, annotated for the front end.
struct LocalHit {
  search::SearchHit hit;  // id, source, path, text, header, origin, page, code, cloud flag, score
  std::optional<std::string> cloud_read_grant_id;
  std::optional<search::Neighbours> neighbours;  // the first three hits only
  std::optional<std::string> injection_flag;
};

// Whether the question is embedded (the embedder loaded when it is not resident, which may
// download it) or searched on the keyword side alone (the live road while the embedder is not
// on this computer yet).
enum class QuestionVector : std::uint8_t { load_embedder, keyword_only };

// How a search asked for now embeds its question without waiting for a download: with the
// embedder when it is resident or its files are on this computer, else on the keyword side
// alone while the embedder's download goes on in the background (`embedder_present_now`).
[[nodiscard]] QuestionVector question_vector_now(RetrievalState& state, platform::shell::App& app);

// How a local search runs; the defaults are a plain search of five hits.
struct LocalSearchOptions {
  std::size_t limit = 5;  // hits at most
  // A result whose first five hits are mostly code is searched again wider (at least 20),
  // boosted from the session's recent folders, reordered by the cross-encoder (its failure keeps
  // the fused order), test files moved last and cut to `limit`.
  bool rerank = false;
  QuestionVector vector = QuestionVector::load_embedder;
};

// Embeds the question, runs the hybrid search at the live session's pins (none outside one) and
// annotates the hits.
[[nodiscard]] std::expected<std::vector<LocalHit>, std::string> search_local(
    RetrievalState& state, std::string_view question, const LocalSearchOptions& options);

}  // namespace velmorrith::desktop::retrieval
