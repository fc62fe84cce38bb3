#include "velmorrith/egress/fetch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "velmorrith/egress_testing/https_server.hpp"
#include "velmorrith/egress_testing/silent_host.hpp"
#include "velmorrith/support/hash.hpp"

namespace velmorrith::egress {
namespace {

using namespace std::chrono_literals;
using egress_testing::HttpRequest;
using egress_testing::HttpResponse;
using egress_testing::HttpsServer;
using egress_testing::TestCa;
using Kind = FetchError::Kind;

constexpr std::string_view kDest = "model-host";
constexpr std::string_view kPurpose = "On-device AI: checking answers";

const TestCa& test_ca() {
  static const TestCa ca = [] {
    auto g = TestCa::generate();
    if (!g) throw std::runtime_error(g.error().message);
    return *g;
  }();
  return ca;
}

std::string hex_of(std::string_view s) { return hash::sha256_hex(s); }

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class Fetch : public ::testing::Test {
 protected:
  void SetUp() override {
    transport_.extra_ca_pem = test_ca().ca_cert_pem;
    transport_.connect_timeout = 30s;
    install_sink([this](EgressEvent e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    });
  }

  // Starts a server whose responses come from `handler`.
  HttpsServer& serve(egress_testing::HttpHandler handler) {
    auto s = HttpsServer::start(test_ca(), std::move(handler));
    if (!s) throw std::runtime_error(s.error().message);
    servers_.push_back(std::move(*s));
    return *servers_.back();
  }

  FetchRequest request(const std::string& url, std::optional<std::uint64_t> cap = std::nullopt) {
    FetchRequest r;
    r.url = url;
    r.max_bytes = cap;
    r.destination = kDest;
    r.purpose = kPurpose;
    r.category = EgressCategory::model;
    r.transport = &transport_;
    return r;
  }

  std::vector<EgressEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<EgressEvent> inbound() {
    std::vector<EgressEvent> out;
    for (const auto& e : events()) {
      if (e.direction == EgressDirection::inbound) out.push_back(e);
    }
    return out;
  }

  // How this test's requests reach their hosts: the test CA trusted unless a test says otherwise.
  TransportSettings transport_;
  std::mutex mutex_;
  std::vector<EgressEvent> events_;
  std::vector<std::unique_ptr<HttpsServer>> servers_;
};

TEST_F(Fetch, ReturnsTheBodyAndDeclaresTheRequestAndTheBody) {
  auto& s = serve([](const HttpRequest&) { return HttpResponse::ok("hello pinned world"); });
  const std::string url = s.origin() + "/a/b";
  const std::vector<std::pair<std::string, std::string>> headers{{"X-Extra", "1234"}, {"Accept", "*/*"}};
  FetchRequest r = request(url);
  r.headers = headers;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;
  auto got = fetch(r, [&](std::uint64_t d, std::optional<std::uint64_t> t) { progress.emplace_back(d, t); },
                   std::stop_token{});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, bytes_of("hello pinned world"));
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0].header("X-Extra"), "1234");
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], (EgressEvent{kDest, kPurpose, url.size() + 7 + 4 + 6 + 3, EgressCategory::model,
                                EgressDirection::outbound}));
  EXPECT_EQ(ev[1], (EgressEvent{kDest, kPurpose, 18, EgressCategory::model, EgressDirection::inbound}));
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>{18, 18}));
}

