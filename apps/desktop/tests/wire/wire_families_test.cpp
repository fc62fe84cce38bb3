// The capture, retrieval and evidence records byte for byte (members, their order, left-out
// members and nulls), the readers of the start arguments with their exact reasons, and the
// conversions the wrappers make of their bodies' figures.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "live/transcript_bridge.hpp"
#include "velmorrith/support/json.hpp"
#include "wire/wire_capture.hpp"
#include "wire/wire_ocr.hpp"
#include "wire/wire_retrieval.hpp"

namespace json = velmorrith::json;
namespace probe = velmorrith::probe;
namespace repair = velmorrith::repair;
namespace store = velmorrith::store;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::wire;
using namespace velmorrith::desktop::wire;
using namespace std::chrono_literals;

namespace {

// Repeated keys are kept, as the transport reads a call's body, so that readers refuse them.
json::Value parse(std::string_view text) {
  json::Options options;
  options.duplicate_keys = json::DuplicateKeys::keep;
  auto v = json::parse(text, options);
  // A text that does not parse fails the running test with the text shown, yet the helper still
  // has to return something: the caller goes on with a default-built value. EXPECT is used because
  // the fatal ASSERT macros only compile in functions that return void.
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// ---- capture

TEST(CloudStartArgsReader, ObjectsArraysAndTheirReasons) {
  // The object form is matched by member name, so vendors may come before sources, and the unknown
  // member "other" is passed over without an error. The two lists that were not sent come out
  // empty.
  auto both = read_cloud_start_args(parse(R"({"vendors":["gemini"],"sources":["mic"],"other":1})"));
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(*both, (CloudStartArgs{{"mic"}, {"gemini"}, {}, {}}));
  // The array form goes by position: sources, vendors, then the two lists that the object form may
  // leave out. Here all four are needed; the same text with three elements is refused in the table
  // below.
  auto arr = read_cloud_start_args(parse(R"([["loopback"],["openai","gemini"],["k"],["en"]])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(*arr, (CloudStartArgs{{"loopback"}, {"openai", "gemini"}, {"k"}, {"en"}}));

  // Each pair is a body and the exact reason for refusing it. When both required fields are
  // absent, sources is the one named, as the empty object shows. A list that may be absent still
  // may not be null. The repeated sources member reaches the reader only because parse keeps
  // duplicate keys.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"vendors":[]})", "missing field `sources`"},
      {R"({"sources":[]})", "missing field `vendors`"},
      {R"({})", "missing field `sources`"},
      // A field the sender wrote is read before any absent one is named, in the sender's order.
      {R"({"vendors":5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"languages":[1],"sources":7})", "invalid type: integer `1`, expected a string"},
      {R"({"sources":["mic"],"vendors":["x"],"keyterms":null})", "invalid type: null, expected a sequence"},
      {R"({"sources":[],"sources":[]})", "duplicate field `sources`"},
      {R"([["mic"],["x"],[]])", "invalid length 3, expected struct CloudStartArgs with 4 elements"},
      {R"([["mic"],["x"],[],[],[]])", "invalid length 5, expected fewer elements in array"},
      // In the array form the elements are read first: a bad one comes before the length.
      {R"([["mic"],"x"])", "invalid type: string \"x\", expected a sequence"},
      {R"("mic")", "invalid type: string \"mic\", expected struct CloudStartArgs"},
  };
  // The fatal check comes first because error() may only be read from a result that holds no
  // value. The body is added to both messages, since the line number is the same for every row.
  for (const auto& [text, reason] : refused) {
    auto r = read_cloud_start_args(parse(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), reason) << text;
  }
}

// Fills a fresh set of counters through the callback and converts it to the reply. Each test sets
// only the counters it is about and leaves the rest at their defaults, so a new counter with a
// default does not disturb the cases here.
BridgeStats stats_of(const std::function<void(live::BridgeStatistics&)>& fill) {
  live::BridgeStatistics s;
  fill(s);
  return bridge_stats(s);
}

TEST(BridgeStatsReply, NullsInsteadOfDivisionsByZero) {
  // With no speech, no frames, no gate frames and no jitter samples, each figure that would divide
  // by or depend on one of these is null. Plain sums stay numbers, so billedSeconds and
  // speechSeconds are 0.0.
  EXPECT_EQ(write(stats_of([](live::BridgeStatistics&) {})),
            R"({"billedSeconds":0.0,"speechSeconds":0.0,"billedRatio":null,"framesProcessed":0,"speechRatio":null,)"
            R"("layer0RejectionRate":null,"droppedAudioFrames":0,"audioCallbackJitterMaxMs":null,)"
            R"("loopbackHealth":"listening"})");
  // The figures are chosen to divide without a remainder. Billed over speech is 3.0 / 1.6 = 1.875;
  // speech time gives 1.6 s / 32 ms = 50 frames, and 50 of 100 is 0.5; the gate refused 2 of 8,
  // which is 0.25; a jitter of 1500 µs is 1.5 ms.
  auto busy = stats_of([](live::BridgeStatistics& s) {
    s.audio_sent_us = 3'000'000;  // 48,000 samples pushed
    s.speech_us = 1'600'000;      // 50 speech frames of 32 ms
    s.frames_processed = 100;
    s.gate_frames = 8;
    s.gate_rejected = 2;
    s.dropped_audio_frames = 4;
    s.jitter_max_us = 1'500;
    s.jitter_count = 3;
    s.loopback_signal_seen = true;
  });
  // The text is compared whole, so a renamed, moved or added member fails here as surely as a
  // wrong figure.
  EXPECT_EQ(write(busy),
            R"({"billedSeconds":3.0,"speechSeconds":1.6,"billedRatio":1.875,"framesProcessed":100,"speechRatio":0.5,)"
            R"("layer0RejectionRate":0.25,"droppedAudioFrames":4,"audioCallbackJitterMaxMs":1.5,"loopbackHealth":"ok"})");
  // A jitter sample of 0 µs is a sample: 0.0, not null.
  EXPECT_EQ(stats_of([](live::BridgeStatistics& s) { s.jitter_count = 1; }).audio_callback_jitter_max_ms, 0.0);
  // The counter is unsigned and the reply's field is signed. A count too large for it stops at the
  // largest signed value; a plain cast would turn UINT64_MAX into -1.
  EXPECT_EQ(stats_of([](live::BridgeStatistics& s) { s.frames_processed = UINT64_MAX; }).frames_processed,
            std::numeric_limits<std::int64_t>::max());
}

TEST(BridgeStatsReply, LoopbackHealthTurnsSuspectOnlyAfter45SecondsOfMicSpeech) {
  struct Case {
    bool expected, seen;
    std::uint64_t mic_speech_us;
    LoopbackHealth health;
  };
  // The rows sit on the edge of the rule: one microsecond short of 45 s is still listening, and
  // exactly 45 s is already suspect. A signal that was seen decides for ok before anything else,
  // even where no loopback was expected or the microphone heard no speech.
  const Case cases[] = {
      {true, false, 44'999'999, LoopbackHealth::listening},
      {true, false, 45'000'000, LoopbackHealth::suspect_silent},
      {false, false, 90'000'000, LoopbackHealth::listening},  // no system-audio chain runs
      {true, true, 90'000'000, LoopbackHealth::ok},
      {false, true, 0, LoopbackHealth::ok},
  };
  for (const auto& c : cases) {
    // The case is captured by reference, which is fine because stats_of runs the callback before
    // it returns.
    auto s = stats_of([&](live::BridgeStatistics& b) {
      b.loopback_expected = c.expected;
      b.loopback_signal_seen = c.seen;
      b.mic_speech_us = c.mic_speech_us;
    });
    EXPECT_EQ(s.loopback_health, c.health) << c.mic_speech_us << " " << c.expected << c.seen;
  }
}

TEST(BridgeLevelsReply, AChainThatDoesNotRunIsNull) {
  // Both fractions, -23.5 and 0.25, are exact in binary, so their decimal text does not depend on
  // how a float is widened or rounded. A source that runs but has had no signal yet keeps its
  // object and has only lastSignalAgoMs null.
  SourceLevels mic{-23.5f, 0.25f, 3, 1200, std::nullopt, 400};
  EXPECT_EQ(write(BridgeLevels{mic, std::nullopt}),
            R"({"mic":{"levelDbfs":-23.5,"peak":0.25,"clippedSamples":3,"listeningMs":1200,"lastSignalAgoMs":null,)"
            R"("speechMs":400},"loopback":null})");
  // JSON has no way to write NaN or infinity, so both become null and the text stays parseable.
  // The negative listening time comes out as 0, while a present lastSignalAgoMs is written as a
  // number.
  SourceLevels odd{std::nanf(""), std::numeric_limits<float>::infinity(), 0, -5, 17, 0};
  EXPECT_EQ(write(odd),
            R"({"levelDbfs":null,"peak":null,"clippedSamples":0,"listeningMs":0,"lastSignalAgoMs":17,"speechMs":0})");
  EXPECT_EQ(write(BridgeLevels{}), R"({"mic":null,"loopback":null})");
}

TEST(MicDiagnosisReply, DefaultInputNullOrWithItsFiveMembers) {
  // A default-built diagnosis already is a complete answer: permission unknown, no device count,
  // no device and no failure. The unknown count is null and not 0, which would say that no device
  // was found.
  MicDiagnosis none;
  EXPECT_EQ(write(none),
            R"({"permission":"unknown","inputDevices":null,"defaultInput":null,"failure":"none","restartFailures":0})");
  // The quotes in the device name have to be escaped in the output. An unreadable volume, held as
  // NaN, makes that one member null and leaves the rest of the device in place.
  MicDiagnosis d{PermissionState::denied, 2, AudioInputDevice{"Desk \"Mic\"", std::nanf(""), true, false, 48000},
                 AudioDeviceState::stream_error, 7};
  EXPECT_EQ(write(d),
            R"({"permission":"denied","inputDevices":2,"defaultInput":{"name":"Desk \"Mic\"","volume":null,)"
            R"("muted":true,"virtual":false,"sampleRate":48000},"failure":"stream_error","restartFailures":7})");
}

// ---- text recognition

TEST(OcrArgumentReaders, ErrorsInTheSendersOrder) {
  // An empty reason marks a body that must be accepted; all others give the exact refusal. The
  // file is itself an array read by position, and its two wrong lengths are worded differently:
  // too short names the struct and its 3 elements, too long only says that fewer were expected.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // CloudFinishArg's fields are file, modelId, pages: the array form follows that order.
      {R"([["s","a.pdf","00"],"m1",[[1,"t"]]])", ""},
      {R"([["s","a.pdf","00"],[[1,"t"]],"m1"])", "invalid type: array, expected a string"},
      {R"({"file":["s","a.pdf","00"],"pages":["text"],"modelId":"m"})",
       "invalid type: string \"text\", expected struct CloudPage"},
      {R"({"pages":[],"modelId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"pages":[],"modelId":"m"})", "missing field `file`"},
      {R"({"file":["s","a"],"modelId":"m","pages":[]})", "invalid length 2, expected struct OcrFileArg with 3 elements"},
      {R"({"file":["s","a","h","x"],"modelId":"m","pages":[]})", "invalid length 4, expected fewer elements in array"},
  };
  for (const auto& [text, reason] : cases) {
    auto r = read_cloud_finish_arg(parse(text));
    // The one accepted body is also checked for its contents, so that a reader which took the
    // elements in the wrong places would not pass. The size is asserted before the first page is
    // read, since indexing an empty vector is undefined.
    if (reason.empty()) {
      ASSERT_TRUE(r) << text << ": " << r.error();
      EXPECT_EQ(r->model_id, "m1");
      ASSERT_EQ(r->pages.size(), 1u);
      EXPECT_EQ(r->pages[0].text, "t");
    } else {
      ASSERT_FALSE(r) << text;
      EXPECT_EQ(r.error(), reason) << text;
    }
  }
  // A member written before an absent one is read first; absent fields go in table order.
  auto finish = read_ocr_finish_arg(parse(R"({"skippedPages":-1})"));
  // The file is absent too, but skippedPages was written and is read first, so its -1, which an
  // unsigned 32-bit number cannot hold, is what gets reported.
  ASSERT_FALSE(finish);
  EXPECT_EQ(finish.error(), "invalid value: integer `-1`, expected u32");
  // Both members sent here are good, so the search for absent fields begins, and file is the first
  // one it meets.
  EXPECT_EQ(read_ocr_finish_arg(parse(R"({"skippedPages":0,"engine":"e"})")).error(), "missing field `file`");
  EXPECT_EQ(read_hard_page(parse(R"({"page":1})")).error(), "missing field `reason`");
}

