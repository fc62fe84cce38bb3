#pragma once
// Ignore files: the patterns of one directory's ".gitignore" followed by its ".ignore", in the
// syntax git gives them (comments, blank lines, "!" negation, trailing "/" for directories,
// "*", "?", bracket classes, "**"), case-sensitive and relative to that directory. No global or
// repository-wide rules take part.
//
// Matching is bounded: a pattern is compiled once into its "/"-separated segments, and one match
// costs at most about the pattern's length times the path's length (no backtracking over
// choices of several stars). Every match spends from a `Budget`, so a caller can bound what a
// whole set of patterns may cost for one path.
//
// The ordinary shapes of ignore lines (a name, "*" then a literal ending, a literal beginning
// then "*", a literal path) are not tried one by one: a matcher finds them by key, so a file of
// thousands of such lines costs an entry a few lookups, as it costs git. Only the other patterns
// are tried, and only those after the last keyed pattern that matches, so the last matching line
// still decides.

#include <cstdint>
#include <functional>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmorrith::folder_index::ignore {

// Units of matching work: one per pattern tried and one per pattern character compared with a
// path character. A match that would need more than what is left stops and says so; the budget
// then stays spent.
class Budget {
 public:
  explicit Budget(std::size_t steps) : left_(steps), given_(steps) {}
  // Takes `n` steps; false, and nothing left, when fewer remain.
  bool spend(std::size_t n) {
    if (n > left_) {
      left_ = 0;
      exhausted_ = true;
      return false;
    }
    left_ -= n;
    return true;
  }
  [[nodiscard]] bool exhausted() const { return exhausted_; }
  [[nodiscard]] std::size_t used() const { return given_ - left_; }

 private:
  std::size_t left_;
  std::size_t given_;
  bool exhausted_ = false;
};

// A path prepared once for matching against many patterns: its text and its "/"-separated
// segments (a path "a//b" has three, the middle one empty; the empty path has one, empty).
// `tail` views the path below its first segments without splitting anything again, so a path
// asked of the ignore files of every directory above it is split once. A Subject borrows its
// text, and a tail borrows the Subject it came from: neither may outlive what it views.
class Subject {
 public:
  explicit Subject(std::string_view text);
  // A path already split: `segments` view `text` in order, the first at its start and the last
  // at its end. Borrows both.
  Subject(std::string_view text, std::span<const std::string_view> segments) : text_(text), segments_(segments) {}
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;
  [[nodiscard]] std::string_view text() const { return text_; }
  [[nodiscard]] std::span<const std::string_view> segments() const { return segments_; }
  // The path below its first `drop` segments (fewer than it has); O(1).
  [[nodiscard]] Subject tail(std::size_t drop) const;
  // The last segment alone; O(1).
  [[nodiscard]] Subject last() const { return tail(segments_.size() - 1); }

 private:
  std::string_view text_;
  std::vector<std::string_view> owned_;
  std::span<const std::string_view> segments_;
};

enum class Outcome : std::uint8_t { NoMatch, Match, OverBudget };

// One compiled wildcard pattern with git's path-name semantics: "*" and "?" never match "/",
// "**" as a whole segment matches any number of segments (at the end of the pattern, at least
// one: "a/**" matches what lies below a, not a itself), any other run of stars is one "*".
// Bracket classes with ranges, "!" or "^" negation and POSIX class names; "\" escapes the next
// character. A pattern with an unterminated class, an unknown POSIX class name or a trailing
// "\" never matches.
class Glob {
 public:
  Glob() = default;
  explicit Glob(std::string_view pattern);
  [[nodiscard]] Outcome match(const Subject& subject, Budget& budget) const;
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  enum class Kind : std::uint8_t { Literal, Any, Class, Star };
  struct Token {
    std::uint32_t pos;  // first pattern byte of the token (of a literal run: its first character)
    std::uint32_t len : 29;  // Literal: characters; Any: "?" count; Class: pattern bytes; Star: stars
    std::uint32_t kind : 3;
  };
  struct Segment {
    std::uint32_t begin = 0, end = 0;  // token range
    std::uint32_t width = 0;           // path characters the segment's tokens consume, stars aside
    std::uint32_t first_star = 0, last_star = 0;  // token indices; equal to `end` without stars
    std::uint32_t prefix_width = 0, suffix_width = 0;  // before the first star, after the last
    bool globstar = false;
    bool at_least_one = false;  // a globstar that ends the pattern matches one segment or more
  };

  void add_token(Kind kind, std::size_t pos, std::size_t len);
  void close_segment(bool followed_by_plain_slash);
  [[nodiscard]] bool fixed_at(std::uint32_t begin, std::uint32_t end, std::string_view text, std::size_t at,
                              Budget& budget) const;
  [[nodiscard]] bool segment_matches(const Segment& seg, std::string_view text, Budget& budget) const;
  [[nodiscard]] bool run_at(std::size_t first, std::size_t count, std::span<const std::string_view> path,
                            std::size_t at, Budget& budget) const;
  [[nodiscard]] bool sequence_matches(std::span<const std::string_view> path, Budget& budget) const;

  std::string text_;
  std::vector<Token> tokens_;
  std::vector<Segment> segments_;  // consecutive globstars collapsed into one
  std::uint32_t segment_begin_ = 0;  // while compiling: the first token of the open segment
  bool never_ = false;
};

struct Pattern {
  Glob glob;              // without the "!", the leading "/" and a trailing "/"
  bool negated = false;   // "!": re-includes
  bool dir_only = false;  // trailing "/": matches directories only
  bool basename = false;  // no "/" inside: matched against the entry's name at any depth
};

