#pragma once
// The on-device tier: a streaming transducer recognizer (the sherpa-onnx library) turned into a
// TranscriptionSession with one recognizer stream per audio source.
//
// One loaded recognizer is kept per process in RecognizerCache and shared by every session on
// the same model directory; the thread "local-asr-idle" unloads it once no session holds it and
// 300 s have passed since it was last loaded or handed out.
//
// Ownership: a Recognizer is shared (cache and sessions); each session owns its streams, and a
// stream holds its recognizer, so it never outlives it. Thread safety: calls into one recognizer
// are serialised by its own lock (a local route and a failover's local tier may share it); a
// session is driven by one thread at a time and starts no thread of its own.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "velmorrith/support/clock.hpp"
#include "velmorrith/transcription/speech_model.hpp"
#include "velmorrith/transcription/transcription.hpp"

namespace velmorrith::transcription::local {

inline constexpr int kSampleRate = 16'000;
inline constexpr std::chrono::seconds kIdleCheckEvery{30};
inline constexpr std::chrono::seconds kIdleUnloadAfter{300};
inline constexpr std::uint32_t kDitherSeed = 0x9E3779B9u;
inline constexpr float kDitherAmplitude = 0.00003f;
inline constexpr std::string_view kIdleThreadName = "local-asr-idle";
// What the cache answers (ModelLoad) for a model whose files are not all here: it never fetches.
inline constexpr std::string_view kModelFilesNotHere = "the on-device speech model's files are not all on this computer";

// ---- the recognizer library, as the tier sees it (the real library or a scripted fake)

// One stream of a recognizer. REQUIRES: calls are serialised with every other call into the
// same recognizer (Stream does that). The library may throw from any call (its runtime reports
// a model it cannot run that way); Stream turns that into an error of the call.
class RecognizerStream {
 public:
  virtual ~RecognizerStream() = default;
  virtual void accept_waveform(int sample_rate, std::span<const float> samples) = 0;
  virtual void input_finished() = 0;
  [[nodiscard]] virtual bool is_ready() = 0;
  virtual void decode() = 0;
  [[nodiscard]] virtual bool is_endpoint() = 0;
  // The result as the library's JSON text; nothing when the library gave none. The text stays
  // valid until the next call into this stream (it is read after every chunk, so it is not copied).
  [[nodiscard]] virtual std::optional<std::string_view> result_json() = 0;
  virtual void reset() = 0;
};

class StreamingRecognizer {
 public:
  virtual ~StreamingRecognizer() = default;
  // A new stream; with `hotwords` (phrases one per line) unless it is empty. Null when the
  // library made none; it may also throw.
  [[nodiscard]] virtual std::unique_ptr<RecognizerStream> open_stream(std::string_view hotwords) = 0;
};

// The settings of one recognizer load. The defaults are the tier's; only the model paths and
// the vocabulary vary. Rule values of 0 leave the library's own (2.4 s, 1.2 s, 20 s).
struct RecognizerConfig {
  std::string encoder, decoder, joiner, tokens;
  std::optional<std::string> bpe_vocab;  // sets modeling unit "bpe" when present
  int sample_rate = kSampleRate;
  int feature_dim = 80;
  int num_threads = 1;
  std::string provider = "cpu";
  bool debug = false;
  std::string model_type;  // empty: the library's guess
  std::string decoding_method = "modified_beam_search";
  int max_active_paths = 4;
  bool enable_endpoint = true;
  float rule1_min_trailing_silence = 0.0f;  // seconds
  float rule2_min_trailing_silence = 0.0f;  // seconds
  float rule3_min_utterance_length = 0.0f;  // seconds
  float hotwords_score = 2.5f;
  float blank_penalty = 0.0f;
};

// May throw (the library's creation does when a model file does not parse); the cache turns that
// into ModelUnusable.
using RecognizerLoader = std::function<Result<std::unique_ptr<StreamingRecognizer>>(const RecognizerConfig&)>;

// Creates recognizers through the sherpa-onnx library at `library` (absolute). A library that
// cannot be opened, or a recognizer it does not create, is a ModelLoad error ("OnlineRecognizer::
// create returned None" for the latter); a model file it throws on is ModelUnusable with the
// library's words.
[[nodiscard]] RecognizerLoader sherpa_loader(std::filesystem::path library);
// sherpa_loader with the library the build copied beside the program.
[[nodiscard]] RecognizerLoader sherpa_loader();

class Stream;

// A loaded recognizer with the lock that serialises every call into it.
class Recognizer : public std::enable_shared_from_this<Recognizer> {
 public:
  [[nodiscard]] static std::shared_ptr<Recognizer> make(std::unique_ptr<StreamingRecognizer> impl);
  // A new stream; ModelUnusable with the library's words when it throws or makes none.
  [[nodiscard]] Result<Stream> open_stream(std::string_view hotwords);

 private:
  friend class Stream;
  explicit Recognizer(std::unique_ptr<StreamingRecognizer> impl) : impl_(std::move(impl)) {}
  std::mutex calls_;  // held for every call into impl_ or one of its streams
  std::unique_ptr<StreamingRecognizer> impl_;
};

// What one fed chunk left the stream at. `json` stays valid until the next call into the stream.
struct StepResult {
  bool endpoint = false;
  std::optional<std::string_view> json;
};

// One recognizer stream; holds its recognizer. Move-only.
class Stream {
 public:
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();

