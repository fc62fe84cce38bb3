// The local tier's own cost per 20 ms chunk (320 samples at 16 kHz): the dithered copy, the feed
// into a recognizer stream, the read of its JSON result and the text filter, with a recognizer
// that decodes nothing (each chunk answers a fixed two-word result, so every push sends an
// Interim). Beside it, in the same run, a plain copy of the same chunk into a reused buffer.
// Prints ns per chunk for both, and their ratio by round.
//
// Usage: local_recognizer_bench [chunks, default 200000]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "velmorrith/transcription/local.hpp"

namespace {

using namespace velmorrith;
using namespace velmorrith::transcription;
using Clock = std::chrono::steady_clock;

class StillStream final : public local::RecognizerStream {
 public:
  void accept_waveform(int, std::span<const float> s) override { last_ = s.empty() ? 0.0f : s.back(); ready_ = true; }
  void input_finished() override {}
  bool is_ready() override { return ready_; }
  void decode() override { ready_ = false; }
  bool is_endpoint() override { return false; }
  std::optional<std::string_view> result_json() override { return json_; }
  void reset() override {}
  float last_ = 0.0f;
  bool ready_ = false;
  std::string json_ = R"({"text":"what is","tokens":[" what"," is"],"timestamps":[0.4,0.6],"is_final":false})";
};

class StillRecognizer final : public local::StreamingRecognizer {
 public:
  std::unique_ptr<local::RecognizerStream> open_stream(std::string_view) override {
    return std::make_unique<StillStream>();
  }
};

double ns_per(Clock::duration d, std::size_t n) {
  return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t chunks = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200'000;
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("local-bench-" + std::to_string(::getpid()));
  fs::create_directories(transcription::speech_model::model_dir(root));
  for (const auto& f : transcription::speech_model::default_source().files) {
    std::ofstream(transcription::speech_model::model_dir(root) / f.name).put('x');
  }
  local::RecognizerCache cache({support::system_clock(),
                                [](const local::RecognizerConfig&) -> Result<std::unique_ptr<local::StreamingRecognizer>> {
                                  return std::make_unique<StillRecognizer>();
                                },
                                transcription::speech_model::default_source(),
                                {}});
  local::LocalTranscriptionProvider provider(root, cache);
  auto session = provider.start(SessionSettings{{AudioSource::Mic}, {}, {}});
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().display().c_str());
    return 1;
  }
  std::vector<float> chunk(320);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<float>(i % 50) / 100.0f - 0.25f;
  auto rx = (*session)->events();

  // The two run in alternating rounds, so a change in the machine's load falls on both. Within a
  // round each side is timed in stretches of 64 chunks; between the tier's stretches the events
  // are drained with the clock stopped (receiving them is the consumer's cost, not the tier's).
  // The copy's stretches are timed the same way, so both carry the same clock reads.
  constexpr std::size_t kStretch = 64;
  constexpr std::size_t kRounds = 20;
  std::vector<float> copy(chunk.size());
  volatile float sink = 0.0f;
  std::size_t events = 0;
  std::size_t done = 0;
  Clock::duration copy_time{};
  Clock::duration tier_time{};
  std::vector<double> ratios;
  for (std::size_t round = 0; round < kRounds; ++round) {
    const std::size_t end = chunks * (round + 1) / kRounds;
    Clock::duration copy_round{};
    Clock::duration tier_round{};
    // Baseline: the copy of the chunk alone, into a reused buffer as the tier's copy goes.
    for (std::size_t i = done; i < end; i += kStretch) {
      const std::size_t stop = std::min(end, i + kStretch);
      const auto c0 = Clock::now();
      for (std::size_t k = i; k < stop; ++k) {
        chunk[k % chunk.size()] += 1e-9f;
        std::copy(chunk.begin(), chunk.end(), copy.begin());
        sink = sink + copy[k % copy.size()];
      }
      copy_round += Clock::now() - c0;
    }
    for (std::size_t i = done; i < end; i += kStretch) {
      const std::size_t stop = std::min(end, i + kStretch);
      const auto t0 = Clock::now();
      for (std::size_t k = i; k < stop; ++k) {
        (void)(*session)->push_audio(AudioSource::Mic, chunk, static_cast<std::int64_t>(k) * 20'000);
      }
      tier_round += Clock::now() - t0;
      while (rx->try_recv()) ++events;
    }
    if (end > done) ratios.push_back(std::chrono::duration<double>(tier_round) / std::chrono::duration<double>(copy_round));
    copy_time += copy_round;
    tier_time += tier_round;
    done = end;
  }
  (void)(*session)->close();
  fs::remove_all(root);

  const double copy_ns = ns_per(copy_time, chunks);
  const double tier_ns = ns_per(tier_time, chunks);
  std::printf("chunks: %zu (events: %zu)\n", chunks, events);
  std::printf("plain copy of a 20 ms chunk: %.1f ns\n", copy_ns);
  std::printf("local tier per 20 ms chunk:  %.1f ns\n", tier_ns);
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    std::printf("ratio by round (%zu rounds): min %.2fx, median %.2fx, max %.2fx\n", ratios.size(), ratios.front(),
                ratios[ratios.size() / 2], ratios.back());
  }
  return 0;
}
