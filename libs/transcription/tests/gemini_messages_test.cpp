// The Gemini Live messages: the setup text over both environment settings, the audio payload
// and the realtime-input texts, and the reader of the provider's server messages.

#include <gtest/gtest.h>

#include <cstdlib>

#include "velmorrith/support/base64.hpp"
#include "velmorrith/transcription/gemini.hpp"

namespace velmorrith::transcription::cloud_stream {
namespace {

// Sets or unsets a variable for one scope.
class EnvSetting {
 public:
  EnvSetting(const char* name, std::optional<std::string> value) : name_(name) {
    // The text is copied before the variable changes, because the pointer from getenv may stop
    // being valid once setenv or unsetenv runs.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was absent before is unset again, not left as an empty string, because the two
  // settings' tests tell unset apart from set.
  ~EnvSetting() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Holds the caller's pointer and no copy, so the name must outlive the guard; the tests pass
  // string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Builds the setup under both settings and answers its JSON. The handle is a by-value parameter,
// so build_setup taking it over stays hidden from the caller; a test of the handover has to call
// build_setup itself.
std::string setup_text(std::optional<std::string> activity, std::optional<std::string> end_of_speech,
                       std::vector<std::string> languages = {}, std::vector<std::string> terms = {},
                       std::optional<std::string> handle = {}) {
  EnvSetting a("VELMORRITH_GEMINI_ACTIVITY", std::move(activity));
  EnvSetting e("VELMORRITH_GEMINI_END_OF_SPEECH", std::move(end_of_speech));
  // The returned text is complete before the guards are destroyed, so the variables still hold the
  // requested values while the message is built.
  return build_setup(languages, terms, handle).to_json();
}

// The arguments are raw JSON pieces: detection comes without its braces, languages and terms
// without their brackets, resumption with its braces. Callers compare whole texts, so key order
// and spacing are pinned as well as the values.
std::string expected_setup(std::string_view detection, std::string_view languages = "",
                           std::string_view terms = "", std::string_view resumption = "{}") {
  return std::string(R"({"setup":{"model":"models/gemini-3.5-transcribe-live",)") +
         R"("generationConfig":{"responseModalities":["TEXT"]},)" + R"("inputAudioTranscription":{"languageCodes":[)" +
         std::string(languages) + R"(],"customVocabulary":[)" + std::string(terms) + R"(],"mode":"VERBATIM"},)" +
         R"("realtimeInputConfig":{"automaticActivityDetection":{)" + std::string(detection) + "}}," +
         R"("sessionResumption":)" + std::string(resumption) + "}}";
}

TEST(GeminiSetup, BothSettingsUnsetGiveClientDetectionAndEmptyLists) {
  // With no end-of-speech setting, the detection object holds the disabled flag alone; neither the
  // sensitivity key nor the silence key is written.
  EXPECT_EQ(setup_text(std::nullopt, std::nullopt), expected_setup(R"("disabled":true)"));
}

TEST(GeminiSetup, CarriesLanguagesTermsAndTheHandleOnce) {
  // Guards are set here instead of through setup_text because the same handle variable must go
  // through two calls of build_setup.
  EnvSetting a("VELMORRITH_GEMINI_ACTIVITY", std::nullopt);
  EnvSetting e("VELMORRITH_GEMINI_END_OF_SPEECH", std::nullopt);
  std::optional<std::string> handle = "h-1";
  const std::vector<std::string> languages{"de", "en"};
  // The quotes inside the second term must come out escaped, or the setup would not be valid JSON.
  const std::vector<std::string> terms{"Kubernetes", "say \"hi\""};
  EXPECT_EQ(build_setup(languages, terms, handle).to_json(),
            expected_setup(R"("disabled":true)", R"("de","en")", R"("Kubernetes","say \"hi\"")", R"({"handle":"h-1"})"));
  EXPECT_FALSE(handle.has_value());  // taken over
  // The first call emptied the handle, so the same arguments now give an empty resumption object;
  // a handle goes into one setup.
  EXPECT_EQ(build_setup(languages, terms, handle).to_json(),
            expected_setup(R"("disabled":true)", R"("de","en")", R"("Kubernetes","say \"hi\"")", "{}"));
}

TEST(GeminiSetup, ActivityAndEndOfSpeechSettings) {
  struct Case {
    std::optional<std::string> activity;
    std::optional<std::string> end_of_speech;
    std::string detection;
  };
  // Whitespace around a value is trimmed but case counts: " server " turns the provider's
  // detection on, "Server" leaves it off. The silence length is optional, may carry a plus sign,
  // and is accepted at both ends of its range, 100 and 2000.
  const std::vector<Case> cases{
      {" server ", std::nullopt, R"("disabled":false)"},
      {"Server", std::nullopt, R"("disabled":true)"},
      {"\tserver\n", std::nullopt, R"("disabled":false)"},
      {"servers", std::nullopt, R"("disabled":true)"},
      {std::string("serv\xff"), std::nullopt, R"("disabled":true)"},
      {std::nullopt, "high", R"("disabled":true,"endOfSpeechSensitivity":"END_SENSITIVITY_HIGH")"},
      {std::nullopt, " low:800 ", R"("disabled":true,"endOfSpeechSensitivity":"END_SENSITIVITY_LOW","silenceDurationMs":800)"},
      {std::nullopt, "low:+100", R"("disabled":true,"endOfSpeechSensitivity":"END_SENSITIVITY_LOW","silenceDurationMs":100)"},
      {std::nullopt, "high:2000", R"("disabled":true,"endOfSpeechSensitivity":"END_SENSITIVITY_HIGH","silenceDurationMs":2000)"},
      {"server", "low", R"("disabled":false,"endOfSpeechSensitivity":"END_SENSITIVITY_LOW")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setup_text(c.activity, c.end_of_speech), expected_setup(c.detection))
        << c.activity.value_or("<unset>") << " / " << c.end_of_speech.value_or("<unset>");
  }
  // Each text breaks one rule. 99 and 2001 lie just outside the range, spaces inside the value are
  // not trimmed, and 4294967396 is 2^32 + 100, which would pass as 100 if the number were cut to
  // 32 bits.
  for (const char* refused : {"low:99", "low:2001", "low:", "low:ab", "LOW", "medium", "low:+", "low:-100",
                              "low:4294967396", "low:800x", "low :800", "low:8 00", "", "high:"}) {
    // One bad part discards the whole setting: "low:99" loses its sensitivity too, and the setup
    // then equals the one for an unset variable.
    EXPECT_EQ(parse_end_of_speech(refused), EndOfSpeech{}) << refused;
    EXPECT_EQ(setup_text(std::nullopt, refused), expected_setup(R"("disabled":true)")) << refused;
  }
  // A byte that is not valid UTF-8 after a good number refuses the value as well.
  EXPECT_EQ(parse_end_of_speech(std::string_view("low:800\xff")), EndOfSpeech{});
}

TEST(GeminiAudio, SamplesBecomeTruncatedSixteenBitPcm) {
  // Input is clamped to -1..1 and scaled by 32767, so 1.5 gives 32767 and -1.0 gives -32767;
  // -32768 is not reached from either negative input here.
  EXPECT_EQ(pcm16_sample(1.5f), 32767);
  EXPECT_EQ(pcm16_sample(-1.0f), -32767);
  EXPECT_EQ(pcm16_sample(-7.0f), -32767);
  // 0.99999 * 32767 is about 32766.67, and the fraction is cut off instead of being rounded up.
  EXPECT_EQ(pcm16_sample(0.99999f), 32766);
  EXPECT_EQ(pcm16_sample(-0.5f), -16383);  // toward zero, not down
  EXPECT_EQ(pcm16_sample(0.0f), 0);
  // NaN passes through ordinary clamping comparisons unnoticed and has no defined integer
  // conversion, so it needs its own result, silence.
  EXPECT_EQ(pcm16_sample(std::numeric_limits<float>::quiet_NaN()), 0);
}

TEST(GeminiAudio, TheAudioMessageCarriesLittleEndianPcmInPaddedBase64) {
  constexpr std::string_view kPrefix = R"({"realtimeInput":{"audio":{"data":")";
  constexpr std::string_view kSuffix = R"(","mimeType":"audio/pcm;rate=16000"}}})";
  // Every tail length of the three-sample groups, against the plain encoder over the bytes.
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 320u, 321u, 322u}) {
    // Three samples are six bytes and fill eight base64 characters exactly. One sample left over
    // ends in a single '=', two end in "==", so the sizes cover each remainder, for short and for
    // chunk-sized input.
    std::vector<float> samples(n);
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) {
      // Cycles through seven levels from -1.0 to about 0.71, so that both signs reach the encoder.
      samples[i] = static_cast<float>(i % 7) / 3.5f - 1.0f;
      // The unsigned type keeps the sign from being extended by the shift below: -32767 becomes
      // 0x8001 and is stored as the bytes 01 80, low byte first.
      const auto s = static_cast<std::uint16_t>(pcm16_sample(samples[i]));
      bytes.push_back(static_cast<char>(s & 0xFF));
      bytes.push_back(static_cast<char>(s >> 8));
    }
    const std::string message = audio_message(samples);
    EXPECT_EQ(message, std::string(kPrefix) + support::base64_encode(bytes) + std::string(kSuffix)) << n;
  }
  const std::string chunk = audio_message(std::vector<float>(320, 0.1f));
  // 640 bytes are 213 groups of three and one byte over, so 214 groups of four characters: 856.
  EXPECT_EQ(chunk.size() - kPrefix.size() - kSuffix.size(), 856u);  // 640 bytes
}