// The cap holds to the byte: a body of exactly the cap is the file; one byte more is not the file
// asked for (a mismatch, so the next origin is tried), never a network failure.
TEST_F(Fetch, ABodyOfTheCapIsKeptAndOneByteMoreIsAMismatch) {
  const std::string body(70'000, 'k');
  auto& s = serve([&](const HttpRequest&) { return HttpResponse::ok(body); });
  auto exact = fetch_one(request(s.origin() + "/f", body.size()));
  ASSERT_TRUE(exact) << exact.error().message;
  EXPECT_EQ(exact->size(), body.size());
  auto over = fetch_one(request(s.origin() + "/f", body.size() - 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, Kind::body_read);
  EXPECT_EQ(over.error().cause, FailureCause::mismatch);
  EXPECT_EQ(over.error().message, "failed to read response body from " + s.origin() +
                                      "/f: the body is larger than the limit of 69999 bytes");
}

TEST_F(Fetch, StatusesAreSortedIntoRefusedAndFailedWithoutAnInboundDeclaration) {
  struct Case {
    int status;
    Kind kind;
  };
  const Case cases[] = {{404, Kind::refused}, {403, Kind::refused}, {400, Kind::refused}, {408, Kind::failed},
                        {429, Kind::failed},  {500, Kind::failed},  {503, Kind::failed}};
  for (const auto& c : cases) {
    auto& s = serve([&](const HttpRequest&) {
      auto r = HttpResponse::with_status(c.status);
      r.body = "error page";
      return r;
    });
    const std::string url = s.origin() + "/x";
    auto got = fetch_one(request(url));
    ASSERT_FALSE(got) << c.status;
    EXPECT_EQ(got.error().kind, c.kind) << c.status;
    EXPECT_EQ(got.error().cause, FailureCause::unavailable) << c.status;
    EXPECT_EQ(got.error().message, "failed to fetch " + url + ": HTTP status " + std::to_string(c.status));
  }
  EXPECT_TRUE(inbound().empty());
}

TEST_F(Fetch, RedirectsAreFollowedTenTimesButNotElevenNorToPlainHttp) {
  auto& s = serve([&](const HttpRequest& req) {
    // "/hop/N" redirects N more times, then serves the body.
    if (req.target.starts_with("/hop/")) {
      int n = std::stoi(req.target.substr(5));
      if (n == 0) return HttpResponse::ok("arrived");
      return HttpResponse::redirect("/hop/" + std::to_string(n - 1));
    }
    return HttpResponse::redirect("http://127.0.0.1:9/plain");
  });
  auto ten = fetch_one(request(s.origin() + "/hop/10"));
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(*ten, bytes_of("arrived"));
  auto eleven = fetch_one(request(s.origin() + "/hop/11"));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().kind, Kind::failed);
  auto plain = fetch_one(request(s.origin() + "/to-http"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().kind, Kind::failed);
  EXPECT_TRUE(plain.error().message.starts_with("failed to fetch " + s.origin() + "/to-http: ")) << plain.error().message;
}

TEST_F(Fetch, AnUntrustedCertificateFails) {
  auto& s = serve([](const HttpRequest&) { return HttpResponse::ok("x"); });
  transport_ = TransportSettings{};  // system roots only
  auto got = fetch_one(request(s.origin() + "/x"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::failed);
  EXPECT_EQ(s.request_count(), 0u);
}

// Each request keeps to the transport settings it names, and one that names none has the standard
// ones (the system roots only), whatever another request was given: a CA trusted for one caller
// is trusted for no other.
TEST_F(Fetch, EachRequestKeepsToItsOwnTransportSettings) {
  auto& s = serve([](const HttpRequest&) { return HttpResponse::ok("x"); });
  const std::string url = s.origin() + "/x";  // the requests borrow it
  FetchRequest trusting = request(url);       // the fixture's settings, with the test CA
  auto got = fetch_one(trusting);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, bytes_of("x"));

  FetchRequest standard = request(url);
  standard.transport = nullptr;
  auto refused = fetch_one(standard);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::failed);
  EXPECT_EQ(s.request_count(), 1u);
}

// The ledger counts what left: a request that never reached a peer is declared, with no bytes.
TEST_F(Fetch, ARequestThatNeverConnectsIsDeclaredAsSendingNothing) {
  // A port nothing listens on (taken from a server that is then closed), and a peer whose
  // certificate is not trusted: in neither case is the request sent.
  std::string closed_url;
  {
    auto gone = HttpsServer::start(test_ca(), [](const HttpRequest&) { return HttpResponse::ok("x"); });
    ASSERT_TRUE(gone);
    closed_url = (*gone)->origin() + "/x";
  }
  auto& untrusted = serve([](const HttpRequest&) { return HttpResponse::ok("x"); });
  const std::string untrusted_url = untrusted.origin() + "/x";
  for (const auto& [url, system_roots] : {std::pair{closed_url, false}, std::pair{untrusted_url, true}}) {
    SCOPED_TRACE(url);
    if (system_roots) transport_ = TransportSettings{};
    const std::size_t before = events().size();
    ASSERT_FALSE(fetch_one(request(url)));
    const auto ev = events();
    ASSERT_EQ(ev.size(), before + 1);
    EXPECT_EQ(ev.back(), (EgressEvent{kDest, kPurpose, 0, EgressCategory::model, EgressDirection::outbound}));
  }
  EXPECT_EQ(untrusted.request_count(), 0u);
}

TEST_F(Fetch, GzipIsDecompressedAndTheCapCountsDecompressedBytes) {
  const std::string text(200'000, 'z');
  auto& s = serve([&](const HttpRequest& req) {
    auto r = HttpResponse::ok(text);
    r.gzip = true;
    return r;
  });
  auto whole = fetch_one(request(s.origin() + "/g"));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(whole->size(), text.size());
  EXPECT_EQ(inbound().back().byte_count, text.size());
  auto capped = fetch_one(request(s.origin() + "/g", 100'000));
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, Kind::body_read);
  EXPECT_EQ(capped.error().message, "failed to read response body from " + s.origin() +
                                        "/g: the body is larger than the limit of 100000 bytes");
}

TEST_F(Fetch, AGzipBombEndsAtTheCap) {
  // 32 MiB of zeros compress to about 32 KiB; the cap is 1 MiB.
  const std::string bomb = egress_testing::gzip_compress(std::string(32u << 20, '\0'));
  auto& s = serve([&](const HttpRequest&) {
    HttpResponse r = HttpResponse::ok(bomb);
    r.headers.emplace_back("Content-Encoding", "gzip");
    return r;
  });
  std::uint64_t most = 0;
  auto got = fetch(request(s.origin() + "/bomb", 1u << 20), [&](std::uint64_t d, auto) { most = std::max(most, d); },
                   std::stop_token{});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, Kind::body_read);
  EXPECT_LE(most, 1u << 20);
  EXPECT_EQ(inbound().back().byte_count, most);
}

TEST_F(Fetch, AnAbsurdAnnouncedLengthReservesNothingLikeIt) {
  auto& s = serve([](const HttpRequest&) {
    auto r = HttpResponse::ok("short");
    r.content_length = std::uint64_t{1} << 62;
    r.cut_after = 5;
    return r;
  });
  for (std::optional<std::uint64_t> cap : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{1u << 20}}) {
    std::optional<std::uint64_t> total;
    auto got = fetch(request(s.origin() + "/huge", cap), [&](std::uint64_t, std::optional<std::uint64_t> t) { total = t; },
                     std::stop_token{});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::body_read);
    EXPECT_EQ(total, std::uint64_t{1} << 62);
  }
}

