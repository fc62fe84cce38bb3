/*
 * Turns transcription errors into text and supplies NullSession, a session that accepts no work.
 * display() gives the user's wording and detail() the diagnostic one; they differ for ModelFetch
 * and ModelUnusable, where display() leaves out the stored text. NullSession answers pushes and
 * configuration with a closed error, and asking it for events ends the program through
 * stop_program.
 */
#include "velmorrith/transcription/transcription.hpp"

#include <cstdio>
#include <cstdlib>

#include "velmorrith/egress/fetch.hpp"

namespace velmorrith::transcription {

std::string_view wire_value(TierKind tier) { return tier == TierKind::Cloud ? "cloud" : "local"; }

TranscriptionError TranscriptionError::model_unusable(std::string text) {
  TranscriptionError e{Kind::ModelUnusable, std::move(text)};
  e.cause_ = egress::FailureCause::unusable;
  return e;
}

std::string TranscriptionError::display() const {
  switch (kind_) {
    case Kind::Connection: return "transcription connection error: " + text_;
    case Kind::Protocol: return "transcription protocol error: " + text_;
    case Kind::ModelLoad: return "could not load local transcription model: " + text_;
    case Kind::ModelFetch: return std::string(egress::failure_text(cause_));
    case Kind::DownloadCancelled: return "the speech model download was cancelled";
    case Kind::Closed: return "session already closed";
    case Kind::ModelUnavailable: return std::string(kSpeechModelUnavailable);
    case Kind::ModelUnusable: return std::string(kSpeechModelUnusable);
    case Kind::Refused: return text_;
  }
  // Reached only if kind_ holds none of the listed values. Without a default label, compilers can
  // warn when a new Kind is not handled.
  return "session already closed";
}

std::string TranscriptionError::detail() const {
  if (kind_ == Kind::ModelFetch) return "could not fetch local transcription model: " + text_;
  if (kind_ == Kind::ModelUnusable) return "could not load local transcription model: " + text_;
  return display();
}

Status NullSession::push_audio(AudioSource, std::span<const float>, std::int64_t) {
  return std::unexpected(TranscriptionError::closed());
}

Status NullSession::configure(std::vector<KeyTerm>) { return std::unexpected(TranscriptionError::closed()); }

SharedEvents NullSession::events() { stop_program("NullSession is never polled for events"); }

// Closing succeeds with zero totals, however often it is called.
Result<SessionTotals> NullSession::close() { return SessionTotals{0.0, 0}; }

void stop_program(std::string_view message) {
  // The length is passed because a string_view need not end in a null character.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace velmorrith::transcription
