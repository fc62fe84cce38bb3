#pragma once
// The downloader: one HTTPS GET (`fetch`) and the content-addressed download of a file pinned
// by its SHA-256 from ordered origins (`fetch_pinned`). Every request and every received body
// is declared to the egress registry. The downloader returns bytes and never writes files.
//
// Transport: libcurl with OpenSSL and the system roots, https only (also for redirects, at most
// 10), gzip accepted (caps and digests count decompressed bytes). Every fetch has a connect
// time limit and a stall guard: a transfer slower than 1 KiB/s for 60 s ends the attempt
// (`Failed` before the body, `BodyRead` during it, with the cause `stalled`), so a peer that
// stops sending never hangs the caller. A host that takes the connection and then sends
// nothing (no handshake, no answer) has stalled too. A stalled URL is not tried again: one
// stall costs one window.
//
// A pinned download as a whole waits at most its quiet budget (60 s) on hosts that send
// nothing, however many candidates and retries it has: each candidate gets its share of what
// is left, and each attempt's connect limit and stall window are cut to the share, so a
// network where no host answers (a captive portal, a firewall that drops, a proxy that hangs)
// is told failed within about a minute.
//
// Every failure carries its cause, which is what the user is told (`failure_text`); the
// message with the URLs and the client's own words is for diagnostics only.
//
// Thread safety: every function runs on the calling thread and blocks it; calls share nothing
// but the egress registry.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include "velmorrith/egress/registry.hpp"