TEST(GeminiAudio, RealtimeInputTexts) {
  EXPECT_EQ(kActivityStartMessage, R"({"realtimeInput":{"activityStart":{}}})");
  EXPECT_EQ(kActivityEndMessage, R"({"realtimeInput":{"activityEnd":{}}})");
  EXPECT_EQ(kAudioStreamEndMessage, R"({"realtimeInput":{"audioStreamEnd":true}})");
  // One zero sample is two zero bytes, which encode to three letters and one padding sign.
  EXPECT_EQ(audio_message(std::vector<float>{0.0f}),
            R"({"realtimeInput":{"audio":{"data":"AAA=","mimeType":"audio/pcm;rate=16000"}}})");
}

TEST(GeminiAudio, ItemsAreSentInOrderAndTheFirstFailureStopsThem) {
  std::vector<std::string> sent;
  // No size equals -1, so the first run has no failure.
  int fail_at = -1;
  TextSend send = [&](std::string_view text) -> Status {
    // The text to fail is picked by how many were accepted before it; a refused text is not
    // recorded in sent.
    if (static_cast<int>(sent.size()) == fail_at) return std::unexpected(TranscriptionError::protocol("send failed: x"));
    sent.emplace_back(text);
    return {};
  };
  std::uint64_t bytes = 0;
  support::ManualClock clock;
  // Starts five seconds behind the clock, so the later equality shows that sending moved it
  // forward.
  auto last = clock.monotonic_now() - std::chrono::seconds(5);
  CloudSessionStats seconds;
  // The checks below read the local variables, not this struct, so the counters have to write
  // through to them.
  SendCounters counters{bytes, last, seconds, clock};
  const std::vector<ActivityItem> items{ActivityItem::start(), ActivityItem::audio(std::vector<float>(320, 0.5f)),
                                        ActivityItem::end(), ActivityItem::audio(std::vector<float>(160, 0.5f))};
  ASSERT_TRUE(send_activity_items(send, items, counters).has_value());
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], kActivityStartMessage);
  EXPECT_EQ(sent[1], audio_message(items[1].samples));
  EXPECT_EQ(sent[2], kActivityEndMessage);
  // Markers count towards the bytes just as audio does, while the seconds come from samples alone:
  // 320 + 160 = 480 samples, or 0.03 s.
  std::uint64_t total = 0;
  for (const auto& s : sent) total += s.size();
  EXPECT_EQ(bytes, total);
  EXPECT_DOUBLE_EQ(seconds.audio_seconds(), 480.0 / 16000.0);
  EXPECT_EQ(last, clock.monotonic_now());

  // A failed marker drops the items after it.
  sent.clear();
  // The first audio item is accepted, then the end marker fails with one text in sent; the last
  // item is not tried.
  fail_at = 1;
  bytes = 0;
  const std::vector<ActivityItem> more{ActivityItem::audio(std::vector<float>(10, 0.0f)), ActivityItem::end(),
                                       ActivityItem::audio(std::vector<float>(10, 0.0f))};
  auto failed = send_activity_items(send, more, counters);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "transcription protocol error: send failed: x");
  EXPECT_EQ(sent.size(), 1u);
  // Bytes are added after a successful send, so the refused marker leaves the count at the first
  // message's size.
  EXPECT_EQ(bytes, sent[0].size());
}

