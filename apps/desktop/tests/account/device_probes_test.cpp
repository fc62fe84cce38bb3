// The platform-support verdict as tables, and the probe and screenshot commands through the
// real program's IPC (the screenshots from a private X server).

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>

#include "base/platform_support.hpp"
#include "support/live_program.hpp"
#include "velmorrith/platform/xvfb_fixture.hpp"
#include "velmorrith/support/base64.hpp"
#include "windows/screen_capture.hpp"

namespace base = velmorrith::desktop::base;
using namespace velmorrith::desktop::testing_live;

namespace {

// Malformed input has its own answer in both parsers, NotComparable or nullopt, so a caller can
// tell it from a real ordering or a real zero.
TEST(PlatformSupport, VersionsAndBuildNumbers) {
  using base::Order;
  // A missing component counts as zero, and components are compared as numbers: 14.10 is above
  // 14.4 because 10 > 4, although plain text order would say the opposite. Spaces around the whole
  // version are ignored.
  EXPECT_EQ(base::compare_versions("10", "10.0"), Order::Equal);
  EXPECT_EQ(base::compare_versions(" 2.36 ", "2.39"), Order::Less);
  EXPECT_EQ(base::compare_versions("14.10", "14.4"), Order::Greater);
  // One empty or non-numeric component spoils the whole comparison. No verdict is drawn from the
  // part that could be read, not even for "14.4a" against "14.4".
  EXPECT_EQ(base::compare_versions("1..2", "1"), Order::NotComparable);
  EXPECT_EQ(base::compare_versions("14.4a", "14.4"), Order::NotComparable);
  EXPECT_EQ(base::compare_versions("", "1"), Order::NotComparable);
  // Outer spaces and one leading plus are accepted. 4294967295 is the largest value 32 bits hold,
  // so the next number must come back as nullopt and not wrap round to 0.
  EXPECT_EQ(base::parse_build_number(" 22631 "), 22631u);
  EXPECT_EQ(base::parse_build_number("+22631"), 22631u);
  EXPECT_EQ(base::parse_build_number("4294967295"), 4294967295u);
  for (const char* bad : {"-1", "22631a", "+", "", "4294967296", "2 2"}) EXPECT_EQ(base::parse_build_number(bad), std::nullopt) << bad;
}

// Walks the table that ships inside the program first, then small hand-made tables for the
// situations it does not contain.
TEST(PlatformSupport, VerdictsOverTheEmbeddedTable) {
  auto lines = base::read_lines(base::embedded_document());
  ASSERT_TRUE(lines.has_value());
  // A line added to or removed from the embedded table has to be matched here, and usually in the
  // cases below.
  ASSERT_EQ(lines->size(), 5u);
  struct Case {
    std::string platform;
    std::optional<std::string> build;
    base::Verdict expected;
  };
  // The rows sit on both sides of a boundary: build 10240 is allowed with a warning, 10239 is
  // blocked. A Windows build that is missing or unreadable gets the default verdict and is not
  // refused, and a platform absent from the table is only warned about.
  const std::vector<Case> cases = {
      {"windows", "22631", {}},
      {"windows", "22000", {}},
      {"windows", "19045", {base::Level::Warn, "platform_not_tested"}},
      {"windows", "10240", {base::Level::Warn, "platform_not_tested"}},
      {"windows", "10239", {base::Level::Block, "os_too_old"}},
      {"windows", "9600", {base::Level::Block, "os_too_old"}},
      {"windows", std::nullopt, {}},
      {"windows", "not a build", {}},
      {"linux", "2.36", {base::Level::Warn, "platform_not_tested"}},
      {"linux", "2.39", {base::Level::Warn, "platform_not_tested"}},
      {"linux", "2.35", {base::Level::Block, "os_too_old"}},
      {"freebsd", "14", {base::Level::Warn, "platform_not_listed"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::verdict(*lines, c.platform, "x86_64", c.build), c.expected) << c.platform << " " << c.build.value_or("-");
  }
  // Only "not supported" lines and an unknown build; a tie of minimum versions goes to the later line.
  const std::vector<base::PlatformLine> refused = {{"a", "windows", "x86_64", "not supported", "100"}};
  EXPECT_EQ(base::verdict(refused, "windows", "x86_64", std::nullopt), (base::Verdict{base::Level::Block, "platform_not_supported"}));
  // The two minimums differ as text but compare as equal, since 100 and 100.0 are the same
  // version. Build 200 meets both, so the order of the lines alone decides, and the refusing line
  // b wins.
  const std::vector<base::PlatformLine> tie = {{"a", "windows", "x86_64", "supported", "100"},
                                              {"b", "windows", "x86_64", "not supported", "100.0"}};
  EXPECT_EQ(base::verdict(tie, "windows", "x86_64", "200"), (base::Verdict{base::Level::Block, "platform_not_supported"}));
  // A line without a minimum applies to build 1 as well, so its "in testing" status decides the
  // verdict.
  const std::vector<base::PlatformLine> no_minimum = {{"a", "windows", "x86_64", "in testing", std::nullopt}};
  EXPECT_EQ(base::verdict(no_minimum, "windows", "x86_64", "1"), (base::Verdict{base::Level::Warn, "platform_not_tested"}));
  // A line with no support status makes the whole document fail to read; it is not skipped.
  EXPECT_FALSE(base::read_lines(R"({"lines":[{"id":"x","platform":"linux","arch":"x86_64"}]})").has_value());
  // Refused verdicts alone answer false; supported and allowed-with-a-reason answer true.
  EXPECT_EQ(base::support_json({base::Level::Ok, ""}), R"({"supported":true})");
  EXPECT_EQ(base::support_json({base::Level::Warn, "platform_not_tested"}), R"({"supported":true})");
  EXPECT_EQ(base::support_json({base::Level::Warn, "platform_not_listed"}), R"({"supported":true})");
  EXPECT_EQ(base::support_json({base::Level::Block, "os_too_old"}), R"({"supported":false})");
  EXPECT_EQ(base::support_json({base::Level::Block, "platform_not_supported"}), R"({"supported":false})");
}

TEST(PlatformSupport, InfoNamesTheSystem) {
  TempDir tmp("velmorrith-osrel");
  const fs::path file = tmp.dir / "os-release";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before platform_info reads it.
  std::ofstream(file) << "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n";
  // PRETTY_NAME is taken in preference to NAME, without its quotes. The raw string needs the j
  // delimiter because the expected text itself contains a closing parenthesis followed by a quote.
  EXPECT_EQ(velmorrith::desktop::wire::write(base::platform_info(file.string())),
            R"j({"os":"linux","version":"0.10.2","os_version":"Debian GNU/Linux 12 (bookworm)"})j");
  EXPECT_EQ(velmorrith::desktop::wire::write(base::platform_info((tmp.dir / "absent").string())), R"({"os":"linux","version":"0.10.2","os_version":"Linux"})");
}

// Each answer is compared as one string, the status, a space and the JSON body, so string results
// keep their quotes.
TEST(DeviceProbes, CommandsAnswerThroughTheRunningProgram) {
  TempDir tmp("velmorrith-probes");
  // With an empty folder the paths built from it below would be relative to the working directory.
  ASSERT_FALSE(tmp.dir.empty());
  Program p(tmp.dir, "probes");
  auto xvfb = velmorrith::platform::screen::testing::XvfbServer::start(640, 360);
  ASSERT_TRUE(xvfb) << xvfb.error().message;
  // Red carries x, green y and blue their sum, each cut to its low byte: x = 300, y = 10 gives 44,
  // 10 and 54. Swapped channels or shifted rows therefore change the colours.
  auto pattern = [](std::uint32_t x, std::uint32_t y) { return (x & 0xFF) << 16 | (y & 0xFF) << 8 | ((x + y) & 0xFF); };
  ASSERT_TRUE((*xvfb)->paint(pattern));
  const fs::path empty_path = tmp.dir / "no-programs";
  fs::create_directories(empty_path);
  // No settings program on PATH and no sound server: the answers are the same on every machine.
  // The display is there to be captured; the calls come over the transport, so no windows.
  ASSERT_TRUE(p.child.spawn({VELMORRITH_BINARY, "--data-dir", p.data.string(), "--ipc-port", "0", "--headless"},
                            {{"XDG_RUNTIME_DIR", p.runtime.string()},
                             {"VELMORRITH_DATA_DIR", ""},
                             {"VELMORRITH_DIAGNOSTICS", "1"},
                             {"PATH", empty_path.string()},
                             {"DISPLAY", (*xvfb)->display()},
                             {"PULSE_SERVER", "unix:" + (tmp.dir / "no-sound-server").string()}},
                            p.out, p.err, false));
  auto ipc = wait_for_ipc_json(p.ipc_file(), p.child, kStartBudget);
  ASSERT_TRUE(ipc) << read_file(p.err);
  auto call = [&](const std::string& command, const std::string& body = "{}") {
    auto r = call_command(*ipc, command, "main", body);
    return reply_text(r);
  };
  // The array starts zeroed and gethostname is given one byte less, so the text stays terminated
  // even if a long name is cut.
  std::array<char, 256> host{};
  ::gethostname(host.data(), host.size() - 1);
  EXPECT_EQ(call("device_hostname"), "200 \"" + std::string(host.data()) + "\"");
  const std::string disk = call("disk_encryption_status");
  EXPECT_TRUE(disk == "200 \"on\"" || disk == "200 \"off\"" || disk == "200 \"unknown\"") << disk;
  // The three targets fail at different stages: system_audio is a known target without a page
  // here, microphone gets as far as starting a program that the empty PATH cannot supply, and
  // camera is rejected while the arguments are read.
  EXPECT_EQ(call("open_privacy_settings", R"({"target":"system_audio"})"),
            "400 \"There's no settings page for this on this computer.\"");
  EXPECT_EQ(call("open_privacy_settings", R"({"target":"microphone"})"),
            "400 \"Couldn't open Settings: No such file or directory\"");
  EXPECT_EQ(call("open_privacy_settings", R"({"target":"camera"})"),
            "400 \"invalid args `target` for command `open_privacy_settings`: unknown variant `camera`, expected one "
            "of `microphone`, `system_audio`, `sound_input`\"");
  EXPECT_EQ(call("capture_permission_status"), R"(200 {"microphone":"unknown","system_audio":"not_required"})");
  const std::string battery = call("power_low_battery");
  EXPECT_TRUE(battery == "200 false" || battery == "200 true") << battery;
  // The table gives Linux at best a warning, which still answers true. The reason is absent from
  // this reply and is looked for in the error output at the end.
  EXPECT_EQ(call("platform_support"), R"(200 {"supported":true})");
  const std::string info = call("desktop_platform_info");
  // Only the start is compared, since the system's name differs between machines; rfind from
  // position 0 can match nowhere else.
  EXPECT_EQ(info.rfind(R"(200 {"os":"linux","version":"0.10.2","os_version":")", 0), 0u) << info;
  // No synthesizer on PATH.
  EXPECT_EQ(call("practice_voice_available"), "200 false");
  EXPECT_EQ(call("practice_voice_speak", R"({"text":"What is sharding?"})"),
            "400 \"This computer has no voice to read questions aloud.\"");
  // Blank text succeeds even with no voice installed, while real text is refused just above.
  EXPECT_EQ(call("practice_voice_speak", R"({"text":"   "})"), "200 null");
  EXPECT_EQ(call("practice_voice_stop"), "200 null");
  EXPECT_EQ(call("practice_voice_speak", R"({"text":5})"),
            "400 \"invalid args `text` for command `practice_voice_speak`: invalid type: integer `5`, expected a string\"");

  // Screenshots of the private X server: its one monitor, and the pattern drawn on it.
  auto monitors = velmorrith::platform::screen::make_x11_source((*xvfb)->display())->monitors();
  ASSERT_TRUE(monitors) << monitors.error();
  ASSERT_EQ(monitors->size(), 1u);
  const auto& m = *monitors->front();
  // The id and name come from reading the same display in this process, so neither is fixed here.
  // Doubled braces are literal braces to fmt.
  EXPECT_EQ(call("list_displays"), fmt::format(R"(200 [{{"id":{},"name":"{}","width":640,"height":360,"primary":{}}}])",
                                              m.id(), m.name().value_or(""), m.is_primary().value_or(false)));
  // This id is arbitrary, not taken from the listing, and the capture still succeeds with the one
  // monitor's full size.
  auto shot = call_command(*ipc, "capture_screenshot", "main", R"({"displayId":12345})");
  ASSERT_TRUE(shot);
  ASSERT_EQ(shot->status, 200) << shot->body;
  auto reply = velmorrith::json::parse(shot->body);
  ASSERT_TRUE(reply) << shot->body;
  EXPECT_EQ(velmorrith::json::get_string(*reply, "mime").value_or(""), "image/png");
  EXPECT_EQ(velmorrith::json::get_uint(*reply, "width", 0, 1u << 31).value_or(0), 640u);
  EXPECT_EQ(velmorrith::json::get_uint(*reply, "height", 0, 1u << 31).value_or(0), 360u);
  auto png = velmorrith::support::base64_decode(velmorrith::json::get_string(*reply, "image").value_or(""));
  ASSERT_TRUE(png);
  auto picture = velmorrith::desktop::windows::Picture::open(
      std::string_view(reinterpret_cast<const char*>(png->data()), png->size()));
  ASSERT_TRUE(picture) << picture.error();
  auto pixels = picture->decode();
  ASSERT_TRUE(pixels);
  // Mismatches are counted so that a bad picture gives one failure and not up to 230400.
  std::size_t wrong = 0;
  for (std::uint32_t y = 0; y < 360; ++y) {
    for (std::uint32_t x = 0; x < 640; ++x) {
      // Four bytes a pixel with no padding between rows: x = 2, y = 1 starts at byte (640 + 2) * 4
      // = 2568. The fourth byte is alpha and must be fully opaque.
      const std::uint8_t* px = &pixels->pixels[(y * 640 + x) * 4];
      const std::uint32_t rgb = static_cast<std::uint32_t>(px[0]) << 16 | px[1] << 8 | px[2];
      if (rgb != pattern(x, y) || px[3] != 255) ++wrong;
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(call("capture_screenshot", R"({"displayId":-1})"),
            "400 \"invalid args `displayId` for command `capture_screenshot`: invalid value: integer `-1`, expected u32\"");
  EXPECT_EQ(call("capture_screenshot", R"({"joinOnto":"aGVsbG8gd29ybGQ="})"),
            "400 \"The image format could not be determined\"");
  // The limit applies to the joined result: the captured 360 rows are added to the 9800 given,
  // which makes 10160 at the same width.
  const std::string too_large = call("capture_screenshot", fmt::format(R"({{"joinOnto":"{}"}})",
      velmorrith::support::base64_encode(std::string_view(velmorrith::desktop::windows::encode_png(
          velmorrith::platform::screen::blank_image(640, 9800)).value()))));
  EXPECT_EQ(too_large, "400 \"joined image too large: 640x10160\"");

  // The program is stopped before its error output is read for the verdict's reason.
  p.child.stop();
  EXPECT_NE(read_file(p.err).find("[PS-01] platform_not_tested\n"), std::string::npos) << read_file(p.err);
}

}  // namespace