namespace velmorrith::egress {

using Bytes = std::vector<std::uint8_t>;

// How a fetch reaches its hosts. A program keeps its own and names it in each request; there is
// no process-wide setting, so no caller sees another's.
struct TransportSettings {
  // A PEM certificate trusted in addition to the system roots; empty: the system roots only.
  std::string extra_ca_pem;
  std::chrono::milliseconds connect_timeout{30'000};
  // The stall guard: a transfer below `low_speed_bytes_per_second` for `low_speed_window` ends.
  std::uint32_t low_speed_bytes_per_second = 1024;
  std::chrono::seconds low_speed_window{60};
  // The quiet budget of one pinned download: how long its attempts, at every candidate, wait in
  // all on hosts that send nothing (back-off sleeps included) before it is told failed.
  std::chrono::milliseconds quiet_budget{60'000};
  // Connections to a host and port made to another address instead, each entry
  // "HOST:PORT:CONNECT-HOST:CONNECT-PORT"; the address keeps its form, so the certificate is
  // still checked against HOST. Tests use it to reach a loopback server under a product host
  // name; empty otherwise.
  std::vector<std::string> connect_to;
  // The program's stop. Once it is requested, every fetch made with these settings ends as
  // cancelled (within 50 ms, whether its host sends or not), a fetch asked for afterwards ends as
  // cancelled at once, and the waits of thread_sleeper(stop) end: a download, its retries and
  // the caller waiting on them never hold the program's exit. Empty: nothing stops them but the
  // request's own cancel token.
  std::stop_token stop;
};

// The arguments of one fetch; borrowed, nothing is copied.
struct FetchRequest {
  std::optional<std::uint64_t> max_bytes;           // cap on the (decompressed) body
  std::optional<std::chrono::milliseconds> timeout; // limit of the whole call
  std::string_view url;                             // https
  std::string_view destination;                     // egress label, a literal
  std::string_view purpose;                         // egress purpose, a literal
  std::span<const std::pair<std::string, std::string>> headers;
  EgressCategory category = EgressCategory::model;
  const TransportSettings* transport = nullptr;     // null: the standard TransportSettings{}
  // The longest this attempt waits on a host that sends nothing (its connect limit and its stall
  // window, never longer than the transport's own); absent: the transport's. The pinned
  // download's share of its quiet budget.
  std::optional<std::chrono::milliseconds> quiet_limit;
};

// A file pinned by its digest: `sha256` is 64 lowercase hexadecimal digits, `file` a single
// path component.
struct PinnedFile {
  std::string sha256;
  std::string file;
};

// Why a download failed, in the terms the user is told. The downloader finds the first five; the
// callers, which write the files, add the last two.
enum class FailureCause : std::uint8_t {
  network,      // the host's name did not resolve, its network could not be reached, or the
                // connection broke off (the default)
  server_down,  // the host answered but took no connection (its port is closed): the computer
                // is online, the download server is not
  stalled,      // a host stopped sending for a whole stall window
  unavailable,  // every host answered, and none had the file
  mismatch,     // a host served a file that is not the pinned one
  no_space,     // the disk has no room for the file
  disk,         // the file could not be written
  unusable,     // the file came whole and matched its pin, yet this computer could not load it
                // (never a download's own cause: told by the code that loads the model)
};

// "network", "server_down", "stalled", "unavailable", "mismatch", "no_space", "disk",
// "unusable": the wire word.
[[nodiscard]] std::string_view cause_name(FailureCause cause);
// The plain sentence the user reads for a failed download.
[[nodiscard]] std::string_view failure_text(FailureCause cause);

struct FetchError {
  enum class Kind {
    failed,     // transient: retried
    body_read,  // transient: retried
    refused,    // permanent for this URL
    cancelled,  // stops everything
  };
  Kind kind = Kind::failed;
  std::string message;  // empty for cancelled
  FailureCause cause = FailureCause::network;

  // The message, or "cancelled".
  [[nodiscard]] std::string display() const { return kind == Kind::cancelled ? "cancelled" : message; }
  friend bool operator==(const FetchError&, const FetchError&) = default;
};

template <class T>
using FetchResult = std::expected<T, FetchError>;

// Called after each received chunk with the bytes so far and the length the server announced.
using ProgressFn = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;
// Who follows one model-sized download (a file or a set of files fetched as one), each member
// empty for nobody and called on the fetching thread: `downloading` once, when nothing cached
// serves and the download begins (before any request); `progress` as the bytes come (bytes so
// far, and the whole's length when known); `cancel`, looked at before each request, after each
// chunk and after every wait on the sockets, its stop ending the download as cancelled. A caller
// with a cancel of its own (the user's) passes the token of a stop_source it links to the
// program's stop; one that only ends with the program passes the program's token.
struct FetchWatch {
  std::function<void()> downloading = {};
  ProgressFn progress = {};
  std::stop_token cancel = {};

  void began() const {
    if (downloading) downloading();
  }
  void heard(std::uint64_t done, std::optional<std::uint64_t> total) const {
    if (progress) progress(done, total);
  }
  [[nodiscard]] bool cancelled() const { return cancel.stop_requested(); }
};

// One GET. Declares the request (URL plus header lengths) before sending and the received body
// once it ends (not when nothing arrived before a failure). `cancel` is heard as the transport's
// stop is (after each chunk and after every wait on the sockets, within 50 ms): its stop ends the
// fetch as cancelled.
[[nodiscard]] FetchResult<Bytes> fetch(const FetchRequest& request, const ProgressFn& progress,
                                       std::stop_token cancel);

// fetch with no progress and no cancellation.
[[nodiscard]] FetchResult<Bytes> fetch_one(const FetchRequest& request);

// One URL per origin ("<origin>/a/<sha256>/<file>"), or nothing when the pin or the file name is
// not acceptable.
[[nodiscard]] std::optional<std::vector<std::string>> verify_pin(std::span<const std::string> origins,
                                                                 const PinnedFile& file);

using VerifyFn = std::function<bool(const Bytes&)>;
using SleepFn = std::function<void(std::chrono::milliseconds)>;
// One attempt at `url`, waiting at most `quiet_limit` on a host that sends nothing (the caller
// puts it in its FetchRequest).
using FetchFn = std::function<FetchResult<Bytes>(const std::string& url, std::chrono::milliseconds quiet_limit)>;

// How long one pinned download waits in all on hosts that send nothing, and the clock that
// measures it.
struct QuietBudget {
  std::chrono::milliseconds total{60'000};
  std::function<std::chrono::steady_clock::time_point()> now;  // empty: the steady clock
};
// The budget of the transport's settings (null: the standard ones), on the steady clock.
[[nodiscard]] QuietBudget quiet_budget_of(const TransportSettings* transport);

// Tries the first origin, the upstream URL, then the other origins, each up to three times
// (after 1 s and 2 s) for transient failures (a stall is not retried); returns the first body
// `verify` accepts. When every candidate failed, the cause is the gravest one met: a wrong file,
// then a stall, then a refused connection (a host was reached, so the computer is online), then
// a failed connection; `unavailable` only when every host answered without it.
//
// The quiet budget: the time of attempts that failed before their body (and a stall's window)
// and the back-off sleeps are charged to it. Each candidate in turn gets an equal share of
// what is left (the last one all of it), passed to its attempts as their quiet limit; a
// candidate whose share is used up is left for the next, and candidates the budget no longer
// reaches are not asked (each is noted as such).
[[nodiscard]] FetchResult<Bytes> fetch_pinned(std::span<const std::string> origins, const PinnedFile& file,
                                              const std::optional<std::string>& upstream, const VerifyFn& verify,
                                              const SleepFn& sleep, const FetchFn& fetch_url,
                                              const QuietBudget& budget = {});

// The standard verify callback: the bytes' SHA-256 in lowercase hex equals `pin` exactly.
[[nodiscard]] VerifyFn sha256_verifier(std::string pin);
// The standard sleep callback: blocks the calling thread, until `stop` is requested (the
// program's stop of the transport its fetches use, TransportSettings::stop).
[[nodiscard]] SleepFn thread_sleeper(std::stop_token stop = {});

// SHA-256 of `bytes` as 64 lowercase hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace velmorrith::egress
