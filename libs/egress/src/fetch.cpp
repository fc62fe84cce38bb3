#include "velmorrith/egress/fetch.hpp"

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/try.hpp"

namespace velmorrith::egress {

namespace {

constexpr std::uint64_t kChunkBytes = 65'536;
constexpr std::uint64_t kUncappedReserve = 10'485'760;
constexpr long kMaxRedirects = 10;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State shared with libcurl's callbacks during one transfer.
struct Transfer {
  const FetchRequest* request = nullptr;
  const ProgressFn* progress = nullptr;
  std::stop_token cancel;   // the caller's
  std::stop_token exiting;  // the transport's (the program's)
  CURL* curl = nullptr;
  Bytes body;
  bool headers_done = false;  // the final response's headers have arrived
  long status = 0;
  std::optional<std::uint64_t> announced;
  bool over_cap = false;
  bool cancelled = false;
  bool http_error = false;
  bool saw_location = false;  // the response being read has a Location header
  std::string callback_error;  // an exception stopped a callback (it must not cross libcurl)
  bool declared_outbound = false;  // the request's own bytes were declared as they left
  bool host_took_connection = false;  // a socket of this transfer had its TCP handshake answered

  [[nodiscard]] bool stopped() const { return exiting.stop_requested() || cancel.stop_requested(); }
};

// Marks the end of the final response's headers (a redirect being followed is not final) and
// stops a response whose status is an error before any body byte is read.
size_t on_header_unguarded(Transfer* t, char* data, size_t size, size_t count) {
  const size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->saw_location = false;
    return n;
  }
  if (line.size() > 9 && (line.starts_with("Location:") || line.starts_with("location:") || line.starts_with("LOCATION:"))) {
    t->saw_location = true;
    return n;
  }
  if (line != "\r\n" && line != "\n") return n;
  long code = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return n;
  // A redirect is followed (or refused by the client), so it is not the final response.
  if (code >= 300 && code < 400 && t->saw_location) return n;
  t->headers_done = true;
  t->status = code;
  if (code >= 400) {
    t->http_error = true;
    return 0;  // aborts the transfer
  }
  curl_off_t length = -1;
  curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length >= 0) {
    t->announced = static_cast<std::uint64_t>(length);
    const std::uint64_t limit = t->request->max_bytes.value_or(kUncappedReserve);
    t->body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*t->announced, limit)));
  }
  return n;
}

size_t on_body_unguarded(Transfer* t, char* data, size_t size, size_t count) {
  const size_t n = size * count;
  if (n == 0) return 0;
  if (t->request->max_bytes && t->body.size() + n > *t->request->max_bytes) {
    t->over_cap = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->body.insert(t->body.end(), reinterpret_cast<const std::uint8_t*>(data),
                 reinterpret_cast<const std::uint8_t*>(data) + n);
  if (*t->progress) (*t->progress)(t->body.size(), t->announced);
  if (t->stopped()) {
    t->cancelled = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// libcurl calls these from C: nothing may be thrown through it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return on_header_unguarded(t, data, size, count);
  } catch (const std::exception& e) {
    t->callback_error = e.what();
  } catch (...) {
    t->callback_error = "unknown error";
  }
  return 0;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  try {
    return on_body_unguarded(t, data, size, count);
  } catch (const std::exception& e) {
    t->callback_error = e.what();
  } catch (...) {
    t->callback_error = "unknown error";
  }
  return CURL_WRITEFUNC_ERROR;
}

// Adds the configured extra CA to the verification store, beside the system roots.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* user) {
  const auto* pem = static_cast<const std::string*>(user);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())), BIO_free);
  if (!bio) return CURLE_SSL_CERTPROBLEM;
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
    ++added;
  }
  return added > 0 ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

std::uint64_t request_bytes(const FetchRequest& r) {
  std::uint64_t n = r.url.size();
  for (const auto& [name, value] : r.headers) n += name.size() + value.size();
  return n;
}

void declare(const FetchRequest& r, EgressDirection direction, std::uint64_t bytes) {
  record_use(EgressEvent{r.destination, r.purpose, bytes, r.category, direction});
}

