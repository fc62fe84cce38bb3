#pragma once
// Test support: a certificate authority generated at test time and a scriptable HTTPS server on
// 127.0.0.1 (an ephemeral port) whose certificate that authority signed.
//
// Each response is scripted by a handler: status, headers, body, gzip, the announced length (or
// none), a cut connection, a stall, a trickle. The server records every request it read.
//
// Thread safety: the handler runs on the server's connection threads (one per connection), so
// it must be safe to call concurrently. stop() (also run by the destructor) ends every
// connection, including stalled ones, and joins every thread the server started.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "velmorrith/support/error.hpp"

namespace velmorrith::egress_testing {

// A leaf certificate and its key (PEM).
struct LeafCert {
  std::string cert_pem;
  std::string key_pem;
};

// A CA key and self-signed certificate, and a leaf for 127.0.0.1 (and any DNS names asked for)
// signed by it (P-256).
struct TestCa {
  std::string ca_cert_pem;
  std::string ca_key_pem;
  std::string leaf_cert_pem;
  std::string leaf_key_pem;

  [[nodiscard]] static support::Result<TestCa> generate();
  // The same, with the leaf also valid for these DNS names.
  [[nodiscard]] static support::Result<TestCa> generate(const std::vector<std::string>& dns_names);
  // A further leaf for the DNS name `host`, signed by this CA.
  [[nodiscard]] support::Result<LeafCert> issue_leaf(std::string_view host) const;
};

struct HttpRequest {
  std::string method;
  std::string target;  // the path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (case-insensitive), or empty.
  [[nodiscard]] std::string header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool gzip = false;  // send `body` gzip-compressed with "Content-Encoding: gzip"
  // The announced length: the size of what is sent unless overridden; `no_length` sends none
  // (the body then ends when the connection closes).
  std::optional<std::uint64_t> content_length;
  bool no_length = false;
  // Close the connection after this many body bytes.
  std::optional<std::size_t> cut_after;
  // Stop sending after this many body bytes and hold the connection open until stop().
  std::optional<std::size_t> stall_after;
  // Send the body at this pace (bytes per second), a write each `trickle_step`; 0: as fast as
  // possible.
  std::size_t trickle_bytes_per_second = 0;
  std::chrono::milliseconds trickle_step{100};
  // Hold the connection before sending anything (not even headers) until stop().
  bool stall_before_headers = false;

  static HttpResponse ok(std::string body) {
    HttpResponse r;
    r.body = std::move(body);
    return r;
  }
  static HttpResponse with_status(int status) {
    HttpResponse r;
    r.status = status;
    return r;
  }
  static HttpResponse redirect(std::string location, int status = 302) {
    HttpResponse r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
  }
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpsServer {
 public:
  [[nodiscard]] static support::Result<std::unique_ptr<HttpsServer>> start(const TestCa& ca, HttpHandler handler);
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>"
  [[nodiscard]] std::string origin() const;
  // Every request read so far, in arrival order.
  [[nodiscard]] std::vector<HttpRequest> requests() const;
  [[nodiscard]] std::size_t request_count() const;

  void stop();

  struct Impl;

 private:
  explicit HttpsServer(std::unique_ptr<Impl> impl, std::uint16_t port);
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// gzip-compresses `data` (for scripting bodies that are already compressed, such as a bomb).
[[nodiscard]] std::string gzip_compress(std::string_view data);

// Threads of this process now (from /proc/self/task).
[[nodiscard]] std::size_t thread_count();

// Whether the thread count comes to `n` within a few seconds. A joined thread can stay in
// /proc/self/task for a moment after pthread_join returns (the kernel wakes the joiner before it
// reaps the task), so a count taken right after a join is compared through this.
[[nodiscard]] bool thread_count_becomes(std::size_t n);

}  // namespace velmorrith::egress_testing