// ---------------------------------------------------------------------------------------------
// Server messages

TEST(GeminiServerMessage, ReadsTheListedKeysByType) {
  // Keys the reader does not list, such as modelTurn, usageMetadata and the "x" beside a text, are
  // skipped whatever they hold, next to listed keys that are all read.
  auto m = parse_server_message(
      R"({"serverContent":{"interimInputTranscription":{"text":"he"},"inputTranscription":{"text":"hello","x":1},)"
      R"("turnComplete":true,"modelTurn":{"parts":[]}},"goAway":{"timeLeft":"5s"},)"
      R"("sessionResumptionUpdate":{"newHandle":"h2","resumable":true},"usageMetadata":{"a":[1,2,{"b":null}]}})");
  ASSERT_TRUE(m.has_value()) << m.error();
  ServerMessage expected;
  expected.server_content = ServerContent{TranscriptionText{"he"}, TranscriptionText{"hello"}, true};
  expected.go_away = GoAway{"5s"};
  expected.session_resumption_update = SessionResumptionUpdate{"h2", true};
  EXPECT_EQ(*m, expected);
}

TEST(GeminiServerMessage, AbsentNullAndUnknownKeys) {
  struct Case {
    std::string text;
    ServerMessage expected;
  };
  ServerMessage empty_text;
  // A transcription object without a text reads as an empty text, which differs from having no
  // transcription at all.
  empty_text.server_content = ServerContent{std::nullopt, TranscriptionText{""}, std::nullopt};
  ServerMessage handle_only;
  // A handle without the resumable flag counts as not resumable.
  handle_only.session_resumption_update = SessionResumptionUpdate{"h", false};
  ServerMessage go_away;
  // A null timeLeft still leaves a go-away present, so the notice is not lost with its time.
  go_away.go_away = GoAway{};
  ServerMessage no_turn;
  // Key names are case-sensitive: "TurnComplete" is unknown, and the null beside it reads as
  // absent.
  no_turn.server_content = ServerContent{};
  // Unlisted keys may repeat, and a listed name nested inside one is not read. Whitespace after
  // the object is accepted.
  const std::vector<Case> cases{
      {"{}", {}},
      {R"({"setupComplete":{},"other":[{"serverContent":5}],"other":1})", {}},
      {R"({"serverContent":null,"goAway":null,"sessionResumptionUpdate":null})", {}},
      {R"({"serverContent":{"inputTranscription":{}}})", empty_text},
      {R"({"sessionResumptionUpdate":{"newHandle":"h"}})", handle_only},
      {R"({"goAway":{"timeLeft":null}})", go_away},
      {R"({"serverContent":{"TurnComplete":true,"turnComplete":null}})", no_turn},
      {"{}\n", {}},
      {" \t{}\r\n ", {}},
  };
  for (const auto& c : cases) {
    auto m = parse_server_message(c.text);
    ASSERT_TRUE(m.has_value()) << c.text << ": " << m.error();
    EXPECT_EQ(*m, c.expected) << c.text;
  }
}

