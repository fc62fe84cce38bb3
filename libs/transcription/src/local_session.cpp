// LocalSession: one recognizer stream per source, decoding on the caller's thread.

#include <array>
#include <cstring>
#include <map>

#include "velmorrith/support/mutex.hpp"
#include "velmorrith/transcription/local.hpp"

namespace velmorrith::transcription::local {

namespace fs = std::filesystem;

namespace {

std::uint32_t xorshift(std::uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// The dither of one state: (2u - 1) * amplitude with u = state * 2^-32, in single precision
// as the samples are.
float dither_of(std::uint32_t x) {
  const float u = static_cast<float>(x) * 0x1p-32f;
  return (2.0f * u - 1.0f) * kDitherAmplitude;
}

// The generator is serial, which would make it most of the tier's cost per chunk. It is linear
// over GF(2), so the state kLaneLength steps ahead is a fixed linear map of the state, applied
// through four byte-indexed tables; kLanes stretches of a block then run side by side and give
// exactly the serial sequence.
constexpr std::size_t kLanes = 8;
constexpr std::size_t kLaneLength = 40;

struct JumpTables {
  std::array<std::array<std::uint32_t, 256>, 4> t{};
  JumpTables() {
    for (std::size_t b = 0; b < 4; ++b) {
      for (std::uint32_t v = 0; v < 256; ++v) {
        std::uint32_t x = v << (8 * b);
        for (std::size_t i = 0; i < kLaneLength; ++i) x = xorshift(x);
        t[b][v] = x;
      }
    }
  }
  [[nodiscard]] std::uint32_t ahead(std::uint32_t x) const {
    return t[0][x & 0xFF] ^ t[1][(x >> 8) & 0xFF] ^ t[2][(x >> 16) & 0xFF] ^ t[3][x >> 24];
  }
};

using U32x4 = std::uint32_t __attribute__((vector_size(16)));
using I32x4 = std::int32_t __attribute__((vector_size(16)));
using F32x4 = float __attribute__((vector_size(16)));

U32x4 xorshift(U32x4 x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

// dither_of on four states. The unsigned-to-float conversion goes through two exact halves, so
// the one rounding of their sum gives the same float as the scalar conversion.
F32x4 dither_of(U32x4 x) {
  const F32x4 hi = __builtin_convertvector(reinterpret_cast<I32x4>(x >> 16), F32x4);
  const F32x4 lo = __builtin_convertvector(reinterpret_cast<I32x4>(x & 0xFFFFu), F32x4);
  const F32x4 u = (hi * 65536.0f + lo) * 0x1p-32f;
  return (2.0f * u - 1.0f) * kDitherAmplitude;
}

// Transposes four rows of four: afterwards row j holds what was column j.
void transpose(F32x4& r0, F32x4& r1, F32x4& r2, F32x4& r3) {
  const F32x4 t0 = __builtin_shuffle(r0, r1, I32x4{0, 4, 1, 5});
  const F32x4 t1 = __builtin_shuffle(r0, r1, I32x4{2, 6, 3, 7});
  const F32x4 t2 = __builtin_shuffle(r2, r3, I32x4{0, 4, 1, 5});
  const F32x4 t3 = __builtin_shuffle(r2, r3, I32x4{2, 6, 3, 7});
  r0 = __builtin_shuffle(t0, t2, I32x4{0, 1, 4, 5});
  r1 = __builtin_shuffle(t0, t2, I32x4{2, 3, 6, 7});
  r2 = __builtin_shuffle(t1, t3, I32x4{0, 1, 4, 5});
  r3 = __builtin_shuffle(t1, t3, I32x4{2, 3, 6, 7});
}

// out[at..at+4) = in[at..at+4) + d, unaligned.
void add_four(const float* in, float* out, F32x4 d) {
  F32x4 v;
  std::memcpy(&v, in, sizeof v);
  v += d;
  std::memcpy(out, &v, sizeof v);
}

// Writes samples + dither to `out` (same length) and answers the state after the last sample.
std::uint32_t add_dither(std::uint32_t x, std::span<const float> in, std::span<float> out) {
  static_assert(kLanes == 8 && kLaneLength % 4 == 0);
  static const JumpTables jump;
  std::size_t i = 0;
  for (; i + kLanes * kLaneLength <= in.size(); i += kLanes * kLaneLength) {
    std::array<std::uint32_t, kLanes> start;
    start[0] = x;
    for (std::size_t j = 1; j < kLanes; ++j) start[j] = jump.ahead(start[j - 1]);
    U32x4 a{start[0], start[1], start[2], start[3]};
    U32x4 b{start[4], start[5], start[6], start[7]};
    // Four steps at a time: a step's vector holds one sample of each lane, so a 4 x 4 transpose
    // in registers turns four steps into four consecutive samples of each lane.
    for (std::size_t k = 0; k < kLaneLength; k += 4) {
      std::array<F32x4, 4> da;
      std::array<F32x4, 4> db;
      for (std::size_t s = 0; s < 4; ++s) {
        a = xorshift(a);
        b = xorshift(b);
        da[s] = dither_of(a);
        db[s] = dither_of(b);
      }
      transpose(da[0], da[1], da[2], da[3]);
      transpose(db[0], db[1], db[2], db[3]);
      for (std::size_t j = 0; j < 4; ++j) {
        const std::size_t at = i + j * kLaneLength + k;
        add_four(&in[at], &out[at], da[j]);
        const std::size_t at_b = i + (j + 4) * kLaneLength + k;
        add_four(&in[at_b], &out[at_b], db[j]);
      }
    }
    x = b[3];
  }
  for (; i < in.size(); ++i) {
    x = xorshift(x);
    out[i] = in[i] + dither_of(x);
  }
  return x;
}

struct SourceStream {
  Stream stream;
  std::optional<std::int64_t> last_t_us;  // of the last chunk fed since the stream opened
};

class LocalSession final : public TranscriptionSession {
 public:
  LocalSession(std::shared_ptr<Recognizer> recognizer, const SessionSettings& settings)
      : recognizer_(std::move(recognizer)) {
    auto [tx, rx] = support::make_channel<TranscriptionEvent>();
    sender_.emplace(std::move(tx));
    receiver_ = std::make_shared<EventReceiver>(std::move(rx));
    const std::string hotwords = hotword_text(settings.key_terms);
    for (AudioSource source : settings.sources) {
      // A source listed twice gets a fresh stream; the earlier one is destroyed.
      streams_.insert_or_assign(source, SourceStream{recognizer_->open_stream(hotwords), std::nullopt});
    }
  }

  Status push_audio(AudioSource source, std::span<const float> samples, std::int64_t t_us) override {
    if (!sender_) return std::unexpected(TranscriptionError::closed());
    auto it = streams_.find(source);
    if (it == streams_.end()) {
      return std::unexpected(TranscriptionError::protocol("no open stream for " + std::string(debug_name(source))));
    }
    scratch_.resize(samples.size());
    dither_ = add_dither(dither_, samples, scratch_);
    if (auto stats = stats_.lock()) **stats += seconds_of(samples.size());

    SourceStream& s = it->second;
    s.last_t_us = t_us;
    const StepResult step = s.stream.feed(scratch_);
    std::optional<RecognizerResult> result = step.json ? read_result(*step.json) : std::nullopt;
    const bool text = result && carries_text(result->text);
    if (text && !step.endpoint) {
      send(event::Interim{source, t_us, std::move(result->text)});
    } else if (text) {
      send(event::Final{source, t_us, std::move(result->text)});
      s.stream.reset();
      send(event::Turn{source});
    } else if (step.endpoint) {
      s.stream.reset();
      // An unreadable result still ends the turn; silence or a lone filler ends nothing.
      if (!result) send(event::Turn{source});
    }
    return {};
  }

  Status configure(std::vector<KeyTerm> key_terms) override {
    if (!sender_) return std::unexpected(TranscriptionError::closed());
    const std::string hotwords = hotword_text(key_terms);
    for (auto& [source, s] : streams_) s = SourceStream{recognizer_->open_stream(hotwords), std::nullopt};
    return {};
  }

  SharedEvents events() override { return receiver_; }

  Result<SessionTotals> close() override {
    if (!sender_) return std::unexpected(TranscriptionError::closed());
    // The utterance in progress has been shown as interims; settle it rather than lose it.
    for (auto& [source, s] : streams_) {
      if (!s.last_t_us) continue;
      const auto json = s.stream.finish();
      const auto result = json ? read_result(*json) : std::nullopt;
      if (result && carries_text(result->text)) send(event::Final{source, *s.last_t_us, result->text});
    }
    streams_.clear();
    recognizer_.reset();
    sender_.reset();
    SessionTotals totals;
    if (auto stats = stats_.lock()) totals.audio_seconds = **stats;
    return totals;
  }

  double audio_seconds() override { return 0.0; }

 private:
  void send(TranscriptionEvent e) {
    // Nobody listening any more is not this session's failure.
    (void)sender_->send(std::move(e));
  }

  std::shared_ptr<Recognizer> recognizer_;
  std::map<AudioSource, SourceStream> streams_;
  support::PoisonableMutex<double> stats_{"local transcription statistics lock", 0.0};
  std::uint32_t dither_ = kDitherSeed;
  std::optional<EventSender> sender_;  // empty once closed
  SharedEvents receiver_;
  std::vector<float> scratch_;  // the dithered copy of the chunk being fed
};

}  // namespace

Status LocalTranscriptionProvider::open(const fs::path& model_root) {
  if (!speech_model::speech_model_files_present(model_root, cache_.source())) return {};
  auto r = cache_.load(model_root);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<SessionPtr> LocalTranscriptionProvider::start_session(const fs::path& model_root, SessionSettings settings) {
  auto recognizer = cache_.load(model_root);
  if (!recognizer) return std::unexpected(recognizer.error());
  return std::make_unique<LocalSession>(std::move(*recognizer), settings);
}

Result<SessionPtr> LocalTranscriptionProvider::start(SessionSettings settings) {
  return start_session(model_root_, std::move(settings));
}

}  // namespace velmorrith::transcription::local
