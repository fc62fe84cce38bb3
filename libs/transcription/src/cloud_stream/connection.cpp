/*
 * Opens the WebSocket to the provider and translates its results into this library's errors and
 * texts. connect_stream fills in the options, opens the socket and wraps it in a StreamConnection.
 * After that, read_text takes one frame through read_frame and hands it to map_read, which
 * separates quiet, text and the end of the connection.
 */
#include <algorithm>
#include <string>

#include <fmt/core.h>

#include "velmorrith/support/unicode.hpp"
#include "velmorrith/transcription/cloud_stream.hpp"

namespace velmorrith::transcription::cloud_stream {

namespace wss = platform::wss;

namespace {

constexpr std::size_t kCloseReasonChars = 120;

TranscriptionError step_error(const wss::ConnectError& e, std::string_view host) {
  switch (e.step) {
    case wss::Step::tcp_connect: return TranscriptionError::connection(fmt::format("TCP connect to {}: {}", host, e.cause));
    case wss::Step::set_nodelay: return TranscriptionError::connection("set_nodelay: " + e.cause);
    case wss::Step::tls_setup: return TranscriptionError::connection("TLS connector setup: " + e.cause);
    case wss::Step::tls_handshake: return TranscriptionError::connection("TLS handshake: " + e.cause);
    case wss::Step::ws_request: return TranscriptionError::connection("invalid URL: " + e.cause);
    case wss::Step::ws_handshake: return TranscriptionError::connection("WS handshake: " + e.cause);
  }
  // Reached only by a value outside the listed steps; the switch has no default case.
  return TranscriptionError::connection("WS handshake: " + e.cause);
}

// The first `n` characters of a UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // Counts whole decoded characters, so a valid text is never cut inside a multi-byte one: "é"
  // takes two bytes but counts once. A shorter text comes back whole.
  for (std::size_t count = 0; pos < s.size() && count < n; ++count) (void)unicode::decode_next(s, pos);
  return s.substr(0, pos);
}

}  // namespace

Status StreamConnection::send_text(std::string_view text) {
  auto sent = ws_->send_text(text);
  // A failed send is a Protocol error, whereas failed reads and closings are reported as
  // Connection errors.
  if (!sent) return std::unexpected(TranscriptionError::protocol("send failed: " + sent.error()));
  return {};
}

wss::ReadResult StreamConnection::read_frame() { return ws_->read(read_timeout_); }

// The shorter wait applies, so a small configured close timeout is not stretched to
// kCloseAnswerWait.
void StreamConnection::close_without_status() { ws_->close(std::min(kCloseAnswerWait, close_timeout_)); }

Result<ConnectionPtr> connect_stream(std::string_view checked_address, std::string_view provider_host,
                                     std::vector<std::pair<std::string, std::string>> headers,
                                     const StreamNetwork& network, std::stop_token stop) {
  wss::ClientOptions options;
  // Host and port do not come from the address, only the path and query do. The address is not
  // checked again here, so it must have passed check_socket_address.
  options.host = std::string(provider_host);
  options.port = 443;
  options.target = request_target(checked_address);
  options.headers = std::move(headers);
  options.connect_deadline = network.connect_deadline;
  options.write_timeout = network.write_timeout;
  options.close_timeout = network.close_timeout;
  options.read_message_max = network.read_message_max;
  options.extra_root_pem = network.extra_root_pem;
  options.dialer = network.dialer;
  options.stop = std::move(stop);
  auto ws = wss::Connection::open(std::move(options));
  if (!ws) return std::unexpected(step_error(ws.error(), provider_host));
  // The read timeout is no connection option: the wrapper keeps it and passes it to each read. The
  // close timeout goes to both.
  return std::make_unique<StreamConnection>(std::move(*ws), network.read_timeout, network.close_timeout);
}

std::string long_close_text(const wss::ReadResult& closed) {
  // Without a close code the reason is left out too. With code 1011 and reason "busy" the text
  // ends in "(1011: busy)".
  if (!closed.close_code) return "server closed the connection";
  return fmt::format("server closed the connection ({}: {})", *closed.close_code,
                     first_chars(closed.close_reason, kCloseReasonChars));
}

// An empty optional means that nothing arrived and reading can go on, while an empty text frame
// yields an optional holding an empty string. An error means the connection ended or the frame was
// unusable. close_text lets each caller word the closing its own way.
Result<std::optional<std::string>> map_read(wss::ReadResult result, std::string (*close_text)(const wss::ReadResult&)) {
  using Kind = wss::ReadResult::Kind;
  switch (result.kind) {
    case Kind::nothing: return std::optional<std::string>();
    case Kind::text: return std::optional<std::string>(std::move(result.data));
    case Kind::binary:
      // Binary frames are accepted as text, but only after this test, so callers do not receive
      // invalid UTF-8 from them.
      if (!unicode::is_valid_utf8(result.data)) {
        return std::unexpected(TranscriptionError::protocol("non-UTF-8 binary frame: invalid UTF-8 sequence"));
      }
      return std::optional<std::string>(std::move(result.data));
    case Kind::closed: return std::unexpected(TranscriptionError::connection(close_text(result)));
    // For a failed read, data holds the cause and not a message.
    case Kind::failed: return std::unexpected(TranscriptionError::connection("read failed: " + result.data));
  }
  return std::optional<std::string>();
}

Result<std::optional<std::string>> read_text(StreamConnection& connection) {
  return map_read(connection.read_frame(), &long_close_text);
}

}  // namespace velmorrith::transcription::cloud_stream
