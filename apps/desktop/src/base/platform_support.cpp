/*
 * Judges whether this computer is one the product covers, from a JSON table compiled into the
 * program. read_lines turns the table into records, verdict picks one by platform, processor and
 * dotted version, and platform_verdict feeds it the running machine's values once and keeps the
 * answer for the life of the process. support_json reduces that answer to a yes or no.
 * platform_info stands apart: it reads the system's display name from os-release and takes no part
 * in the verdict.
 */
#include "base/platform_support.hpp"

#include <gnu/libc-version.h>
#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "base/product.hpp"
#include "velmorrith/support/diag.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/unicode.hpp"
#include "wire/wire_retrieval.hpp"

namespace velmorrith::desktop::base {

namespace {

// The product's platform lines. This build runs on Debian 12, whose C library is 2.36, so the
// Linux line starts there.
constexpr std::string_view kDocument = R"json({
  "$comment": "Platform lines of the product: each operating system and processor with its support status and the lowest system version it covers (macOS: product version; Windows: build number; Linux: glibc version).",
  "freeDiskMb": {"$comment": "Free disk space the product asks for, in megabytes.", "models": 1000, "withOnDeviceSpeech": 1200},
  "lines": [
    {"id": "macos-aarch64", "platform": "macos", "arch": "aarch64", "system": "Apple silicon", "status": "supported", "minVersion": "14.4", "requirement": "macOS 14.4 or later on a Mac with Apple silicon", "claim": "macosInstaller", "evidence": null},
    {"id": "macos-x86_64", "platform": "macos", "arch": "x86_64", "system": "Intel Macs", "status": "not tested", "minVersion": "14.4", "requirement": null, "claim": null, "evidence": null},
    {"id": "windows11-x86_64", "platform": "windows", "arch": "x86_64", "system": "Windows 11 (64-bit)", "status": "supported", "minVersion": "22000", "requirement": "a 64-bit Windows PC (tested on Windows 11)", "claim": "windowsInstaller", "evidence": null},
    {"id": "windows10-x86_64", "platform": "windows", "arch": "x86_64", "system": "Windows 10", "status": "not tested", "minVersion": "10240", "requirement": null, "claim": null, "evidence": null},
    {"id": "linux-x86_64", "platform": "linux", "arch": "x86_64", "system": "Linux", "status": "coming soon", "minVersion": "2.36", "requirement": "Ubuntu 24.04 LTS (64-bit) with PipeWire or PulseAudio", "claim": "linuxInstaller", "evidence": null}
  ]
})json";

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(first, last - first + 1);
}

// All or nothing: "2.36" gives {2, 36}, while "2.", ".5" and "2.36-9" give none, since each part
// must be digits and not empty.
std::optional<std::vector<std::uint64_t>> version_parts(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  std::vector<std::uint64_t> parts;
  for (;;) {
    const std::size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : part) {
      const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
      // Tested before the multiplication, because unsigned arithmetic would wrap silently and make
      // a huge part compare as a small one.
      if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
    }
    parts.push_back(value);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

std::string machine() {
  utsname u {};
  // When uname fails, the processor is taken to be the one the table's Linux line names, so the
  // verdict still rests on the version.
  if (::uname(&u) != 0) return "x86_64";
  return u.machine;
}

}  // namespace

std::string_view embedded_document() { return kDocument; }

std::optional<std::vector<PlatformLine>> read_lines(std::string_view document) {
  auto doc = json::parse(document);
  if (!doc) return std::nullopt;
  auto lines = json::get_array(*doc, "lines");
  if (!lines) return std::nullopt;
  std::vector<PlatformLine> out;
  for (const json::Value& line : **lines) {
    PlatformLine l;
    auto id = json::get_string(line, "id");
    auto platform = json::get_string(line, "platform");
    auto arch = json::get_string(line, "arch");
    auto status = json::get_string(line, "status");
    // One incomplete line refuses the whole document; it is not skipped.
    if (!id || !platform || !arch || !status) return std::nullopt;
    l.id = std::string(*id);
    l.platform = std::string(*platform);
    l.arch = std::string(*arch);
    l.status = std::string(*status);
    // A missing or null minimum leaves min_version empty, which verdict reads as "covers every
    // version". A value of another type refuses the document.
    if (const json::Value* min = line.find("minVersion"); min != nullptr && !min->is_null()) {
      if (const std::string* s = min->if_string()) {
        l.min_version = *s;
      } else {
        return std::nullopt;
      }
    }
    out.push_back(std::move(l));
  }
  return out;
}

