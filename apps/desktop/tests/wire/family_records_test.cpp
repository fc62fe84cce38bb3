// The reply records of the kept-item, originals, practice, update, housekeeping and device
// commands byte for byte, and the readers of what the front end sends them: the upload
// headers, the session-list cursor and the practice records.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "velmorrith/platform/shell.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/json.hpp"
#include "wire/wire_account.hpp"
#include "wire/wire_capture.hpp"
#include "wire/wire_device.hpp"
#include "wire/wire_kept.hpp"
#include "wire/wire_practice.hpp"
#include "wire/wire_retrieval.hpp"

namespace shell = velmorrith::platform::shell;
namespace json = velmorrith::json;
namespace support = velmorrith::support;
using namespace velmorrith::desktop;
using namespace velmorrith::desktop::wire;

namespace {

// Dereferences the result unchecked, so use it only with text known to be valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(FamilyRecords, KeptAndOriginalsReplies) {
  // The status is written as its enumerator's name in text, and `evicted` is present even when it
  // is 0, so the front end can rely on both members.
  EXPECT_EQ(wire::write(wire::PutOutcome{wire::PutStatus::too_large, 0}), R"({"kept":"too_large","evicted":0})");
  EXPECT_EQ(wire::write(wire::PutOutcome{wire::PutStatus::kept, 3}), R"({"kept":"kept","evicted":3})");
  EXPECT_EQ(wire::write(wire::PutOutcome{wire::PutStatus::full, 0}), R"({"kept":"full","evicted":0})");
  EXPECT_EQ(wire::write(wire::PutOutcome{wire::PutStatus::no_secure_store, 0}), R"({"kept":"no_secure_store","evicted":0})");
  // The largest 64-bit and 32-bit values have to come out digit for digit. A detour through a
  // double would turn 18446744073709551615 into a rounded number.
  const std::vector<wire::KeptConversationSummary> kept{{"c-2", 18446744073709551615ull, 4294967295u}, {"c_1", 0, 0}};
  EXPECT_EQ(wire::write(std::span<const wire::KeptConversationSummary>(kept)),
            R"([{"id":"c-2","kept_at_ms":18446744073709551615,"turns":4294967295},{"id":"c_1","kept_at_ms":0,"turns":0}])");
  // The note holds a real line break and real quotes; both must be escaped in the reply, or it
  // would not be valid JSON.
  const std::vector<wire::KeptNote> notes{{"n1", 5, true, "line\n\"q\""}};
  EXPECT_EQ(wire::write(std::span<const wire::KeptNote>(notes)),
            R"([{"id":"n1","kept_at_ms":5,"pinned":true,"note":"line\n\"q\""}])");
  // No notes give an empty array rather than null or empty text.
  EXPECT_EQ(wire::write(std::span<const wire::KeptNote>()), "[]");
}

TEST(FamilyRecords, UpdateAccountAndKeychainReplies) {
  // A version or notes that are not set are written as null, not left out, so the record has the
  // same three members in every state.
  EXPECT_EQ(wire::write(wire::UpdateState{"idle", std::nullopt, std::nullopt}),
            R"({"status":"idle","version":null,"notes":null})");
  EXPECT_EQ(wire::write(wire::UpdateState{"available", "0.11.0", std::nullopt}),
            R"({"status":"available","version":"0.11.0","notes":null})");
  EXPECT_EQ(wire::write(wire::UpdateState{"available", "1.0.0", "fixes \"x\""}),
            R"({"status":"available","version":"1.0.0","notes":"fixes \"x\""})");
  // A plain outcome is a JSON string of its own, quotes included, not an object with one member.
  EXPECT_EQ(wire::write(wire::InstallOutcome::installed), R"("installed")");
  EXPECT_EQ(wire::write(wire::InstallOutcome::needs_manual), R"("needs_manual")");
  const std::vector<wire::CrashReport> crashes{{"src/a.cpp", 0, "linux", "x86_64"},
                                              {"b.cpp", 4294967295u, "linux", "aarch64"}};
  EXPECT_EQ(wire::write(std::span<const wire::CrashReport>(crashes)),
            R"([{"file":"src/a.cpp","line":0,"os":"linux","arch":"x86_64"},)"
            R"({"file":"b.cpp","line":4294967295,"os":"linux","arch":"aarch64"}])");
  EXPECT_EQ(wire::write(std::span<const wire::CrashReport>()), "[]");
  EXPECT_EQ(wire::write(wire::AutostartStatus{true, false}), R"({"enabled":true,"offered":false})");
  EXPECT_EQ(wire::write(wire::AutostartStatus{false, true}), R"({"enabled":false,"offered":true})");
  // These two replies take no arguments; their text is the same on each call here.
  EXPECT_EQ(wire::keychain_prepare_outcome(), R"({"refused":false})");
  EXPECT_EQ(wire::keychain_heads_up_status(), R"({"needed":false,"prompts":0})");
}

