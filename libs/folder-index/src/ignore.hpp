#pragma once
// Ignore files: the patterns of one directory's ".gitignore" followed by its ".ignore", in the
// syntax git gives them (comments, blank lines, "!" negation, trailing "/" for directories,
// "*", "?", bracket classes, "**"), case-sensitive and relative to that directory. No global or
// repository-wide rules take part.

#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::folder_index::ignore {

struct Pattern {
  std::string glob;       // without the "!", the leading "/" and a trailing "/"
  bool negated = false;   // "!": re-includes
  bool dir_only = false;  // trailing "/": matches directories only
  bool basename = false;  // no "/" inside: matched against the entry's name at any depth
};

// The patterns of one directory, in file order.
class Matcher {
 public:
  Matcher() = default;
  // Lines of the files' texts, one after the other; lines that are no valid pattern are skipped.
  static Matcher parse(std::string_view text);
  // Appends the text's patterns while the matcher holds fewer than `limit` patterns and at most
  // `byte_limit` bytes of them; false when a pattern was left out for want of room.
  bool append(std::string_view text, std::size_t limit = static_cast<std::size_t>(-1),
              std::size_t byte_limit = static_cast<std::size_t>(-1));

  enum class Verdict { None, Ignore, Include };
  // The verdict of the last pattern matching `relative` (the entry's path below this matcher's
  // directory, "/"-separated), or None when no pattern matches.
  [[nodiscard]] Verdict decide(std::string_view relative, bool is_dir) const;
  [[nodiscard]] bool empty() const { return patterns_.empty(); }
  [[nodiscard]] std::size_t size() const { return patterns_.size(); }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }  // of all patterns' globs
  [[nodiscard]] const std::vector<Pattern>& patterns() const { return patterns_; }

 private:
  std::vector<Pattern> patterns_;
  std::size_t bytes_ = 0;
};

// git's wildcard match with path-name semantics: "*" and "?" never match "/", "**" between
// slashes (or at either end) matches any number of segments. Bracket classes with ranges, "!"
// or "^" negation and POSIX class names; "\" escapes the next character. Linear-ish on
// adversarial input: a failed "*" gives up on the whole match instead of retrying everything.
[[nodiscard]] bool wildmatch(std::string_view pattern, std::string_view text);

}  // namespace velmorrith::folder_index::ignore
