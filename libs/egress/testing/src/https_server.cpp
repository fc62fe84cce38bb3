/*
 * Runs a small HTTPS server on loopback for tests, with certificates it makes itself. TestCa
 * builds a CA and a leaf in memory as PEM text; HttpsServer::start loads the leaf, listens, and
 * hands each accepted connection to its own thread. That thread does the TLS handshake, reads one
 * request head, records it, asks the handler for a response and writes it with whatever stall, cut
 * or slow pace the response asks for. Stopping wakes stalled responses and joins the threads.
 * Helpers at the end compress bodies and count the process's threads.
 */
#include "velmorrith/egress_testing/https_server.hpp"
#include "velmorrith/support/try.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/core.h>

#include "loopback_listener.hpp"

namespace velmorrith::egress_testing {

using support::fail;
using support::Result;

namespace {

// Turns an OpenSSL free function into a deleter type, so the unique_ptr aliases below release
// their object on every return path.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Takes the oldest entry off the calling thread's error queue, so a second call reports the next
// one. An empty queue reads as 0.
std::string openssl_error() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// The memory still belongs to the BIO and has no terminating NUL, so the text is copied by length
// before the BIO is freed.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Gives the extension parser both certificates: "hash" is computed from the subject's public key
  // and "keyid" is taken from the issuer, so those must be filled in before this call.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores its own copy, so the extension is freed here whether or not adding worked;
  // -1 appends it.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A null issuer makes a self-signed certificate: the certificate stands in as its own issuer and
// `key` signs it. The signature covers all other fields, so signing comes last.
Result<X509Ptr> make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, bool is_ca,
                          long serial, const std::string& alt_names = "IP:127.0.0.1,DNS:localhost") {
  X509Ptr cert(X509_new());
  if (!cert) return fail("X509_new: {}", openssl_error());
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, so a slightly slow clock still accepts it, until seven days (604800
  // seconds) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (is_ca) {
    ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The leaf's authority key identifier is copied from this one, so a CA without it could not
    // issue leaves below.
    ok = ok && add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && add_ext(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
    ok = ok && add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    ok = ok && add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return fail("adding a certificate extension: {}", openssl_error());
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
    return fail("X509_sign: {}", openssl_error());
  }
  return cert;
}

std::string cert_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return bio_text(bio.get());
}

// Sizes are compared first, which keeps std::equal from reading past the end of `b`. The casts
// matter because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

Result<TestCa> TestCa::generate() { return generate({}); }

Result<TestCa> TestCa::generate(const std::vector<std::string>& dns_names) {
  PkeyPtr ca_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  PkeyPtr leaf_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!ca_key || !leaf_key) return fail("generating a test key: {}", openssl_error());
  auto ca = make_cert(ca_key.get(), "velmorrith test CA", nullptr, nullptr, true, 1);
  VEL_TRY(ca);
  std::string names = "IP:127.0.0.1,DNS:localhost";
  for (const std::string& n : dns_names) names += ",DNS:" + n;
  auto leaf = make_cert(leaf_key.get(), "127.0.0.1", ca->get(), ca_key.get(), false, 2, names);
  VEL_TRY(leaf);
  TestCa out;
  out.ca_cert_pem = cert_pem(ca->get());
  out.leaf_cert_pem = cert_pem(leaf->get());
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.leaf_key_pem = bio_text(bio.get());
  // The CA key is kept too, unencrypted, because issue_leaf has only the PEM text to sign with
  // later.
  BioPtr ca_bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(ca_bio.get(), ca_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.ca_key_pem = bio_text(ca_bio.get());
  return out;
}

Result<LeafCert> TestCa::issue_leaf(std::string_view host) const {
  BioPtr cert_bio(BIO_new_mem_buf(ca_cert_pem.data(), static_cast<int>(ca_cert_pem.size())));
  X509Ptr ca(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  BioPtr key_bio(BIO_new_mem_buf(ca_key_pem.data(), static_cast<int>(ca_key_pem.size())));
  PkeyPtr ca_key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!ca || !ca_key) return fail("reading the test CA: {}", openssl_error());
  PkeyPtr leaf_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!leaf_key) return fail("generating a test key: {}", openssl_error());
  const std::string name(host);
  auto leaf = make_cert(leaf_key.get(), name.c_str(), ca.get(), ca_key.get(), false, 3, "DNS:" + name);
  VEL_TRY(leaf);
  LeafCert out;
  out.cert_pem = cert_pem(leaf->get());
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), leaf_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  out.key_pem = bio_text(bio.get());
  return out;
}