TEST_F(Fetch, CancelAfterAChunkDeclaresItsBytesAndAReadErrorBeforeAnyByteDeclaresNothing) {
  // The server's thread outlives this body's locals when an assertion ends it early: it keeps
  // its own copy.
  auto& s = serve([big = std::string(300'000, 'c')](const HttpRequest& req) {
    auto r = HttpResponse::ok(big);
    if (req.target == "/cut0") r.cut_after = 0;
    return r;
  });
  std::uint64_t seen = 0;
  // The cancel is heard on a quiet socket too, which may come before the first chunk on a busy
  // machine: it is requested once a chunk has arrived.
  std::stop_source cancel;
  auto cancelled = fetch(
      request(s.origin() + "/c"),
      [&](std::uint64_t d, auto) {
        seen = d;
        if (d > 0) cancel.request_stop();
      },
      cancel.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), (FetchError{Kind::cancelled, {}}));
  EXPECT_EQ(cancelled.error().display(), "cancelled");
  ASSERT_EQ(inbound().size(), 1u);
  EXPECT_GT(seen, 0u);
  EXPECT_EQ(inbound()[0].byte_count, seen);

  auto cut = fetch_one(request(s.origin() + "/cut0"));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Kind::body_read);
  EXPECT_TRUE(cut.error().message.starts_with("failed to read response body from " + s.origin() + "/cut0: "));
  EXPECT_EQ(inbound().size(), 1u) << "nothing arrived, so nothing more is declared inbound";
}

TEST_F(Fetch, AnEmptyBodyIsDeclaredAsZeroBytes) {
  auto& s = serve([](const HttpRequest&) { return HttpResponse::ok(""); });
  auto got = fetch_one(request(s.origin() + "/empty"));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  ASSERT_EQ(inbound().size(), 1u);
  EXPECT_EQ(inbound()[0].byte_count, 0u);
}

TEST_F(Fetch, TheStallGuardEndsSilentAndTricklingPeers) {
  transport_.low_speed_window = 1s;  // the guard at 1 KiB/s, measured over one second
  auto& s = serve([](const HttpRequest& req) {
    auto r = HttpResponse::ok(std::string(100'000, 's'));
    if (req.target == "/before") r.stall_before_headers = true;
    if (req.target == "/during") r.stall_after = 1000;
    if (req.target == "/trickle") r.trickle_bytes_per_second = 100;
    return r;
  });
  auto before = fetch_one(request(s.origin() + "/before"));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().kind, Kind::failed);
  auto during = fetch_one(request(s.origin() + "/during"));
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().kind, Kind::body_read);
  auto trickle = fetch_one(request(s.origin() + "/trickle"));
  ASSERT_FALSE(trickle);
  EXPECT_EQ(trickle.error().kind, Kind::body_read);
  for (const auto* e : {&before.error(), &during.error(), &trickle.error()}) {
    EXPECT_EQ(e->cause, FailureCause::stalled) << e->message;
  }
  // A peer that is not there is a connection failure, not a stall.
  std::string closed_url;
  {
    auto gone = HttpsServer::start(test_ca(), [](const HttpRequest&) { return HttpResponse::ok("x"); });
    ASSERT_TRUE(gone);
    closed_url = (*gone)->origin() + "/x";
  }
  auto refused = fetch_one(request(closed_url));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().cause, FailureCause::stalled);
}

// A host that takes the connection and then sends nothing, not even its side of the TLS
// handshake (a captive portal, a firewall that holds, a hung proxy), has stalled: the attempt
// ends at its quiet limit, or at the connect limit when it has none, with the stall's cause.
TEST_F(Fetch, AHostThatTakesTheConnectionAndNeverAnswersHasStalledWithinTheQuietLimit) {
  auto host = egress_testing::SilentHost::start();
  ASSERT_TRUE(host) << host.error().message;
  struct Case {
    std::chrono::milliseconds connect_timeout;
    std::optional<std::chrono::milliseconds> quiet_limit;
  };
  const Case cases[] = {{30s, 1500ms}, {1s, std::nullopt}};
  const std::string url = (*host)->origin() + "/a/file";  // the request borrows it
  for (const auto& c : cases) {
    transport_.connect_timeout = c.connect_timeout;
    FetchRequest r = request(url);
    r.quiet_limit = c.quiet_limit;
    const auto began = std::chrono::steady_clock::now();
    auto got = fetch_one(r);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::failed) << got.error().message;
    EXPECT_EQ(got.error().cause, FailureCause::stalled) << got.error().message;
    EXPECT_LT(took, 10s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }
  EXPECT_EQ((*host)->connections(), 2u);
}