// Called once a connection is up, right before the request is sent: the request's bytes are
// declared as they are about to leave, never for a request that could not connect.
int on_connected(void* p, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(p);
  if (!t->declared_outbound) {
    t->declared_outbound = true;
    declare(*t->request, EgressDirection::outbound, request_bytes(*t->request));
  }
  return CURL_PREREQFUNC_OK;
}

// Called by libcurl in place of close(2) for the transfer's sockets: one that has a peer had its
// connection taken by the host, whatever came after (a handshake that never came).
int on_close_socket(void* p, curl_socket_t fd) {
  auto* t = static_cast<Transfer*>(p);
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) t->host_took_connection = true;
  return ::close(fd);
}

// "HTTP status 404", or libcurl's own description of the failure.
std::string describe(CURLcode rc, const char* errbuf, const Transfer& t) {
  if (t.http_error) return fmt::format("HTTP status {}", t.status);
  if (!t.callback_error.empty()) return t.callback_error;
  if (errbuf[0] != '\0') return fmt::format("{} ({})", curl_easy_strerror(rc), errbuf);
  return curl_easy_strerror(rc);
}

// A timed-out transfer whose host had taken the connection, and that had not reached the
// call's own time limit, was ended by a silent host: the stall guard once the request was
// sent, the connect limit when the host took the connection and then never answered the
// handshake.
bool ended_by_stall_guard(CURLcode rc, const Transfer& t, bool host_took_connection, const FetchRequest& request,
                          std::chrono::steady_clock::duration took) {
  if (rc != CURLE_OPERATION_TIMEDOUT || !(t.declared_outbound || host_took_connection)) return false;
  using namespace std::chrono_literals;
  return !request.timeout || took + 100ms < *request.timeout;
}

// The attempt's connect limit and stall window: the transport's, cut to the attempt's quiet
// limit. libcurl reads 0 as "its default" for both, so neither goes below its least unit.
struct QuietWindows {
  std::chrono::milliseconds connect;
  std::chrono::seconds low_speed;
};
QuietWindows quiet_windows(const TransportSettings& settings, const std::optional<std::chrono::milliseconds>& limit) {
  using namespace std::chrono_literals;
  QuietWindows w{settings.connect_timeout, settings.low_speed_window};
  if (limit) {
    w.connect = std::min(w.connect, *limit);
    w.low_speed = std::min(w.low_speed, std::chrono::duration_cast<std::chrono::seconds>(*limit));
  }
  w.connect = std::max(w.connect, 1ms);
  w.low_speed = std::max(w.low_speed, 1s);
  return w;
}

// How much graver one cause is than another when several candidates failed differently.
int gravity(FailureCause cause) {
  switch (cause) {
    case FailureCause::mismatch: return 5;
    case FailureCause::stalled: return 4;
    case FailureCause::server_down: return 3;
    case FailureCause::network: return 2;
    case FailureCause::unavailable: return 1;
    case FailureCause::unusable: return 0;
    case FailureCause::no_space:
    case FailureCause::disk: return 6;
  }
  return 0;
}

// The longest a transfer waits on its sockets before it looks at its stops again.
constexpr int kCancelPollMs = 50;

// Runs the transfer to its end. The caller's cancel and the transport's stop are looked
// at after each chunk (in the body callback) and after every wait on the sockets, whether bytes
// came or not: a peer that sends nothing does not hold a cancelled caller until the stall guard,
// and one that keeps sending a little at a time does not hold it until the body's end.
CURLcode perform(CURL* c, Transfer& t) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), c) != CURLM_OK) return curl_easy_perform(c);
  CURLcode rc = CURLE_OK;
  bool ended = false;
  while (!ended) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    while (CURLMsg* m = curl_multi_info_read(multi.get(), &queued)) {
      if (m->msg == CURLMSG_DONE && m->easy_handle == c) {
        rc = m->data.result;
        ended = true;
      }
    }
    if (ended) break;
    if (curl_multi_poll(multi.get(), nullptr, 0, kCancelPollMs, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (t.stopped()) {
      t.cancelled = true;
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), c);
  return rc;
}

using CurlList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// The lists the transfer's options point at: the request's own headers and the transport's
// connection redirects.
struct RequestLists {
  CurlList headers{nullptr, curl_slist_free_all};
  CurlList connect_to{nullptr, curl_slist_free_all};
};