// ---- retrieval replies

TEST(MachineCapabilityReply, ConvertsTheProbesFigures) {
  probe::ProbeReport r;
  // The figure is 1999.9 ms and is cut to 1999, not rounded up to 2000.
  r.p95 = 1s + 999'900'000ns;  // 1.9999 s
  // 17,179,869,184 bytes are 16 × 1024³, which gives total_memory_mb 16384: the unit is 1024 ×
  // 1024 bytes, not a million. The members of this reply are in snake_case, unlike the camelCase
  // of the other records, and readers depend on that spelling.
  r.total_memory_bytes = 17'179'869'184;
  r.logical_cores = 8;
  r.tier = 3;
  r.strategy_implemented = false;
  r.low_ram = false;
  EXPECT_EQ(write(machine_capability(r)),
            R"({"logical_cores":8,"measured_p95_ms":1999,"tier":"XL","strategy_implemented":false,)"
            R"("low_ram_mode":false,"total_memory_mb":16384})");
  // Changing r after the first comparison leaves everything else as it was, so only the memory and
  // the tier are looked at again. Tier 0 is the lowest name, S, as 3 was XL above.
  r.total_memory_bytes = 17'179'869'183;  // one byte short of 16 GiB rounds down
  r.tier = 0;
  EXPECT_EQ(machine_capability(r).total_memory_mb, 16383u);
  EXPECT_EQ(machine_capability(r).tier, "S");
  // A duration past 2^64 ms is written whole, never wrapped.
  MachineCapability wide;
  // The seconds alone, times 1000, are about a thousand times what 64 bits hold, so the field has
  // to be wider. The digits can be checked by eye: 18446744073709551615 s followed by 999 ms, the
  // last 999,999 ns being dropped.
  wide.measured_p95_ms = whole_ms(UINT64_MAX, 999'999'999);
  wide.tier = "L";
  EXPECT_NE(write(wide).find(R"("measured_p95_ms":18446744073709551615999,)"), std::string::npos) << write(wide);
  // The nanosecond part is cut to whole milliseconds: 999,999 ns is one short and gives 0, while 2
  // s and 1,000,000 ns give 2000 + 1 = 2001.
  EXPECT_EQ(whole_ms(0, 999'999), 0u);
  EXPECT_EQ(whole_ms(2, 1'000'000), 2001u);
}

TEST(RetrievalReplies, RepairVerdictAndEngineStatus) {
  // The alternative held by the verdict decides both the kind and which member follows it: none,
  // the repaired text or the reason. The two spaces in the accepted text must survive, and the >
  // in the reason is written plainly, not as an escape.
  EXPECT_EQ(write(repair::RepairVerdict{repair::Unchanged{}}), R"({"kind":"unchanged"})");
  EXPECT_EQ(write(repair::RepairVerdict{repair::Accepted{"a  b"}}), R"({"kind":"accepted","repaired":"a  b"})");
  EXPECT_EQ(write(repair::RepairVerdict{repair::Rejected{"x -> y is not"}}),
            R"({"kind":"rejectedHallucination","reason":"x -> y is not"})");
  EXPECT_EQ(write_engine_status(true), R"({"ready":true})");
  EXPECT_EQ(write_engine_status(false), R"({"ready":false})");
  EXPECT_EQ(write_engine_status(false, "no library"), R"({"ready":false,"error":"no library"})");
  // An error is written only beside ready false; a text left over from an earlier failure is
  // dropped once the engine is ready.
  EXPECT_EQ(write_engine_status(true, "stale"), R"({"ready":true})");
}

// ---- evidence records

std::string evidence_json(const EvidencePassage& p) {
  // Writes one passage into a writer of its own, so that the record can be compared alone and not
  // only inside the replies that contain it.
  json::Writer w;
  write_value(w, p);
  return w.take();
}

std::string card_json(const InstantCard& c) {
  json::Writer w;
  write_value(w, c);
  return w.take();
}

TEST(EvidencePassageRecord, AbsentMembersAreLeftOut) {
  // Source, grant, page and code are absent and leave no trace, not even a null. The closing false
  // is left out as well: readWithCloud appears only when it is true.
  EvidencePassage bare{"c1", "t", "h", "synced_bundle", std::nullopt, std::nullopt, "a.md", std::nullopt,
                       std::nullopt, false};
  EXPECT_EQ(evidence_json(bare),
            R"({"chunkId":"c1","text":"t","contextHeader":"h","origin":"synced_bundle","relativePath":"a.md"})");
  // Page 0 is written because presence is decided by the optional and not by its value; a test for
  // a non-zero page would lose it.
  EvidencePassage full{"c2", "t", "h", "local_folder", "src", "g1", "b.go", 0, store::CodeSpan{"go", 3, 9}, true};
  EXPECT_EQ(evidence_json(full),
            R"({"chunkId":"c2","text":"t","contextHeader":"h","origin":"local_folder","sourceId":"src",)"
            R"("grantId":"g1","relativePath":"b.go","page":0,"code":{"language":"go","lineStart":3,"lineEnd":9},)"
            R"("readWithCloud":true})");
}

// The shared card of the tests below, which differ only in its id. Its texts are spelled out in
// the expected strings of three tests, so a change here has to be made there too.
InstantCard card(std::string id) {
  InstantCard c;
  c.chunk_id = std::move(id);
  c.text = "answer";
  c.context_header = "H";
  c.passage = "P";
  c.kept_local = true;
  c.relative_path = "notes.md";
  c.source_id = "s1";
  return c;
}

TEST(InstantCardRecord, BridgeBeforeALastOlderVersion) {
  // The two cloud flags behave differently: cloudRead is written even when false, while
  // readWithCloud is left out until it is true.
  EXPECT_EQ(card_json(card("c")),
            R"({"chunkId":"c","text":"answer","contextHeader":"H","passage":"P","keptLocal":true,)"
            R"("relativePath":"notes.md","sourceId":"s1","cloudRead":false})");
  InstantCard c = card("c");
  c.cloud_read = true;
  c.cloud_read_grant_id = "g";
  c.page = 4;
  c.read_with_cloud = true;
  // The bridge is a card inside a card, held by pointer because a type cannot contain itself by
  // value. It is written with the same members in the same place order, and olderVersion of the
  // outer card follows after it closes.
  c.bridge = std::make_unique<InstantCard>(card("b"));
  c.older_version = "old/notes.md";
  const std::string want =
      R"({"chunkId":"c","text":"answer","contextHeader":"H","passage":"P","keptLocal":true,)"
      R"("relativePath":"notes.md","sourceId":"s1","cloudRead":true,"cloudReadGrantId":"g","page":4,)"
      R"("readWithCloud":true,"bridge":{"chunkId":"b","text":"answer","contextHeader":"H","passage":"P",)"
      R"("keptLocal":true,"relativePath":"notes.md","sourceId":"s1","cloudRead":false},)"
      R"("olderVersion":"old/notes.md"})";
  EXPECT_EQ(card_json(c), want);
  // A copy owns its own bridge.
  InstantCard copy = c;
  // Changing the original after the copy shows whether the two share a bridge; if they did, the
  // copy's text would now contain "changed" as the inner chunkId.
  c.bridge->chunk_id = "changed";
  EXPECT_EQ(card_json(copy), want);
}

TEST(BestPassageReply, FlatCardFlagsThenBandsAndEvidence) {
  // No passage found is the bare JSON null, not an empty object.
  EXPECT_EQ(write(std::optional<BestPassage>{}), "null");
  BestPassage b;
  // The card's members stand directly in the reply, followed by the flags, and not under a member
  // of their own. Flags are written even when false, and the two lists even when empty, so a
  // reader finds them without asking.
  b.card = card("c");
  b.relevant = true;
  EXPECT_EQ(write(std::optional<BestPassage>(b)),
            R"({"chunkId":"c","text":"answer","contextHeader":"H","passage":"P","keptLocal":true,)"
            R"("relativePath":"notes.md","sourceId":"s1","cloudRead":false,"closestOnly":false,)"
            R"("closestOnlyInPrivate":false,"cloudWouldRefine":false,"reasoningHeavy":false,"relevant":true,)"
            R"("matchBands":[],"evidence":[]})");
  b.match_bands = {{"a", MatchBand::strong}, {"b", MatchBand::good}, {"c", MatchBand::weak}};
  b.evidence = {EvidencePassage{"e", "t", "h", "local_folder", {}, {}, "p", {}, {}, false}};
  const std::string text = write(std::optional<BestPassage>(b));
  // Only the tail is compared, as the head is unchanged from the check above. The full text is
  // printed on failure because ends_with alone would just report false.
  EXPECT_TRUE(text.ends_with(
      R"("matchBands":[{"chunkId":"a","band":"strong"},{"chunkId":"b","band":"good"},{"chunkId":"c","band":"weak"}],)"
      R"("evidence":[{"chunkId":"e","text":"t","contextHeader":"h","origin":"local_folder","relativePath":"p"}]})"))
      << text;
}

TEST(LiveAnswerContextPayloadRecord, KeyOrderNullsAndLeftOutMembers) {
  LiveAnswerContextPayload p;
  p.source = AudioSource::Loopback;
  p.normalized_text = "what is x";
  p.correlation_id = "q-1";
  // A confidence that is not a number has to become null, like the levels of the capture records.
  p.retrieval_confidence = std::nan("");
  // The five marks are given in the order of the stages. The second and third are equal on
  // purpose: two stages may fall in the same microsecond.
  p.latency_marks = {10, 20, 20, 30, 45};
  // Absence is shown in two ways in one record: searchedAs and askedAs are left out, while
  // instantCard is present as null. Empty lists are written as [].
  EXPECT_EQ(write(p),
            R"({"source":"loopback","normalizedText":"what is x","correlationId":"q-1","evidence":[],"matchBands":[],)"
            R"("candidateKeyterms":[],"retrievedTitles":[],"needsRepair":false,"instantCard":null,"closestOnly":false,)"
            R"("closestOnlyInPrivate":false,"answerPath":"instant_only","reasoningHeavy":false,)"
            R"("retrievalConfidence":null,"retrievalConfidenceMarginal":false,"latencyMarks":{"t2Final":10,)"
            R"("t3CascadeResolved":20,"t3TriggerResolved":20,"t4RetrievalStarted":30,"t5RetrievalAndRouteDone":45}})");
  // The same payload is filled further, so the normalized text, the correlation id and the marks
  // carry over from the first half and appear again in the expected text.
  p.source = AudioSource::Mic;
  p.searched_as = "x";
  p.asked_as = "so what is x";
  p.evidence = {EvidencePassage{"e", "t", "h", "synced_bundle", "kb", {}, "p", 2, {}, false}};
  p.match_bands = {{"e", MatchBand::good}};
  p.candidate_keyterms = {"x"};
  p.retrieved_titles = {"p", "q"};
  p.needs_repair = true;
  p.instant_card = card("e");
  p.answer_path = AnswerPath::kept_local_only;
  // 0.1 has no exact binary form; the writer must give the short 0.1 and not a long run of digits.
  p.retrieval_confidence = 0.1;
  EXPECT_EQ(write(p),
            R"({"source":"mic","normalizedText":"what is x","searchedAs":"x","askedAs":"so what is x",)"
            R"("correlationId":"q-1","evidence":[{"chunkId":"e","text":"t","contextHeader":"h",)"
            R"("origin":"synced_bundle","sourceId":"kb","relativePath":"p","page":2}],)"
            R"("matchBands":[{"chunkId":"e","band":"good"}],"candidateKeyterms":["x"],"retrievedTitles":["p","q"],)"
            R"("needsRepair":true,"instantCard":{"chunkId":"e","text":"answer","contextHeader":"H","passage":"P",)"
            R"("keptLocal":true,"relativePath":"notes.md","sourceId":"s1","cloudRead":false},"closestOnly":false,)"
            R"("closestOnlyInPrivate":false,"answerPath":"kept_local_only","reasoningHeavy":false,)"
            R"("retrievalConfidence":0.1,"retrievalConfidenceMarginal":false,"latencyMarks":{"t2Final":10,)"
            R"("t3CascadeResolved":20,"t3TriggerResolved":20,"t4RetrievalStarted":30,"t5RetrievalAndRouteDone":45}})");
}

TEST(LatencyMarksRecord, MarksAreWholeMicrosecondsOfOneClock) {
  // Any fixed start will do, because only the distance from it is turned into microseconds.
  const live::MonoTime base{};
  // Under one microsecond after the previous stage gives the same mark.
  EXPECT_EQ(live::session_clock_us(base, base + 1'500ns), 1);
  EXPECT_EQ(live::session_clock_us(base, base + 1'999ns), 1);
  // 3 s and 999,999,999 ns are 3,999,999.999 µs and are cut to 3,999,999; rounding would give
  // 4,000,000 and place the mark after the moment it stands for.
  EXPECT_EQ(live::session_clock_us(base, base + 3s + 999'999'999ns), 3'999'999);
}

}  // namespace
