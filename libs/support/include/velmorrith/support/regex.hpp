#pragma once
// Regular expressions on Oniguruma. A `Regex` is compiled once and then shared read-only by
// any number of threads; every search uses its own match region. A moved-from Regex may only be
// assigned to or destroyed.
//
// Texts need not be valid UTF-8. A text that is not is searched as if each byte of a malformed
// sequence were one character U+001A (the ASCII substitute control), so match offsets are
// still byte offsets into the caller's text, on boundaries as unicode::decode_next sees them.
// A search that hits the engine's backtracking limit counts as no match.
// Every search on a plain string_view checks the whole text once; iterate with find_all, or
// prepare the text once as a `Subject` and search that, rather than calling find on the
// string_view from each match end over a long text.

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

// A text checked once (and, when it is not valid UTF-8, copied once with malformed bytes
// replaced) for any number of searches by any number of Regexes. It borrows the caller's text,
// which must outlive it. Offsets are byte offsets into that text.
class Subject {
 public:
  explicit Subject(std::string_view text);
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;
  // The caller's text.
  std::string_view text() const { return text_; }
  // What the engine searches: the caller's text, or the same-length copy.
  std::string_view searched() const { return searched_; }

 private:
  std::string_view text_;
  std::string copy_;
  std::string_view searched_;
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
  // Leftmost match starting at or after byte `from` (a `from` inside a character moves on to the
  // next character; past the end there is no match). Lookbehind and \b see the text before it.
  std::optional<Match> find(std::string_view text, std::size_t from = 0) const;
  // The same over a prepared text: walking its matches costs the length walked, not the
  // length of the text per call.
  std::optional<Match> find(const Subject& subject, std::size_t from = 0) const;
  // Match anchored at the start and end of the whole text.
  std::optional<Match> full_match(std::string_view text) const;
  // Successive non-overlapping matches, left to right; an empty match advances by one character,
  // and an empty match where the previous match ended is skipped ("a*" over "baab" matches
  // at 0-0, 1-3 and 4-4).
  std::vector<Match> find_all(std::string_view text) const;

  // The replace_all forms replace the matches of find_all. Their result is always valid UTF-8:
  // malformed bytes of the text (and of a replacement) come out as U+FFFD.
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
