// LocalSession: one recognizer stream per source, decoding on the caller's thread.

#include <map>

#include "dither.hpp"
#include "velmorrith/support/mutex.hpp"
#include "velmorrith/support/try.hpp"
#include "velmorrith/transcription/local.hpp"

namespace velmorrith::transcription::local {

namespace fs = std::filesystem;

namespace {

// The reading of one result text, kept because a stream answers the same text for chunk after
// chunk until it decodes something new, and reading is a pure function of the text.
struct ReadResult {
  std::string json;                       // the text read
  std::optional<RecognizerResult> result;  // read_result(json)
  bool text = false;                       // result && carries_text(result->text)
};

// Reads `json` into `r`, reusing the room of the text kept before.
void read_into(std::optional<ReadResult>& r, std::string_view json) {
  if (!r) r.emplace();
  r->json.assign(json);
  r->result = read_result(json);
  r->text = r->result && carries_text(r->result->text);
}

struct SourceStream {
  Stream stream;
  std::optional<std::int64_t> last_t_us;  // of the last chunk fed since the stream opened
  std::optional<ReadResult> last_read;    // of the stream's last result text
};

class LocalSession final : public TranscriptionSession {
 public:
  // The session with a stream per source; the first stream the recognizer does not open is the
  // error.
  static Result<SessionPtr> open(std::shared_ptr<Recognizer> recognizer, const SessionSettings& settings) {
    std::unique_ptr<LocalSession> session(new LocalSession(std::move(recognizer)));
    const std::string hotwords = hotword_text(settings.key_terms);
    for (AudioSource source : settings.sources) {
      VEL_ASSIGN_OR_RETURN(Stream stream, session->recognizer_->open_stream(hotwords));
      // A source listed twice gets a fresh stream; the earlier one is destroyed.
      session->streams_.insert_or_assign(source, SourceStream{std::move(stream), std::nullopt, std::nullopt});
    }
    return SessionPtr(std::move(session));
  }

  Status push_audio(AudioSource source, std::span<const float> samples, std::int64_t t_us) override {
    if (!sender_) return std::unexpected(TranscriptionError::closed());
    auto it = streams_.find(source);
    if (it == streams_.end()) {
      return std::unexpected(TranscriptionError::protocol("no open stream for " + std::string(debug_name(source))));
    }
    scratch_.resize(samples.size());
    dither_.add(samples, scratch_);
    if (auto stats = stats_.lock()) **stats += seconds_of(samples.size());

    SourceStream& s = it->second;
    s.last_t_us = t_us;
    VEL_ASSIGN_OR_RETURN(const StepResult step, s.stream.feed(scratch_));
    // No result at all reads as an unreadable one.
    const ReadResult* r = nullptr;
    if (step.json) {
      if (!s.last_read || s.last_read->json != *step.json) read_into(s.last_read, *step.json);
      r = &*s.last_read;
    }
    const bool readable = r != nullptr && r->result;
    if (r != nullptr && r->text && !step.endpoint) {
      send(event::Interim{source, t_us, r->result->text});
    } else if (r != nullptr && r->text) {
      send(event::Final{source, t_us, r->result->text});
      send(event::Turn{source});
      VEL_TRY(s.stream.reset());
    } else if (step.endpoint) {
      // An unreadable result still ends the turn; silence or a lone filler ends nothing.
      if (!readable) send(event::Turn{source});
      VEL_TRY(s.stream.reset());
    }
    return {};
  }

  Status configure(std::vector<KeyTerm> key_terms) override {
    if (!sender_) return std::unexpected(TranscriptionError::closed());
    const std::string hotwords = hotword_text(key_terms);
    for (auto& [source, s] : streams_) {
      VEL_ASSIGN_OR_RETURN(Stream stream, recognizer_->open_stream(hotwords));
      s = SourceStream{std::move(stream), std::nullopt, std::nullopt};
    }
    return {};
  }

  SharedEvents events() override { return receiver_; }

  Result<SessionTotals> close() override {
    if (!sender_) return std::unexpected(TranscriptionError::closed());
    // The utterance in progress has been shown as interims; settle it rather than lose it.
    for (auto& [source, s] : streams_) {
      if (!s.last_t_us) continue;
      // A library that fails here loses only the unsettled utterance; the session still closes.
      const auto finished = s.stream.finish();
      const auto result = finished && *finished ? read_result(**finished) : std::nullopt;
      if (result && carries_text(result->text)) send(event::Final{source, *s.last_t_us, result->text});
    }
    streams_.clear();
    recognizer_.reset();
    sender_.reset();
    SessionTotals totals;
    if (auto stats = stats_.lock()) totals.audio_seconds = **stats;
    return totals;
  }

  double audio_seconds() override { return 0.0; }

 private:
  explicit LocalSession(std::shared_ptr<Recognizer> recognizer) : recognizer_(std::move(recognizer)) {
    auto [tx, rx] = support::make_channel<TranscriptionEvent>();
    sender_.emplace(std::move(tx));
    receiver_ = std::make_shared<EventReceiver>(std::move(rx));
  }

  void send(TranscriptionEvent e) {
    // Nobody listening any more is not this session's failure.
    (void)sender_->send(std::move(e));
  }

  std::shared_ptr<Recognizer> recognizer_;
  std::map<AudioSource, SourceStream> streams_;
  support::PoisonableMutex<double> stats_{"local transcription statistics lock", 0.0};
  dither::Generator dither_{kDitherSeed};
  std::optional<EventSender> sender_;  // empty once closed
  SharedEvents receiver_;
  std::vector<float> scratch_;  // the dithered copy of the chunk being fed
};

}  // namespace

Status LocalTranscriptionProvider::open(const fs::path& model_root) {
  if (!speech_model::speech_model_files_present(model_root, cache_.source())) return {};
  VEL_TRY(cache_.load(model_root));
  return {};
}

Result<SessionPtr> LocalTranscriptionProvider::start_session(const fs::path& model_root, SessionSettings settings) {
  VEL_ASSIGN_OR_RETURN(auto recognizer, cache_.load(model_root));
  return LocalSession::open(std::move(recognizer), settings);
}

Result<SessionPtr> LocalTranscriptionProvider::start(SessionSettings settings) {
  return start_session(model_root_, std::move(settings));
}

}  // namespace velmorrith::transcription::local
