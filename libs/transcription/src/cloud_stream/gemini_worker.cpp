// g++ 12 reports moving a command out of the channel's optional as a use of uninitialised
// memory (a known false positive of its variant-in-optional analysis at -O2).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <algorithm>
#include <string>

#include "velmorrith/support/try.hpp"
#include "velmorrith/transcription/gemini.hpp"

namespace velmorrith::transcription::cloud_stream {

namespace {

// Overwrites a secret before its memory is released.
void wipe(std::string& secret) {
  // clear() alone would leave most of the characters in the buffer, so they are overwritten first.
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

// One worker's connection-bound state and its loop.
class GeminiWorker {
 public:
  // Credentials and options are held by reference and must outlive the worker; options.clock is
  // dereferenced and must not be null.
  GeminiWorker(GeminiCredentialSource& credentials, const GeminiOptions& options, std::vector<std::string> languages,
               std::vector<std::string> key_terms, WorkerInputs inputs)
      : credentials_(credentials),
        options_(options),
        clock_(*options.clock),
        in_(std::move(inputs)),
        name_(debug_name(in_.source)),
        languages_(std::move(languages)),
        key_terms_(std::move(key_terms)),
        usage_(options.clock),
        counters_{usage_.audio_bytes, last_send_, *in_.sent, clock_} {}

  // Each round opens a connection and streams on it until stream() asks for another or ends. A
  // failed connect ends the worker too. The detector is created once and kept across reconnects.
  void run() {
    if (!server_activity_detection()) detector_.emplace();
    while (connect() && stream() == Next::Reconnect) {
    }
    // The end: what the detector still holds is dropped, the rest of the traffic declared, and
    // the connection dropped without a close frame.
    detector_.reset();
    usage_.flush();
    connection_.reset();
  }

 private:
  enum class Next { Reconnect, End };

  TextSend sender() {
    // The connection is looked up at each call, so the sender must not be used once connection_
    // has been reset.
    return [this](std::string_view text) { return connection_->send_text(text); };
  }

  bool connect() {
    // The session's awaiting_service reads this flag; it turns true again once a connection is
    // open, before the setup is sent.
    in_.answered->store(false);
    if (detector_) detector_->reset_speech();
    const std::function<std::expected<std::string, std::string>()> fetch = [this] { return credentials_.fetch(); };
    const std::function<Result<ConnectionPtr>(std::string)> open = [this](std::string url) {
      return connect_gemini(std::move(url), options_, in_.stop);
    };
    auto connected = connect_with_retry(fetch, open, clock_, in_.stop);
    if (!connected) {
      (void)in_.emitter.emit(event::Error{name_ + " connect failed: " + connected.error().display()});
      return false;
    }
    connection_ = std::move(*connected);
    in_.answered->store(true);
    // build_setup empties handle_, so a later reconnect can resume only with a handle received on
    // this connection.
    const std::string setup = build_setup(languages_, key_terms_, handle_).to_json();
    if (auto sent = connection_->send_text(setup); !sent) {
      (void)in_.emitter.emit(event::Error{name_ + " setup send failed: " + sent.error().display()});
      return false;
    }
    usage_.audio_bytes += setup.size();
    // Starts the keep-alive wait at the setup. An old time from before the connection could
    // trigger silence on the first pass.
    last_send_ = clock_.monotonic_now();
    return true;
  }

  // Each pass sends all the queued audio, then silence if the line has been idle, then takes at
  // most one command and one incoming message. Every path that resets the connection returns
  // straight away, as `send` depends on it.
  Next stream() {
    const TextSend send = sender();
    while (true) {
      if (usage_.flush_due()) usage_.flush();
      if (auto sent = send_queued(send); !sent) return fail(" audio send failed: ", sent.error());
      if (clock_.monotonic_now() - last_send_ >= kGeminiKeepAliveAfter) {
        // Built once and shared by all workers, which only read it.
        static const std::vector<float> silence(kKeepAliveSamples, 0.0f);
        auto sent = send_audio_chunk(send, silence);
        if (!sent) return fail(" audio send failed: ", sent.error());
        // Silence bypasses send_audio_counted, so its bytes and send time are recorded here while
        // the sent audio seconds stay as they are.
        usage_.audio_bytes += *sent;
        last_send_ = clock_.monotonic_now();
      }
      auto command = in_.commands.try_recv();
      if (command) {
        if (std::holds_alternative<stream_command::Close>(*command)) {
          // The audio end must go out while the connection is open; then any unconfirmed interim
          // text is delivered as final.
          finish_stream(send);
          emit_pending();
          return Next::End;
        }
        key_terms_ = std::get<stream_command::Configure>(std::move(*command)).key_terms;
        finish_stream(send);
        // With no handle the next setup starts a fresh session under the new key terms instead of
        // resuming the old one.
        handle_.reset();
        connection_.reset();
        return Next::Reconnect;
      }
      // Any other error just means that no command is waiting, so the loop goes on to read.
      if (command.error() == support::TryRecvError::Disconnected) {
        emit_pending();
        return Next::End;
      }
      auto read = read_text(*connection_);
      if (!read) return fail(" read failed: ", read.error());
      // Nothing has arrived yet: start the next pass, so that audio and commands get their turn.
      if (!*read) continue;
      // Counts the whole JSON message, including one that the parser then refuses.
      usage_.transcript_bytes += (*read)->size();
      auto message = parse_server_message(**read);
      if (!message) continue;  // not a message this worker understands
      if (auto next = handle(*message)) return *next;
    }
  }

  // Runs until the queue is empty. Without a detector each chunk is sent as it came; with one,
  // only the items that step() returns are sent.
  Status send_queued(const TextSend& send) {
    while (auto chunk = in_.queue->pop()) {
      if (!detector_) {
        if (auto sent = send_audio_counted(send, *chunk, counters_); !sent) return sent;
        continue;
      }
      const auto items = detector_->step(*chunk);
      if (auto sent = send_activity_items(send, items, counters_); !sent) return sent;
    }
    return {};
  }

  // The detector's last items and the end of the audio stream; failures do not matter here.
  void finish_stream(const TextSend& send) {
    if (detector_) (void)send_activity_items(send, detector_->flush(), counters_);
    (void)send(kAudioStreamEndMessage);
  }

  // The receiver gets the error first, then any unconfirmed text as a final. `step` begins with a
  // space because it directly follows the worker's name.
  Next fail(std::string_view step, const TranscriptionError& error) {
    (void)in_.emitter.emit(event::Error{name_ + std::string(step) + error.display()});
    emit_pending();
    return Next::End;
  }

  void emit_pending() {
    if (!pending_) return;
    (void)in_.emitter.emit(event::Final{in_.source, 0, std::move(*pending_)});
    // A moved-from optional still counts as filled; without the reset the next call would emit a
    // second final.
    pending_.reset();
  }

  // Empty: go on reading.
  std::optional<Next> handle(ServerMessage& message) {
    // Done before go_away is looked at, so a handle in the same message already serves the
    // reconnect. An update without a new handle leaves the earlier one in place.
    if (auto& update = message.session_resumption_update; update && update->resumable && update->new_handle) {
      handle_ = std::move(update->new_handle);
    }
    if (message.go_away) {
      emit_pending();
      connection_.reset();
      return Next::Reconnect;
    }
    if (!message.server_content) return std::nullopt;
    auto& content = *message.server_content;
    const bool turn_complete = content.turn_complete.value_or(false);
    // The service may close a turn without a final. Interim "hel" followed by a bare turnComplete
    // gives Final "hel", then Turn.
    if (turn_complete) emit_pending();
    bool delivered = true;
    if (content.interim_input_transcription && !content.interim_input_transcription->text.empty()) {
      // Copied before the next line moves the text into the event.
      pending_ = content.interim_input_transcription->text;
      delivered = in_.emitter.emit(event::Interim{in_.source, 0, std::move(content.interim_input_transcription->text)});
    } else if (content.input_transcription && !content.input_transcription->text.empty()) {
      // The final replaces the interim, which must not be emitted as a second final later.
      pending_.reset();
      delivered = in_.emitter.emit(event::Final{in_.source, 0, std::move(content.input_transcription->text)});
    } else if (turn_complete) {
      delivered = in_.emitter.emit(event::Turn{in_.source});
    }
    if (delivered) return std::nullopt;
    emit_pending();  // the receiver is gone: this fails as well
    return Next::End;
  }

  GeminiCredentialSource& credentials_;
  const GeminiOptions& options_;
  support::Clock& clock_;
  WorkerInputs in_;
  const std::string name_;
  const std::vector<std::string> languages_;
  std::vector<std::string> key_terms_;
  StreamUsage usage_;
  support::Clock::MonoTime last_send_{};
  // Initialised from usage_, last_send_, in_ and clock_, so it must stay declared after them.
  SendCounters counters_;
  ConnectionPtr connection_;
  std::optional<ActivityDetector> detector_;
  std::optional<std::string> handle_;   // the latest resumable handle since the last setup
  std::optional<std::string> pending_;  // the interim not yet confirmed by a final
};

}  // namespace

Result<ConnectionPtr> connect_gemini(std::string socket_url, const GeminiOptions& options, std::stop_token stop) {
  auto checked = check_socket_address(socket_url, options.host);
  // Wiped before the check's result is examined, so the address is erased on the failure path too.
  wipe(socket_url);
  VEL_TRY(checked);
  // The result is kept in a variable so that the checked address can be wiped before returning,
  // whether or not the connection succeeded.
  auto connected = connect_stream(*checked, options.host, {}, options.network, std::move(stop));
  wipe(*checked);
  return connected;
}

void gemini_stream_worker(GeminiCredentialSource& credentials, const GeminiOptions& options,
                          std::vector<std::string> languages, std::vector<std::string> key_terms, WorkerInputs inputs) {
  GeminiWorker(credentials, options, std::move(languages), std::move(key_terms), std::move(inputs)).run();
}

GeminiLiveProvider::GeminiLiveProvider(std::shared_ptr<GeminiCredentialSource> credentials, GeminiOptions options)
    : credentials_(std::move(credentials)), options_(std::make_shared<const GeminiOptions>(std::move(options))) {}

Result<SessionPtr> GeminiLiveProvider::start(SessionSettings settings) {
  std::vector<std::string> terms;
  terms.reserve(settings.key_terms.size());
  for (auto& term : settings.key_terms) terms.push_back(std::move(term.text));
  // The session gives this body to every source's worker, so it passes on copies of languages and
  // terms and moves neither. The shared pointers keep credentials and options alive even if the
  // provider goes first.
  WorkerBody body = [credentials = credentials_, options = options_, languages = std::move(settings.languages),
                     terms = std::move(terms)](WorkerInputs inputs) {
    gemini_stream_worker(*credentials, *options, languages, terms, std::move(inputs));
  };
  VEL_ASSIGN_OR_RETURN(auto session,
                       GeminiLiveSession::start(settings.sources, std::move(body), /*forward_configure=*/true));
  return session;
}

}  // namespace velmorrith::transcription::cloud_stream
