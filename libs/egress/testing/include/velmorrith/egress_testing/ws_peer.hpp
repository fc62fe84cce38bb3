#pragma once
// Test support: a scriptable secure WebSocket server on 127.0.0.1 (an ephemeral port) that
// presents a certificate for a chosen DNS name, so a client dialled to it by a test runs its
// server-name and verification steps unchanged.
//
// Every accepted TCP connection runs the script on a thread of its own. The script drives the
// connection step by step (TLS handshake, the upgrade answer, reads, sends, pings, closes, raw
// bytes, stalls) and so can stop anywhere: silent after the TCP accept, silent after TLS, a
// refused upgrade echoing what it was sent, a close with any code and reason, a frame cut off.
// What the peer sees is recorded per connection: the server name the client asked for, the
// upgrade request and every message and close frame it read.
//
// Thread safety: the script runs on the connection threads, possibly several at once. stop()
// (also run by the destructor) unblocks every connection, stalled ones included, and joins every
// thread the server started.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velmorrith/egress_testing/https_server.hpp"
#include "velmorrith/support/error.hpp"

namespace velmorrith::egress_testing {

// One message the peer read.
struct PeerMessage {
  bool text = true;
  std::string data;
};

// What one connection showed the peer.
struct PeerRecord {
  std::string server_name;  // SNI of the TLS hello; empty when none was sent or no TLS ran
  bool upgraded = false;
  HttpRequest request;      // the upgrade request, when one was read
  std::vector<PeerMessage> messages;
  // One entry per close frame read: its code, or nullopt for a frame without one.
  std::vector<std::optional<std::uint16_t>> closes_received;
};

class WsPeerConnection {
 public:
  virtual ~WsPeerConnection() = default;
  // The TLS handshake; false when it failed (a client that refused the certificate, say).
  virtual bool tls_handshake() = 0;
  // Reads the upgrade request and answers 101; false on failure.
  virtual bool accept() = 0;
  // Reads the upgrade request and answers `status` with `body`; the connection then closes.
  virtual bool refuse(int status, std::string body) = 0;
  // tls_handshake() and accept().
  bool open() { return tls_handshake() && accept(); }

  // The next data message; nullopt once the client closed (its close frame is recorded and
  // answered) or the connection failed.
  virtual std::optional<PeerMessage> read() = 0;
  virtual bool send_text(std::string_view text) = 0;
  virtual bool send_binary(std::string_view bytes) = 0;
  virtual bool ping() = 0;
  // Sends a close frame with `code` and `reason` (nullopt code: a frame without one).
  virtual bool send_close(std::optional<std::uint16_t> code, std::string_view reason = {}) = 0;
  // Writes raw bytes on the TLS stream (a half frame, say).
  virtual bool send_raw(std::string_view bytes) = 0;
  // Ends the TCP connection without any closing handshake.
  virtual void drop() = 0;
  // Blocks until the server stops (a peer that has gone silent).
  virtual void hold() = 0;
  // Reads messages until the client closes or the connection fails, recording them.
  void drain() {
    while (read()) {
    }
  }
};

using WsScript = std::function<void(WsPeerConnection&)>;

// Which certificate the peer shows.
enum class PeerCert : std::uint8_t {
  valid,       // the host's name, signed by the test CA
  other_name,  // signed by the test CA, for another name
  untrusted,   // the host's name, signed by a CA the client does not know
};

class WsPeer {
 public:
  [[nodiscard]] static support::Result<std::unique_ptr<WsPeer>> start(const TestCa& ca, std::string host,
                                                                      WsScript script,
                                                                      PeerCert cert = PeerCert::valid);
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // TCP connections accepted so far.
  [[nodiscard]] std::size_t connection_count() const;
  // A copy of what every connection showed, in accept order.
  [[nodiscard]] std::vector<PeerRecord> records() const;
  // Waits (real time, up to `timeout_ms`) until some connection has read `n` messages in all.
  bool wait_for_messages(std::size_t n, int timeout_ms = 5000) const;
  // Waits until every connection thread that has started has finished its script.
  bool wait_for_idle(int timeout_ms = 5000) const;

  void stop();

  struct Impl;

 private:
  WsPeer(std::unique_ptr<Impl> impl, std::uint16_t port);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace velmorrith::egress_testing
