// The command families' writers and round trips.
//
// Writers: the live-answer context payload with 10 evidence passages and a best-passage reply
// with 10 evidence passages, written by the records' own writers, beside nlohmann::json
// building and dumping the same values in the same run (goal: ours <= 1.0x the baseline).
//
// Round trips: the program's real setup and IPC on 127.0.0.1, called as the main window over
// keep-alive connections by 1, 8 and 64 callers at once: a sync command
// (capture_session_is_active), a task (local_ai_engine_retry, the runtime already loaded) and a
// task on the blocking pool (power_low_battery). Prints p50/p99 per caller count and the ratio
// of 64 callers' p50 to one caller's (goal: within 4x).
//
// Beside them, the floor this machine sets: the same callers against a bare responder that
// answers each request at once, and one that hands each to a delivering thread first.
//
//   command_families_bench [seconds per round-trip case, default 2] [only: "floor", "sync",
//                          "task" or "blocking" to run that case alone, without the writers]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "app/commands.hpp"
#include "app/setup.hpp"
#include "loopback_client.hpp"
#include "percentiles.hpp"
#include "velmorrith/platform/ipc.hpp"
#include "velmorrith/platform/shell_testing.hpp"
#include "wire/wire_retrieval.hpp"

namespace shell = velmorrith::platform::shell;
namespace wire = velmorrith::desktop::wire;
namespace desktop = velmorrith::desktop;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Set when a case's calls fail: the bench then exits non-zero instead of passing without its figures.
bool g_failed = false;

// ---- writers

wire::EvidencePassage passage(int i) {
  wire::EvidencePassage p;
  p.chunk_id = "c0ffee" + std::to_string(i) + "9a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6071829";
  // The quoted word makes the writers escape characters, so both sides pay for escaping as well as
  // for copying text.
  p.text = "The quarterly figures rose by " + std::to_string(i) +
           " percent, led by the \"north\" region; costs stayed flat across the period under review.";
  p.context_header = "Report > Results > Q" + std::to_string(i % 4 + 1);
  p.origin = i % 2 ? "local_folder" : "synced_bundle";
  p.source_id = "source-" + std::to_string(i % 3);
  // Odd passages carry a grant and even ones leave the optional empty, so the present and the
  // absent form of the member both get written.
  if (i % 2) p.grant_id = "grant-7";
  p.relative_path = "reports/2024/q" + std::to_string(i % 4 + 1) + ".pdf";
  p.page = static_cast<std::uint32_t>(i + 1);
  if (i % 3 == 0) p.code = velmorrith::store::CodeSpan{"python", 10u + i, 40u + i};
  p.read_with_cloud = i % 5 == 0;
  return p;
}

wire::InstantCard card() {
  wire::InstantCard c;
  c.chunk_id = "c0ffee";
  c.text = "Revenue rose by 12 percent.";
  c.context_header = "Report > Results";
  c.passage = "The quarterly figures rose by 12 percent, led by the north region.";
  c.kept_local = true;
  c.relative_path = "reports/2024/q1.pdf";
  c.source_id = "source-1";
  c.page = 3;
  return c;
}

// Baseline for one evidence passage. An empty optional leaves its key out, and readWithCloud
// appears only when true. These rules must match the records' own writer, because bench_writers
// parses both outputs and exits if they differ.
nlohmann::ordered_json passage_json(const wire::EvidencePassage& p) {
  nlohmann::ordered_json o;
  o["chunkId"] = p.chunk_id;
  o["text"] = p.text;
  o["contextHeader"] = p.context_header;
  o["origin"] = p.origin;
  if (p.source_id) o["sourceId"] = *p.source_id;
  if (p.grant_id) o["grantId"] = *p.grant_id;
  o["relativePath"] = p.relative_path;
  if (p.page) o["page"] = *p.page;
  if (p.code) {
    o["code"] = nlohmann::ordered_json{
        {"language", p.code->language}, {"lineStart", p.code->line_start}, {"lineEnd", p.code->line_end}};
  }
  if (p.read_with_cloud) o["readWithCloud"] = true;
  return o;
}

