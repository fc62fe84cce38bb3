/*
 * Turns chunks of 16 kHz float samples into base64 text of 24 kHz 16-bit PCM, low byte first.
 * Chunks are joined by linear interpolation: the upsampler carries its last sample and fractional
 * position forward, so one stream's chunks must pass through the same upsampler in order. The
 * keepalive is a ready-made message of silence in the same format.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "velmorrith/support/base64.hpp"
#include "velmorrith/transcription/openai.hpp"

namespace velmorrith::transcription::openai {

namespace {

// Two thirds of an input sample per output sample: 16 kHz in, 24 kHz out.
constexpr double kStep = 0.6666666666666666;

std::int16_t to_pcm16(float sample) {
  const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
}

}  // namespace

std::vector<std::int16_t> PcmUpsampler::process(std::span<const float> chunk) {
  std::vector<std::int16_t> out;
  if (chunk.empty()) return out;
  // The working buffer is `last` followed by the chunk; index 0 is `last` when there is one.
  const std::size_t offset = has_last_ ? 1 : 0;
  const std::size_t m = chunk.size() + offset;
  const auto at = [&](std::size_t i) { return i < offset ? last_ : chunk[i - offset]; };
  out.reserve(static_cast<std::size_t>(static_cast<double>(m) * 1.5) + 2);
  double p = position_;
  const double end = static_cast<double>(m - 1);
  while (p <= end) {
    const auto i = static_cast<std::size_t>(p);
    const float a = at(i);
    // At p == end there is no next sample, and the fraction is 0.
    const float b = i + 1 < m ? at(i + 1) : a;
    const auto fraction = static_cast<float>(p - static_cast<double>(i));
    out.push_back(to_pcm16(a + (b - a) * fraction));
    p += kStep;
  }
  // The last sample becomes index 0 next time, so the position is counted from it: a first chunk
  // of 4 samples gives outputs at 0, 2/3, 4/3, 2 and 8/3, and 10/3 - 3 leaves 1/3.
  position_ = p - end;
  last_ = at(m - 1);
  has_last_ = true;
  return out;
}

std::string encode_openai_audio(PcmUpsampler& upsampler, std::span<const float> chunk) {
  const std::vector<std::int16_t> samples = upsampler.process(chunk);
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto u = static_cast<std::uint16_t>(samples[i]);
    bytes[2 * i] = static_cast<std::uint8_t>(u & 0xff);
    bytes[2 * i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  return support::base64_encode(bytes);
}

// The 4800 zero bytes are 2400 samples, 100 ms at 24 kHz.
const std::string& keepalive_message() {
  static const std::string message = append_message(support::base64_encode(std::string(4800, '\0')));
  return message;
}

}  // namespace velmorrith::transcription::openai
