#include "base/deployment.hpp"

#include <array>

#include "velmorrith/support/file_io.hpp"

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
#ifndef VELMORRITH_RUNTIME_SHIPPED
#define VELMORRITH_RUNTIME_SHIPPED 0
#endif
#ifndef VELMORRITH_MODEL_DEV_BASE
#define VELMORRITH_MODEL_DEV_BASE ""
#endif
#ifndef VELMORRITH_MODEL_HUB
#define VELMORRITH_MODEL_HUB "https://huggingface.co"
#endif
#ifndef VELMORRITH_VOICE_MODEL_UPSTREAM
#define VELMORRITH_VOICE_MODEL_UPSTREAM ""
#endif
// The model pins (cmake/deployment.cmake); a bare compile carries none, so it fetches nothing.
#ifndef VELMORRITH_PIN_EMBEDDER_MODEL
#define VELMORRITH_PIN_EMBEDDER_MODEL ""
#endif
#ifndef VELMORRITH_PIN_EMBEDDER_VOCAB
#define VELMORRITH_PIN_EMBEDDER_VOCAB ""
#endif
#ifndef VELMORRITH_PIN_RERANKER_MODEL
#define VELMORRITH_PIN_RERANKER_MODEL ""
#endif
#ifndef VELMORRITH_PIN_RERANKER_VOCAB
#define VELMORRITH_PIN_RERANKER_VOCAB ""
#endif
#ifndef VELMORRITH_PIN_ANSWER_CHECK_MODEL
#define VELMORRITH_PIN_ANSWER_CHECK_MODEL ""
#endif
#ifndef VELMORRITH_PIN_ANSWER_CHECK_VOCAB
#define VELMORRITH_PIN_ANSWER_CHECK_VOCAB ""
#endif
#ifndef VELMORRITH_PIN_REPEAT_CHECK_MODEL
#define VELMORRITH_PIN_REPEAT_CHECK_MODEL ""
#endif
#ifndef VELMORRITH_PIN_REPEAT_CHECK_TOKENIZER
#define VELMORRITH_PIN_REPEAT_CHECK_TOKENIZER ""
#endif
#ifndef VELMORRITH_PIN_MULTILINGUAL_MODEL
#define VELMORRITH_PIN_MULTILINGUAL_MODEL ""
#endif
#ifndef VELMORRITH_PIN_MULTILINGUAL_TOKENIZER
#define VELMORRITH_PIN_MULTILINGUAL_TOKENIZER ""
#endif
#ifndef VELMORRITH_PIN_VOICE_MODEL
#define VELMORRITH_PIN_VOICE_MODEL ""
#endif

namespace velmorrith::desktop::base {

std::span<const std::string> download_origins() {
  static const std::array<std::string, 2> origins{VELMORRITH_DOWNLOAD_HOST, VELMORRITH_STORAGE_MIRROR};
  return origins;
}

std::string_view runtime_pin() { return VELMORRITH_RUNTIME_PIN; }

std::optional<std::filesystem::path> runtime_resource_path() {
  if (!VELMORRITH_RUNTIME_SHIPPED) return std::nullopt;
  // The build copies the runtime beside the program, so a copy of the build keeps it.
  auto folder = support::program_folder();
  if (!folder) return std::nullopt;
  return *folder / kRuntimeFolder / kRuntimeFileName;
}

std::filesystem::path model_development_base() { return std::filesystem::path(VELMORRITH_MODEL_DEV_BASE); }

namespace {

// One catalogue model's place on the hub and its two pins.
struct Published {
  std::string_view name;
  std::string_view hub;  // empty: served by the product's origins only
  ModelPins pins;
};

// The graphs and vocabularies of the embedder and the reranker are the int8 exports published
// in the Xenova repositories (their sizes are the catalogue's); the sentence-transformers and
// cross-encoder repositories of those two models serve other files.
constexpr Published kPublished[] = {
    {"all-MiniLM-L6-v2", VELMORRITH_MODEL_HUB "/Xenova/all-MiniLM-L6-v2/resolve/main",
     {VELMORRITH_PIN_EMBEDDER_MODEL, VELMORRITH_PIN_EMBEDDER_VOCAB}},
    {"ms-marco-MiniLM-L-6-v2", VELMORRITH_MODEL_HUB "/Xenova/ms-marco-MiniLM-L-6-v2/resolve/main",
     {VELMORRITH_PIN_RERANKER_MODEL, VELMORRITH_PIN_RERANKER_VOCAB}},
    {"qnli-electra-base", "", {VELMORRITH_PIN_ANSWER_CHECK_MODEL, VELMORRITH_PIN_ANSWER_CHECK_VOCAB}},
    {"quora-distilroberta-base", VELMORRITH_MODEL_HUB "/cross-encoder/quora-distilroberta-base/resolve/main",
     {VELMORRITH_PIN_REPEAT_CHECK_MODEL, VELMORRITH_PIN_REPEAT_CHECK_TOKENIZER}},
    {"mmarco-mMiniLMv2-L12-H384-v1", VELMORRITH_MODEL_HUB "/cross-encoder/mmarco-mMiniLMv2-L12-H384-v1/resolve/main",
     {VELMORRITH_PIN_MULTILINGUAL_MODEL, VELMORRITH_PIN_MULTILINGUAL_TOKENIZER}},
};

const Published* published(std::string_view model_name) {
  for (const auto& p : kPublished) {
    if (p.name == model_name) return &p;
  }
  return nullptr;
}

}  // namespace

std::string_view hub_base_url(std::string_view model_name) {
  const Published* p = published(model_name);
  return p != nullptr ? p->hub : std::string_view{};
}

ModelPins model_pins(std::string_view model_name) {
  const Published* p = published(model_name);
  return p != nullptr ? p->pins : ModelPins{};
}

std::string_view voice_model_pin() { return VELMORRITH_PIN_VOICE_MODEL; }

std::string_view voice_model_upstream() { return VELMORRITH_VOICE_MODEL_UPSTREAM; }

}  // namespace velmorrith::desktop::base
