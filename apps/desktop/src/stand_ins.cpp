#include "stand_ins.hpp"

namespace velmorrith::desktop {

void unload_pair_models(RetrievalState&) {}

PairModelReport take_pair_model_report(RetrievalState&) { return {}; }

}  // namespace velmorrith::desktop
