#pragma once
// The platform-support table the program carries, the verdict on this computer, and the
// platform information the front end shows.
//
// Thread safety: every function may be called from any thread; the verdict is computed once.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/wire_device.hpp"

namespace velmorrith::desktop::base {

// One line of the table, as far as the verdict reads it.
struct PlatformLine {
  std::string id;
  std::string platform;  // "macos", "windows", "linux"
  std::string arch;      // "aarch64", "x86_64"
  std::string status;    // "supported", "in testing", "coming soon", "not tested", "not supported"
  std::optional<std::string> min_version;
};

// The embedded document.
[[nodiscard]] std::string_view embedded_document();
// Its "lines"; none when the document cannot be read or a line lacks a required member.
[[nodiscard]] std::optional<std::vector<PlatformLine>> read_lines(std::string_view document);

enum class Order { Less, Equal, Greater, NotComparable };
// Dot-separated unsigned numbers compared part by part, a missing part counting as 0; texts
// that are empty after trimming, or hold any other part, are not comparable.
[[nodiscard]] Order compare_versions(std::string_view a, std::string_view b);

// An unsigned 32-bit build number: trimmed, one optional "+", then digits only.
[[nodiscard]] std::optional<std::uint32_t> parse_build_number(std::string_view text);

enum class Level { Ok, Warn, Block };
struct Verdict {
  Level level = Level::Ok;
  std::string status;  // "platform_not_listed", "platform_not_tested", "os_too_old", "platform_not_supported"
  friend bool operator==(const Verdict&, const Verdict&) = default;
};

// The judgement of a computer of `platform` and `arch` whose system version is `build` (none
// when unknown), over `lines` in document order.
[[nodiscard]] Verdict verdict(const std::vector<PlatformLine>& lines, std::string_view platform, std::string_view arch,
                              const std::optional<std::string>& build);

// This computer's verdict: "linux", the processor it runs on, the C library's version. Computed
// once; writes "[PS-01] <status>" with diagnostics on when it is not Ok.
[[nodiscard]] const Verdict& platform_verdict();

// {"supported": false only for Block}
[[nodiscard]] std::string support_json(const Verdict& v);

// "linux", the program's version, and PRETTY_NAME of os-release ("Linux" when it has none).
[[nodiscard]] wire::PlatformInfo platform_info(const std::string& os_release_path = "/etc/os-release");

}  // namespace velmorrith::desktop::base
