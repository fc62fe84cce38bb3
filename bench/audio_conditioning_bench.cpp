// Cost of audio conditioning.
//
// 1. The windowed-sinc stage alone against libsamplerate's best sinc converter and soxr's very
//    high quality converter, on the same 1 kHz tone from 48 and 44.1 kHz to 16 kHz, fed in
//    480-sample chunks: CPU time per second of audio and the tone's SNR after conversion (goal:
//    at most 2x libsamplerate's time at no lower SNR).
// 2. The whole conditioning pass per 20 ms batch of 48 kHz stereo speech (ring drain, levels,
//    downmix, voice processor, conversion, voice model, pre-roll gate) beside the voice model's
//    runs alone on the same frames, batch by batch (each batch completes a 512-sample frame or
//    none): p50 and p99 of each, their ratios and the ratio of the totals (goal: at most 1.5x the
//    model alone).
//
// The conversion stage (voice processor and sinc stage) is also timed alone, with the floor it
// sets under the chain: (conversion + model) / model. A first round warms every side up and is
// not counted.
//
// Usage: audio_conditioning_bench [seconds of tone, default 60]

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <vector>

#include <samplerate.h>
#include <soxr.h>

#include "live/dsp_chain.hpp"
#include "percentiles.hpp"
#include "velmorrith/audio-dsp/sinc_resampler.hpp"
#include "velmorrith/platform/ai_engine.hpp"
#include "velmorrith/vad/silero_vad.hpp"
#include "velmorrith/vad_testing/recordings.hpp"

namespace {

using namespace velmorrith;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::vector<float> tone(double hz, double rate, std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * hz * i / rate));
  return v;
}

// SNR of a 1 kHz tone: least-squares fit of sine and cosine at 1 kHz, residual as noise. The
// first and last 2,000 samples (start-up and tail) are left out.
double tone_snr_db(const std::vector<float>& y, double rate) {
  if (y.size() < 8000) return 0.0;
  const std::size_t from = 2000, to = y.size() - 2000;
  double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2.0 * std::numbers::pi * 1000.0 * i / rate;
    const double s = std::sin(w), c = std::cos(w);
    ss += s * s; cc += c * c; sc += s * c; ys += y[i] * s; yc += y[i] * c;
  }
  const double det = ss * cc - sc * sc;
  const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
  double signal = 0, noise = 0;
  for (std::size_t i = from; i < to; ++i) {
    const double w = 2.0 * std::numbers::pi * 1000.0 * i / rate;
    const double fit = a * std::sin(w) + b * std::cos(w);
    signal += fit * fit;
    noise += (y[i] - fit) * (y[i] - fit);
  }
  return 10.0 * std::log10(signal / std::max(noise, 1e-30));
}

struct Run {
  double seconds = 0;
  double snr = 0;
};

Run run_ours(const std::vector<float>& in, std::uint32_t rate) {
  auto r = audio_dsp::SincResampler::create(rate, 16000, 480);
  std::vector<float> out;
  out.reserve(in.size() / 2);
  const auto t0 = Clock::now();
  for (std::size_t at = 0; at + 480 <= in.size(); at += 480) (void)(*r)->process(std::span(in).subspan(at, 480), out);
  return {seconds_since(t0), tone_snr_db(out, 16000)};
}

Run run_libsamplerate(const std::vector<float>& in, std::uint32_t rate) {
  int err = 0;
  SRC_STATE* s = src_new(SRC_SINC_BEST_QUALITY, 1, &err);
  std::vector<float> out, buf(2048);
  out.reserve(in.size() / 2);
  const auto t0 = Clock::now();
  for (std::size_t at = 0; at + 480 <= in.size(); at += 480) {
    SRC_DATA d{};
    d.data_in = in.data() + at;
    d.input_frames = 480;
    d.data_out = buf.data();
    d.output_frames = static_cast<long>(buf.size());
    d.src_ratio = 16000.0 / rate;
    src_process(s, &d);
    out.insert(out.end(), buf.begin(), buf.begin() + d.output_frames_gen);
  }
  const double t = seconds_since(t0);
  src_delete(s);
  return {t, tone_snr_db(out, 16000)};
}