// Adds the card's members to an object the caller supplies instead of returning a new one. The
// best-passage reply holds them at its top level, before its own members, while the context
// payload nests them under instantCard.
void card_members(nlohmann::ordered_json& o, const wire::InstantCard& c) {
  o["chunkId"] = c.chunk_id;
  o["text"] = c.text;
  o["contextHeader"] = c.context_header;
  o["passage"] = c.passage;
  o["keptLocal"] = c.kept_local;
  o["relativePath"] = c.relative_path;
  o["sourceId"] = c.source_id;
  o["cloudRead"] = c.cloud_read;
  if (c.cloud_read_grant_id) o["cloudReadGrantId"] = *c.cloud_read_grant_id;
  if (c.page) o["page"] = *c.page;
  if (c.read_with_cloud) o["readWithCloud"] = true;
  if (c.older_version) o["olderVersion"] = *c.older_version;
}

std::string payload_nlohmann(const wire::LiveAnswerContextPayload& p) {
  nlohmann::ordered_json o;
  o["source"] = p.source == wire::AudioSource::Mic ? "mic" : "loopback";
  o["normalizedText"] = p.normalized_text;
  if (p.searched_as) o["searchedAs"] = *p.searched_as;
  if (p.asked_as) o["askedAs"] = *p.asked_as;
  o["correlationId"] = p.correlation_id;
  // The reference is used up before the next key is added to `o`. An ordered_json object keeps its
  // members in a vector, so adding a key can move them and leave an earlier reference dangling.
  auto& ev = o["evidence"] = nlohmann::ordered_json::array();
  for (const auto& e : p.evidence) ev.push_back(passage_json(e));
  auto& mb = o["matchBands"] = nlohmann::ordered_json::array();
  // Every inner pair starts with a string, so nlohmann turns the list into an object with two
  // members and not into an array of arrays.
  for (const auto& b : p.match_bands) mb.push_back({{"chunkId", b.chunk_id}, {"band", wire::name(b.band)}});
  o["candidateKeyterms"] = p.candidate_keyterms;
  o["retrievedTitles"] = p.retrieved_titles;
  o["needsRepair"] = p.needs_repair;
  // A missing card is written as an explicit null, unlike searchedAs and askedAs above, which are
  // left out when empty. retrievalConfidence follows the null rule too.
  if (p.instant_card) {
    nlohmann::ordered_json c;
    card_members(c, *p.instant_card);
    o["instantCard"] = std::move(c);
  } else {
    o["instantCard"] = nullptr;
  }
  o["closestOnly"] = p.closest_only;
  o["closestOnlyInPrivate"] = p.closest_only_in_private;
  o["answerPath"] = wire::name(p.answer_path);
  o["reasoningHeavy"] = p.reasoning_heavy;
  if (p.retrieval_confidence) {
    o["retrievalConfidence"] = *p.retrieval_confidence;
  } else {
    o["retrievalConfidence"] = nullptr;
  }
  o["retrievalConfidenceMarginal"] = p.retrieval_confidence_marginal;
  const auto& m = p.latency_marks;
  o["latencyMarks"] = {{"t2Final", m.t2_final},
                       {"t3CascadeResolved", m.t3_cascade_resolved},
                       {"t3TriggerResolved", m.t3_trigger_resolved},
                       {"t4RetrievalStarted", m.t4_retrieval_started},
                       {"t5RetrievalAndRouteDone", m.t5_retrieval_and_route_done}};
  return o.dump();
}

std::string best_nlohmann(const wire::BestPassage& b) {
  nlohmann::ordered_json o;
  card_members(o, b.card);
  o["closestOnly"] = b.closest_only;
  o["closestOnlyInPrivate"] = b.closest_only_in_private;
  o["cloudWouldRefine"] = b.cloud_would_refine;
  o["reasoningHeavy"] = b.reasoning_heavy;
  o["relevant"] = b.relevant;
  auto& mb = o["matchBands"] = nlohmann::ordered_json::array();
  for (const auto& m : b.match_bands) mb.push_back({{"chunkId", m.chunk_id}, {"band", wire::name(m.band)}});
  auto& ev = o["evidence"] = nlohmann::ordered_json::array();
  for (const auto& e : b.evidence) ev.push_back(passage_json(e));
  return o.dump();
}

