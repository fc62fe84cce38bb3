// Two per-chunk costs of the Gemini Live tier, each beside a baseline measured in the same run
// (20 ms chunks of 320 samples at 16 kHz):
//
// 1. The audio message: 16-bit conversion, base64 and the JSON around it, against the same
//    16-bit conversion plus OpenSSL's EVP_EncodeBlock of those PCM bytes. Goal: at most 1.5x.
// 2. ActivityDetector::step on one chunk (speech and silence in turn, so both paths run),
//    against a plain single-precision RMS pass over the same chunk. Goal: at most 2x.
//
// Usage: gemini_bench

#include <openssl/evp.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <vector>

#include "per_chunk.hpp"
#include "velmorrith/transcription/gemini.hpp"

namespace {

using namespace velmorrith::transcription;

std::atomic<std::size_t> g_sink{0};  // keeps the measured work from being optimised away

using velmorrith::bench::chunk_of;
using velmorrith::bench::ns_per_call;

// Best of five rounds of each, interleaved so both see the same machine load.
template <class A, class B>
std::pair<double, double> best_of(A ours, B base, int calls) {
  double o = 1e18;
  double b = 1e18;
  for (int round = 0; round < 5; ++round) {
    o = std::min(o, ns_per_call(ours, calls));
    b = std::min(b, ns_per_call(base, calls));
  }
  return {o, b};
}

void audio_message_figures() {
  const auto chunk = chunk_of(320, 1, 1.0f);
  std::string message;
  std::vector<std::uint8_t> pcm(640);
  std::vector<unsigned char> encoded(4 * ((640 + 2) / 3) + 1);
  auto [ours, base] = best_of(
      [&](int) {
        cloud_stream::append_audio_message(message, chunk);
        g_sink += message.size();
      },
      [&](int) {
        for (std::size_t i = 0; i < chunk.size(); ++i) {
          const auto s = static_cast<std::uint16_t>(cloud_stream::pcm16_sample(chunk[i]));
          pcm[2 * i] = static_cast<std::uint8_t>(s & 0xFF);
          pcm[2 * i + 1] = static_cast<std::uint8_t>(s >> 8);
        }
        g_sink += static_cast<std::size_t>(EVP_EncodeBlock(encoded.data(), pcm.data(), static_cast<int>(pcm.size())));
      },
      200000);
  std::printf("audio message per 20 ms chunk: ours %.0f ns, 16-bit + EVP_EncodeBlock %.0f ns, ratio %.2f (goal <= 1.5)\n",
              ours, base, ours / base);
}

void detector_figures() {
  // 50 chunks of speech, then 50 of quiet, in turn.
  std::vector<std::vector<float>> chunks;
  for (int i = 0; i < 100; ++i) chunks.push_back(chunk_of(320, i, i < 50 ? 0.3f : 0.0001f));
  cloud_stream::ActivityDetector detector;
  auto [ours, base] = best_of(
      [&](int i) {
        auto items = detector.step(chunks[static_cast<std::size_t>(i) % chunks.size()]);
        g_sink += items.size();
      },
      [&](int i) {
        const auto& c = chunks[static_cast<std::size_t>(i) % chunks.size()];
        float sum = 0.0f;
        for (float x : c) sum += x * x;
        g_sink += static_cast<std::size_t>(std::sqrt(sum / static_cast<float>(c.size())) * 1e6f);
      },
      200000);
  std::printf("ActivityDetector::step per 20 ms chunk: ours %.0f ns, plain RMS pass %.0f ns, ratio %.2f (goal <= 2)\n",
              ours, base, ours / base);
}

}  // namespace

int main() {
  audio_message_figures();
  detector_figures();
  return g_sink.load() == 0 ? 1 : 0;
}