TEST(FamilyRecords, DeviceReplies) {
  EXPECT_EQ(wire::write(wire::DiskEncryptionState::on), R"("on")");
  EXPECT_EQ(wire::write(wire::DiskEncryptionState::off), R"("off")");
  EXPECT_EQ(wire::write(wire::DiskEncryptionState::unknown), R"("unknown")");
  // The status is built from the microphone state alone; `system_audio` is added by the writer.
  EXPECT_EQ(wire::write(wire::CapturePermissionStatus{wire::PermissionState::denied}),
            R"({"microphone":"denied","system_audio":"not_required"})");
  EXPECT_EQ(wire::write(wire::PlatformSupport{false}), R"({"supported":false})");
  // The raw string needs its own delimiter `j` because the text contains `)"` after the release
  // name, which would end a plain raw string early.
  EXPECT_EQ(wire::write(wire::PlatformInfo{"linux", "0.10.2", "Debian GNU/Linux 12 (bookworm)"}),
            R"j({"os":"linux","version":"0.10.2","os_version":"Debian GNU/Linux 12 (bookworm)"})j");
  // The second display has an empty name and the largest id: both are written as they are, the
  // name as "" and not as null.
  const std::vector<wire::DisplayInfo> displays{{0, "HDMI-1", 1920, 1080, true}, {4294967295u, "", 1, 1, false}};
  EXPECT_EQ(wire::write(displays), R"([{"id":0,"name":"HDMI-1","width":1920,"height":1080,"primary":true},)"
                                   R"({"id":4294967295,"name":"","width":1,"height":1,"primary":false}])");
  EXPECT_EQ(wire::write(std::vector<wire::DisplayInfo>{}), "[]");
  // "bytes" is the picture's length before Base64.
  const std::string jpeg("\xff\xd8\xff\xe0jpeg-bytes\xff\xd9", 16);
  wire::ScreenshotResult shot{support::base64_encode(jpeg), "image/jpeg", 2048, 1152, jpeg.size(), 7, 12};
  const std::string text = wire::write(shot);
  EXPECT_EQ(text, R"({"image":"/9j/4GpwZWctYnl0ZXP/2Q==","mime":"image/jpeg","width":2048,"height":1152,"bytes":16,)"
                  R"("capture_ms":7,"encode_ms":12})");
  // Reads the reply back as a front end would: the 24 Base64 characters decode to 16 bytes, the
  // number `bytes` must carry. Counting the encoded text would give 24.
  auto v = parse(text);
  auto decoded = support::base64_decode(*json::get_string(v, "image"));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), *json::get_uint(v, "bytes", 0, UINT64_MAX));
}

TEST(FamilyRecords, SessionFileReplies) {
  // Text without page counts gets null for both, which keeps "no pages known" apart from a count
  // of 0.
  EXPECT_EQ(wire::write(wire::SessionFileText{"notes", std::nullopt, std::nullopt}),
            R"({"text":"notes","pagesTotal":null,"pagesUsed":null})");
  EXPECT_EQ(wire::write(wire::SessionFileText{"p1", 25, 10}), R"({"text":"p1","pagesTotal":25,"pagesUsed":10})");
  EXPECT_EQ(wire::session_file_error("session_files.empty"), R"({"code":"session_files.empty"})");
}