  // Each call that the library throws from fails with ModelUnusable and its words; the
  // recognizer's lock is released and the stream may be tried again.
  // Feeds the samples, decodes what is ready, and reads the endpoint flag and the result.
  [[nodiscard]] Result<StepResult> feed(std::span<const float> samples);
  // Marks the input finished, decodes the rest and reads the result (valid as feed's).
  [[nodiscard]] Result<std::optional<std::string_view>> finish();
  [[nodiscard]] Status reset();

 private:
  friend class Recognizer;
  Stream(std::shared_ptr<Recognizer> owner, std::unique_ptr<RecognizerStream> impl)
      : owner_(std::move(owner)), impl_(std::move(impl)) {}
  void release();
  std::shared_ptr<Recognizer> owner_;
  std::unique_ptr<RecognizerStream> impl_;
};

// ---- results

// The library's result; only `text` is read.
struct RecognizerResult {
  std::string text;
};

// The result read from its JSON text; nothing when it is not a JSON object with a string "text".
[[nodiscard]] std::optional<RecognizerResult> read_result(std::string_view json);

// Whether `text` is worth sending: not empty and not a single filler word ("um.", "THE", ...).
[[nodiscard]] bool carries_text(std::string_view text);

// ---- hotwords

// The term as the recognizer's hotword list takes it: letters and digits (Unicode) and "'" kept,
// ASCII letters upper-cased, every other character a separator, words joined by single spaces.
[[nodiscard]] std::string normalize_hotword(std::string_view term);
// The non-empty normalised terms, in order (duplicates kept).
[[nodiscard]] std::vector<std::string> hotword_phrases(std::span<const std::string> terms);
// The stream hotword text of the key terms: their phrases joined with "\n".
[[nodiscard]] std::string hotword_text(std::span<const KeyTerm> terms);

// ---- paths

// The path's text, or ModelLoad "<path> is not valid UTF-8".
[[nodiscard]] Result<std::string> path_text(const std::filesystem::path& path);

// ---- the cache

class RecognizerCache {
 public:
  struct Options {
    std::shared_ptr<support::Clock> clock = support::system_clock();
    RecognizerLoader loader;
    speech_model::ModelSource source = speech_model::default_source();
    // Called after every fresh load, once the cache's lock is released.
    std::function<void()> after_fresh_load;
  };

  explicit RecognizerCache(Options options);
  // The process's cache: real clock, the sherpa-onnx library, the program's file table, and the
  // idle unloader started after a fresh load.
  [[nodiscard]] static RecognizerCache& global();

  // The recognizer for `model_root`: the cached one when its directory is the same, else a
  // fresh load of the files here that replaces the cached one. A file missing is ModelLoad
  // kModelFilesNotHere: nothing is fetched.
  [[nodiscard]] Result<std::shared_ptr<Recognizer>> load(const std::filesystem::path& model_root);

  // One check of the unloader: empties the slot when its recognizer is unshared and its
  // last use is at least 300 s old. Answers whether it did.
  bool unload_if_idle();
  // Checks every 30 s until `stop` is requested.
  void idle_loop(std::stop_token stop);

  // Whether a recognizer is loaded, and for which directory.
  [[nodiscard]] std::optional<std::filesystem::path> loaded_dir() const;
  [[nodiscard]] const speech_model::ModelSource& source() const { return options_.source; }

 private:
  struct Slot {
    std::filesystem::path model_dir;
    support::Clock::MonoTime last_used;
    std::shared_ptr<Recognizer> recognizer;
  };

  // Constant after construction.
  const Options options_;
  // Held for a whole load, so sessions that start together load once.
  mutable std::mutex mutex_;
  std::optional<Slot> slot_;  // guarded by mutex_
};

// RecognizerCache::global().load(model_root).
[[nodiscard]] Result<std::shared_ptr<Recognizer>> load_recognizer(const std::filesystem::path& model_root);

// Starts the thread "local-asr-idle" over the global cache on the first call in the process;
// later calls (and concurrent ones, once it has started) do nothing. A thread that cannot be
// started is not retried: the recognizer then stays loaded. It runs for as long as the process
// does and is stopped and joined as the process ends, before the cache and clock it uses go.
void start_idle_unloader();
// The body of "local-asr-idle": the global cache's idle loop until `stop` is requested.
void idle_unloader_loop(std::stop_token stop);

// ---- the provider

class LocalTranscriptionProvider final : public TranscriptionProvider {
 public:
  explicit LocalTranscriptionProvider(std::filesystem::path model_root,
                                      RecognizerCache& cache = RecognizerCache::global())
      : model_root_(std::move(model_root)), cache_(cache) {}

  // Loads the recognizer ahead of a session when all model files exist; does nothing (and
  // succeeds) when one is missing. Never downloads.
  [[nodiscard]] Status open(const std::filesystem::path& model_root);
  // A session with one stream per source (a source listed twice gets a fresh stream) and the
  // key terms as hotwords. Never downloads: a file missing is the cache's ModelLoad.
  [[nodiscard]] Result<SessionPtr> start_session(const std::filesystem::path& model_root, SessionSettings settings);

  // start_session / open with this provider's model root.
  [[nodiscard]] Result<SessionPtr> start(SessionSettings settings) override;
  [[nodiscard]] Status prewarm() { return open(model_root_); }
  [[nodiscard]] TierKind tier() const override { return TierKind::Local; }
  [[nodiscard]] const std::filesystem::path& model_root() const { return model_root_; }

 private:
  const std::filesystem::path model_root_;
  RecognizerCache& cache_;
};

}  // namespace velmorrith::transcription::local