// Best of five rounds of `n` writes, in nanoseconds per write.
template <class F>
double time_per_write(int n, F&& f) {
  // Starts above any real timing, so the first round always replaces it. Keeping the lowest round
  // drops rounds slowed by other activity on the machine.
  double best = 1e300;
  // Summing the lengths, and testing the sum after the rounds, makes each result count for
  // something, so the compiler cannot drop the writes.
  std::size_t sink = 0;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) sink += f().size();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / n;
    best = std::min(best, ns);
  }
  if (sink == 0) std::abort();
  return best;
}

// Fills one payload and one best-passage reply, checks that both writers give equal JSON for each,
// then times them one after the other on the same values.
void bench_writers() {
  wire::LiveAnswerContextPayload p;
  p.source = wire::AudioSource::Loopback;
  p.normalized_text = "what were the quarterly figures";
  p.asked_as = "so what were the quarterly figures";
  p.correlation_id = "q-20240501-0001";
  for (int i = 0; i < 10; ++i) {
    p.evidence.push_back(passage(i));
    // Cycles through the enum values 0, 1 and 2, so passage 4 gets value 1. The id is copied from
    // the passage just added, which keeps the band and the evidence in step.
    p.match_bands.push_back({p.evidence.back().chunk_id, static_cast<wire::MatchBand>(i % 3)});
    p.retrieved_titles.push_back(p.evidence.back().relative_path);
  }
  p.candidate_keyterms = {"quarterly", "figures"};
  p.instant_card = card();
  p.answer_path = wire::AnswerPath::instant_then_refine;
  p.retrieval_confidence = 0.7312;
  p.latency_marks = {1'000'000, 1'000'120, 1'000'180, 1'000'200, 1'012'345};

  wire::BestPassage b;
  b.card = card();
  b.relevant = true;
  b.evidence = p.evidence;
  b.match_bands = p.match_bands;

  std::printf("writers (best of 5 rounds, ns per write; ratio = ours / nlohmann, goal <= 1.0)\n");
  struct Case {
    const char* name;
    std::function<std::string()> ours, baseline;
  };
  // Wrapped once, ahead of the timing, so copying the whole reply into the optional is not charged
  // to our writer.
  const std::optional<wire::BestPassage> best(b);
  const Case cases[] = {
      {"context payload, 10 passages", [&] { return wire::write(p); }, [&] { return payload_nlohmann(p); }},
      {"best passage, 10 passages", [&] { return wire::write(best); }, [&] { return best_nlohmann(b); }},
  };
  for (const auto& c : cases) {
    // Runs before any timing, since a ratio between writers that produce different values would
    // mean nothing. Parsing into nlohmann::json compares members by key, so a different member
    // order passes while a missing member or another value does not.
    if (nlohmann::json::parse(c.ours()) != nlohmann::json::parse(c.baseline())) {
      std::printf("  %s: the two writers disagree\n", c.name);
      std::exit(1);
    }
    // Each side makes 100,000 writes, five rounds of 20,000. A ratio below 1 means ours is faster:
    // 4,000 ns against 5,000 ns prints 0.80.
    const double ours = time_per_write(20'000, c.ours);
    const double base = time_per_write(20'000, c.baseline);
    std::printf("  %-30s ours %8.0f ns  nlohmann %8.0f ns  ratio %.2f\n", c.name, ours, base, ours / base);
  }
}

// ---- round trips

struct Figures {
  velmorrith::bench::Percentiles pct;
  // In a closed loop the mean is set by the calls per second alone (callers / throughput); a p50
  // far below it means some callers are served first while others wait.
  double mean = 0;
  // Completed calls of all callers together; a call that fails is not counted.
  std::size_t calls = 0;
  // True if even one caller could not connect or had a call fail. The figures then cover only part
  // of the load, and the benches print a failure line in their place.
  bool failed = false;
  double process_cpu_us = 0;  // the whole process's CPU time over the case
  double client_cpu_us = 0;   // the callers' threads' own share of it
};

// CPU time used so far by the calling thread alone. Only the difference between two readings on
// the same thread is meaningful, so each caller takes both of its own.
double thread_cpu_us() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

// User plus system time of all threads in the process. The server under test runs in this same
// process, so the figure covers server and callers together, and subtracting the callers' share
// leaves roughly the server's.
double process_cpu_us() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& v) { return static_cast<double>(v.tv_sec) * 1e6 + static_cast<double>(v.tv_usec); };
  return us(u.ru_utime) + us(u.ru_stime);
}