TEST(GeminiServerMessage, RefusedTexts) {
  // Null is refused for a transcription's text and for resumable, though timeLeft and turnComplete
  // accept it. Listed keys may not repeat at any of the three levels tried here, and nothing but
  // whitespace may follow the object.
  for (const char* text : {
           R"({"serverContent":{"inputTranscription":{"text":null}}})",
           R"({"serverContent":{"interimInputTranscription":{"text":5}}})",
           R"({"sessionResumptionUpdate":{"newHandle":"h","resumable":null}})",
           R"({"sessionResumptionUpdate":{"resumable":"true"}})",
           R"({"sessionResumptionUpdate":{"newHandle":7}})",
           R"({"goAway":{"timeLeft":5}})",
           R"({"goAway":true})",
           R"({"serverContent":{"turnComplete":"yes"}})",
           R"({"serverContent":{},"serverContent":{}})",
           R"({"serverContent":{"inputTranscription":{"text":"a","text":"b"}}})",
           R"({"goAway":{"timeLeft":"1s","timeLeft":"2s"}})",
           R"({} {})",
           R"({}x)",
           R"([])",
           "",
           R"({"serverContent":{"inputTranscription":{"text":"a")",
       }) {
    EXPECT_FALSE(parse_server_message(text).has_value()) << text;
  }
  // Nesting is bounded even under an unknown key whose value is thrown away: 200 arrays are
  // refused and 100 pass, so the limit lies between them.
  std::string deep(200, '[');
  deep = R"({"x":)" + deep + std::string(200, ']') + "}";
  EXPECT_FALSE(parse_server_message(deep).has_value());
  std::string fine(100, '[');
  fine = R"({"x":)" + fine + std::string(100, ']') + "}";
  EXPECT_TRUE(parse_server_message(fine).has_value());
}

}  // namespace
}  // namespace velmorrith::transcription::cloud_stream
