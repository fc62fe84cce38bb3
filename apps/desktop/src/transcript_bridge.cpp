/*
 * Fills a voice model source with the deployment's origins.
 */
#include "transcript_bridge.hpp"

#include "deployment.hpp"

namespace velmorrith::desktop {

vad::SileroModelSource voice_model_source() {
  vad::SileroModelSource source;
  const auto origins = deployment::download_origins();
  // Replaces any default origins, keeping the deployment's order.
  source.origins.assign(origins.begin(), origins.end());
  return source;
}

}  // namespace velmorrith::desktop