// Returns the first match in arrival order, ignoring case. A missing header and an empty one both
// give an empty string.
std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return {};
}

// Connection threads use this object through a raw pointer, so they must be joined before it is
// destroyed; ~HttpsServer does that by calling stop first.
struct HttpsServer::Impl : LoopbackListener {
  HttpHandler handler;
  SSL_CTX* ctx = nullptr;

  // Guarded by `mutex`.
  std::vector<HttpRequest> requests;

  ~Impl() {
    if (ctx != nullptr) SSL_CTX_free(ctx);
  }

  // Waits up to `d`; false when the server is stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mutex);
    // wait_for returns the predicate's last value, true when stopping, hence the negation. The
    // predicate also keeps a spurious wakeup from ending the pause early.
    return !changed.wait_for(lock, d, [&] { return stopping.load(); });
  }

  // SSL_write takes an int length, so each call is offered at most 1 MiB (1 << 20). Empty data
  // succeeds without a write; false means the connection can no longer be written.
  static bool write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
      int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads up to the blank line that ends the head; a request body is not parsed. Gives nullopt
  // when the peer closes early, the request line lacks two spaces, or more than 65536 bytes arrive
  // without a blank line.
  static std::optional<HttpRequest> read_request(SSL* ssl) {
    std::string buf;
    char chunk[4096];
    while (buf.find("\r\n\r\n") == std::string::npos) {
      if (buf.size() > 65536) return std::nullopt;
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<std::size_t>(n));
    }
    HttpRequest req;
    std::string_view head(buf.data(), buf.find("\r\n\r\n"));
    auto eol = head.find("\r\n");
    std::string_view first = head.substr(0, eol);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is the first 3 characters and
    // the target the 2 starting at 4.
    auto sp1 = first.find(' ');
    auto sp2 = first.find(' ', sp1 + 1);
    if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return std::nullopt;
    req.method = std::string(first.substr(0, sp1));
    req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    // `eol` marks the end of the line just handled, and +2 skips its CRLF. The last header has no
    // CRLF left in `head`, so npos takes the rest as the line and ends the loop. Lines without a
    // colon are skipped.
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return req;
  }

  void respond(SSL* ssl, const HttpResponse& r) {
    if (r.stall_before_headers) return hold_until_stopped();
    const std::string body = r.gzip ? gzip_compress(r.body) : r.body;
    std::string head = fmt::format("HTTP/1.1 {} {}\r\nConnection: close\r\n", r.status, reason_phrase(r.status));
    for (const auto& [k, v] : r.headers) head += fmt::format("{}: {}\r\n", k, v);
    if (r.gzip) head += "Content-Encoding: gzip\r\n";
    // The length is that of the whole body after compression, not of what is sent. With 100 bytes
    // and cut_after 40 the header says 100 and 40 follow, which the client sees as a truncated
    // body.
    if (!r.no_length) head += fmt::format("Content-Length: {}\r\n", r.content_length.value_or(body.size()));
    head += "\r\n";
    if (!write_all(ssl, head)) return;
    // The smaller limit wins. When both are set, the response ends there and the connection
    // closes, since the final stall needs cut_after to be unset.
    std::size_t limit = body.size();
    if (r.cut_after) limit = std::min(limit, *r.cut_after);
    if (r.stall_after) limit = std::min(limit, *r.stall_after);
    std::string_view rest(body.data(), limit);
    if (r.trickle_bytes_per_second > 0) {
      // Small writes, one each step, at the given pace.
      const auto step_ms = std::max<std::int64_t>(1, r.trickle_step.count());
      // Bytes for each step: 1000 per second at 50 ms gives 50. At 10 per second the division
      // gives 0, which is raised to 1, because a step of 0 would never shorten `rest`.
      const std::size_t step =
          std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<std::int64_t>(r.trickle_bytes_per_second) * step_ms / 1000));
      while (!rest.empty()) {
        const std::size_t n = std::min(step, rest.size());
        if (!write_all(ssl, rest.substr(0, n))) return;
        rest.remove_prefix(n);
        // Waiting on the condition variable instead of sleeping lets stop interrupt a slow
        // response at once.
        if (!pause(std::chrono::milliseconds(step_ms))) return;
      }
    } else if (!write_all(ssl, rest)) {
      return;
    }
    if (r.stall_after && !r.cut_after) hold_until_stopped();
  }

  // Body of one connection's thread: one request, one response, then close. A failed handshake or
  // unreadable request goes straight to the cleanup, leaving nothing in `requests`.
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx);
    if (ssl != nullptr) {
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        if (auto req = read_request(ssl)) {
          {
            // Recorded before the handler runs, so a test sees the request even while its response
            // stalls. The lock is dropped first, so a handler may itself call request_count.
            std::lock_guard lock(mutex);
            requests.push_back(*req);
          }
          HttpResponse r;
          try {
            // An exception leaving a thread's function would end the whole process, so a throwing
            // handler becomes a 500.
            r = handler(*req);
          } catch (...) {
            r = HttpResponse::with_status(500);
          }
          respond(ssl, r);
          if (!stopping.load()) SSL_shutdown(ssl);
        }
      }
      SSL_free(ssl);
    }
    // SSL_free leaves the descriptor open, as SSL_set_fd does not hand over ownership. Erasing
    // before closing keeps stop from shutting down an unrelated socket that has since been given
    // the same number.
    std::lock_guard lock(mutex);
    std::erase(open_fds, fd);
    ::close(fd);
  }
};

