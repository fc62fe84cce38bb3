// StreamingRecognizer over the sherpa-onnx C API.

#include <exception>
#include <limits>

#include "sherpa_api.hpp"
#include "velmorrith/support/error.hpp"
#include "velmorrith/transcription/local.hpp"

namespace velmorrith::transcription::local {

namespace {

// Owns stream_ and the last result text; rec_ is borrowed from the SherpaRecognizer that opened
// the stream. That recognizer's destructor destroys rec_, so calls that pass it must come before
// then.
class SherpaStream final : public RecognizerStream {
 public:
  SherpaStream(const sherpa::Api* api, const sherpa::SherpaOnnxOnlineRecognizer* rec,
               const sherpa::SherpaOnnxOnlineStream* stream)
      : api_(api), rec_(rec), stream_(stream) {}
  ~SherpaStream() override {
    release_json();
    api_->destroy_stream(stream_);
  }

  // With kMax at 2147483647, a span of 2147483650 samples goes out as 2147483647 and then 3, in
  // order. An empty span makes no library call.
  void accept_waveform(int sample_rate, std::span<const float> samples) override {
    // The library takes an int32 count; feed longer chunks in pieces.
    constexpr std::size_t kMax = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
    while (!samples.empty()) {
      const std::size_t n = std::min(samples.size(), kMax);
      api_->accept_waveform(stream_, sample_rate, samples.data(), static_cast<std::int32_t>(n));
      samples = samples.subspan(n);
    }
  }
  void input_finished() override { api_->input_finished(stream_); }
  bool is_ready() override { return api_->is_ready(rec_, stream_) != 0; }
  void decode() override { api_->decode(rec_, stream_); }
  bool is_endpoint() override { return api_->is_endpoint(rec_, stream_) != 0; }
  // The view points into the library's own text, with no copy. It dies at the next result_json()
  // or with the stream, so a caller that needs it longer must copy it. A null result becomes
  // nullopt, which is distinct from an empty text.
  std::optional<std::string_view> result_json() override {
    release_json();
    json_ = api_->result_json(rec_, stream_);
    if (json_ == nullptr) return std::nullopt;
    return std::string_view(json_);
  }
  void reset() override { api_->reset(rec_, stream_); }

 private:
  void release_json() {
    if (json_ != nullptr) api_->destroy_result_json(json_);
    // Clearing the pointer keeps the destructor, or a read after a null result, from freeing the
    // same text twice.
    json_ = nullptr;
  }

  const sherpa::Api* api_;
  const sherpa::SherpaOnnxOnlineRecognizer* rec_;
  const sherpa::SherpaOnnxOnlineStream* stream_;
  const char* json_ = nullptr;  // the last result, the library's; freed at the next read
};

class SherpaRecognizer final : public StreamingRecognizer {
 public:
  SherpaRecognizer(const sherpa::Api* api, const sherpa::SherpaOnnxOnlineRecognizer* rec) : api_(api), rec_(rec) {}
  ~SherpaRecognizer() override { api_->destroy_recognizer(rec_); }

  std::unique_ptr<RecognizerStream> open_stream(std::string_view hotwords) override {
    const sherpa::SherpaOnnxOnlineStream* s = nullptr;
    if (hotwords.empty()) {
      s = api_->create_stream(rec_);
    } else {
      // A string_view need not end in a null character, which the C call relies on, so the words
      // are copied first. The copy lives until the end of this block.
      const std::string text(hotwords);
      s = api_->create_stream_with_hotwords(rec_, text.c_str());
    }
    // None made: the caller says so.
    if (s == nullptr) return nullptr;
    return std::make_unique<SherpaStream>(api_, rec_, s);
  }

 private:
  const sherpa::Api* api_;
  const sherpa::SherpaOnnxOnlineRecognizer* rec_;
};

}  // namespace

// The loader keeps its own copy of the path. The library is opened when the loader runs, so a bad
// path shows up as a model_load error then and not here.
RecognizerLoader sherpa_loader(std::filesystem::path library) {
  return [library = std::move(library)](const RecognizerConfig& c) -> Result<std::unique_ptr<StreamingRecognizer>> {
    auto api = sherpa::open_library(library);
    if (!api) return std::unexpected(TranscriptionError::model_load(api.error().message));
    // Every setting not named stays zero or empty: the library's default.
    sherpa::SherpaOnnxOnlineRecognizerConfig cfg{};
    cfg.feat_config.sample_rate = c.sample_rate;
    cfg.feat_config.feature_dim = c.feature_dim;
    // These c_str() pointers borrow from the strings in c, which must stay alive and unchanged
    // until create_recognizer returns.
    cfg.model_config.transducer.encoder = c.encoder.c_str();
    cfg.model_config.transducer.decoder = c.decoder.c_str();
    cfg.model_config.transducer.joiner = c.joiner.c_str();
    cfg.model_config.tokens = c.tokens.c_str();
    cfg.model_config.num_threads = c.num_threads;
    cfg.model_config.provider = c.provider.c_str();
    cfg.model_config.debug = c.debug ? 1 : 0;
    // An empty type leaves the pointer null from the zeroed config, rather than pointing at an
    // empty string.
    if (!c.model_type.empty()) cfg.model_config.model_type = c.model_type.c_str();
    if (c.bpe_vocab) {
      cfg.model_config.modeling_unit = "bpe";
      cfg.model_config.bpe_vocab = c.bpe_vocab->c_str();
    }
    cfg.decoding_method = c.decoding_method.c_str();
    cfg.max_active_paths = c.max_active_paths;
    cfg.enable_endpoint = c.enable_endpoint ? 1 : 0;
    cfg.rule1_min_trailing_silence = c.rule1_min_trailing_silence;
    cfg.rule2_min_trailing_silence = c.rule2_min_trailing_silence;
    cfg.rule3_min_utterance_length = c.rule3_min_utterance_length;
    cfg.hotwords_score = c.hotwords_score;
    cfg.blank_penalty = c.blank_penalty;
    // The library's runtime throws on a model file it cannot parse (its own words, with the
    // path); that is the model's failure, not the program's. Memory or a thread it could not
    // have is this load's failure and says nothing of the files.
    const sherpa::SherpaOnnxOnlineRecognizer* rec = nullptr;
    try {
      rec = (*api)->create_recognizer(&cfg);
    } catch (...) {
      // The text must be taken inside the handler, while the exception is still the current one.
      std::string text = support::current_exception_text();
      // The two kinds read differently to the user: model_load shows its text in display(), while
      // model_unusable shows a fixed message and keeps the text for detail().
      if (support::current_exception_is_the_callers()) {
        return std::unexpected(TranscriptionError::model_load("the recognizer library could not load the model: " + text));
      }
      return std::unexpected(TranscriptionError::model_unusable(std::move(text)));
    }
    if (rec == nullptr) return std::unexpected(TranscriptionError::model_load("OnlineRecognizer::create returned None"));
    // The recognizer and its streams keep this api pointer for their destroy calls, so it must
    // outlive them.
    return std::make_unique<SherpaRecognizer>(*api, rec);
  };
}

// The default path is worked out now, not when the returned loader runs.
RecognizerLoader sherpa_loader() { return sherpa_loader(sherpa::default_library_path()); }

}  // namespace velmorrith::transcription::local
