// The OpenAI tier's pure parts: client message texts, the server message decoder, the audio
// encoding and the interpretation of decoded messages.

#include "velmorrith/transcription/openai.hpp"

#include <gtest/gtest.h>

#include "velmorrith/support/base64.hpp"

namespace velmorrith::transcription::openai {
namespace {

constexpr std::string_view kDelta = "conversation.item.input_audio_transcription.delta";

// The fixed parts add up as 9 characters before the type, 25 for the type, 11 between it and the
// audio and 2 at the end: 47. The commit has no audio key, so 9 + 25 + 2 = 36.
TEST(OpenAiClientMessages, AppendIsFortySevenBytesPlusTheAudioAndCommitIsThirtySix) {
  EXPECT_EQ(append_message("QUJD"), R"({"type":"input_audio_buffer.append","audio":"QUJD"})");
  EXPECT_EQ(append_message("").size(), 47u);
  // The text is put in as given, already base64, so four characters add exactly four bytes.
  EXPECT_EQ(append_message("QUJD").size(), 51u);
  EXPECT_EQ(kCommitMessage, R"({"type":"input_audio_buffer.commit"})");
  EXPECT_EQ(kCommitMessage.size(), 36u);
  // 4800 zero bytes become 4800 / 3 * 4 = 6400 base64 characters, and the envelope adds 47. At two
  // bytes a sample and 24000 samples a second that is 100 ms of silence.
  EXPECT_EQ(keepalive_message().size(), 6447u);
  EXPECT_EQ(keepalive_message(), append_message(support::base64_encode(std::string(4800, '\0'))));
}

TEST(OpenAiServerMessage, DecodesEachKnownTypeWhereverTypeStands) {
  using M = ServerMessage;
  struct Case {
    std::string text;
    M expected;
  };
  // Beside key order, these fix what is lenient: empty texts are valid, an error's code may be
  // absent or null, and a failed item's error is not looked into, so a numeric code passes there.
  // Type names are matched by case, so the upper-case one is merely Other.
  const std::vector<Case> cases = {
      {R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i1","delta":"Hel"})",
       server::TranscriptionDelta{"i1", "Hel"}},
      {R"({"item_id":"i1","delta":"Hel","type":"conversation.item.input_audio_transcription.delta"})",
       server::TranscriptionDelta{"i1", "Hel"}},
      {R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i","delta":""})",
       server::TranscriptionDelta{"i", ""}},
      {R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i","transcript":"","x":[1,{}]})",
       server::TranscriptionCompleted{"i", ""}},
      {R"({"type":"conversation.item.input_audio_transcription.failed","item_id":"i","error":{"code":5}})",
       server::TranscriptionFailed{"i"}},
      {R"({"type":"error","error":{"message":"m","code":"rate_limited"}})", server::Error{{"rate_limited"}}},
      {R"({"type":"error","error":{"message":"m"}})", server::Error{{std::nullopt}}},
      {R"({"type":"error","error":{"code":null}})", server::Error{{std::nullopt}}},
      {R"({"type":"CONVERSATION.ITEM.INPUT_AUDIO_TRANSCRIPTION.DELTA","item_id":"i","delta":"x"})", server::Other{}},
      {R"({"type":"session.created","session":{"a":1,"a":2}})", server::Other{}},  // unlisted keys may repeat
      {R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i","delta":"x","n":1,"n":2})",
       server::TranscriptionDelta{"i", "x"}},
      {" \t\r\n{\"type\":\"x\"} \n\t\r", server::Other{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = parse_server_message(c.text);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(OpenAiServerMessage, RefusesMalformedOrIncompleteMessages) {
  // The counterpart of the accepted cases: a key that is read may not repeat, be missing or have
  // the wrong type, and null is refused for a transcript though allowed for an error's code. Only
  // JSON's own white space may follow the object, so a vertical tab is refused.
  const std::vector<std::string> cases = {
      R"({"type":"error","error":{"code":42}})",
      R"({"type":"error"})",
      R"({"type":"error","error":"rate"})",
      R"({"type":"error","error":{"code":"a","code":"b"}})",
      R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i"})",
      R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"i","transcript":null})",
      R"({"type":"conversation.item.input_audio_transcription.delta","item_id":"i","delta":"a","delta":"b"})",
      R"({"type":"conversation.item.input_audio_transcription.delta","item_id":7,"delta":"a"})",
      R"({"type":"x","type":"x"})",
      R"({"item_id":"i"})",
      R"({"type":1})",
      R"("conversation.item.input_audio_transcription.delta")",
      "42",
      "null",
      R"({"type":"x"} x)",
      R"({"type":"x"}{})",
      "{\"type\":\"x\"}\x0b",
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_server_message(text).has_value());
  }
}

TEST(OpenAiServerMessage, NestingBeyondOneHundredTwentyEightLevelsIsRefused) {
  const auto nested = [](int levels) {
    // The message object is level 1; the rest nest inside an unlisted key.
    std::string s = R"({"type":"x","deep":)";
    // Starting at 1 leaves out the object itself: 128 levels are the object and 127 arrays.
    for (int i = 1; i < levels; ++i) s += "[";
    for (int i = 1; i < levels; ++i) s += "]";
    return s + "}";
  };
  // The two calls sit on either side of the limit, so a change of one level in either direction
  // fails.
  EXPECT_TRUE(parse_server_message(nested(128)).has_value());
  EXPECT_FALSE(parse_server_message(nested(129)).has_value());
}

// Going from 16000 to 24000 samples a second moves the read position by 2/3 for each output. In
// the first 320 samples the positions 0 to 318 2/3 make 479 outputs; the next, 319 1/3, lies past
// the last sample and waits for the following chunk.
TEST(OpenAiAudio, ThreeTwentyMillisecondChunksGiveFourSeventyNineThenFourEightyEach) {
  PcmUpsampler up;
  const std::vector<float> chunk(320, 0.25f);
  EXPECT_EQ(up.process(chunk).size(), 479u);
  EXPECT_EQ(up.process(chunk).size(), 480u);
  EXPECT_EQ(up.process(chunk).size(), 480u);
  // After 960 samples and 1439 outputs the next read is at 959 1/3, a third past the last sample.
  // The tolerance allows for rounding in the position.
  EXPECT_NEAR(up.position(), 1.0 / 3.0, 1e-9);
}

TEST(OpenAiAudio, ClampsFirstThenScalesAndTruncates) {
  PcmUpsampler up;
  // Read positions 0, 4 (within rounding) and 6 fall on runs of one value.
  const std::vector<float> samples = {1.5f, 1.5f, 1.5f, -2.0f, -2.0f, -2.0f, 0.5f, 0.5f, 0.5f, 0.5f};
  const auto out = up.process(samples);
  // Guards the indexes below, the highest being 9.
  ASSERT_GE(out.size(), 10u);
  EXPECT_EQ(out[0], 32767);
  // Clamping first turns -2.0 into -1.0 and so into -32767. Scaling first and limiting to 16 bits
  // would give -32768.
  EXPECT_EQ(out[6], -32767);
  // 0.5 * 32767 is 16383.5, and the fraction is dropped, not rounded up.
  EXPECT_EQ(out[9], 16383);
}

TEST(OpenAiAudio, ChunkEdgesAddNoGapOrRepeatAndTheBytesAreLittleEndianBase64) {
  // A ramp cut into odd chunks must come out as the ramp upsampled in one piece.
  std::vector<float> ramp(1000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 1000.0f;
  PcmUpsampler whole;
  const auto expected = whole.process(ramp);
  PcmUpsampler pieces;
  std::vector<std::int16_t> got;
  // The sizes run 1, 4, 13, 40, 24, 73 and so on, never above 97, so the cuts fall at varying read
  // positions. `start` moves by the old size before `n` changes, and `len` cuts the last chunk to
  // what is left.
  for (std::size_t start = 0, n = 1; start < ramp.size(); start += n, n = n * 3 % 97 + 1) {
    const std::size_t len = std::min(n, ramp.size() - start);
    const auto part = pieces.process(std::span<const float>(ramp).subspan(start, len));
    got.insert(got.end(), part.begin(), part.end());
  }
  // Exact equality holds only if the read position and the sample at the edge carry over between
  // calls.
  EXPECT_EQ(got, expected);

  // A fresh upsampler reads at position 0, which falls on the only sample, so a single sample
  // gives output without waiting for a neighbour.
  PcmUpsampler up;
  const std::vector<float> one = {-1.0f};
  // -32767 = 0x8001, little-endian 01 80.
  EXPECT_EQ(encode_openai_audio(up, one), support::base64_encode(std::string("\x01\x80", 2)));
  PcmUpsampler empty;
  EXPECT_EQ(encode_openai_audio(empty, {}), "");
  // Empty audio still makes a complete message, the bare envelope.
  EXPECT_EQ(append_message(encode_openai_audio(empty, {})).size(), 47u);
}

// The caller keeps `pending` across calls, as it is the only state that links one message to the
// next.
std::vector<TranscriptionEvent> feed(PendingItems& pending, std::string_view text) {
  return handle_openai_message(text, AudioSource::Mic, pending);
}

// The parts are joined without JSON escaping, so `item` and `text` must hold no quotes,
// backslashes or control characters.
std::string delta(std::string_view item, std::string_view text) {
  return std::string(R"({"type":")") + std::string(kDelta) + R"(","item_id":")" + std::string(item) +
         R"(","delta":")" + std::string(text) + R"("})";
}

TEST(OpenAiInterpretation, DeltasAccumulateAndCompletionSettlesTheTurn) {
  PendingItems pending;
  // Each Interim carries the item's whole text so far, not just the new piece: "Hel", then
  // "Hello".
  EXPECT_EQ(feed(pending, delta("a", "Hel")), (std::vector<TranscriptionEvent>{event::Interim{AudioSource::Mic, 0, "Hel"}}));
  EXPECT_EQ(feed(pending, delta("a", "lo")), (std::vector<TranscriptionEvent>{event::Interim{AudioSource::Mic, 0, "Hello"}}));
  // The Final comes before the Turn, and the settled item leaves the pending list.
  EXPECT_EQ(feed(pending, R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"a","transcript":"Hello"})"),
            (std::vector<TranscriptionEvent>{event::Final{AudioSource::Mic, 0, "Hello"}, event::Turn{AudioSource::Mic}}));
  EXPECT_TRUE(pending.empty());
  // A blank delta gives nothing yet stays pending; a blank completion gives nothing at all.
  EXPECT_TRUE(feed(pending, delta("b", " ")).empty());
  // The size is asserted because the next line indexes the list.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].text, " ");
  EXPECT_TRUE(feed(pending, R"({"type":"conversation.item.input_audio_transcription.completed","item_id":"b","transcript":" "})").empty());
  EXPECT_TRUE(pending.empty());
  // Text that does not decode and types that are not listed are both passed over without an event.
  EXPECT_TRUE(feed(pending, "not json").empty());
  EXPECT_TRUE(feed(pending, R"({"type":"session.updated"})").empty());
}

TEST(OpenAiInterpretation, AFailedItemSettlesItsTextWithoutATurnAndFlushKeepsOrder) {
  PendingItems pending;
  (void)feed(pending, delta("a", "first"));
  (void)feed(pending, delta("b", "  "));
  (void)feed(pending, delta("c", "third"));
  // The text gathered so far is kept as a Final, but a failed item ends no turn. Only "a" is
  // settled; the other two stay pending.
  EXPECT_EQ(feed(pending, R"({"type":"conversation.item.input_audio_transcription.failed","item_id":"a"})"),
            (std::vector<TranscriptionEvent>{event::Final{AudioSource::Mic, 0, "first"}}));
  // An item that was never seen has no text to settle, so it gives nothing.
  EXPECT_TRUE(feed(pending, R"({"type":"conversation.item.input_audio_transcription.failed","item_id":"zz"})").empty());
  // The blank "b" gives no event but is removed with the rest, so the flush leaves the list empty.
  EXPECT_EQ(flush_pending(AudioSource::Mic, pending),
            (std::vector<TranscriptionEvent>{event::Final{AudioSource::Mic, 0, "third"}}));
  EXPECT_TRUE(pending.empty());
}

TEST(OpenAiInterpretation, ProviderErrorsPassOnlyPlainLowerCaseCodes) {
  struct Case {
    std::optional<std::string> code;
    std::string text;
  };
  // Up to 40 lower-case letters and underscores pass, the empty code included. One character too
  // many, a capital, a digit, a hyphen or a space replaces the whole code with "unknown"; nothing
  // is trimmed or partly shown.
  const std::vector<Case> cases = {
      {"rate_limit_exceeded", "provider error: rate_limit_exceeded"},
      {"", "provider error: "},
      {std::string(40, 'a'), "provider error: " + std::string(40, 'a')},
      {std::string(41, 'a'), "provider error: unknown"},
      {"Invalid", "provider error: unknown"},
      {"code1", "provider error: unknown"},
      {"sk-secret token", "provider error: unknown"},
      {std::nullopt, "provider error: unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(provider_error_text(ErrorBody{c.code}), c.text);
}

// One queue and one context serve all the steps, so each check builds on the totals left by the
// one before.
TEST(OpenAiPump, SendsEachQueuedChunkCountingItUntilASendFails) {
  cloud_stream::CloudAudioQueue queue;
  cloud_stream::CloudSessionStats stats;
  PcmUpsampler up;
  std::uint64_t bytes = 0;
  auto clock = std::make_shared<support::ManualClock>();
  support::Clock::MonoTime last_audio{};
  std::vector<std::string> sent;
  int calls = 0;
  PumpContext context{up,
                      [&](std::string_view text) -> Status {
                        // The second call fails before it stores its text, so `sent` holds only
                        // what went out.
                        if (++calls == 2) return std::unexpected(TranscriptionError::protocol("send failed: broken pipe"));
                        sent.emplace_back(text);
                        return {};
                      },
                      bytes, stats, last_audio, *clock};
  EXPECT_TRUE(pump_audio(queue, context).has_value());  // an empty queue sends nothing
  EXPECT_EQ(calls, 0);

  // Three sizes tell the chunks apart afterwards: 16000 samples are one second, 320 are 20 ms and
  // 160 are 10 ms.
  for (std::size_t n : {16000u, 320u, 160u}) queue.push(std::vector<float>(n, 0.1f));
  auto pumped = pump_audio(queue, context);
  EXPECT_EQ(pumped.error(), TranscriptionError::protocol("send failed: broken pipe"));
  ASSERT_EQ(sent.size(), 1u);
  // The bytes counted are those of the whole message, envelope and base64 included, and only for
  // sends that succeeded.
  EXPECT_EQ(bytes, sent[0].size());
  EXPECT_EQ(stats.audio_seconds(), 1.0);
  EXPECT_EQ(last_audio, clock->monotonic_now());
  // A chunk leaves the queue before it is sent and is not put back when the send fails. The pump
  // then stops, so the 160 samples stay queued for the next call.
  ASSERT_EQ(queue.queued_chunks(), 1u);  // the second is lost, the third waits
  EXPECT_EQ(queue.queued_samples(), 160u);

  // Moves the clock so that the later check can tell a new time stamp from the one of the first
  // send.
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(pump_audio(queue, context).has_value());
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_EQ(bytes, sent[0].size() + sent[1].size());
  // The second pump adds 160 / 16000 = 0.01 s. The 320 samples lost in the failed send are never
  // counted.
  EXPECT_EQ(stats.audio_seconds(), 1.0 + 160.0 / 16000.0);
  EXPECT_EQ(last_audio, clock->monotonic_now());

  queue.push({});  // a chunk with no samples still goes out, with empty audio
  EXPECT_TRUE(pump_audio(queue, context).has_value());
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], append_message(""));
}

// The scheme is matched by case and needs its space, but nothing has to follow it. Control
// characters are refused beyond ASCII too: 0x7f is DEL, and the bytes c2 90 encode a control of
// the upper range. The byte ff cannot occur in UTF-8 at all.
TEST(OpenAiCredential, AuthorizationNeedsTheBearerSchemeAndNoControls) {
  EXPECT_TRUE(authorization_well_formed("Bearer "));
  EXPECT_TRUE(authorization_well_formed("Bearer ek_abc.def"));
  EXPECT_FALSE(authorization_well_formed("bearer ek_abc"));
  EXPECT_FALSE(authorization_well_formed("Bearer"));
  EXPECT_FALSE(authorization_well_formed("Bearer ek\nabc"));
  EXPECT_FALSE(authorization_well_formed("Bearer ek\x7f"));
  EXPECT_FALSE(authorization_well_formed("Bearer ek\xc2\x90"));  // U+0090
  EXPECT_FALSE(authorization_well_formed("Bearer ek\xff"));
  EXPECT_FALSE(authorization_well_formed("Basic abc"));
}

}  // namespace
}  // namespace velmorrith::transcription::openai
