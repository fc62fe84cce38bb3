/*
 * Passes unload and report calls to the reranker slot.
 */
#include "stand_ins.hpp"

namespace velmorrith::desktop {

// A zero idle limit asks for unloading however recently the model was used.
void unload_pair_models(RetrievalState& state) { state.reranker_slot.unload_if_idle(std::chrono::nanoseconds(0)); }

PairModelReport take_pair_model_report(RetrievalState& state) {
  PairModelReport r;
  r.reranker = state.reranker_slot.is_loaded();
  r.reranker_loads = state.reranker_slot.take_load_stats();
  return r;
}

}  // namespace velmorrith::desktop
