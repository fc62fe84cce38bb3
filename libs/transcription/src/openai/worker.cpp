// g++ 12 reports moving a command out of the channel's optional as a use of uninitialised
// memory (a known false positive of its variant-in-optional analysis at -O2).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <string>

#include "velmorrith/support/try.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/transcription/openai.hpp"

namespace velmorrith::transcription::openai {

namespace cs = cloud_stream;

namespace {

std::string short_close_text(const platform::wss::ReadResult& closed) {
  if (!closed.close_code) return "server closed the connection (no code)";
  return "server closed the connection (" + std::to_string(*closed.close_code) + ")";
}

// One worker's connection-bound state and its loop.
class Worker {
 public:
  // in_ must stay declared before name_: members are initialised in declaration order, and name_
  // reads in_.source because the parameter has been moved from by then.
  Worker(OpenAiCredentialSource& credentials, const OpenAiOptions& options, cs::WorkerInputs inputs)
      : credentials_(credentials),
        options_(options),
        clock_(*options.clock),
        in_(std::move(inputs)),
        name_(debug_name(in_.source)),
        usage_(options.clock) {}

  void run() {
    // The flush clock started with usage_, before connecting; usage_'s end declares the rest.
    auto connected = connect_with_retry(credentials_, options_.network, clock_, in_.stop);
    // This path returns without setting answered; the error event carries the reason.
    if (!connected) {
      (void)in_.emitter.emit(event::Error{name_ + " connect failed: " + connected.error().display()});
      return;
    }
    connection_ = std::move(*connected);
    in_.answered->store(true);
    // Counted from the connection, so that the first keepalive waits the full kKeepAliveAfter.
    last_send_ = clock_.monotonic_now();
    stream();
    // Dropping the connection here closes the socket without a close frame unless stop() sent one.
  }

 private:
  // Each round sends the queued audio, adds a keepalive if one is due, looks for a stop and reads
  // once. Every way out except a refused emit settles the pending text first.
  void stream() {
    PumpContext pump{upsampler_, [this](std::string_view text) { return connection_->send_text(text); },
                     usage_.audio_bytes, *in_.sent, last_send_, clock_};
    while (true) {
      if (auto pumped = pump_audio(*in_.queue, pump); !pumped) {
        return fail(name_ + " audio send failed: " + pumped.error().display());
      }
      if (clock_.monotonic_now() - last_send_ >= kKeepAliveAfter) {
        const std::string& keepalive = keepalive_message();
        if (auto sent = connection_->send_text(keepalive); !sent) {
          return fail(name_ + " keepalive send failed: " + sent.error().display());
        }
        usage_.audio_bytes += keepalive.size();
        last_send_ = clock_.monotonic_now();
      }
      // Looked at after the pump has emptied the queue, so audio queued by then goes out ahead of
      // the commit.
      if (stop_requested()) return stop();
      auto read = read_openai_text(*connection_);
      if (!read) return fail(name_ + " read failed: " + read.error().display());
      if (*read) {
        usage_.transcript_bytes += (*read)->size();
        bool server_error = false;
        for (auto& e : handle_openai_message(**read, in_.source, pending_)) {
          // Tested before e is moved from. The other events of the same message still go out
          // before the worker ends.
          server_error = server_error || std::holds_alternative<event::Error>(e);
          if (!in_.emitter.emit(std::move(e))) return;
        }
        if (server_error) return emit_pending();
      }
      if (usage_.flush_due()) usage_.flush();
    }
  }

  // A Close, or a session side that is gone. Other commands are not this provider's.
  bool stop_requested() {
    // Other commands are taken off the channel and dropped until a Close, an empty channel or a
    // disconnected one ends the loop; only the empty one means carry on.
    while (true) {
      auto command = in_.commands.try_recv();
      if (!command) return command.error() == support::TryRecvError::Disconnected;
      if (std::holds_alternative<cs::stream_command::Close>(*command)) return true;
    }
  }

  // Commit, read while items are still pending (at most 1.5 s), then settle them and close.
  void stop() {
    (void)connection_->send_text(kCommitMessage);
    // The deadline ends the wait if an item is never completed; emit_pending then reports the text
    // collected so far as final. With nothing pending there is no wait at all.
    const auto until = clock_.monotonic_now() + kStopDrain;
    while (!pending_.empty() && clock_.monotonic_now() < until) {
      auto read = read_openai_text(*connection_);
      if (!read) break;
      if (!*read) continue;
      usage_.transcript_bytes += (*read)->size();
      for (auto& e : handle_openai_message(**read, in_.source, pending_)) {
        if (!in_.emitter.emit(std::move(e))) break;
      }
    }
    emit_pending();
    connection_->close_without_status();
  }