// Builds a header set from name and value pairs, added in the given order with their spelling
// unchanged.
shell::Headers headers(std::vector<std::pair<std::string, std::string>> list) {
  shell::Headers h;
  for (auto& [k, v] : list) h.add(k, v);
  return h;
}

TEST(FamilyReaders, SizeHeader) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> size;
  };
  // Leading zeros and a single plus are accepted. The largest 64-bit value passes and the next
  // one, 18446744073709551616, is refused instead of wrapping to 0. Spaces are not trimmed, and
  // fractions and exponents are not numbers here.
  const Case cases[] = {
      {"00012", 12},
      {"+12", 12},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"-12", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::parse_size_header(c.value), c.size) << c.value;
}

TEST(FamilyReaders, HeaderValuesOutsideVisibleAsciiCountAsAbsent) {
  // The refused values sit right at the edges of the allowed range: 0x1f is one below the space,
  // 0x7f one above the tilde, and the last is a two-byte UTF-8 letter with both bytes above 0x7f.
  auto h = headers({{"X-Bytes", "12"}, {"x-tab", "a\tb"}, {"x-low", "a\x1f"}, {"x-del", "a\x7f"}, {"x-high", "\xc3\xa9"},
                    {"x-empty", ""}});
  EXPECT_EQ(wire::text_header(h, "x-bytes"), std::optional<std::string_view>("12"));  // names match in any case
  EXPECT_EQ(wire::text_header(h, "x-tab"), std::optional<std::string_view>("a\tb"));
  // Present but empty differs from absent: the caller gets an empty text, not nothing.
  EXPECT_EQ(wire::text_header(h, "x-empty"), std::optional<std::string_view>(""));
  // The caller cannot tell a refused value from a header that was never sent; both give no value.
  for (const char* name : {"x-low", "x-del", "x-high", "x-missing"}) EXPECT_FALSE(wire::text_header(h, name)) << name;
}

