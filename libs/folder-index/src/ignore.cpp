#include "ignore.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace velmorrith::folder_index::ignore {

namespace {

enum class Wild { Match, NoMatch, AbortAll, AbortToStarStar };

// A POSIX class name's verdict for `c`; none for an unknown name.
std::optional<bool> posix_class(std::string_view name, unsigned char c) {
  if (name == "alnum") return std::isalnum(c) != 0;
  if (name == "alpha") return std::isalpha(c) != 0;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c) != 0;
  if (name == "digit") return std::isdigit(c) != 0;
  if (name == "graph") return std::isgraph(c) != 0;
  if (name == "lower") return std::islower(c) != 0;
  if (name == "print") return std::isprint(c) != 0;
  if (name == "punct") return std::ispunct(c) != 0;
  if (name == "space") return std::isspace(c) != 0;
  if (name == "upper") return std::isupper(c) != 0;
  if (name == "xdigit") return std::isxdigit(c) != 0;
  return std::nullopt;
}

// A bracket class; `p` is at its "[" and ends on its closing "]". AbortAll for a class that is
// not terminated or names an unknown POSIX class: such a pattern never matches.
Wild match_class(std::string_view pat, std::size_t& p, unsigned char t) {
  ++p;
  bool negated = false;
  if (p < pat.size() && (pat[p] == '!' || pat[p] == '^')) {
    negated = true;
    ++p;
  }
  bool matched = false;
  unsigned char prev = 0;
  for (bool first = true;; first = false, ++p) {
    if (p >= pat.size()) return Wild::AbortAll;
    unsigned char c = static_cast<unsigned char>(pat[p]);
    if (c == ']' && !first) break;
    if (c == '\\') {
      if (++p >= pat.size()) return Wild::AbortAll;
      c = static_cast<unsigned char>(pat[p]);
      if (t == c) matched = true;
    } else if (c == '-' && prev != 0 && p + 1 < pat.size() && pat[p + 1] != ']') {
      ++p;
      unsigned char hi = static_cast<unsigned char>(pat[p]);
      if (hi == '\\') {
        if (++p >= pat.size()) return Wild::AbortAll;
        hi = static_cast<unsigned char>(pat[p]);
      }
      if (t >= prev && t <= hi) matched = true;
      c = 0;
    } else if (c == '[' && p + 1 < pat.size() && pat[p + 1] == ':') {
      const std::size_t close = pat.find(']', p + 2);
      if (close == std::string_view::npos) return Wild::AbortAll;
      if (close < p + 3 || pat[close - 1] != ':') {
        if (t == c) matched = true;  // no ":]": a plain "["
      } else {
        auto verdict = posix_class(pat.substr(p + 2, close - 1 - (p + 2)), t);
        if (!verdict) return Wild::AbortAll;
        if (*verdict) matched = true;
        p = close;
        c = 0;
      }
    } else if (t == c) {
      matched = true;
    }
    prev = c;
  }
  if (matched == negated || t == '/') return Wild::NoMatch;
  return Wild::Match;
}

Wild dowild(std::string_view pat, std::size_t p, std::string_view text, std::size_t t) {
  for (; p < pat.size(); ++p, ++t) {
    const unsigned char pc = static_cast<unsigned char>(pat[p]);
    if (t >= text.size() && pc != '*') return Wild::AbortAll;
    const unsigned char tc = t < text.size() ? static_cast<unsigned char>(text[t]) : 0;
    switch (pc) {
      case '\\':
        if (++p >= pat.size()) return Wild::AbortAll;  // a trailing backslash never matches
        if (tc != static_cast<unsigned char>(pat[p])) return Wild::NoMatch;
        break;
      case '?':
        if (tc == '/') return Wild::NoMatch;
        break;
      case '[': {
        Wild r = match_class(pat, p, tc);
        if (r != Wild::Match) return r;
        break;  // p is on the "]"
      }
      case '*': {
        bool match_slash = false;
        if (p + 1 < pat.size() && pat[p + 1] == '*') {
          const std::size_t first = p;
          while (p + 1 < pat.size() && pat[p + 1] == '*') ++p;
          const bool at_start = first == 0 || pat[first - 1] == '/';
          const bool at_end = p + 1 == pat.size() || pat[p + 1] == '/';
          if (at_start && at_end) {
            // "**/" may also match no directory at all.
            if (p + 1 < pat.size() && dowild(pat, p + 2, text, t) == Wild::Match) return Wild::Match;
            match_slash = true;
          }
        }
        // From here `p + 1` is the first pattern character after the stars.
        if (p + 1 == pat.size()) {
          // A trailing "**" matches everything; a trailing "*" only what has no more "/".
          if (!match_slash && text.find('/', t) != std::string_view::npos) return Wild::AbortToStarStar;
          return Wild::Match;
        }
        if (!match_slash && pat[p + 1] == '/') {
          // One "*" before a "/": the rest of this segment, then that "/".
          const std::size_t slash = text.find('/', t);
          if (slash == std::string_view::npos) return Wild::AbortAll;
          ++p;
          t = slash;
          break;
        }
        for (; t < text.size(); ++t) {
          const Wild r = dowild(pat, p + 1, text, t);
          if (r != Wild::NoMatch) {
            if (!match_slash || r != Wild::AbortToStarStar) return r;
          } else if (!match_slash && text[t] == '/') {
            return Wild::AbortToStarStar;
          }
        }
        return Wild::AbortAll;
      }
      default:
        if (tc != pc) return Wild::NoMatch;
        break;
    }
  }
  return t >= text.size() ? Wild::Match : Wild::NoMatch;
}

// Trailing spaces are dropped unless escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    // Count the backslashes before this space: an odd number escapes it.
    std::size_t k = end - 1, slashes = 0;
    while (k > 0 && line[k - 1] == '\\') {
      --k;
      ++slashes;
    }
    if (slashes % 2 == 1) break;
    --end;
  }
  return line.substr(0, end);
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text) {
  return dowild(pattern, 0, text, 0) == Wild::Match;
}

Matcher Matcher::parse(std::string_view text) {
  Matcher m;
  m.append(text);
  return m;
}

bool Matcher::append(std::string_view text, std::size_t limit, std::size_t byte_limit) {
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (line.empty() || line[0] == '#') continue;
    line = trim_trailing_spaces(line);
    if (line.empty()) continue;
    Pattern p;
    if (line[0] == '!') {
      p.negated = true;
      line.remove_prefix(1);
    }
    if (line.size() > 1 && line.back() == '/' ) {
      p.dir_only = true;
      line.remove_suffix(1);
    } else if (line == "/") {
      continue;
    }
    if (line.empty()) continue;
    p.basename = line.find('/') == std::string_view::npos;
    if (line[0] == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    if (patterns_.size() >= limit || line.size() > byte_limit - std::min(bytes_, byte_limit)) return false;
    bytes_ += line.size();
    p.glob = std::string(line);
    patterns_.push_back(std::move(p));
  }
  return true;
}

Matcher::Verdict Matcher::decide(std::string_view relative, bool is_dir) const {
  const std::size_t slash = relative.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    const bool hit = it->basename ? wildmatch(it->glob, name) : wildmatch(it->glob, relative);
    if (hit) return it->negated ? Verdict::Include : Verdict::Ignore;
  }
  return Verdict::None;
}

}  // namespace velmorrith::folder_index::ignore
