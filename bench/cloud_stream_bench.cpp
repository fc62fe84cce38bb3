// Two costs of the OpenAI cloud tier, each beside a baseline measured in the same run:
//
// 1. Encoding one 20 ms chunk (320 samples at 16 kHz) into the append's base64 audio, against
//    libsamplerate's linear converter on the same chunk plus the same 16-bit conversion and
//    OpenSSL's EVP_EncodeBlock. Goal: at most 1.5x the baseline.
// 2. Push to wire: from push_audio to the loopback peer reading the append, chunks pushed every
//    20 ms, against a bare write of the same message on an open connection to the same peer.
//    Goal: p99 at most the 50 ms read pacing plus 1.2x the bare write's p99.
//
// Usage: cloud_stream_bench [seconds per latency run, default 4]

#include <samplerate.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "per_chunk.hpp"
#include "percentiles.hpp"
#include "velmorrith/egress_testing/ws_peer.hpp"
#include "velmorrith/transcription/openai.hpp"

namespace {

using namespace velmorrith;
using namespace velmorrith::transcription;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::atomic<std::size_t> g_sink{0};  // keeps the measured work from being optimised away

using bench::chunk_of;
using bench::ns_per_call;

void encode_figures() {
  const auto chunk = chunk_of(320, 1);
  constexpr int kCalls = 200000;
  openai::PcmUpsampler up;
  double ours = 1e18;
  double base = 1e18;
  SRC_STATE* state = nullptr;
  int err = 0;
  state = src_new(SRC_LINEAR, 1, &err);
  std::vector<float> out(600);
  std::vector<std::int16_t> pcm(600);
  std::vector<unsigned char> b64(2000);
  // Best of three interleaved rounds each, so neither side gets a warmer machine.
  for (int round = 0; round < 3; ++round) {
    ours = std::min(ours, ns_per_call([&](int) { g_sink += openai::encode_openai_audio(up, chunk).size(); }, kCalls));
    base = std::min(base, ns_per_call(
                              [&](int) {
                                SRC_DATA d{};
                                d.data_in = chunk.data();
                                d.input_frames = static_cast<long>(chunk.size());
                                d.data_out = out.data();
                                d.output_frames = static_cast<long>(out.size());
                                d.src_ratio = 1.5;
                                d.end_of_input = 0;
                                src_process(state, &d);
                                const long n = d.output_frames_gen;
                                for (long i = 0; i < n; ++i) {
                                  const float s = std::clamp(out[i], -1.0f, 1.0f) * 32767.0f;
                                  pcm[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(s);
                                }
                                g_sink += static_cast<std::size_t>(EVP_EncodeBlock(
                                    b64.data(), reinterpret_cast<const unsigned char*>(pcm.data()), static_cast<int>(n * 2)));
                              },
                              kCalls));
  }
  src_delete(state);
  std::printf("encode 20 ms chunk: ours %.0f ns, libsamplerate linear + EVP_EncodeBlock %.0f ns, ratio %.2f (goal <= 1.5)\n",
              ours, base, ours / base);
}

struct Arrivals {
  std::mutex mutex;
  std::vector<Clock::time_point> times;
};

std::vector<double> latencies(const std::vector<Clock::time_point>& sent, Arrivals& arrivals) {
  std::lock_guard lock(arrivals.mutex);
  std::vector<double> ms;
  for (std::size_t i = 0; i < sent.size() && i < arrivals.times.size(); ++i) {
    ms.push_back(std::chrono::duration<double, std::milli>(arrivals.times[i] - sent[i]).count());
  }
  return ms;
}

class FixedCredentials final : public openai::OpenAiCredentialSource {
 public:
  std::expected<openai::OpenAiCredential, std::string> fetch() override {
    return openai::OpenAiCredential{"wss://api.openai.com/v1/realtime", "Bearer bench"};
  }
};

void wire_figures(double seconds) {
  auto ca = egress_testing::TestCa::generate();
  if (!ca) {
    std::printf("test CA: %s\n", ca.error().message.c_str());
    std::exit(1);
  }
  Arrivals arrivals;
  auto peer = egress_testing::WsPeer::start(*ca, std::string(openai::kProviderHost), [&](egress_testing::WsPeerConnection& c) {
    if (!c.open()) return;
    while (auto m = c.read()) {
      std::lock_guard lock(arrivals.mutex);
      arrivals.times.push_back(Clock::now());
    }
  });
  if (!peer) {
    std::printf("peer: %s\n", peer.error().message.c_str());
    std::exit(1);
  }
  cloud_stream::StreamNetwork network;
  const std::uint16_t port = (*peer)->port();
  network.dialer = [port](std::string_view, std::uint16_t) -> std::expected<std::vector<platform::wss::Endpoint>, std::string> {
    return std::vector<platform::wss::Endpoint>{{"127.0.0.1", port}};
  };
  network.extra_root_pem = ca->ca_cert_pem;
  const auto chunk = chunk_of(320, 2);
  const int pushes = static_cast<int>(seconds * 50);

  // Bare: an open connection, the same message written every 20 ms.
  std::vector<Clock::time_point> sent;
  {
    auto conn = cloud_stream::connect_stream("wss://api.openai.com/v1/realtime", openai::kProviderHost, {}, network);
    if (!conn) {
      std::printf("bare connect: %s\n", conn.error().display().c_str());
      std::exit(1);
    }
    openai::PcmUpsampler up;
    const std::string message = openai::append_message(openai::encode_openai_audio(up, chunk));
    auto next = Clock::now();
    for (int i = 0; i < pushes; ++i) {
      sent.push_back(Clock::now());
      (void)(*conn)->send_text(message);
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(200ms);
    (*conn)->close_without_status();
  }
  auto bare = latencies(sent, arrivals);
  {
    std::lock_guard lock(arrivals.mutex);
    arrivals.times.clear();
  }

  // Ours: push_audio into a live session.
  sent.clear();
  {
    openai::OpenAiRealtimeProvider provider(std::make_shared<FixedCredentials>(), openai::OpenAiOptions{network, support::system_clock()});
    auto session = provider.start(SessionSettings{{AudioSource::Mic}, {}, {}});
    std::this_thread::sleep_for(500ms);  // connected
    auto next = Clock::now();
    for (int i = 0; i < pushes; ++i) {
      sent.push_back(Clock::now());
      (void)(*session)->push_audio(AudioSource::Mic, chunk, i * 20'000);
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    std::this_thread::sleep_for(200ms);
    (void)(*session)->close();
  }
  auto ours = latencies(sent, arrivals);
  const auto b = bench::percentiles(bare);
  const auto o = bench::percentiles(ours);
  std::printf("push to wire (%zu msgs): ours p50 %.2f ms p99 %.2f ms; bare write (%zu msgs) p50 %.3f ms p99 %.3f ms\n",
              ours.size(), o.p50, o.p99, bare.size(), b.p50, b.p99);
  std::printf("goal p99 <= 50 ms + 1.2 x bare p99 = %.2f ms: %s\n", 50.0 + 1.2 * b.p99,
              o.p99 <= 50.0 + 1.2 * b.p99 ? "met" : "missed");
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
  encode_figures();
  wire_figures(seconds);
  return 0;
}
