// Randomised inputs (fixed seed, bounded work) for the Gemini tier's readers of outside text:
// the server message decoder and the end-of-speech setting. Neither may throw, crash or
// misbehave under the sanitizers, whatever arrives, and what they accept is well formed.

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "velmorrith/transcription/gemini.hpp"
#include "velmorrith/support_testing/fuzz_pieces.hpp"

namespace velmorrith::transcription::cloud_stream {
namespace {

constexpr std::array<std::string_view, 32> kPieces = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", "\\u0000", "\\ud800", "null", "true", "false", "1e999", "-0", " ", "\n",
    "\xff", "\xc3", "\"serverContent\"", "\"goAway\"", "\"sessionResumptionUpdate\"", "\"inputTranscription\"",
    "\"interimInputTranscription\"", "\"turnComplete\"", "\"text\"", "\"newHandle\"", "\"resumable\"", "\"timeLeft\"",
    "low", ":+", "\xc2\xa0"};

constexpr std::array<std::string_view, 5> kSeeds = {
    R"({"serverContent":{"interimInputTranscription":{"text":"a"},"turnComplete":true}})",
    R"({"sessionResumptionUpdate":{"newHandle":"h","resumable":true},"goAway":{"timeLeft":"1s"}})",
    R"({"serverContent":{"inputTranscription":{"text":"b"}},"usageMetadata":{"x":[1,{"y":null}]}})",
    "low:800",
    " high ",
};

std::string mutate(std::mt19937& rng, std::string text) {
  return velmorrith::testing::mutate(rng, kPieces, std::move(text));
}

TEST(GeminiFuzz, TheDecoderAndTheEndOfSpeechSettingHoldOnAnything) {
  std::mt19937 rng(20261217);
  int decoded = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string input = mutate(rng, std::string(kSeeds[static_cast<std::size_t>(round) % kSeeds.size()]));
    auto message = parse_server_message(input);
    if (message) ++decoded;
    const EndOfSpeech eos = parse_end_of_speech(input);
    if (eos.silence_duration_ms) {
      ASSERT_TRUE(eos.sensitivity.has_value()) << input;
      ASSERT_GE(*eos.silence_duration_ms, 100u) << input;
      ASSERT_LE(*eos.silence_duration_ms, 2000u) << input;
    }
    if (eos.sensitivity) {
      ASSERT_TRUE(*eos.sensitivity == "END_SENSITIVITY_LOW" || *eos.sensitivity == "END_SENSITIVITY_HIGH");
    }
    // Whatever was accepted still makes a setup that reads back as JSON.
    std::optional<std::string> handle;
    if (message && message->session_resumption_update) handle = message->session_resumption_update->new_handle;
    SetupMessage setup{{input}, {input}, true, eos, handle};
    ASSERT_TRUE(parse_server_message(setup.to_json()).has_value());
  }
  EXPECT_GT(decoded, 100);  // the mutations reach the accepting paths too
}

TEST(GeminiFuzz, HundredfoldMessagesDecodeInOnePass) {
  std::string big = R"({"serverContent":{"inputTranscription":{"text":")" + std::string(1u << 20, 'x') + R"("},)";
  for (int i = 0; i < 20000; ++i) big += "\"k" + std::to_string(i) + "\":[1,{\"a\":2}],";
  big += R"("turnComplete":true}})";
  auto decoded = parse_server_message(big);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  EXPECT_EQ(decoded->server_content->input_transcription->text.size(), 1u << 20);
  EXPECT_EQ(decoded->server_content->turn_complete, true);
}

}  // namespace
}  // namespace velmorrith::transcription::cloud_stream