// The ordinary shapes of ignore lines, which a matcher finds by key. Every place that fills, asks
// or merges the keyed indexes loops over this table: a shape keyed by the entry's name is asked
// by `Matcher` and merged over a walk's chain by `ChainIndex`; any other makes its matcher
// `beyond_names`, so a walk asks that matcher level by level.
enum class Keyed : std::uint8_t {
  name,    // a name: "build", "notes.txt"
  suffix,  // "*" and a literal ending: "*.log"
  prefix,  // a literal beginning and "*": "tmp*"
  path,    // a literal path below the directory: "/build", "docs/draft.md"
};
struct KeyedShape {
  Keyed shape;
  bool by_name;    // the key is the entry's name, or a part of it: merged over a chain
  bool by_length;  // keys of several lengths, each length looked up (an ending, a beginning)
};
inline constexpr KeyedShape kKeyed[] = {
    {Keyed::name, true, false},
    {Keyed::suffix, true, true},
    {Keyed::prefix, true, true},
    {Keyed::path, false, false},
};
inline constexpr std::size_t kKeyedShapes = std::size(kKeyed);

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

  // TooCostly: the budget ran out before the patterns could tell.
  enum class Verdict { None, Ignore, Include, TooCostly };
  // The verdict of the last pattern matching `relative` (the entry's path below this matcher's
  // directory, "/"-separated), or None when no pattern matches.
  [[nodiscard]] Verdict decide(std::string_view relative, bool is_dir, Budget& budget) const;
  // The same for a path already prepared; costs nothing beyond the counted steps.
  [[nodiscard]] Verdict decide(const Subject& relative, bool is_dir, Budget& budget) const;
  [[nodiscard]] Verdict decide(std::string_view relative, bool is_dir) const;
  [[nodiscard]] bool empty() const { return patterns_.empty(); }
  [[nodiscard]] std::size_t size() const { return patterns_.size(); }
  [[nodiscard]] std::size_t bytes() const { return bytes_; }  // of all patterns' globs
  [[nodiscard]] const std::vector<Pattern>& patterns() const { return patterns_; }
  // Whether some pattern is matched otherwise than by the entry's name alone: tried one by one,
  // or found by a key that is not the name's (a literal path).
  [[nodiscard]] bool beyond_names() const;

 private:
  friend class ChainIndex;
  // Of the patterns with one key: the last one, and the last one that applies to files.
  struct Last {
    std::int64_t any = -1;
    std::int64_t file = -1;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Index = std::unordered_map<std::string, Last, KeyHash, std::equal_to<>>;

  struct KeyedIndex {
    Index keys;
    std::vector<std::uint32_t> lengths;  // by_length: the keys' lengths, each once, ascending
  };

  // Where a pattern goes: one of the keyed shapes, or the patterns tried one by one.
  void index(std::size_t at);
  // Raises `best` to the last pattern keyed `key` in `index` that applies to the entry; false
  // when the budget cannot pay for the lookup.
  static bool look_up(const Index& index, std::string_view key, bool is_dir, std::int64_t& best, Budget& budget);

  std::vector<Pattern> patterns_;
  std::size_t bytes_ = 0;
  KeyedIndex keyed_[kKeyedShapes];    // one a shape of kKeyed, in its order
  std::vector<std::uint32_t> tried_;  // the other patterns, in file order
};

// The name-keyed patterns of a chain of matchers (a directory's and those of the directories
// above it), merged: for an entry's name, the deepest matcher in the chain with a keyed pattern
// that matches it, in a few lookups however long the chain. A chain of folders with an ignore
// file each then costs an entry what one ignore file costs it.
class ChainIndex {
 public:
  // `m` joins the chain below the others, as its level `size()`; it must outlive its place.
  void push(const Matcher& m);
  // The deepest matcher leaves.
  void pop();
  void clear();
  [[nodiscard]] std::size_t size() const { return levels_.size(); }
  // Sets `level` to the deepest level whose name-keyed patterns match `name` (for a directory,
  // or for a file), -1 for none; false when the budget cannot pay for the lookups.
  bool deepest(std::string_view name, bool is_dir, std::int64_t& level, Budget& budget) const;

 private:
  // The levels holding a key, ascending: all of them, and those where it applies to files.
  struct Holders {
    std::vector<std::uint32_t> any, file;
  };
  using Index = std::unordered_map<std::string, Holders, Matcher::KeyHash, std::equal_to<>>;
  // Key lengths in the chain, ascending, with how many levels hold keys of each.
  using Lengths = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  static void add(Index& index, const Matcher::Index& keys, std::uint32_t level);
  static void remove(Index& index, const Matcher::Index& keys);
  static void count(Lengths& lengths, std::span<const std::uint32_t> of, int by);
  static bool look_up(const Index& index, std::string_view key, bool is_dir, std::int64_t& level, Budget& budget);

  std::vector<const Matcher*> levels_;
  // One a shape of Matcher::kKeyed, in its order; only the shapes keyed by name are filled.
  Index keyed_[kKeyedShapes];
  Lengths lengths_[kKeyedShapes];
};

// One match of `pattern` against `text` (see `Glob`).
[[nodiscard]] bool wildmatch(std::string_view pattern, std::string_view text);
[[nodiscard]] Outcome wildmatch(std::string_view pattern, std::string_view text, Budget& budget);

}  // namespace velmorrith::folder_index::ignore
