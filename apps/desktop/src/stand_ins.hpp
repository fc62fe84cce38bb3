#pragma once
// Operations that other areas of the program own and that the memory samplers call. Until each
// owner's own body is in, the body here does the smallest honest version over what exists; each
// is replaced, by name, by its owner's.
//
// Thread safety: as each operation's owner states; these take the locks they name.

#include "states.hpp"
#include "velmorrith/local-retrieval/idle_cache.hpp"

namespace velmorrith::desktop {

// The four pair models the retrieval state keeps resident (reranker, answer check, repeat
// check, multilingual reranker): drop each now unless someone holds it. Only the reranker's
// slot is in the retrieval state yet.
void unload_pair_models(RetrievalState& state);
// Whether the reranker and the answer-check model are resident, and their load statistics
// since the previous call (which it resets); the answer-check slot is not there yet.
struct PairModelReport {
  bool reranker = false, answer_check = false;
  idle_cache::LoadStats reranker_loads, answer_check_loads;
};
[[nodiscard]] PairModelReport take_pair_model_report(RetrievalState& state);

}  // namespace velmorrith::desktop