  // flush_pending has cleared the list before the first emit, so no text can be settled twice.
  void emit_pending() {
    for (auto& e : flush_pending(in_.source, pending_)) {
      if (!in_.emitter.emit(std::move(e))) return;
    }
  }

  // The collected text goes out ahead of the error, which is then the worker's last event.
  void fail(std::string text) {
    emit_pending();
    (void)in_.emitter.emit(event::Error{std::move(text)});
  }

  // This and options_ are references, so both objects must outlive the worker; the body built in
  // OpenAiRealtimeProvider::start holds shared pointers to them.
  OpenAiCredentialSource& credentials_;
  const OpenAiOptions& options_;
  support::Clock& clock_;
  cs::WorkerInputs in_;
  const std::string name_;
  cs::StreamUsage usage_;
  cs::ConnectionPtr connection_;
  PcmUpsampler upsampler_;
  PendingItems pending_;
  support::Clock::MonoTime last_send_{};
};

}  // namespace

bool authorization_well_formed(std::string_view authorization) {
  if (authorization.size() < 7 || authorization.substr(0, 7) != "Bearer ") return false;
  if (!unicode::is_valid_utf8(authorization)) return false;
  std::size_t pos = 0;
  while (pos < authorization.size()) {
    const char32_t c = unicode::decode_next(authorization, pos);
    // Refuses control characters, U+0000 to U+001F and U+007F to U+009F. The value becomes an HTTP
    // header, where a line break would end it and begin another.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

// The address and the credential are checked before connect_stream is called, so a refusal of
// either opens no connection.
Result<cs::ConnectionPtr> connect_openai(OpenAiCredential credential, const cs::StreamNetwork& network,
                                         std::stop_token stop) {
  VEL_ASSIGN_OR_RETURN(auto checked, cs::check_socket_address(credential.socket_url, kProviderHost));
  if (!authorization_well_formed(credential.authorization)) {
    return std::unexpected(
        TranscriptionError::connection("refused the speech-to-text credential: it is malformed"));
  }
  std::vector<std::pair<std::string, std::string>> headers;
  headers.emplace_back("Authorization", std::move(credential.authorization));
  return cs::connect_stream(checked, kProviderHost, std::move(headers), network, std::move(stop));
}

Result<cs::ConnectionPtr> connect_with_retry(OpenAiCredentialSource& source, const cs::StreamNetwork& network,
                                             support::Clock& clock, std::stop_token stop) {
  // Both callbacks hold references to this call's arguments, so they must not be kept after it
  // returns. Each connection attempt gets its own copy of stop.
  const std::function<std::expected<OpenAiCredential, std::string>()> fetch = [&] { return source.fetch(); };
  const std::function<Result<cs::ConnectionPtr>(OpenAiCredential)> connect = [&](OpenAiCredential c) {
    return connect_openai(std::move(c), network, stop);
  };
  return cs::connect_with_retry(fetch, connect, clock, stop);
}

Result<std::optional<std::string>> read_openai_text(cs::StreamConnection& connection) {
  return cs::map_read(connection.read_frame(), &short_close_text);
}

// Sends until the queue is empty. A chunk whose send fails is already popped, and is neither
// retried nor counted here.
Status pump_audio(cs::CloudAudioQueue& queue, PumpContext& context) {
  while (auto chunk = queue.pop()) {
    const std::string message = append_message(encode_openai_audio(context.upsampler, *chunk));
    if (auto sent = context.send(message); !sent) return sent;
    // Bytes are those of the whole message, with base64 and JSON around the audio, while seconds
    // come from the chunk's input samples before upsampling.
    context.audio_bytes += message.size();
    context.stats.add(seconds_of(chunk->size()));
    context.last_audio = context.clock.monotonic_now();
  }
  return {};
}

void openai_stream_worker(OpenAiCredentialSource& credentials, const OpenAiOptions& options, cs::WorkerInputs inputs) {
  Worker(credentials, options, std::move(inputs)).run();
}

OpenAiRealtimeProvider::OpenAiRealtimeProvider(std::shared_ptr<OpenAiCredentialSource> credentials,
                                               OpenAiOptions options)
    : credentials_(std::move(credentials)), options_(std::make_shared<const OpenAiOptions>(std::move(options))) {}

Result<SessionPtr> OpenAiRealtimeProvider::start(SessionSettings settings) {
  // The shared pointers are copied into the body, so a running worker does not depend on the
  // provider object.
  cs::WorkerBody body = [credentials = credentials_, options = options_](cs::WorkerInputs inputs) {
    openai_stream_worker(*credentials, *options, std::move(inputs));
  };
  VEL_ASSIGN_OR_RETURN(auto session, cs::CloudStreamSession::start(settings.sources, std::move(body)));
  return session;
}

}  // namespace velmorrith::transcription::openai