// Runs a closed loop: each caller holds one connection and sends its next request only after the
// previous answer, so at most `callers` requests are open at once. Returns after every caller
// thread has ended and closed its socket, which BareResponder's destructor relies on.
Figures run_callers(std::uint16_t port, const std::string& token, const std::string& command, int callers,
                    std::chrono::milliseconds length) {
  // Built once and shared read-only by the callers, so no formatting falls inside a timed call.
  // The body is the two bytes {} and Content-Length must stay in step with it.
  const std::string request = "POST /ipc/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  std::mutex m;
  std::vector<double> all;
  std::atomic<bool> failed{false};
  double client_cpu = 0;
  std::vector<std::thread> threads;
  const double cpu0 = process_cpu_us();
  // One deadline for all callers, fixed before the threads start, so starting threads and
  // connecting use up part of the case's length.
  const auto end = Clock::now() + length;
  for (int c = 0; c < callers; ++c) {
    threads.emplace_back([&] {
      int fd = velmorrith::bench::connect_loopback(port);
      if (fd < 0) return void(failed = true);
      // Latencies gather in a vector private to the thread and are merged once at the end. Taking
      // the shared lock after each call would make the callers wait for one another and distort
      // the figures.
      std::vector<double> mine;
      std::string buf;
      // Read after connecting, so the callers' share covers the call loop and not the connection
      // setup.
      const double my_cpu0 = thread_cpu_us();
      // The deadline is tested between calls only, so a call already under way is finished and
      // counted even if it ends late.
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        if (!velmorrith::bench::keep_alive_call(fd, request, buf, std::chrono::seconds(10))) {
          failed = true;
          // Ends this caller only; the others run on to the deadline. Its earlier latencies are
          // still merged below, and `failed` marks the whole result.
          break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      const double my_cpu = thread_cpu_us() - my_cpu0;
      ::close(fd);
      std::lock_guard lk(m);
      all.insert(all.end(), mine.begin(), mine.end());
      client_cpu += my_cpu;
    });
  }
  // After the joins no other thread touches `all` or `client_cpu`, so they are read below without
  // the lock.
  for (auto& t : threads) t.join();
  Figures f;
  f.process_cpu_us = process_cpu_us() - cpu0;
  f.client_cpu_us = client_cpu;
  f.calls = all.size();
  f.failed = failed;
  for (double v : all) f.mean += v;
  // With no completed call the mean stays 0 instead of becoming 0/0.
  if (!all.empty()) f.mean /= static_cast<double>(all.size());
  f.pct = velmorrith::bench::percentiles(all);
  return f;
}


// ---- the floor: the same callers against a bare responder

// A loopback HTTP responder with no work in it, to show what the callers, the kernel and this
// machine cost by themselves: one thread per connection reads each request and either answers
// it at once or (`hand_off`) hands it to one of eight delivering threads that answer it, the
// least any server does that keeps command work off its socket threads. Every answer is
// "false". Stopped and joined by its destructor.
class BareResponder {
 public:
  // Binds to port 0, so the system picks a free port, and getsockname then writes the chosen one
  // back into `a`. The threads start in the constructor body, when the mutex, condition variable
  // and queue they use already exist.
  explicit BareResponder(bool hand_off) : hand_off_(hand_off) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_fd_, 512) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::fprintf(stderr, "the bare responder could not listen\n");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    if (hand_off_) {
      for (int i = 0; i < 8; ++i) deliverers_.emplace_back([this] { deliver(); });
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  // The order matters. Shutting the listening socket down makes the blocked accept4 fail, and
  // joining the acceptor guarantees that connections_ no longer grows before it is walked. Callers
  // must have closed their connections by now, or the last joins would wait for them.
  ~BareResponder() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    {
      std::lock_guard lk(m_);
      // Set under the lock so that a deliverer cannot test the condition, miss the change and then
      // sleep through the notify.
      stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : deliverers_) t.join();
    for (auto& t : connections_) t.join();  // each ends when its caller hangs up
    ::close(listen_fd_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  static constexpr std::string_view kAnswer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 5\r\n\r\nfalse";

  void accept_loop() {
    for (;;) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // An accept error of any kind ends the loop; the destructor uses this to stop the thread.
      if (fd < 0) return;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Each connection gets a thread of its own, which owns the descriptor and closes it when
      // serve returns.
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }
  // TCP delivers a byte stream, so one read may hold part of a request or several. Bytes collect
  // in `in`, and the inner loop answers each complete request and keeps the remainder for the next
  // read. The thread ends when the peer closes or a read fails.
  void serve(int fd) {
    std::string in;
    char chunk[16384];
    for (;;) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.append(chunk, static_cast<std::size_t>(n));
      for (;;) {
        const auto head_end = in.find("\r\n\r\n");
        if (head_end == std::string::npos) break;
        const auto cl = in.find("Content-Length: ");
        // The 16 skips the header name, colon and space. A header found only after the blank line,
        // or not at all, gives a body length of 0, since npos is never below head_end. The match
        // is case-sensitive and fits the spelling run_callers sends.
        const std::size_t body = cl < head_end ? std::strtoull(in.c_str() + cl + 16, nullptr, 10) : 0;
        // The 4 is the blank line's own length. With the callers' two-byte body a request is
        // complete at head_end + 6 bytes; until then the loop goes back to reading.
        if (in.size() < head_end + 4 + body) break;
        in.erase(0, head_end + 4 + body);
        answer(fd);
      }
    }
    ::close(fd);
  }
  // Sends from the connection's own thread, or queues the descriptor and wakes one deliverer.
  // MSG_NOSIGNAL turns a send to a closed connection into an error return; without it the signal
  // would end the whole bench.
  void answer(int fd) {
    if (!hand_off_) return void(::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL));
    {
      std::lock_guard lk(m_);
      queue_.push_back(fd);
    }
    ready_.notify_one();
  }
  // Body of each delivering thread: sleeps until a descriptor is queued, takes the oldest and
  // sends the answer after releasing the lock, so one send does not hold up the other deliverers.
  void deliver() {
    for (;;) {
      int fd = -1;
      {
        std::unique_lock lk(m_);
        ready_.wait(lk, [&] { return stopping_ || !queue_.empty(); });
        // Stopping wins over queued work, so descriptors still in the queue go unanswered.
        // run_callers has no caller left waiting by then.
        if (stopping_) return;
        fd = queue_.front();
        queue_.pop_front();
      }
      ::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    }
  }

  const bool hand_off_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // touched by the acceptor thread, then joined
  std::vector<std::thread> deliverers_;
  std::mutex m_;
  std::condition_variable ready_;
  // Connections owed an answer, oldest first, one entry per request. The entries do not own the
  // descriptors; the serving threads close them. Guarded by m_, as is stopping_.
  std::deque<int> queue_;
  bool stopping_ = false;
};