Run run_soxr(const std::vector<float>& in, std::uint32_t rate) {
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_VHQ, 0);
  soxr_t s = soxr_create(rate, 16000, 1, &err, &io, &q, nullptr);
  std::vector<float> out, buf(2048);
  out.reserve(in.size() / 2);
  const auto t0 = Clock::now();
  for (std::size_t at = 0; at + 480 <= in.size(); at += 480) {
    size_t idone = 0, odone = 0;
    soxr_process(s, in.data() + at, 480, &idone, buf.data(), buf.size(), &odone);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(odone));
  }
  const double t = seconds_since(t0);
  soxr_delete(s);
  return {t, tone_snr_db(out, 16000)};
}

class NullSession final : public transcription::TranscriptionSession {
 public:
  transcription::Status push_audio(transcription::AudioSource, std::span<const float>, std::int64_t) override { return {}; }
  transcription::Status configure(std::vector<transcription::KeyTerm>) override { return {}; }
  transcription::SharedEvents events() override { return nullptr; }
  transcription::Result<transcription::SessionTotals> close() override { return transcription::SessionTotals{}; }
  double audio_seconds() override { return 0.0; }
};

// The conditioning chain of one microphone with the real voice model, fed from `ring` on a
// manual clock, its transcript sent nowhere.
desktop::live::DspChain make_chain(std::unique_ptr<vad::SileroVad> voice, const std::shared_ptr<support::ManualClock>& clock,
                                   const std::shared_ptr<audio_capture::RingBuffer>& ring) {
  desktop::live::DspChain chain;
  chain.source = desktop::live::AudioSource::Mic;
  chain.voice = std::move(voice);
  chain.clock = clock;
  chain.base = clock->monotonic_now();
  chain.capture = desktop::live::CaptureFeed{ring, std::make_shared<audio_capture::Jitter>(clock, 10'000),
                                             std::make_shared<std::atomic<std::uint32_t>>(48000),
                                             std::make_shared<std::atomic<std::uint16_t>>(2)};
  chain.statistics = std::make_shared<desktop::live::BridgeStatistics>();
  chain.stop = std::make_shared<std::atomic<bool>>(false);
  chain.paused = std::make_shared<std::atomic<bool>>(false);
  chain.last_voice = std::make_shared<desktop::live::LastVoiceClock>(chain.base);
  chain.spans = std::make_shared<desktop::live::SpeechSpans>();
  chain.endpointer = std::make_shared<desktop::live::SharedEndpointer>(
      "endpointer lock", transcription::endpoint::Endpointer(400'000, 700'000, 45'000'000));
  chain.session = std::make_shared<desktop::live::SharedSession>("session lock", std::make_unique<NullSession>());
  return chain;
}

constexpr std::size_t kBatch = 1920;  // 20 ms of 48 kHz stereo

// What each round feeds and times: the chain behind its ring and clock, and beside it a
// converter of its own and a second voice model for the model alone.
struct Sides {
  const std::vector<float>& speech;
  audio_capture::RingBuffer& ring;
  support::ManualClock& clock;
  desktop::live::DspChainRunner& runner;
  audio_dsp::Resampler& converter;
  vad::SileroVad& alone;
  std::vector<float> mono16;  // what the model alone gets: the chain's own converter output
  std::size_t next_frame = 0;
};

// The counted rounds' times, in ms.
struct ChainTimes {
  std::vector<double> chain_ms;        // per batch
  std::vector<double> convert_ms;      // per batch
  std::vector<double> model_ms;        // per batch: the frames that batch completes
  std::vector<double> model_frame_ms;  // per frame
};

void time_chain(Sides& s, bool counted, ChainTimes& out) {
  for (std::size_t at = 0; at + kBatch <= s.speech.size(); at += kBatch) {
    s.ring.write(std::span<const float>(s.speech.data() + at, kBatch));
    s.clock.advance(std::chrono::milliseconds(20));
    const auto t0 = Clock::now();
    s.runner.pass();
    if (counted) out.chain_ms.push_back(seconds_since(t0) * 1e3);
  }
}

// Converts the speech batch by batch; returns the whole 512-sample frames each batch completes,
// so that the model alone runs the same frames per batch as the chain does (320 samples a batch:
// a frame in five batches of eight).
std::vector<std::size_t> time_conversion(Sides& s, bool counted, ChainTimes& out) {
  std::vector<std::size_t> frames_per_batch;
  for (std::size_t at = 0; at + kBatch <= s.speech.size(); at += kBatch) {
    const std::span<const float> b(s.speech.data() + at, kBatch);
    const auto t1 = Clock::now();
    auto converted = s.converter.process(b);
    if (counted) out.convert_ms.push_back(seconds_since(t1) * 1e3);
    const std::size_t before = s.mono16.size() / 512;
    if (converted) s.mono16.insert(s.mono16.end(), converted->begin(), converted->end());
    frames_per_batch.push_back(s.mono16.size() / 512 - before);
  }
  return frames_per_batch;
}

void time_model_alone(Sides& s, const std::vector<std::size_t>& frames_per_batch, bool counted, ChainTimes& out) {
  for (std::size_t frames : frames_per_batch) {
    double spent = 0;
    for (std::size_t f = 0; f < frames; ++f, ++s.next_frame) {
      const auto t0 = Clock::now();
      (void)s.alone.process_frame(std::span<const float>(s.mono16).subspan(s.next_frame * 512, 512));
      const double ms = seconds_since(t0) * 1e3;
      if (counted) out.model_frame_ms.push_back(ms);
      spent += ms;
    }
    if (counted) out.model_ms.push_back(spent);
  }
}

void print_chain_figures(ChainTimes& t) {
  auto total = [](const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    return sum;
  };
  const double chain_total = total(t.chain_ms), model_total = total(t.model_ms), convert_total = total(t.convert_ms);
  const std::size_t batches = t.chain_ms.size(), frames = t.model_frame_ms.size();
  const auto chain_p = bench::percentiles(t.chain_ms), model_p = bench::percentiles(t.model_ms),
             frame_p = bench::percentiles(t.model_frame_ms), convert_p = bench::percentiles(t.convert_ms);
  std::printf("chain per 20 ms batch (48 kHz stereo): p50 %.3f ms  p99 %.3f ms  over %zu batches (after a warm-up round)\n",
              chain_p.p50, chain_p.p99, batches);
  std::printf("voice model alone per batch (same frames): p50 %.3f ms  p99 %.3f ms  (per frame p50 %.3f  p99 %.3f, %zu frames)\n",
              model_p.p50, model_p.p99, frame_p.p50, frame_p.p99, frames);
  std::printf("of which the conversion stage (processor + sinc): p50 %.3f ms  p99 %.3f ms  total %.2fx the model's\n",
              convert_p.p50, convert_p.p99, convert_total / model_total);
  std::printf("floor the conversion stage sets: (conversion + model) / model = %.2fx\n",
              (convert_total + model_total) / model_total);
  std::printf("chain / model alone: p50 %.2fx  p99 %.2fx  totals %.2fx (goal <= 1.5x)\n", chain_p.p50 / model_p.p50,
              chain_p.p99 / model_p.p99, chain_total / model_total);
}

int chain_bench() {
  if (!std::filesystem::exists(VELMORRITH_SILERO_MODEL)) {
    std::printf("chain: skipped, the voice model is not installed (run scripts/install-deps.sh)\n");
    return 0;
  }
  if (auto ok = ai_engine::commit_library(VELMORRITH_ORT_LIBRARY_PATH); !ok) {
    std::printf("chain: runtime did not load: %s\n", ok.error().c_str());
    return 1;
  }
  const auto dir = std::filesystem::temp_directory_path() / "velmorrith-conditioning-bench";
  auto speech = vad_testing::spoken(dir, "speech", "Conditioning costs are measured on this sentence, spoken twice over.", 48000,
                                    2, 0.3, 0.3);
  if (!speech) {
    std::printf("chain: espeak-ng or sox could not make the recording\n");
    return 1;
  }
  auto voice = vad::SileroVad::load(VELMORRITH_SILERO_MODEL);
  auto alone = vad::SileroVad::load(VELMORRITH_SILERO_MODEL);
  if (!voice || !alone) return 1;
  auto converter = audio_dsp::Resampler::create(48000, 2);
  if (!converter) {
    std::printf("chain: the converter did not start: %s\n", converter.error().display().c_str());
    return 1;
  }

  auto clock = std::make_shared<support::ManualClock>();
  auto ring = std::make_shared<audio_capture::RingBuffer>(96'000);
  desktop::live::DspChainRunner runner(make_chain(std::move(*voice), clock, ring));
  Sides sides{speech->samples, *ring, *clock, runner, *converter, **alone, {}, 0};
  ChainTimes times;
  // Round 0 warms every side up and is not counted: the chain builds its converter on its first
  // batch and each model session's first run is slow, both once per thread.
  constexpr int kRounds = 9;
  for (int round = 0; round < kRounds; ++round) {
    const bool counted = round > 0;
    // Each round times the chain on its own, then the converter, then the model alone, so the
    // three see the same load on a shared machine; a second converter timed between the chain's
    // passes would evict the chain's state from the caches and bill it for the bench's own work.
    time_chain(sides, counted, times);
    const std::vector<std::size_t> frames_per_batch = time_conversion(sides, counted, times);
    time_model_alone(sides, frames_per_batch, counted, times);
  }
  print_chain_figures(times);
  return 0;
}

}  // namespace

// Level of a tone after the sinc stage, in dB against its input: where the anti-alias cutoff sits.
void filter_response(std::uint32_t rate) {
  std::printf("sinc stage response from %u Hz (cutoff %.4f of its Nyquist frequency):", rate,
              audio_dsp::SincResampler::cutoff_for_ratio(16000.0 / rate));
  for (double hz : {1000.0, 6000.0, 7000.0, 7500.0, 8000.0, 9000.0, 12000.0}) {
    const auto in = tone(hz, rate, rate * 2);
    auto r = audio_dsp::SincResampler::create(rate, 16000, 480);
    std::vector<float> out;
    for (std::size_t at = 0; at + 480 <= in.size(); at += 480) (void)(*r)->process(std::span(in).subspan(at, 480), out);
    double si = 0, so = 0;
    for (float x : in) si += static_cast<double>(x) * x;
    for (std::size_t i = 1000; i < out.size(); ++i) so += static_cast<double>(out[i]) * out[i];
    const double db = 10.0 * std::log10((so / static_cast<double>(out.size() - 1000)) / (si / static_cast<double>(in.size())));
    std::printf("  %.1f kHz %.1f dB", hz / 1000.0, db);
  }
  std::printf("\n");
}

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  filter_response(48000);
  filter_response(44100);
  for (std::uint32_t rate : {48000u, 44100u}) {
    const auto in = tone(1000.0, rate, static_cast<std::size_t>(seconds * rate));
    const Run ours = run_ours(in, rate), lsr = run_libsamplerate(in, rate), sox = run_soxr(in, rate);
    std::printf("%u -> 16000 Hz, %.0f s of 1 kHz tone, CPU ms per audio second / tone SNR:\n", rate, seconds);
    std::printf("  sinc stage        %8.3f ms  %6.1f dB\n", ours.seconds * 1e3 / seconds, ours.snr);
    std::printf("  libsamplerate     %8.3f ms  %6.1f dB\n", lsr.seconds * 1e3 / seconds, lsr.snr);
    std::printf("  soxr (VHQ)        %8.3f ms  %6.1f dB\n", sox.seconds * 1e3 / seconds, sox.snr);
    std::printf("  time vs libsamplerate %.2fx (goal <= 2x), SNR %+.1f dB (goal >= 0)\n", ours.seconds / lsr.seconds,
                ours.snr - lsr.snr);
  }
  return chain_bench();
}