// Adds one entry to a list; false when memory ran out, the list kept as it was.
bool append_entry(CurlList& list, const std::string& entry) {
  curl_slist* next = curl_slist_append(list.get(), entry.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

std::expected<RequestLists, FetchError> request_lists(const FetchRequest& request, const TransportSettings& settings,
                                                      const std::string& url) {
  const auto out_of_memory = [&url] {
    return std::unexpected(FetchError{FetchError::Kind::failed, fmt::format("failed to fetch {}: out of memory", url)});
  };
  RequestLists lists;
  for (const auto& [name, value] : request.headers) {
    if (!append_entry(lists.headers, fmt::format("{}: {}", name, value))) return out_of_memory();
  }
  for (const std::string& entry : settings.connect_to) {
    if (!append_entry(lists.connect_to, entry)) return out_of_memory();
  }
  return lists;
}

// What one transfer's options point at; each outlives the transfer.
struct TransferSetup {
  const FetchRequest& request;
  const TransportSettings& settings;
  const std::string& url;
  const RequestLists& lists;
  Transfer& transfer;
  char* errbuf;  // CURL_ERROR_SIZE bytes
};

// HTTPS only, also after a redirect, with verified peers; the quiet windows and the call's time
// limit; the callbacks that fill the transfer.
void set_transfer_options(CURL* c, const TransferSetup& s) {
  curl_easy_setopt(c, CURLOPT_URL, s.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kChunkBytes));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, s.errbuf);
  const QuietWindows quiet = quiet_windows(s.settings, s.request.quiet_limit);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(quiet.connect.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(s.settings.low_speed_bytes_per_second));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(quiet.low_speed.count()));
  if (s.request.timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.request.timeout->count()));
  if (s.lists.headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, s.lists.headers.get());
  if (s.lists.connect_to) curl_easy_setopt(c, CURLOPT_CONNECT_TO, s.lists.connect_to.get());
  if (!s.settings.extra_ca_pem.empty()) {
    curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, &s.settings.extra_ca_pem);
  }
  Transfer* t = &s.transfer;
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, t);
  curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, &on_connected);
  curl_easy_setopt(c, CURLOPT_PREREQDATA, t);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, &on_close_socket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, t);
}

// How a transfer that did not succeed ended.
struct TransferEnd {
  const FetchRequest& request;
  const std::string& url;
  const char* errbuf;
  CURLcode rc;
  FailureCause cause;       // stalled, or the network
  bool connection_refused;  // the host answered the connection with a refusal
};

// A status, a failure before the final response's headers, or a body cut short or too large.
FetchError transfer_failure(const Transfer& t, const TransferEnd& end) {
  if (t.cancelled) return FetchError{FetchError::Kind::cancelled, {}};
  if (t.http_error) {
    const bool permanent = t.status >= 400 && t.status < 500 && t.status != 408 && t.status != 429;
    return FetchError{permanent ? FetchError::Kind::refused : FetchError::Kind::failed,
                      fmt::format("failed to fetch {}: {}", end.url, describe(end.rc, end.errbuf, t)),
                      FailureCause::unavailable};
  }
  if (!t.headers_done) {
    return FetchError{FetchError::Kind::failed,
                      fmt::format("failed to fetch {}: {}", end.url, describe(end.rc, end.errbuf, t)),
                      end.connection_refused ? FailureCause::server_down : end.cause};
  }
  // A body above the cap is not the file asked for.
  const std::string why = t.over_cap
                              ? fmt::format("the body is larger than the limit of {} bytes", *end.request.max_bytes)
                              : describe(end.rc, end.errbuf, t);
  return FetchError{FetchError::Kind::body_read, fmt::format("failed to read response body from {}: {}", end.url, why),
                    t.over_cap ? FailureCause::mismatch : end.cause};
}
}  // namespace

std::string_view cause_name(FailureCause cause) {
  switch (cause) {
    case FailureCause::network: return "network";
    case FailureCause::server_down: return "server_down";
    case FailureCause::stalled: return "stalled";
    case FailureCause::unavailable: return "unavailable";
    case FailureCause::mismatch: return "mismatch";
    case FailureCause::no_space: return "no_space";
    case FailureCause::disk: return "disk";
    case FailureCause::unusable: return "unusable";
  }
  return "network";
}