TEST(FamilyReaders, FileNameUpload) {
  // Builds one upload request per case. `raw` set to false leaves the payload without file bytes,
  // and no `header` leaves the name header out altogether.
  auto upload = [](std::optional<std::string> header, bool raw = true) {
    shell::CommandRequest req;
    req.command = "originals_save_copy";
    if (raw) req.payload = shell::RawBytes{"body"};
    if (header) req.headers.add("x-file-name", *header);
    return wire::read_file_upload(req);
  };
  EXPECT_EQ(upload(support::base64_encode("x"), false).error(), "expected the file's bytes");
  EXPECT_EQ(upload(std::nullopt).error(), "missing x-file-name");
  // The control byte makes the header count as absent, so the reason is the one for a missing
  // header and not the one for bad Base64.
  EXPECT_EQ(upload("a\x01").error(), "missing x-file-name");
  EXPECT_EQ(upload("not base64!").error(), "x-file-name is not base64");
  EXPECT_EQ(upload("YQ").error(), "x-file-name is not base64");  // padding is required
  // The Base64 is valid here, but the decoded bytes 0xff 0xfe are not UTF-8, so this is refused
  // one step later than the cases above.
  EXPECT_EQ(upload(support::base64_encode("\xff\xfe.txt")).error(), "x-file-name is not text");
  // Only the last path part is kept, and the characters ":" and "?" are dropped from it, so a sent
  // name cannot point to another directory.
  auto ok = upload(support::base64_encode("../../report:final?.docx"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->name, "reportfinal.docx");
  EXPECT_EQ(ok->bytes, "body");
  // Leading dots are removed, so the saved copy does not become a hidden file on Linux.
  EXPECT_EQ(upload(support::base64_encode("...hidden"))->name, "hidden");
  // Nothing follows the slash, so the last path part is empty and the fixed name "file" takes its
  // place.
  EXPECT_EQ(upload(support::base64_encode("a/"))->name, "file");
  // 130 characters before ".pdf": the stem is cut so that the whole is 120 characters.
  EXPECT_EQ(upload(support::base64_encode(std::string(130, 'n') + ".pdf"))->name, std::string(116, 'n') + ".pdf");
  // Here the end is cut and the stem stays whole: 115 characters plus a ten-character ending make
  // 125, and the last five go, which leaves ".abcd" and 120 in all. Compare the ".pdf" case, where
  // the ending survives.
  EXPECT_EQ(upload(support::base64_encode(std::string(115, 'n') + ".abcdefghi"))->name,
            std::string(115, 'n') + ".abcd");
}

TEST(FamilyReaders, SessionListCursor) {
  // The defaults let a refused case give only its text and `false`; its other fields are never
  // compared.
  struct Case {
    std::string text;
    bool ok;
    std::int64_t ended = 0;
    std::string id{};
  };
  // Both ends of the signed 64-bit range are accepted and the values one beyond them refused. A
  // sign needs at least one digit after it, the id must not be empty, and it may hold 64
  // characters but not 65.
  const Case cases[] = {
      {"1700000000000|abc-1", true, 1700000000000, "abc-1"},
      {"+5|a", true, 5, "a"},
      {"-5|a", true, -5, "a"},
      {"-9223372036854775808|Z", true, std::numeric_limits<std::int64_t>::min(), "Z"},
      {"9223372036854775807|z", true, std::numeric_limits<std::int64_t>::max(), "z"},
      {"9223372036854775808|z", false},
      {"-9223372036854775809|z", false},
      {"1|a|b", false},  // the id holds "|"
      {"+|a", false},
      {"-|a", false},
      {"|a", false},
      {"1|", false},
      {"1", false},
      {"1|a_b", false},
      {"1|a b", false},
      {"1.5|a", false},
      {"1|" + std::string(64, 'x'), true, 1, std::string(64, 'x')},
      {"1|" + std::string(65, 'x'), false},
  };
  for (const auto& c : cases) {
    auto r = wire::read_session_cursor(c.text);
    // Stops at the first wrong verdict, so `r` is not read below when it holds an error in place
    // of a cursor.
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->ended_at_ms, c.ended) << c.text;
    EXPECT_EQ(r->id, c.id) << c.text;
  }
}

