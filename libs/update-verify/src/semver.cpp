/*
 * Parses version texts strictly and puts them in order. parse_semver cuts off the build part, then
 * the pre-release part, and requires exactly three numbers in what is left. compare goes through
 * the fields from major to build and stops at the first difference. It checks nothing itself and
 * expects fields in the form parse_semver produces.
 */
#include <charconv>
#include <vector>

#include "velmorrith/update-verify/update_verify.hpp"

namespace velmorrith::update_verify {

namespace {

bool is_digits(std::string_view s) {
  // Without this an empty part, as in "1..3", would count as digits.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// A numeric part without leading zeros that fits 64 bits.
std::optional<std::uint64_t> number(std::string_view s) {
  // "0" passes and "01" does not.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  // from_chars reports overflow, so 18446744073709551616, one above the 64-bit maximum, is refused
  // instead of wrapping.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept so that callers can refuse them: "a..b" gives three pieces and "" gives
// one. The pieces are views into `s`.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Dot-separated identifiers, none empty; `pre` also refuses numeric ones with leading zeros.
bool valid_identifiers(std::string_view s, bool pre) {
  for (std::string_view id : split_dots(s)) {
    if (id.empty()) return false;
    for (char c : id) {
      if (!is_identifier_char(c)) return false;
    }
    // "1.0.0-01" is refused but "1.0.0+01" is accepted, and "0a" is fine in both places because it
    // is not all digits.
    if (pre && is_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

// Compares two identifiers: numeric ones numerically and below alphanumeric ones, alphanumeric
// ones by ASCII order.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = is_digits(a), nb = is_digits(b);
  if (na && nb) {
    // Without leading zeros the longer number is the larger; build identifiers may carry
    // leading zeros, so those are skipped first.
    const auto strip = [](std::string_view s) {
      // A text of zeros only becomes empty, so "0" and "000" rank equal.
      const std::size_t first = s.find_first_not_of('0');
      return first == std::string_view::npos ? std::string_view{} : s.substr(first);
    };
    a = strip(a);
    b = strip(b);
    // Comparing lengths and then text avoids any conversion, so numbers beyond 64 bits work too:
    // "10" has two digits and ranks above "9".
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto pa = split_dots(a), pb = split_dots(b);
  for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    if (auto c = compare_identifier(pa[i], pb[i]); c != 0) return c;
  }
  // When the shared identifiers are equal, the longer list is higher: "alpha" ranks below
  // "alpha.1".
  return pa.size() <=> pb.size();
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  // The build part must go first because it may contain hyphens: "1.0.0+a-b" has no pre-release.
  // For the same reason the pre-release starts at the first hyphen, so "1.0.0-a-b" yields "a-b".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    const std::string_view build = text.substr(plus + 1);
    if (!valid_identifiers(build, false)) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    const std::string_view pre = text.substr(dash + 1);
    if (!valid_identifiers(pre, true)) return std::nullopt;
    v.pre = std::string(pre);
    text = text.substr(0, dash);
  }
  const auto parts = split_dots(text);
  if (parts.size() != 3) return std::nullopt;
  const auto major = number(parts[0]), minor = number(parts[1]), patch = number(parts[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  // Here both versions have a pre-release or neither has one.
  if (!a.pre.empty()) {
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  }
  // Build metadata decides last, so a rebuild of the same version counts as newer.
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  // Equal rank does not mean equal text: builds "007" and "7" compare as equal here, while
  // operator== tells them apart.
  if (!a.build.empty()) return compare_identifiers(a.build, b.build);
  return std::strong_ordering::equal;
}

}  // namespace velmorrith::update_verify