// `one` is the one-caller case's figures (for the ratios printed at 64 callers).
void print_figures(const char* kind, int callers, const Figures& f, const Figures& one) {
  std::printf("  %-22s %2d callers: %8zu calls  p50 %8.1f  p99 %8.1f  mean %8.1f", kind, callers, f.calls, f.pct.p50,
              f.pct.p99, f.mean);
  // The p50 guard avoids a division by zero. With p50 at 100 us for one caller and 300 us for 64,
  // the ratio prints as 3.00.
  if (callers == 64 && one.pct.p50 > 0) {
    std::printf("  p50 ratio to 1 caller %.2f (goal <= 4), mean ratio %.2f", f.pct.p50 / one.pct.p50, f.mean / one.mean);
  }
  const double calls = static_cast<double>(f.calls);
  std::printf("\n  %-22s            CPU per call %6.1f us (callers' own %5.1f us, %2.0f%%)\n", "", f.process_cpu_us / calls,
              f.client_cpu_us / calls, 100.0 * f.client_cpu_us / f.process_cpu_us);
}

void bench_floor(std::chrono::milliseconds length) {
  std::printf("the floor: the same callers against a bare responder (no parsing, no work)\n");
  for (bool hand_off : {false, true}) {
    // One responder serves all three caller counts, then is stopped at the end of the loop body
    // before the next kind starts.
    BareResponder bare(hand_off);
    const char* kind = hand_off ? "bare, one hand-off" : "bare, answered inline";
    Figures one;
    for (int callers : {1, 8, 64}) {
      // The responder reads only the request's length, so the token and command are mere fillers.
      Figures f = run_callers(bare.port(), "-", "x", callers, length);
      if (f.failed || f.calls == 0) {
        std::printf("  %-22s %2d callers: a call failed\n", kind, callers);
        g_failed = true;
        continue;
      }
      if (callers == 1) one = f;
      print_figures(kind, callers, f, one);
    }
  }
}