TEST(FamilyReaders, PracticeRecords) {
  // A question without `topic`, or with null, has none; the three required fields in order.
  for (std::string_view text : {R"({"id":"i","text":"t","origin":"asked"})",
                                R"({"id":"i","text":"t","origin":"asked","topic":null,"sourceId":null,"extra":1})"}) {
    auto q = wire::read_practice_question(parse(text));
    ASSERT_TRUE(q) << text;
    EXPECT_EQ(q->topic, std::nullopt);
    EXPECT_EQ(q->source_id, std::nullopt);
  }
  // The first missing field in the order `id`, `text`, `origin` is named, whatever else the object
  // holds.
  EXPECT_EQ(wire::read_practice_question(parse(R"({"origin":"asked"})")).error(), "missing field `id`");
  // `topic` has the wrong type as well, but the missing required field is what gets reported. The
  // next case has all three, and only then does the type of `topic` become the reason.
  EXPECT_EQ(wire::read_practice_question(parse(R"({"id":"i","topic":3})")).error(), "missing field `text`");
  EXPECT_EQ(wire::read_practice_question(parse(R"({"id":"i","text":"t","origin":"a","topic":3})")).error(),
            "invalid type: integer `3`, expected a string");
  // A fraction is refused by type and not cut down to 1.
  EXPECT_EQ(wire::read_practice_cursor(parse(R"({"sourceId":"s","relativePath":"p","ordinal":1.5})")).error(),
            "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(wire::read_practice_cursor(parse(R"({"ordinal":1})")).error(), "missing field `sourceId`");

  struct FileCase {
    std::string_view text, error;
  };
  // 300 and -1 are integers outside 0 to 255, so they are an invalid value, whereas the text
  // "true" is an invalid type and is not converted to a boolean. Missing fields are named in the
  // order `slot`, `label`, `aboutYou`, `text`. Front-end code may match these texts, so they are
  // compared whole.
  const FileCase files[] = {
      {R"({"slot":300,"label":"l","aboutYou":true,"text":"t"})", "invalid value: integer `300`, expected u8"},
      {R"({"slot":-1,"label":"l","aboutYou":true,"text":"t"})", "invalid value: integer `-1`, expected u8"},
      {R"({"label":"l","aboutYou":true})", "missing field `slot`"},
      {R"({"slot":1,"aboutYou":true})", "missing field `label`"},
      {R"({"slot":1,"label":"l","text":"t"})", "missing field `aboutYou`"},
      {R"({"slot":1,"label":"l","aboutYou":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"slot":1,"label":"l","aboutYou":false})", "missing field `text`"},
      {R"("file")", "invalid type: string \"file\", expected struct PracticeSessionFileDto"},
  };
  for (const auto& c : files) EXPECT_EQ(wire::read_session_file_dto(parse(c.text)).error(), c.error) << c.text;
  // Slot 3 is the operation's to refuse; as an array, in field order.
  auto f = wire::read_session_file_dto(parse(R"([3,"CV",true,"text"])"));
  // Stops here on a refusal, before the fields are read from a result that has none.
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->slot, 3);
  EXPECT_EQ(f->label, "CV");
  EXPECT_TRUE(f->about_you);
  EXPECT_EQ(f->text, "text");
}

TEST(FamilyReaders, NewPrivateSession) {
  // The item leaves out `answer`, which is optional; `kind` and `question` are required, as the
  // cases below show.
  const std::string items = R"("items":[{"kind":"answered","question":"q"}])";
  auto ok = wire::read_new_private_session(
      parse(R"({"startedAtMs":null,"endedAtMs":2,"questions":1,"answered":1,"skipped":0,)" + items + "}"));
  ASSERT_TRUE(ok) << ok.error();
  // An explicit null for the start time reads as no value and is not an error, unlike a missing
  // `endedAtMs`.
  EXPECT_EQ(ok->started_at_ms, std::nullopt);
  EXPECT_EQ(ok->items.size(), 1u);
  EXPECT_EQ(ok->items[0].answer, std::nullopt);
  struct Case {
    std::string text, error;
  };
  // 1.5 is the wrong type, while 9223372036854775808, one past the largest signed value, is a
  // proper integer out of range and so an invalid value. A fault inside an item gives the same
  // plain reason, without the item's position. An object for `items` is refused even when empty;
  // it does not pass as an empty list.
  const Case cases[] = {
      // Every required field is missing: the first in declaration order is named.
      {"{}", "missing field `endedAtMs`"},
      {R"({"questions":1,"answered":1,"skipped":0,"items":[]})", "missing field `endedAtMs`"},
      {R"({"endedAtMs":1,"answered":1,"skipped":0,"items":[]})", "missing field `questions`"},
      {R"({"endedAtMs":1.5,"questions":1,"answered":1,"skipped":0,"items":[]})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"endedAtMs":9223372036854775808,"questions":1,"answered":1,"skipped":0,"items":[]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"endedAtMs":1,"questions":1,"answered":1,"skipped":0,"items":[{"question":"q"}]})", "missing field `kind`"},
      {R"({"endedAtMs":1,"questions":1,"answered":1,"skipped":0,"items":[{"kind":"x"}]})", "missing field `question`"},
      {R"({"endedAtMs":1,"questions":1,"answered":1,"skipped":0,"items":{}})", "invalid type: object, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(wire::read_new_private_session(parse(c.text)).error(), c.error) << c.text;
}

}  // namespace