HttpsServer::HttpsServer(std::unique_ptr<Impl> impl, std::uint16_t port) : impl_(std::move(impl)), port_(port) {}

HttpsServer::~HttpsServer() { stop(); }

Result<std::unique_ptr<HttpsServer>> HttpsServer::start(const TestCa& ca, HttpHandler handler) {
  // A peer that goes away mid-write must end the write, not the test process.
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->ctx = SSL_CTX_new(TLS_server_method());
  if (impl->ctx == nullptr) return fail("SSL_CTX_new: {}", openssl_error());
  // The BIOs only read the strings in `ca` during parsing, and the context takes its own
  // references, so `ca` need not outlive this call.
  BioPtr cert_bio(BIO_new_mem_buf(ca.leaf_cert_pem.data(), static_cast<int>(ca.leaf_cert_pem.size())));
  X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  BioPtr key_bio(BIO_new_mem_buf(ca.leaf_key_pem.data(), static_cast<int>(ca.leaf_key_pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key || SSL_CTX_use_certificate(impl->ctx, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(impl->ctx, key.get()) != 1) {
    return fail("loading the test server certificate: {}", openssl_error());
  }
  VEL_ASSIGN_OR_RETURN(const std::uint16_t port, impl->listen_on_loopback());
  // Moving the unique_ptr below does not move the Impl, so the pointer held by the threads stays
  // valid. The socket already listens, so a client may connect as soon as start returns.
  Impl* raw = impl.get();
  impl->start_accepting([raw](int fd) { return std::thread([raw, fd] { raw->serve(fd); }); });
  return std::unique_ptr<HttpsServer>(new HttpsServer(std::move(impl), port));
}

std::string HttpsServer::origin() const { return fmt::format("https://127.0.0.1:{}", port_); }

// Returns a copy made under the lock, which the caller can walk while connections go on adding
// requests.
std::vector<HttpRequest> HttpsServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

std::size_t HttpsServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests.size();
}

// Only the first call gets true from Impl::stop, and by then the acceptor is joined, so nothing
// still polls the listening socket when it closes. Later connection attempts are refused.
void HttpsServer::stop() {
  if (impl_ && impl_->stop()) impl_->close_listening();
}

std::string gzip_compress(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window size, and adding 16 makes zlib write a gzip wrapper instead of its
  // own.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out;
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH has room for
  // all output; the string is then trimmed to what was written.
  out.resize(deflateBound(&zs, data.size()));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Linux lists one entry per thread here, the caller's included. If the directory cannot be opened
// the count is 0.
std::size_t thread_count() {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Polls for about 3 seconds (300 times 10 ms) for exactly `n` threads, since a joined thread can
// stay listed for a moment.
bool thread_count_becomes(std::size_t n) {
  for (int i = 0; i < 300; ++i) {
    if (thread_count() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return thread_count() == n;
}

}  // namespace velmorrith::egress_testing
