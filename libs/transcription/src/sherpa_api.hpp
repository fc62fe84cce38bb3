#pragma once
// The part of the sherpa-onnx C API the local recognizer uses, opened at run time.
//
// The library ships no header, so the config structs are declared here in the library's own
// field order (pointers, 32-bit integers and floats as it reads them). The library is opened by
// absolute path with RTLD_LOCAL and never linked: it brings its own onnxruntime under another
// soname ("libonnxruntime.so", found through its RPATH), so it and the program's own runtime
// ("libonnxruntime.so.1") never meet. Once opened it stays loaded for the rest of the process
// (its runtime keeps global state and threads).
//
// Thread safety: SherpaLibrary::open may be called from any thread; the function pointers are
// constant afterwards. Calls into one recognizer must be serialised by the caller.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "velmorrith/support/error.hpp"

namespace velmorrith::transcription::sherpa {

extern "C" {
struct SherpaOnnxFeatureConfig {
  std::int32_t sample_rate;
  std::int32_t feature_dim;
};
struct SherpaOnnxOnlineTransducerModelConfig {
  const char* encoder;
  const char* decoder;
  const char* joiner;
};
struct SherpaOnnxOnlineParaformerModelConfig {
  const char* encoder;
  const char* decoder;
};
struct SherpaOnnxOnlineZipformer2CtcModelConfig {
  const char* model;
};
struct SherpaOnnxOnlineNemoCtcModelConfig {
  const char* model;
};
struct SherpaOnnxOnlineToneCtcModelConfig {
  const char* model;
};
struct SherpaOnnxOnlineModelConfig {
  SherpaOnnxOnlineTransducerModelConfig transducer;
  SherpaOnnxOnlineParaformerModelConfig paraformer;
  SherpaOnnxOnlineZipformer2CtcModelConfig zipformer2_ctc;
  const char* tokens;
  std::int32_t num_threads;
  const char* provider;
  std::int32_t debug;
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* tokens_buf;
  std::int32_t tokens_buf_size;
  SherpaOnnxOnlineNemoCtcModelConfig nemo_ctc;
  SherpaOnnxOnlineToneCtcModelConfig t_one_ctc;
};
struct SherpaOnnxOnlineCtcFstDecoderConfig {
  const char* graph;
  std::int32_t max_active;
};
struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};
struct SherpaOnnxOnlineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOnlineModelConfig model_config;
  const char* decoding_method;
  std::int32_t max_active_paths;
  std::int32_t enable_endpoint;
  float rule1_min_trailing_silence;
  float rule2_min_trailing_silence;
  float rule3_min_utterance_length;
  const char* hotwords_file;
  float hotwords_score;
  SherpaOnnxOnlineCtcFstDecoderConfig ctc_fst_decoder_config;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  const char* hotwords_buf;
  std::int32_t hotwords_buf_size;
  SherpaOnnxHomophoneReplacerConfig hr;
};
struct SherpaOnnxOnlineRecognizer;
struct SherpaOnnxOnlineStream;
}

// The library's entry points.
struct Api {
  const char* (*get_version)();
  const char* (*get_onnxruntime_version)();
  const SherpaOnnxOnlineRecognizer* (*create_recognizer)(const SherpaOnnxOnlineRecognizerConfig*);
  void (*destroy_recognizer)(const SherpaOnnxOnlineRecognizer*);
  const SherpaOnnxOnlineStream* (*create_stream)(const SherpaOnnxOnlineRecognizer*);
  const SherpaOnnxOnlineStream* (*create_stream_with_hotwords)(const SherpaOnnxOnlineRecognizer*, const char*);
  void (*destroy_stream)(const SherpaOnnxOnlineStream*);
  void (*accept_waveform)(const SherpaOnnxOnlineStream*, std::int32_t sample_rate, const float* samples,
                          std::int32_t n);
  std::int32_t (*is_ready)(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
  void (*decode)(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
  const char* (*result_json)(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
  void (*destroy_result_json)(const char*);
  void (*reset)(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
  void (*input_finished)(const SherpaOnnxOnlineStream*);
  std::int32_t (*is_endpoint)(const SherpaOnnxOnlineRecognizer*, const SherpaOnnxOnlineStream*);
};

// The library opened from `path` (absolute), or why it could not be. The first successful open
// in the process is kept; a later call with another path answers that same library.
[[nodiscard]] support::Result<const Api*> open_library(const std::filesystem::path& path);

// Where the build puts the library: in this folder beside the program, with the runtime it links.
inline constexpr std::string_view kLibraryFolder = "sherpa-onnx";
inline constexpr std::string_view kLibraryFileName = "libsherpa-onnx-c-api.so";
[[nodiscard]] std::filesystem::path default_library_path();

}  // namespace velmorrith::transcription::sherpa
