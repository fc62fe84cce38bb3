#pragma once
// Regular expressions on Oniguruma. A `Regex` is compiled once and then shared read-only by
// any number of threads; every search uses its own match region.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::regex {

struct Options {
  bool ignore_case = false;
  // Dot also matches line breaks.
  bool dot_all = false;
  // \w, \b, \s and \d in their ASCII meanings instead of the Unicode ones.
  bool ascii_classes = false;
};

// One capture group: byte offsets into the searched text, or absent when it took no part.
struct Group {
  std::size_t start = 0;
  std::size_t end = 0;
  bool matched = false;
  std::string_view in(std::string_view text) const { return text.substr(start, end - start); }
};

struct Match {
  std::vector<Group> groups;  // groups[0] is the whole match
  std::size_t start() const { return groups[0].start; }
  std::size_t end() const { return groups[0].end; }
  std::string_view str(std::string_view text, std::size_t g = 0) const { return groups[g].in(text); }
};

class Regex {
 public:
  // Syntax: Oniguruma's Perl_NG syntax (Perl with named groups): "(?i)" and other inline
  // flags, lazy quantifiers, lookaround, (?<name>...). Unnamed groups capture too, numbered with
  // the named ones from left to right, as in Perl. The error is the engine's message.
  static std::expected<Regex, std::string> compile(std::string_view pattern, Options options = {});
  // For fixed patterns of the program itself: a pattern that fails to compile stops the program
  // with `what` as the message.
  static Regex must(std::string_view pattern, Options options = {}, std::string_view what = "static regex");

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  std::size_t group_count() const;  // capture groups, not counting group 0

  bool is_match(std::string_view text) const;
  // Leftmost match starting at or after byte `from` (which must be a character boundary).
  std::optional<Match> find(std::string_view text, std::size_t from = 0) const;
  // Match anchored at the start and end of the whole text.
  std::optional<Match> full_match(std::string_view text) const;
  // Successive non-overlapping matches, left to right; an empty match advances by one character.
  std::vector<Match> find_all(std::string_view text) const;

  // Replaces every match by `replacement` literally (no group references).
  std::string replace_all(std::string_view text, std::string_view replacement) const;
  // Replaces every match by what `fn` returns for it.
  std::string replace_all(std::string_view text,
                          const std::function<std::string(const Match&, std::string_view text)>& fn) const;

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmorrith::regex