std::string_view failure_text(FailureCause cause) {
  switch (cause) {
    case FailureCause::network:
      return "Velmorrith's one-time download isn't finished. Connect to the internet and try again.";
    case FailureCause::server_down:
      return "Velmorrith's one-time download isn't finished because its download server isn't taking connections "
             "right now. Try again in a little while.";
    case FailureCause::stalled:
      return "Velmorrith's one-time download stopped because the download server stopped sending. Try again in a "
             "little while.";
    case FailureCause::unavailable:
      return "Velmorrith's one-time download isn't available from its download servers right now. Try again later.";
    case FailureCause::mismatch:
      return "Velmorrith's one-time download didn't match the file it should be, so it wasn't kept. Try again "
             "later.";
    case FailureCause::no_space:
      return "There isn't enough free space on this computer for Velmorrith's one-time download. Free up some "
             "space, then try again.";
    case FailureCause::disk:
      return "Velmorrith couldn't save its one-time download on this computer. Check that its data folder can be "
             "written to, then try again.";
    case FailureCause::unusable:
      return "Velmorrith's one-time download arrived, but this computer couldn't open it. Download it again, then try "
             "again.";
  }
  return failure_text(FailureCause::network);
}

FetchResult<Bytes> fetch(const FetchRequest& request, const ProgressFn& progress, std::stop_token cancel) {
  global_init_once();
  static const TransportSettings kStandard;
  const TransportSettings& settings = request.transport != nullptr ? *request.transport : kStandard;
  // The program is ending: nothing is asked for any more (and nothing is sent to declare).
  if (settings.stop.stop_requested()) return std::unexpected(FetchError{FetchError::Kind::cancelled, {}});
  const std::string url(request.url);

  // The client, and the lists its options point at.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(FetchError{FetchError::Kind::failed, fmt::format("failed to fetch {}: could not start the HTTP client", url)});
  VEL_ASSIGN_OR_RETURN(const RequestLists lists, request_lists(request, settings, url));

  // The transfer's state and options.
  Transfer t;
  t.request = &request;
  t.progress = &progress;
  t.cancel = std::move(cancel);
  t.exiting = settings.stop;
  t.curl = curl.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  set_transfer_options(c, {request, settings, url, lists, t, errbuf});

  const auto began = std::chrono::steady_clock::now();
  const CURLcode rc = perform(c, t);
  const bool stalled =
      ended_by_stall_guard(rc, t, t.host_took_connection, request, std::chrono::steady_clock::now() - began);
  const FailureCause cause = stalled ? FailureCause::stalled : FailureCause::network;
  // A host that answered the connection with a refusal is reachable: the network is up and the
  // server is not. A name that does not resolve or a network that cannot be reached stays
  // "network".
  long os_error = 0;
  curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_error);
  const bool connection_refused = rc == CURLE_COULDNT_CONNECT && os_error == ECONNREFUSED;
  // A request that never connected is still declared, as a use that sent nothing.
  if (!t.declared_outbound) declare(request, EgressDirection::outbound, 0);
  if (rc == CURLE_OK) {
    declare(request, EgressDirection::inbound, t.body.size());
    return std::move(t.body);
  }
  if (!t.body.empty()) declare(request, EgressDirection::inbound, t.body.size());
  return std::unexpected(transfer_failure(t, {request, url, errbuf, rc, cause, connection_refused}));
}

FetchResult<Bytes> fetch_one(const FetchRequest& request) { return fetch(request, ProgressFn{}, std::stop_token{}); }

std::optional<std::vector<std::string>> verify_pin(std::span<const std::string> origins, const PinnedFile& file) {
  if (file.sha256.size() != 64) return std::nullopt;
  for (char ch : file.sha256) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return std::nullopt;
  }
  if (file.file.empty() || file.file == "." || file.file == "..") return std::nullopt;
  if (file.file.find_first_of("/\\") != std::string::npos) return std::nullopt;
  std::vector<std::string> urls;
  urls.reserve(origins.size());
  for (const auto& origin : origins) urls.push_back(fmt::format("{}/a/{}/{}", origin, file.sha256, file.file));
  return urls;
}

QuietBudget quiet_budget_of(const TransportSettings* transport) {
  static const TransportSettings kStandard;
  return QuietBudget{(transport != nullptr ? *transport : kStandard).quiet_budget, {}};
}