Order compare_versions(std::string_view a, std::string_view b) {
  auto pa = version_parts(a);
  auto pb = version_parts(b);
  if (!pa || !pb) return Order::NotComparable;
  const std::size_t n = std::max(pa->size(), pb->size());
  // Parts compare as numbers, so "2.4" is less than "2.36", and "14.4" equals "14.4.0".
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < pa->size() ? (*pa)[i] : 0;
    const std::uint64_t y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? Order::Less : Order::Greater;
  }
  return Order::Equal;
}

std::optional<std::uint32_t> parse_build_number(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit is enough: value is at most UINT32_MAX before the step, so ten
    // times it plus nine still fits in 64 bits. "4294967296" gives none.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

Verdict verdict(const std::vector<PlatformLine>& lines, std::string_view platform, std::string_view arch,
                const std::optional<std::string>& build) {
  // These point into `lines`, which must stay unchanged until the choice is made.
  std::vector<const PlatformLine*> kept;
  for (const PlatformLine& l : lines) {
    if (l.platform == platform && l.arch == arch) kept.push_back(&l);
  }
  if (kept.empty()) return {Level::Warn, "platform_not_listed"};
  // Comparing the version with itself tests only whether it can be parsed.
  const bool build_known = build && compare_versions(*build, *build) != Order::NotComparable;
  if (!build_known) {
    // Without a version no single line can be chosen, so this blocks only if every candidate is
    // refused; otherwise the answer is Ok, even for untested lines.
    const bool all_refused = std::all_of(kept.begin(), kept.end(), [](const PlatformLine* l) { return l->status == "not supported"; });
    return all_refused ? Verdict{Level::Block, "platform_not_supported"} : Verdict{};
  }
  const PlatformLine* chosen = nullptr;
  for (const PlatformLine* l : kept) {
    if (l->min_version) {
      const Order o = compare_versions(*build, *l->min_version);
      // A line whose minimum cannot be parsed is NotComparable and drops out here too.
      if (o != Order::Equal && o != Order::Greater) continue;
    }
    // The highest minimum version wins; on a tie the later line.
    if (chosen == nullptr) {
      chosen = l;
      continue;
    }
    // A line without a minimum ranks as "0", so a more specific one beats it. With the embedded
    // Windows lines, build 22631 meets both 10240 and 22000 and takes 22000 (supported); build
    // 19045 meets only 10240 (not tested); build 10000 meets neither and is too old.
    const std::string mine = l->min_version.value_or("0");
    const std::string best = chosen->min_version.value_or("0");
    const Order o = compare_versions(mine, best);
    if (o == Order::Greater || o == Order::Equal) chosen = l;
  }
  if (chosen == nullptr) return {Level::Block, "os_too_old"};
  if (chosen->status == "supported") return {};
  if (chosen->status == "not supported") return {Level::Block, "platform_not_supported"};
  // Every remaining status, "coming soon" included, warns and does not block.
  return {Level::Warn, "platform_not_tested"};
}

const Verdict& platform_verdict() {
  // A function-local static is initialised once even when threads race, so the diagnostics line is
  // written at most once.
  static const Verdict v = [] {
    // An unreadable table becomes an empty one, which ends as the warning "platform_not_listed"
    // and not as a block.
    const auto lines = read_lines(kDocument).value_or(std::vector<PlatformLine>{});
    Verdict computed = verdict(lines, "linux", machine(), std::string(gnu_get_libc_version()));
    if (computed.level != Level::Ok) support::diag("PS-01", "{}", computed.status);
    return computed;
  }();
  return v;
}

std::string support_json(const Verdict& v) { return wire::write(wire::PlatformSupport{v.level != Level::Block}); }

wire::PlatformInfo platform_info(const std::string& os_release_path) {
  std::string pretty;
  std::ifstream in(os_release_path);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string_view value = std::string_view(line).substr(12);
    // The length test keeps a lone quote from counting as both opening and closing mark, which
    // would make the length below wrap.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    pretty = unicode::sanitize_utf8(value);
    break;
  }
  // A missing file, an absent entry and a blank name all end here.
  if (trim(pretty).empty()) pretty = "Linux";
  return wire::PlatformInfo{"linux", std::string(kVersion), std::move(pretty)};
}

}  // namespace velmorrith::desktop::base
