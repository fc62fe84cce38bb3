/*
 * Turns build-time macros into typed values: download origins, the runtime's pin and resource
 * path, and model locations. Everything is fixed at compile time, so changing a value means
 * rebuilding. The views and the span returned here refer to static storage and stay valid after
 * the call.
 */
#include "deployment.hpp"

#include <array>

// The build defines each of these (apps/desktop/CMakeLists.txt); the defaults keep a bare
// compile working.
#ifndef VELMORRITH_DOWNLOAD_HOST
#define VELMORRITH_DOWNLOAD_HOST "https://downloads.velmorrith.com"
#endif
#ifndef VELMORRITH_STORAGE_MIRROR
#define VELMORRITH_STORAGE_MIRROR "https://mirror.velmorrith.com"
#endif
#ifndef VELMORRITH_RUNTIME_PIN
#define VELMORRITH_RUNTIME_PIN ""
#endif
#ifndef VELMORRITH_RUNTIME_RESOURCE
#define VELMORRITH_RUNTIME_RESOURCE ""
#endif
#ifndef VELMORRITH_MODEL_DEV_BASE
#define VELMORRITH_MODEL_DEV_BASE ""
#endif
#ifndef VELMORRITH_MODEL_HUB
#define VELMORRITH_MODEL_HUB "https://huggingface.co"
#endif

namespace velmorrith::desktop::deployment {

std::span<const std::string> download_origins() {
  static const std::array<std::string, 2> origins{VELMORRITH_DOWNLOAD_HOST, VELMORRITH_STORAGE_MIRROR};
  return origins;
}

std::string_view runtime_pin() { return VELMORRITH_RUNTIME_PIN; }

// An empty define becomes nullopt, so a caller never receives an empty path.
std::optional<std::filesystem::path> runtime_resource_path() {
  std::string_view p = VELMORRITH_RUNTIME_RESOURCE;
  if (p.empty()) return std::nullopt;
  return std::filesystem::path(p);
}

// Unlike runtime_resource_path(), an empty define comes back here as an empty path, which the
// caller has to test for.
std::filesystem::path model_development_base() { return std::filesystem::path(VELMORRITH_MODEL_DEV_BASE); }

std::string_view hub_base_url(std::string_view model_name) {
  struct Hub {
    std::string_view name;
    std::string_view url;
  };
  // Each URL is joined by literal concatenation, so VELMORRITH_MODEL_HUB must be a string literal,
  // without a trailing slash since the suffixes begin with one.
  static constexpr Hub kHubs[] = {
      {"all-MiniLM-L6-v2", VELMORRITH_MODEL_HUB "/sentence-transformers/all-MiniLM-L6-v2/resolve/main"},
      {"ms-marco-MiniLM-L-6-v2", VELMORRITH_MODEL_HUB "/cross-encoder/ms-marco-MiniLM-L-6-v2/resolve/main"},
      {"quora-distilroberta-base", VELMORRITH_MODEL_HUB "/cross-encoder/quora-distilroberta-base/resolve/main"},
      {"mmarco-mMiniLMv2-L12-H384-v1", VELMORRITH_MODEL_HUB "/cross-encoder/mmarco-mMiniLMv2-L12-H384-v1/resolve/main"},
  };
  for (const auto& h : kHubs) {
    if (h.name == model_name) return h.url;
  }
  // The match above is exact and case-sensitive; any other name gets an empty view.
  return {};
}

}  // namespace velmorrith::desktop::deployment
