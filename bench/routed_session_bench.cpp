// Cost of the routed session's event path: from a tier's event channel, through the forwarder
// thread, to the routed session's merged receiver, with two sources pushing 20 ms chunks as the
// conditioning threads do (each push makes its tier emit one Interim at once). Beside it, in the
// same run, the same producers send straight into one Channel (the bare hop). Prints CPU time
// per event (process CPU over the run) and delivery latency p50/p99 for both, the CPU ratio
// against the bare hop (goal: at most 10x) and the routed p99 against the forwarder's 10 ms idle
// sleep (goal: at most 1.2x).
//
// Usage: routed_session_bench [seconds per run, default 6]

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "velmorrith/support/channel.hpp"
#include "velmorrith/transcription/routed.hpp"

namespace {

using namespace velmorrith;
using namespace velmorrith::transcription;
using Clock = std::chrono::steady_clock;

std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A tier that turns every push into one Interim whose t_us carries the send instant (ns).
class EchoSession final : public TranscriptionSession {
 public:
  EchoSession() {
    auto [tx, rx] = support::make_channel<TranscriptionEvent>();
    tx_ = std::move(tx);
    rx_ = std::make_shared<EventReceiver>(std::move(rx));
  }
  Status push_audio(AudioSource source, std::span<const float>, std::int64_t) override {
    if (tx_) (void)tx_->send(event::Interim{source, now_ns(), "word"});
    return {};
  }
  Status configure(std::vector<KeyTerm>) override { return {}; }
  SharedEvents events() override { return rx_; }
  Result<SessionTotals> close() override {
    tx_.reset();
    return SessionTotals{};
  }
  double audio_seconds() override { return 0.0; }

 private:
  std::optional<EventSender> tx_;
  SharedEvents rx_;
};

struct Figures {
  std::size_t events = 0;
  double cpu_per_event_us = 0;
  double p50_ms = 0, p99_ms = 0;
};

// The figures of one run: `cpu_per_event_us` holds the process CPU time at the start until
// finish() turns it into the figure.
Figures finish(Figures f, std::vector<double> latencies_ms) {
  const double cpu = cpu_seconds() - f.cpu_per_event_us;
  f.events = latencies_ms.size();
  std::sort(latencies_ms.begin(), latencies_ms.end());
  if (!latencies_ms.empty()) {
    f.p50_ms = latencies_ms[latencies_ms.size() / 2];
    f.p99_ms = latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
  }
  f.cpu_per_event_us = f.events ? cpu / static_cast<double>(f.events) * 1e6 : 0;
  return f;
}

Figures bare_hop(double seconds) {
  auto [tx, rx] = support::make_channel<TranscriptionEvent>();
  std::vector<double> latencies;
  const double cpu0 = cpu_seconds();
  std::thread consumer([&, rx = std::move(rx)]() mutable {
    while (auto ev = rx.recv()) latencies.push_back(static_cast<double>(now_ns() - std::get<event::Interim>(*ev).t_us) / 1e6);
  });
  {
    std::vector<std::thread> producers;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (AudioSource source : {AudioSource::Mic, AudioSource::Loopback}) {
      producers.emplace_back([&, source, tx = tx] {
        auto next = Clock::now();
        while (next < end) {
          (void)tx.send(event::Interim{source, now_ns(), "word"});
          next += std::chrono::milliseconds(20);
          std::this_thread::sleep_until(next);
        }
      });
    }
    for (auto& p : producers) p.join();
    auto last = std::move(tx);  // the consumer ends once every sender is gone
  }
  consumer.join();
  return finish(Figures{0, cpu0, 0, 0}, std::move(latencies));
}

Figures routed_session(double seconds) {
  std::vector<routed::Route> routes;
  routes.push_back(routed::Route{{AudioSource::Mic}, std::make_unique<EchoSession>()});
  routes.push_back(routed::Route{{AudioSource::Loopback}, std::make_unique<EchoSession>()});
  auto started = routed::RoutedSession::start(std::move(routes));
  if (!started) {
    std::fprintf(stderr, "routed session: %s\n", started.error().display().c_str());
    std::exit(1);
  }
  auto session = std::move(*started);
  SharedEvents merged = session->events();
  std::mutex session_lock;  // the live session shares its session between the two sources the same way
  std::vector<double> latencies;
  const double cpu0 = cpu_seconds();
  std::thread consumer([&] {
    while (true) {
      auto ev = merged->recv_timeout(std::chrono::seconds(1));
      if (!ev) {
        if (ev.error() == support::RecvTimeoutError::Disconnected) break;
        continue;
      }
      latencies.push_back(static_cast<double>(now_ns() - std::get<event::Interim>(*ev).t_us) / 1e6);
    }
  });
  {
    std::vector<std::thread> producers;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const std::vector<float> chunk(320, 0.1f);
    for (AudioSource source : {AudioSource::Mic, AudioSource::Loopback}) {
      producers.emplace_back([&, source] {
        auto next = Clock::now();
        while (next < end) {
          {
            std::lock_guard lk(session_lock);
            (void)session->push_audio(source, chunk, 0);
          }
          next += std::chrono::milliseconds(20);
          std::this_thread::sleep_until(next);
        }
      });
    }
    for (auto& p : producers) p.join();
  }
  (void)session->close();
  consumer.join();
  return finish(Figures{0, cpu0, 0, 0}, std::move(latencies));
}

void print(const char* name, const Figures& f) {
  std::printf("%-16s events %6zu  cpu/event %8.2f us  latency p50 %7.3f ms  p99 %7.3f ms\n", name, f.events,
              f.cpu_per_event_us, f.p50_ms, f.p99_ms);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 6.0;
  const Figures bare = bare_hop(seconds);
  const Figures routed = routed_session(seconds);
  print("bare channel hop", bare);
  print("routed session", routed);
  const double cpu_ratio = bare.cpu_per_event_us > 0 ? routed.cpu_per_event_us / bare.cpu_per_event_us : 0;
  const double p99_ratio = routed.p99_ms / 10.0;
  std::printf("cpu per event: %.2fx the bare hop (goal <= 10x) %s\n", cpu_ratio, cpu_ratio <= 10 ? "ok" : "MISSED");
  std::printf("routed p99: %.2fx the 10 ms idle sleep (goal <= 1.2x) %s\n", p99_ratio, p99_ratio <= 1.2 ? "ok" : "MISSED");
  return 0;
}
