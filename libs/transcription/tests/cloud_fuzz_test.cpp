// Randomised inputs (fixed seed, bounded work) for the two readers of outside text in the cloud
// tiers: the server message decoder and the socket address check. Neither may throw, crash or
// misbehave under the sanitizers, whatever arrives.

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "velmorrith/transcription/cloud_stream.hpp"
#include "velmorrith/transcription/openai.hpp"
#include "velmorrith/support_testing/fuzz_pieces.hpp"

namespace velmorrith::transcription {
namespace {

constexpr std::array<std::string_view, 34> kPieces = {
    "{",        "}",        "[",     "]",      ",",      ":",     "\"",      "\\",     "\\u0000", "\\ud800",
    "\"type\"", "\"error\"", "\"code\"", "\"item_id\"", "\"delta\"", "\"transcript\"", "null", "true", "1e999", "-0",
    "\"conversation.item.input_audio_transcription.delta\"", "\"conversation.item.input_audio_transcription.failed\"",
    " ",        "\n",       "\xff",  "\xc3",   "wss://", "api.openai.com", ":443", "@", "/", "?", "#", "\xc2\xa0"};

constexpr std::array<std::string_view, 4> kSeeds = {
    R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"a","delta":"x"})",
    R"({"type":"error","error":{"code":"rate_limited","message":"m"}})",
    R"({"item_id":"b","transcript":"t","type":"conversation.item.input_audio_transcription.completed"})",
    "wss://api.openai.com:443/v1/realtime?intent=transcription",
};

std::string mutate(std::mt19937& rng, std::string text) {
  return velmorrith::testing::mutate(rng, kPieces, std::move(text));
}

TEST(CloudFuzz, TheDecoderAndTheAddressCheckHoldOnAnything) {
  std::mt19937 rng(20261217);
  openai::PendingItems pending;
  for (int round = 0; round < 20000; ++round) {
    const std::string input = mutate(rng, std::string(kSeeds[static_cast<std::size_t>(round) % kSeeds.size()]));
    (void)openai::parse_server_message(input);
    for (auto& e : openai::handle_openai_message(input, AudioSource::Mic, pending)) {
      if (const auto* err = std::get_if<event::Error>(&e)) {
        ASSERT_TRUE(err->message.starts_with("provider error: "));
        // Only the sanitised code ever passes: lower-case letters and underscores.
        for (char c : err->message.substr(16)) ASSERT_TRUE((c >= 'a' && c <= 'z') || c == '_') << err->message;
      }
    }
    if (pending.size() > 64) pending.clear();
    auto checked = cloud_stream::check_socket_address(input, openai::kProviderHost);
    if (checked) {
      ASSERT_EQ(*checked, input);
      ASSERT_TRUE(input.starts_with("wss://"));
      ASSERT_FALSE(cloud_stream::has_space_or_control(input));
      ASSERT_EQ(input.find('#'), std::string::npos);
      ASSERT_EQ(cloud_stream::request_target(input).front(), '/');
    } else {
      // One of the fixed texts: nothing of the address itself.
      const std::string reason = checked.error().text().substr(std::string_view("refused the speech-to-text address: ").size());
      ASSERT_TRUE(reason == "not wss" || reason == "it carries user information" || reason == "not the provider's host" ||
                  reason == "not port 443" || reason == "it is malformed")
          << checked.error().text();
    }
  }
}

TEST(CloudFuzz, HundredfoldMessagesDecodeInLinearPasses) {
  // A large message of many unlisted keys and a long delta still decodes in one pass.
  std::string big = R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"a",)";
  for (int i = 0; i < 20000; ++i) big += "\"k" + std::to_string(i) + "\":[1,2,3],";
  big += "\"delta\":\"" + std::string(1u << 20, 'x') + "\"}";
  auto decoded = openai::parse_server_message(big);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(std::get<openai::server::TranscriptionDelta>(*decoded).delta.size(), 1u << 20);
}

}  // namespace
}  // namespace velmorrith::transcription