FetchResult<Bytes> fetch_pinned(std::span<const std::string> origins, const PinnedFile& file,
                                const std::optional<std::string>& upstream, const VerifyFn& verify,
                                const SleepFn& sleep, const FetchFn& fetch_url, const QuietBudget& budget) {
  auto urls = verify_pin(origins, file);
  if (!urls) {
    return std::unexpected(
        FetchError{FetchError::Kind::failed, fmt::format("not a valid pin: {} / {}", file.sha256, file.file)});
  }
  std::vector<std::string> candidates;
  candidates.reserve(urls->size() + 1);
  for (std::size_t i = 0; i < urls->size(); ++i) {
    candidates.push_back(std::move((*urls)[i]));
    if (i == 0 && upstream) candidates.push_back(*upstream);
  }
  if (urls->empty() && upstream) candidates.push_back(*upstream);

  using namespace std::chrono_literals;
  constexpr std::chrono::milliseconds kBackoff[] = {1000ms, 2000ms};
  std::vector<std::string> notes;
  std::optional<FailureCause> cause;
  auto note = [&](std::string message, FailureCause why) {
    notes.push_back(std::move(message));
    if (!cause || gravity(why) > gravity(*cause)) cause = why;
  };
  using Clock = std::chrono::steady_clock;
  const auto now = [&budget] { return budget.now ? budget.now() : Clock::now(); };
  // What the quiet budget has been charged so far.
  std::chrono::milliseconds spent{0};
  const auto millis = [](Clock::duration d) { return std::chrono::ceil<std::chrono::milliseconds>(d); };
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::string& url = candidates[i];
    const std::chrono::milliseconds left = budget.total - spent;
    if (left <= std::chrono::milliseconds::zero()) {
      notes.push_back(fmt::format("{}: not asked: the download had waited {} ms in all for hosts that did not answer",
                                  url, budget.total.count()));
      continue;
    }
    // This candidate's share; what it leaves unused goes to the ones after it.
    const std::chrono::milliseconds share_end = spent + left / static_cast<long>(candidates.size() - i);
    std::optional<FetchError> last;
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0) {
        // A retry that its share cannot hold goes to the next candidate instead.
        if (spent + kBackoff[attempt - 1] >= share_end) break;
        sleep(kBackoff[attempt - 1]);
        spent += kBackoff[attempt - 1];
      }
      const std::chrono::milliseconds limit = share_end - spent;
      const auto began = now();
      auto got = fetch_url(url, limit);
      const std::chrono::milliseconds took = millis(now() - began);
      if (got) {
        if (verify(*got)) return got;
        note(fmt::format("{}: checksum mismatch -- the file does not match its pinned hash", url), FailureCause::mismatch);
        last.reset();
        break;
      }
      const FetchError& e = got.error();
      if (e.kind == FetchError::Kind::cancelled) return std::unexpected(e);
      // Waiting before the body (no connection, no handshake, no answer) and a stall's window are
      // quiet time; a body that came and broke off was not.
      if (e.kind != FetchError::Kind::body_read) {
        spent += took;
      } else if (e.cause == FailureCause::stalled) {
        spent += std::min(took, limit);
      }
      last = e;
      // A host that stalled has had its whole window: asking it again would only wait as long.
      if (e.kind == FetchError::Kind::refused || e.cause == FailureCause::stalled) break;
    }
    if (last) note(last->message, last->cause);
  }
  return std::unexpected(FetchError{FetchError::Kind::failed,
                                    fmt::format("every origin failed for {}: {}", file.file, fmt::join(notes, "; ")),
                                    cause.value_or(FailureCause::network)});
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  hash::Sha256 h;
  h.update(bytes);
  return hash::to_hex(h.finish());
}

VerifyFn sha256_verifier(std::string pin) {
  return [pin = std::move(pin)](const Bytes& bytes) { return sha256_hex(bytes) == pin; };
}

SleepFn thread_sleeper(std::stop_token stop) {
  return [stop = std::move(stop)](std::chrono::milliseconds d) {
    std::mutex mu;
    std::condition_variable_any woken;
    std::unique_lock lock(mu);
    woken.wait_for(lock, stop, d, [] { return false; });
  };
}

}  // namespace velmorrith::egress