// Starts the real application on a fresh temporary directory, takes the main window's port and
// token, and times each chosen command at 1, 8 and 64 callers.
void bench_round_trips(std::chrono::milliseconds length, std::string_view only) {
  // mkdtemp writes the generated name over the six X characters, so this must be a writable array
  // and not a pointer to a literal.
  char tmpl[] = "/tmp/velmorrith-familybench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  {
    shell::Builder b;
    b.invoke_handler(&desktop::app::invoke_handler);
    desktop::app::SetupOptions opts{dir / "data", true, {}};
    b.setup([opts](shell::App& app) { return desktop::app::setup_app(app, opts); });
    shell::IpcConfig cfg;
    // Leaves room above the 64 connections of the largest case.
    cfg.max_connections = 256;
    b.ipc(cfg);
    auto ctx = std::make_shared<const desktop::app::AppContext>(desktop::app::build_app_context());
    shell::TestShell s(std::move(b), desktop::app::shell_context(ctx));
    // The token below is asked for by the window name "main", so that window is created if setup
    // has not already done so.
    if (!s.app().window_exists("main")) (void)s.app().create_window({.label = "main"});
    const std::uint16_t port = s.app().ipc_port();
    const std::string token = s.app().window_token("main");
    std::printf("round trips over the real IPC (%lld ms per case; p50/p99 in microseconds)\n",
                static_cast<long long>(length.count()));
    // Each entry holds the name accepted on the command line, the label printed and the command
    // called.
    const std::tuple<const char*, const char*, const char*> commands[] = {
        {"sync", "sync", "capture_session_is_active"},
        {"task", "task", "local_ai_engine_retry"},
        {"blocking", "task + blocking pool", "power_low_battery"}};
    for (const auto& [short_name, kind, command] : commands) {
      if (!only.empty() && only != short_name) continue;
      Figures one;
      for (int callers : {1, 8, 64}) {
        Figures f = run_callers(port, token, command, callers, length);
        if (f.failed || f.calls == 0) {
          std::printf("  %-22s %2d callers: a call failed\n", kind, callers);
          g_failed = true;
          // The larger caller counts still run after a failure, and g_failed makes the bench exit
          // with 1 at the end.
          continue;
        }
        if (callers == 1) one = f;
        print_figures(kind, callers, f, one);
      }
    }
    // Stops the shell inside this block, so that it and its context are gone before the data
    // directory is deleted.
    s.stop();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  const std::string_view only = argc > 2 ? argv[2] : "";
  // Written as a negated comparison so that NaN is refused too. atof gives 0 for text that is not
  // a number, so such an argument also ends in the usage message and exit code 2.
  if (!(seconds > 0) || (!only.empty() && only != "floor" && only != "sync" && only != "task" && only != "blocking")) {
    std::fprintf(stderr, "usage: command_families_bench [SECONDS per case, default 2] [floor|sync|task|blocking]\n");
    return 2;
  }
  if (only.empty()) bench_writers();
  // Whole milliseconds: 0.5 becomes 500, and fractions of a millisecond are cut off.
  if (only.empty() || only == "floor") bench_floor(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
  bench_round_trips(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)), only);
  if (g_failed) {
    std::fprintf(stderr, "command_families_bench: some calls failed, so their figures are missing (see above)\n");
    return 1;
  }
  return 0;
}
