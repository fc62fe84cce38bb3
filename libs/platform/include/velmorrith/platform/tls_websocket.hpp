#pragma once
// A WebSocket client over TLS (wss), for streaming to outside services.
//
// TLS is OpenSSL at version 1.2 or newer, with the system's trusted roots (plus, in tests, one
// more root given as PEM), server name indication and a host-name check of the peer's
// certificate against `host`. There is no way to skip verification.
//
// Every step runs asynchronously on the connection's own io_context and is bounded: the whole
// opening sequence by `connect_deadline`, each send by `write_timeout`, the closing handshake by
// `close_timeout`. A read waits at most the time it is given; a read that yields nothing in that
// time stays pending, so a message that was half received when the time ran out goes on arriving
// at the next read. One message is at most `read_message_max` bytes; a longer one fails the read
// before its payload is buffered.
//
// Failure causes are built from error codes and their categories only, never from the request
// target, the headers or anything the peer sent, so no secret handed in can reach an error text.
//
// Thread safety: one connection is used by one thread at a time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmorrith::platform::wss {

// One address to try for a TCP connection: a numeric IPv4 or IPv6 address and a port.
struct Endpoint {
  std::string address;
  std::uint16_t port = 0;
};

// Turns (host, port) into the addresses to try, in order, or a cause. Tests point a provider's
// host at a loopback peer this way while the server name and verification stay the host's.
using Dialer = std::function<std::expected<std::vector<Endpoint>, std::string>(std::string_view host, std::uint16_t port)>;

// The opening sequence's steps, in order, for the caller's error texts.
enum class Step : std::uint8_t {
  tcp_connect,    // name resolution and TCP connection
  set_nodelay,
  tls_setup,      // building the TLS client
  tls_handshake,  // includes the certificate and host-name check
  ws_request,     // building the upgrade request (a target or header it cannot carry)
  ws_handshake,
};

struct ConnectError {
  Step step;
  std::string cause;
};

struct ClientOptions {
  std::string host;          // DNS name: TLS server name, verified name and Host header
  std::uint16_t port = 443;
  std::string target = "/";  // request target: path and query
  std::vector<std::pair<std::string, std::string>> headers;  // added to the upgrade request
  std::chrono::milliseconds connect_deadline{10'000};
  std::chrono::milliseconds write_timeout{10'000};
  std::chrono::milliseconds close_timeout{1'000};
  std::size_t read_message_max = 4u << 20;
  std::string extra_root_pem;  // one more trusted root certificate (tests); empty: none
  Dialer dialer;               // null: the system resolver
  // A stop request ends the opening sequence at once; the step it cut off fails with "stopped".
  // An open connection no longer looks at it.
  std::stop_token stop;
};

// What one read gave.
struct ReadResult {
  enum class Kind : std::uint8_t {
    nothing,  // no whole message within the time given
    text,     // `data` is the message
    binary,   // `data` is the message's bytes
    closed,   // the peer's close frame arrived; `close_code` unless it carried none
    failed,   // `data` is the cause; the connection is unusable
  };
  Kind kind = Kind::nothing;
  std::string data;
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
};

class Connection {
 public:
  // Runs the opening sequence. The error names the step that failed, including a step cut off
  // by the deadline ("timed out" as its cause).
  [[nodiscard]] static std::expected<std::unique_ptr<Connection>, ConnectError> open(ClientOptions options);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one text message; the error is the cause.
  [[nodiscard]] std::expected<void, std::string> send_text(std::string_view text);
  // Reads one message, waiting at most `wait`. Pings are answered inside the read.
  [[nodiscard]] ReadResult read(std::chrono::milliseconds wait);
  // Sends a close frame without a status code and waits up to close_timeout (or `answer_wait`)
  // for the peer's answer; then the connection is dropped either way. Errors are not reported.
  void close();
  void close(std::chrono::milliseconds answer_wait);

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorrith::platform::wss