// What a failed connection tells the user: a host that answers with a refusal (its port is
// closed) shows the computer is online, so it is the server's fault; a name that does not
// resolve is the network's, and so is a transfer cut part-way.
TEST_F(Fetch, ARefusedConnectionIsTheServersFaultAndAnUnknownNameOrACutTransferTheNetworks) {
  std::string closed_url;
  {
    auto gone = HttpsServer::start(test_ca(), [](const HttpRequest&) { return HttpResponse::ok("x"); });
    ASSERT_TRUE(gone);
    closed_url = (*gone)->origin() + "/x";
  }
  auto& s = serve([](const HttpRequest&) {
    auto r = HttpResponse::ok(std::string(200'000, 'c'));
    r.cut_after = 70'000;
    return r;
  });
  struct Case {
    std::string url;
    Kind kind;
    FailureCause cause;
  };
  const Case cases[] = {
      {closed_url, Kind::failed, FailureCause::server_down},
      // ".invalid" is never a real name (it is reserved for exactly this).
      {"https://no-such-host.invalid/x", Kind::failed, FailureCause::network},
      {s.origin() + "/cut", Kind::body_read, FailureCause::network},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = fetch_one(request(c.url));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().message;
    EXPECT_EQ(got.error().cause, c.cause) << got.error().message;
  }
  EXPECT_EQ(cause_name(FailureCause::server_down), "server_down");
  EXPECT_EQ(failure_text(FailureCause::server_down),
            "Velmorrith's one-time download isn't finished because its download server isn't taking connections "
            "right now. Try again in a little while.");
}

// A cancel raised while the peer sends nothing, before the headers or part-way through the
// body, ends the fetch as cancelled: the wait on the socket is woken, not left to the stall
// guard (a full 60 s window here).
TEST_F(Fetch, ACancelEndsAFetchFromAPeerThatSendsNothing) {
  std::atomic<int> asked{0};
  auto& s = serve([&](const HttpRequest& req) {
    auto r = HttpResponse::ok(std::string(100'000, 'q'));
    if (req.target == "/before") r.stall_before_headers = true;
    if (req.target == "/during") r.stall_after = 1000;
    ++asked;
    return r;
  });
  for (const char* path : {"/before", "/during"}) {
    SCOPED_TRACE(path);
    std::stop_source cancel;
    const int before = asked.load();
    std::thread raise([&] {
      while (asked.load() == before) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(200ms);  // the peer has gone quiet
      cancel.request_stop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto got = fetch(request(s.origin() + path), ProgressFn{}, cancel.get_token());
    const auto took = std::chrono::steady_clock::now() - start;
    raise.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::cancelled);
    EXPECT_LT(took, 30s) << "the cancel waited for the stall guard";
  }
}

// The program's stop, carried by its transport, reaches every download made with it, even one
// whose caller gave no cancel: the fetch from a silent peer ends as cancelled, a retry's wait
// ends, and a later fetch asks for nothing. A transport without it is not stopped.
TEST_F(Fetch, TheProgramsStopEndsFetchesAndTheWaitsBetweenThem) {
  std::atomic<int> asked{0};
  auto& s = serve([&](const HttpRequest&) {
    ++asked;
    HttpResponse r;
    r.stall_before_headers = true;
    return r;
  });
  std::stop_source program;
  transport_.stop = program.get_token();
  std::thread stop([&] {
    while (asked.load() == 0) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(200ms);
    program.request_stop();
  });
  auto during = fetch_one(request(s.origin() + "/silent"));
  stop.join();
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().kind, Kind::cancelled);
  const auto slept = std::chrono::steady_clock::now();
  thread_sleeper(program.get_token())(std::chrono::milliseconds(60'000));
  EXPECT_LT(std::chrono::steady_clock::now() - slept, 30s) << "the wait between attempts outlasted the stop";
  auto after = fetch_one(request(s.origin() + "/later"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().kind, Kind::cancelled);
  EXPECT_EQ(asked.load(), 1);
  // Another program's transport, or none, is not this one's to stop.
  transport_.stop = {};
  const std::string other_url = s.origin() + "/other";
  auto unstopped = request(other_url);
  unstopped.timeout = 1s;
  auto other = fetch_one(unstopped);
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().kind, Kind::cancelled) << other.error().display();
}

// A body that keeps coming a little at a time (a write every 20 ms, so the sockets are never
// quiet for a poll's wait) ends within a poll of the program's stop or of the caller's cancel.
TEST_F(Fetch, ATricklingBodyEndsAtTheStopOrTheCancel) {
  auto& s = serve([](const HttpRequest&) {
    auto r = HttpResponse::ok(std::string(50'000, 'd'));
    r.trickle_bytes_per_second = 5'000;
    r.trickle_step = 20ms;
    return r;
  });
  for (const bool program_stop : {true, false}) {
    SCOPED_TRACE(program_stop ? "the program's stop" : "the caller's cancel");
    std::stop_source program;
    transport_.stop = program.get_token();
    std::stop_source cancel;
    std::atomic<std::uint64_t> received{0};
    std::atomic<std::int64_t> raised_at{0};
    std::thread raise([&] {
      while (received.load() == 0) std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(300ms);  // well into the body
      raised_at = std::chrono::steady_clock::now().time_since_epoch().count();
      if (program_stop) {
        program.request_stop();
      } else {
        cancel.request_stop();
      }
    });
    auto got = fetch(request(s.origin() + "/trickle"), [&](std::uint64_t done, auto) { received = done; },
                     cancel.get_token());
    const auto ended = std::chrono::steady_clock::now();
    raise.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, Kind::cancelled) << got.error().message;
    const auto after = ended - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(raised_at.load()));
    // About a poll (50 ms), with a margin for a loaded machine; a stop heard only in a quiet
    // moment waited for the transfer's own once-a-second timer.
    EXPECT_LT(after, 400ms) << std::chrono::duration_cast<std::chrono::milliseconds>(after).count() << " ms after";
    EXPECT_LT(received.load(), 50'000u);
  }
}

TEST_F(Fetch, TheOverallTimeLimitCoversTheWholeCall) {
  auto& s = serve([](const HttpRequest&) {
    auto r = HttpResponse::ok(std::string(100'000, 't'));
    r.trickle_bytes_per_second = 20'000;  // fast enough for the guard, too slow for the limit
    return r;
  });
  const std::string url = s.origin() + "/slow";
  FetchRequest r = request(url);
  r.timeout = 1500ms;
  const auto start = std::chrono::steady_clock::now();
  auto got = fetch_one(r);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  // The body would take 5 s; the limit ends the call (as a body read error once the headers
  // were in, which a slow start may not reach).
  EXPECT_TRUE(got.error().kind == Kind::body_read || got.error().kind == Kind::failed) << got.error().message;
  EXPECT_EQ(got.error().cause, FailureCause::network) << "a peer that kept sending did not stall";
  EXPECT_LT(took, 4s);
}

TEST_F(Fetch, NoCallLeavesAThreadBehind) {
  auto& s = serve([](const HttpRequest& req) {
    if (req.target == "/missing") return HttpResponse::with_status(404);
    return HttpResponse::ok(std::string(200'000, 'n'));
  });
  // Warm up libcurl's and OpenSSL's one-time state first.
  ASSERT_TRUE(fetch_one(request(s.origin() + "/ok")));
  const std::size_t before = egress_testing::thread_count();
  ASSERT_TRUE(fetch_one(request(s.origin() + "/ok")));
  EXPECT_FALSE(fetch_one(request(s.origin() + "/missing")));
  std::stop_source cancelled;
  cancelled.request_stop();
  EXPECT_FALSE(fetch(request(s.origin() + "/ok"), {}, cancelled.get_token()));
  EXPECT_FALSE(fetch_one(request("https://127.0.0.1:1/refused")));
  // The server's own connection threads end with each connection; wait for them briefly.
  for (int i = 0; i < 100 && egress_testing::thread_count() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(egress_testing::thread_count(), before);
}

// ---- the pinned layer

TEST(VerifyPin, RefusesBadPinsAndNamesAndFormsOneUrlPerOrigin) {
  const std::string good(64, 'a');
  const std::vector<std::string> origins{"https://a.example", "https://b.example/"};
  const PinnedFile bad[] = {
      {std::string(63, 'a'), "f"}, {std::string(65, 'a'), "f"}, {"A" + std::string(63, 'a'), "f"},
      {std::string(63, 'a') + "g", "f"}, {good, ".."}, {good, "."}, {good, "a/b"}, {good, "a\\b"}, {good, ""}};
  for (const auto& f : bad) {
    EXPECT_FALSE(verify_pin(origins, f).has_value()) << f.sha256 << " / " << f.file;
    int calls = 0;
    auto got = fetch_pinned(origins, f, std::nullopt, [](const Bytes&) { return true; }, [](auto) {},
                            [&](const std::string&, std::chrono::milliseconds) -> FetchResult<Bytes> {
                              ++calls;
                              return Bytes{};
                            });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), (FetchError{Kind::failed, "not a valid pin: " + f.sha256 + " / " + f.file}));
    EXPECT_EQ(calls, 0);
  }
  auto urls = verify_pin(origins, {good, "model_int8.onnx"});
  ASSERT_TRUE(urls);
  EXPECT_EQ(*urls, (std::vector<std::string>{"https://a.example/a/" + good + "/model_int8.onnx",
                                             "https://b.example//a/" + good + "/model_int8.onnx"}));
}

struct Script {
  std::vector<std::string> urls;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<FetchResult<Bytes>(const std::string&)> answer;
  FetchResult<Bytes> run(std::span<const std::string> origins, std::optional<std::string> upstream,
                         const std::string& pin) {
    return fetch_pinned(
        origins, PinnedFile{pin, "f.bin"}, upstream, sha256_verifier(pin),
        [&](std::chrono::milliseconds d) { sleeps.push_back(d); },
        [&](const std::string& url, std::chrono::milliseconds) {
          urls.push_back(url);
          return answer(url);
        });
  }
};

TEST(FetchPinned, CandidateOrderIsFirstOriginThenUpstreamThenTheRest) {
  const std::string pin = hex_of("x");
  const std::vector<std::string> ab{"https://A", "https://B"};
  Script s;
  s.answer = [](const std::string& u) -> FetchResult<Bytes> {
    return std::unexpected(FetchError{Kind::refused, "failed to fetch " + u + ": HTTP status 404"});
  };
  auto got = s.run(ab, "https://U/f.bin", pin);
  EXPECT_EQ(s.urls, (std::vector<std::string>{"https://A/a/" + pin + "/f.bin", "https://U/f.bin",
                                               "https://B/a/" + pin + "/f.bin"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "every origin failed for f.bin: failed to fetch https://A/a/" + pin +
                                     "/f.bin: HTTP status 404; failed to fetch https://U/f.bin: HTTP status 404; "
                                     "failed to fetch https://B/a/" + pin + "/f.bin: HTTP status 404");
  EXPECT_TRUE(s.sleeps.empty());

  Script plain;
  plain.answer = s.answer;
  (void)plain.run(ab, std::nullopt, pin);
  EXPECT_EQ(plain.urls, (std::vector<std::string>{"https://A/a/" + pin + "/f.bin", "https://B/a/" + pin + "/f.bin"}));

  Script none;
  none.answer = s.answer;
  auto empty = none.run({}, std::nullopt, pin);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), (FetchError{Kind::failed, "every origin failed for f.bin: "}));
  EXPECT_TRUE(none.urls.empty());
}

TEST(FetchPinned, CancelStopsEverythingAndAMatchIsReturnedAtOnce) {
  const std::string pin = hex_of("good");
  const std::vector<std::string> ab{"https://A", "https://B"};
  Script cancel;
  cancel.answer = [](const std::string&) -> FetchResult<Bytes> { return std::unexpected(FetchError{Kind::cancelled, {}}); };
  auto c = cancel.run(ab, "https://U/f", pin);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, Kind::cancelled);
  EXPECT_EQ(cancel.urls.size(), 1u);

  Script second;
  second.answer = [](const std::string& u) -> FetchResult<Bytes> {
    if (u.starts_with("https://A")) return bytes_of("bad");
    return bytes_of("good");
  };
  auto g = second.run(ab, std::nullopt, pin);
  ASSERT_TRUE(g);
  EXPECT_EQ(*g, bytes_of("good"));
  EXPECT_EQ(second.urls.size(), 2u) << "a wrong digest is not retried";
}

// Through the real client: retries, back-off, digests and caps against the loopback server.
class FetchPinnedLive : public Fetch {
 protected:
  FetchResult<Bytes> run(const std::vector<std::string>& origins, const std::optional<std::string>& upstream,
                         const PinnedFile& f, std::optional<std::uint64_t> cap = std::nullopt) {
    return fetch_pinned(
        origins, f, upstream, sha256_verifier(f.sha256), [&](std::chrono::milliseconds d) { sleeps.push_back(d); },
        [&, cap](const std::string& url, std::chrono::milliseconds quiet_limit) {
          FetchRequest r = request(url, cap);
          r.quiet_limit = quiet_limit;
          return fetch_one(r);
        },
        quiet_budget_of(&transport_));
  }
  std::vector<std::chrono::milliseconds> sleeps;
};

TEST_F(FetchPinnedLive, A404MovesOnAtOnceAndTransientStatusesAreRetriedAfterOneAndTwoSeconds) {
  const std::string body = "the pinned file";
  const PinnedFile f{hex_of(body), "file.bin"};
  for (int status : {404, 503, 429, 408}) {
    auto& a = serve([&](const HttpRequest&) { return HttpResponse::with_status(status); });
    auto& u = serve([&](const HttpRequest&) { return HttpResponse::ok(body); });
    sleeps.clear();
    auto got = run({a.origin()}, u.origin() + "/up/file.bin", f);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, bytes_of(body));
    if (status == 404) {
      EXPECT_EQ(a.request_count(), 1u);
      EXPECT_TRUE(sleeps.empty());
    } else {
      EXPECT_EQ(a.request_count(), 3u) << status;
      EXPECT_EQ(sleeps, (std::vector<std::chrono::milliseconds>{1000ms, 2000ms})) << status;
    }
    EXPECT_EQ(a.requests()[0].target, "/a/" + f.sha256 + "/file.bin");
    EXPECT_EQ(u.request_count(), 1u);
  }
}

TEST_F(FetchPinnedLive, WrongBytesMoveOnUnretriedAndAnOverCapBodyIsRetried) {
  const std::string body(5000, 'p');
  const PinnedFile f{hex_of(body), "file.bin"};
  auto& wrong = serve([&](const HttpRequest&) { return HttpResponse::ok(body + "!"); });
  auto& big = serve([&](const HttpRequest&) { return HttpResponse::ok(body + std::string(5000, 'q')); });
  auto& good = serve([&](const HttpRequest&) { return HttpResponse::ok(body); });
  auto got = run({wrong.origin(), big.origin(), good.origin()}, std::nullopt, f, 6000);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(wrong.request_count(), 1u);
  EXPECT_EQ(big.request_count(), 3u);
  EXPECT_EQ(good.request_count(), 1u);

  auto failed = run({wrong.origin()}, std::nullopt, f);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "every origin failed for file.bin: " + wrong.origin() + "/a/" + f.sha256 +
                                        "/file.bin: checksum mismatch -- the file does not match its pinned hash");
  EXPECT_EQ(failed.error().cause, FailureCause::mismatch);
}

// A stalled host has had its window: it is not asked again, and the next candidate is tried.
TEST_F(FetchPinnedLive, AStallIsNotRetriedAndTheNextCandidateIsTried) {
  transport_.low_speed_window = 1s;
  const std::string body = "the pinned file";
  const PinnedFile f{hex_of(body), "file.bin"};
  auto& stalls = serve([&](const HttpRequest&) {
    auto r = HttpResponse::ok(body);
    r.stall_before_headers = true;
    return r;
  });
  auto& good = serve([&](const HttpRequest&) { return HttpResponse::ok(body); });
  auto got = run({stalls.origin(), good.origin()}, std::nullopt, f);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(stalls.request_count(), 1u);
  EXPECT_TRUE(sleeps.empty());
  auto alone = run({stalls.origin()}, std::nullopt, f);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().cause, FailureCause::stalled);
  EXPECT_EQ(stalls.request_count(), 2u) << "one window per stall, not three";
}

// When the candidates failed differently, the user hears of the gravest: a wrong file, then a
// stall, then a failed connection; "unavailable" only when every host answered without it.
TEST(FetchPinned, TheCauseOfAnAllFailedDownloadIsTheGravestMet) {
  const std::string pin = hex_of("x");
  const std::vector<std::string> ab{"https://A", "https://B"};
  auto as = [](FailureCause c) -> FetchResult<Bytes> {
    if (c == FailureCause::mismatch) return bytes_of("not x");
    const Kind k = c == FailureCause::unavailable ? Kind::refused : Kind::failed;
    return std::unexpected(FetchError{k, "failed", c});
  };
  using C = FailureCause;
  struct Case {
    C a, u, b, expected;
  };
  const Case cases[] = {
      {C::unavailable, C::unavailable, C::unavailable, C::unavailable},
      {C::unavailable, C::network, C::unavailable, C::network},
      {C::unavailable, C::stalled, C::network, C::stalled},
      {C::stalled, C::mismatch, C::network, C::mismatch},
      {C::network, C::network, C::network, C::network},
      // A host that refused the connection was reached: the computer is online.
      {C::server_down, C::network, C::server_down, C::server_down},
      {C::unavailable, C::server_down, C::network, C::server_down},
      {C::server_down, C::stalled, C::server_down, C::stalled},
  };
  for (const auto& c : cases) {
    Script s;
    s.answer = [&](const std::string& url) {
      if (url.starts_with("https://A")) return as(c.a);
      if (url.starts_with("https://U")) return as(c.u);
      return as(c.b);
    };
    auto got = s.run(ab, "https://U/f.bin", pin);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().cause, c.expected) << cause_name(c.a) << " " << cause_name(c.u) << " " << cause_name(c.b);
  }
  EXPECT_EQ(failure_text(FailureCause::network),
            "Velmorrith's one-time download isn't finished. Connect to the internet and try again.");
  EXPECT_EQ(failure_text(FailureCause::no_space),
            "There isn't enough free space on this computer for Velmorrith's one-time download. Free up some space, "
            "then try again.");
}

// The quiet budget over scripted hosts on a clock of the test's own: each attempt takes what a
// host of its kind would (a silent one its whole quiet limit, a refusal no time at all).
class QuietScript {
 public:
  enum class Host { silent_handshake, dropped_connection, refuses, serves, ignores_the_limit };
  std::vector<std::chrono::milliseconds> limits;  // the quiet limit of every attempt, in order
  std::vector<std::string> urls;
  std::chrono::milliseconds elapsed{0};  // attempts and sleeps together

  FetchResult<Bytes> run(const std::vector<Host>& hosts, std::chrono::milliseconds total, const std::string& body) {
    std::vector<std::string> origins;
    for (std::size_t i = 0; i < hosts.size(); ++i) origins.push_back("https://h" + std::to_string(i));
    const std::string pin = hex_of(body);
    const auto start = std::chrono::steady_clock::time_point{};
    return fetch_pinned(
        origins, PinnedFile{pin, "f.bin"}, std::nullopt, sha256_verifier(pin),
        [&](std::chrono::milliseconds d) { elapsed += d; },
        [&, hosts](const std::string& url, std::chrono::milliseconds limit) -> FetchResult<Bytes> {
          urls.push_back(url);
          limits.push_back(limit);
          const auto host = hosts[static_cast<std::size_t>(url[std::string("https://h").size()] - '0')];
          switch (host) {
            case Host::silent_handshake:
              elapsed += limit;
              return std::unexpected(FetchError{Kind::failed, "failed to fetch " + url + ": timed out", FailureCause::stalled});
            case Host::dropped_connection:
              elapsed += limit;
              return std::unexpected(FetchError{Kind::failed, "failed to fetch " + url + ": timed out", FailureCause::network});
            case Host::refuses:
              return std::unexpected(FetchError{Kind::refused, "failed to fetch " + url + ": HTTP status 404", FailureCause::unavailable});
            case Host::ignores_the_limit:
              elapsed += 70s;
              return std::unexpected(FetchError{Kind::failed, "failed to fetch " + url + ": timed out", FailureCause::network});
            case Host::serves:
              elapsed += 5ms;
              return bytes_of(body);
          }
          return std::unexpected(FetchError{});
        },
        QuietBudget{total, [&] { return start + elapsed; }});
  }
};

TEST(FetchPinned, HostsThatNeverAnswerCostTheQuietBudgetAtMostAndEachCandidateHasItsShare) {
  using H = QuietScript::Host;
  const std::string body = "the pinned file";
  {
    // Three hosts that take the connection and never answer: one attempt each, a third of the
    // minute each, told as a stall within the minute. Before the budget this was nine connect
    // limits and their back-offs.
    QuietScript s;
    auto got = s.run({H::silent_handshake, H::silent_handshake, H::silent_handshake}, 60s, body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().cause, FailureCause::stalled);
    EXPECT_EQ(s.urls.size(), 3u);
    EXPECT_EQ(s.limits, (std::vector<std::chrono::milliseconds>{20s, 20s, 20s}));
    EXPECT_LE(s.elapsed, 60s);
  }
  {
    // Connections that never come up (a firewall that drops): each candidate waits its share,
    // and the whole stays within the budget.
    QuietScript s;
    auto got = s.run({H::dropped_connection, H::dropped_connection, H::dropped_connection}, 60s, body);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().cause, FailureCause::network);
    EXPECT_LE(s.elapsed, 60s);
    for (int h = 0; h < 3; ++h) {
      EXPECT_NE(std::find_if(s.urls.begin(), s.urls.end(),
                             [&](const std::string& u) { return u.starts_with("https://h" + std::to_string(h)); }),
                s.urls.end())
          << "host " << h << " was never asked";
    }
  }
  {
    // What a host without the file leaves unused goes to the next; a silent host still leaves
    // the last its share, which serves the file.
    QuietScript s;
    auto got = s.run({H::refuses, H::silent_handshake, H::serves}, 60s, body);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(s.limits.front(), 20s);
    EXPECT_EQ(s.limits.back(), 30s) << "the last host has what the others left";
  }
  {
    // An attempt that outlasts its limit uses up the budget: the hosts after it are not asked,
    // and the message says so for each.
    QuietScript s;
    auto got = s.run({H::ignores_the_limit, H::serves, H::serves}, 60s, body);
    ASSERT_FALSE(got);
    EXPECT_EQ(s.urls.size(), 1u);
    EXPECT_NE(got.error().message.find("https://h1/a/" + hex_of(body) +
                                       "/f.bin: not asked: the download had waited 60000 ms in all for hosts that did "
                                       "not answer"),
              std::string::npos)
        << got.error().message;
    EXPECT_NE(got.error().message.find("https://h2/a/"), std::string::npos) << got.error().message;
  }
}

// Through the real client: three origins that take the connection and never answer end the
// download within its quiet budget, each asked once, as a stall.
TEST_F(FetchPinnedLive, OriginsThatNeverAnswerAreToldFailedWithinTheQuietBudget) {
  transport_.quiet_budget = 3s;
  std::vector<std::unique_ptr<egress_testing::SilentHost>> hosts;
  std::vector<std::string> origins;
  for (int i = 0; i < 3; ++i) {
    auto h = egress_testing::SilentHost::start();
    ASSERT_TRUE(h) << h.error().message;
    origins.push_back((*h)->origin());
    hosts.push_back(std::move(*h));
  }
  const PinnedFile f{hex_of("never"), "file.bin"};
  const auto began = std::chrono::steady_clock::now();
  auto got = run(origins, std::nullopt, f);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().cause, FailureCause::stalled) << got.error().message;
  EXPECT_LT(took, 8s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (const auto& h : hosts) EXPECT_EQ(h->connections(), 1u);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(FetchPinnedLive, AnEmptyFileMatchingItsPinIsReturned) {
  auto& s = serve([](const HttpRequest&) { return HttpResponse::ok(""); });
  auto got = run({s.origin()}, std::nullopt, PinnedFile{hex_of(""), "empty"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_TRUE(got->empty());
  ASSERT_EQ(inbound().size(), 1u);
  EXPECT_EQ(inbound()[0].byte_count, 0u);
}

}  // namespace
}  // namespace velmorrith::egress
