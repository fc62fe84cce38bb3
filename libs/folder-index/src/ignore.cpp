#include "ignore.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace velmorrith::folder_index::ignore {

namespace {

enum class Wild { Match, NoMatch, AbortAll };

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
// not terminated or names an unknown POSIX class: such a pattern never matches. Where the class
// ends, and whether it is AbortAll, does not depend on `t`.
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

Subject::Subject(std::string_view text) : text_(text) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) {
      owned_.push_back(text.substr(start));
      break;
    }
    owned_.push_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  segments_ = owned_;
}

Subject Subject::tail(std::size_t drop) const {
  const std::span<const std::string_view> rest = segments_.subspan(drop);
  // The segments view text_ in order, so the tail's text runs from its first segment to the end.
  const std::size_t from = static_cast<std::size_t>(rest.front().data() - text_.data());
  return Subject(text_.substr(from), rest);
}

Glob::Glob(std::string_view pattern) : text_(pattern) {
  // Token positions and lengths are 32 and 29 bits wide; no ignore file comes near that.
  if (text_.size() >= (std::size_t{1} << 29)) {
    never_ = true;
    return;
  }
  for (std::size_t p = 0; p < text_.size(); ++p) {
    const char c = text_[p];
    if (c == '\\') {
      if (++p >= text_.size()) {  // a trailing backslash never matches
        never_ = true;
        return;
      }
      if (text_[p] == '/') {
        close_segment(false);
      } else {
        add_token(Kind::Literal, p, 1);
      }
    } else if (c == '/') {
      close_segment(true);
    } else if (c == '?') {
      add_token(Kind::Any, p, 1);
    } else if (c == '*') {
      add_token(Kind::Star, p, 1);
    } else if (c == '[') {
      std::size_t close = p;
      if (match_class(text_, close, 0) == Wild::AbortAll) {
        never_ = true;
        return;
      }
      add_token(Kind::Class, p, close - p + 1);
      p = close;
    } else {
      add_token(Kind::Literal, p, 1);
    }
  }
  close_segment(true);
  if (segments_.back().globstar) segments_.back().at_least_one = true;
}

void Glob::add_token(Kind kind, std::size_t pos, std::size_t len) {
  if (tokens_.size() > segment_begin_) {
    Token& last = tokens_.back();
    const auto last_kind = static_cast<Kind>(last.kind);
    // A literal run goes on while its characters are contiguous in the pattern; runs of "?"
    // and of "*" fold into one token.
    const bool joins = last_kind == kind &&
                       (kind != Kind::Literal || last.pos + last.len == pos) && kind != Kind::Class;
    if (joins) {
      last.len += static_cast<std::uint32_t>(len);
      return;
    }
  }
  tokens_.push_back(Token{static_cast<std::uint32_t>(pos), static_cast<std::uint32_t>(len),
                          static_cast<std::uint32_t>(kind)});
}

void Glob::close_segment(bool followed_by_plain_slash) {
  Segment seg;
  seg.begin = segment_begin_;
  seg.end = static_cast<std::uint32_t>(tokens_.size());
  seg.first_star = seg.last_star = seg.end;
  for (std::uint32_t i = seg.begin; i < seg.end; ++i) {
    const Token& tk = tokens_[i];
    if (static_cast<Kind>(tk.kind) == Kind::Star) {
      if (seg.first_star == seg.end) {
        seg.first_star = i;
        seg.prefix_width = seg.width;
      }
      seg.last_star = i;
      seg.suffix_width = 0;
      continue;
    }
    const std::uint32_t width = static_cast<Kind>(tk.kind) == Kind::Class ? 1 : tk.len;
    seg.width += width;
    seg.suffix_width += width;
  }
  // Two stars or more filling a segment, before a plain "/" or the pattern's end, cross segments.
  seg.globstar = seg.end - seg.begin == 1 && static_cast<Kind>(tokens_[seg.begin].kind) == Kind::Star &&
                 tokens_[seg.begin].len >= 2 && followed_by_plain_slash;
  segment_begin_ = seg.end;
  // "**/**/" crosses what one "**/" crosses.
  if (seg.globstar && !segments_.empty() && segments_.back().globstar) return;
  segments_.push_back(seg);
}

bool Glob::fixed_at(std::uint32_t begin, std::uint32_t end, std::string_view text, std::size_t at,
                    Budget& budget) const {
  for (std::uint32_t i = begin; i < end; ++i) {
    const Token& tk = tokens_[i];
    switch (static_cast<Kind>(tk.kind)) {
      case Kind::Literal: {
        const char* want = text_.data() + tk.pos;
        const char* got = text.data() + at;
        const auto diff = std::mismatch(want, want + tk.len, got).first - want;
        if (!budget.spend(static_cast<std::size_t>(diff) + 1)) return false;
        if (diff != tk.len) return false;
        at += tk.len;
        break;
      }
      case Kind::Any:
        if (!budget.spend(1)) return false;
        at += tk.len;  // a segment holds no "/"
        break;
      case Kind::Class: {
        if (!budget.spend(tk.len)) return false;
        std::size_t p = tk.pos;
        if (match_class(text_, p, static_cast<unsigned char>(text[at])) != Wild::Match) return false;
        ++at;
        break;
      }
      case Kind::Star:
        return false;  // never inside a fixed run
    }
  }
  return true;
}

// One pattern segment against one path segment: the part before the first star at the start,
// the part after the last at the end, and each part between stars at its leftmost place after
// the one before. Every part has a fixed width, so the leftmost place is never worse than a later
// one and no choice is ever taken back: at most pattern length x segment length steps.
bool Glob::segment_matches(const Segment& seg, std::string_view text, Budget& budget) const {
  if (!budget.spend(1)) return false;
  if (seg.first_star == seg.end) return text.size() == seg.width && fixed_at(seg.begin, seg.end, text, 0, budget);
  const std::size_t prefix = seg.prefix_width, suffix = seg.suffix_width;
  if (text.size() < prefix + suffix) return false;
  if (!fixed_at(seg.begin, seg.first_star, text, 0, budget)) return false;
  if (!fixed_at(seg.last_star + 1, seg.end, text, text.size() - suffix, budget)) return false;
  std::size_t at = prefix;
  const std::size_t stop = text.size() - suffix;
  for (std::uint32_t part = seg.first_star + 1; part < seg.last_star;) {
    std::uint32_t part_end = part;
    std::size_t width = 0;
    for (; static_cast<Kind>(tokens_[part_end].kind) != Kind::Star; ++part_end) {
      width += static_cast<Kind>(tokens_[part_end].kind) == Kind::Class ? 1 : tokens_[part_end].len;
    }
    if (!budget.spend(part_end - part)) return false;
    for (;; ++at) {
      if (at + width > stop || budget.exhausted()) return false;
      if (fixed_at(part, part_end, text, at, budget)) break;
    }
    at += width;
    part = part_end + 1;
  }
  return true;
}

bool Glob::run_at(std::size_t first, std::size_t count, std::span<const std::string_view> path, std::size_t at,
                  Budget& budget) const {
  for (std::size_t i = 0; i < count; ++i) {
    if (!segment_matches(segments_[first + i], path[at + i], budget)) return false;
  }
  return true;
}

// The segments between globstars against the path's segments: the run before the first globstar
// at the start, the run after the last at the end, each run between at its leftmost place after
// the one before (a globstar takes any number of whole segments, so leftmost is never worse).
bool Glob::sequence_matches(std::span<const std::string_view> path, Budget& budget) const {
  const std::size_t m = segments_.size(), k = path.size();
  std::size_t run = 0;
  while (run < m && !segments_[run].globstar) ++run;
  if (run == m) return k == m && run_at(0, m, path, 0, budget);
  if (k < run || !run_at(0, run, path, 0, budget)) return false;
  std::size_t at = run;  // the first path segment left
  for (std::size_t star = run;;) {
    const std::size_t first = star + 1;
    std::size_t next = first;
    while (next < m && !segments_[next].globstar) ++next;
    const std::size_t count = next - first;
    if (next == m) {
      if (count == 0) return k >= at + (segments_[star].at_least_one ? 1 : 0);
      return k >= at + count && run_at(first, count, path, k - count, budget);
    }
    for (;; ++at) {
      if (at + count > k || budget.exhausted()) return false;
      if (run_at(first, count, path, at, budget)) break;
    }
    at += count;
    star = next;
  }
}

Outcome Glob::match(const Subject& subject, Budget& budget) const {
  if (!budget.spend(1)) return Outcome::OverBudget;
  if (never_) return Outcome::NoMatch;
  const bool hit = sequence_matches(subject.segments(), budget);
  if (budget.exhausted()) return Outcome::OverBudget;
  return hit ? Outcome::Match : Outcome::NoMatch;
}

Outcome wildmatch(std::string_view pattern, std::string_view text, Budget& budget) {
  return Glob(pattern).match(Subject(text), budget);
}

bool wildmatch(std::string_view pattern, std::string_view text) {
  Budget unbounded(static_cast<std::size_t>(-1));
  return wildmatch(pattern, text, unbounded) == Outcome::Match;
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
    p.glob = Glob(line);
    patterns_.push_back(std::move(p));
    index(patterns_.size() - 1);
  }
  return true;
}

namespace {

std::uint32_t length_of(std::uint32_t len) { return len; }
std::uint32_t length_of(const std::pair<std::uint32_t, std::uint32_t>& counted) { return counted.first; }

// Looks an entry up in one keyed shape's index: by its name, by its path, or by its name's
// endings or beginnings of each length the index holds (ascending, up to the name's own);
// false as soon as a lookup cannot be paid for.
template <class Lengths, class LookUp>
bool each_key(const KeyedShape& kind, const Lengths& lengths, std::string_view name, std::string_view path,
              LookUp&& look_up) {
  if (kind.shape == Keyed::path) return look_up(path);
  if (!kind.by_length) return look_up(name);
  for (const auto& entry : lengths) {
    const std::uint32_t len = length_of(entry);
    if (len > name.size()) break;
    if (!look_up(kind.shape == Keyed::suffix ? name.substr(name.size() - len) : name.substr(0, len))) return false;
  }
  return true;
}

}  // namespace

void Matcher::index(std::size_t at) {
  const Pattern& p = patterns_[at];
  const std::string_view text = p.glob.text();
  // A text with none of these matches only itself, character for character.
  const auto literal = [](std::string_view t) { return t.find_first_of("*?[\\") == std::string_view::npos; };
  const auto note = [&](Keyed shape, std::string_view key) {
    KeyedIndex& keyed = keyed_[static_cast<std::size_t>(shape)];
    auto it = keyed.keys.find(key);
    if (it == keyed.keys.end()) it = keyed.keys.emplace(std::string(key), Last{}).first;
    it->second.any = static_cast<std::int64_t>(at);
    if (!p.dir_only) it->second.file = static_cast<std::int64_t>(at);
    if (kKeyed[static_cast<std::size_t>(shape)].by_length) {
      const auto len = static_cast<std::uint32_t>(key.size());
      const auto pos = std::lower_bound(keyed.lengths.begin(), keyed.lengths.end(), len);
      if (pos == keyed.lengths.end() || *pos != len) keyed.lengths.insert(pos, len);
    }
  };
  // A glob too long to compile never matches; it stays with the patterns tried one by one.
  if (text.size() >= (std::size_t{1} << 29)) {
    tried_.push_back(static_cast<std::uint32_t>(at));
    return;
  }
  if (literal(text)) {
    // Without "/" a pattern is matched against the entry's name; with one, against its whole path
    // below the directory, segment by segment, which for a literal is the text itself.
    note(p.basename ? Keyed::name : Keyed::path, text);
    return;
  }
  if (p.basename) {
    // One star at either end of a name's pattern matches any run of characters there: a name
    // holds no "/" for the star to stop at.
    if (text.front() == '*' && literal(text.substr(1))) {
      note(Keyed::suffix, text.substr(1));
      return;
    }
    if (text.back() == '*' && literal(text.substr(0, text.size() - 1))) {
      note(Keyed::prefix, text.substr(0, text.size() - 1));
      return;
    }
  }
  tried_.push_back(static_cast<std::uint32_t>(at));
}

bool Matcher::beyond_names() const {
  if (!tried_.empty()) return true;
  for (std::size_t i = 0; i < kKeyedShapes; ++i) {
    if (!kKeyed[i].by_name && !keyed_[i].keys.empty()) return true;
  }
  return false;
}

bool Matcher::look_up(const Index& index, std::string_view key, bool is_dir, std::int64_t& best, Budget& budget) {
  // Hashing and comparing the key: about one step a character.
  if (!budget.spend(key.size() + 1)) return false;
  const auto it = index.find(key);
  if (it != index.end()) best = std::max(best, is_dir ? it->second.any : it->second.file);
  return true;
}

Matcher::Verdict Matcher::decide(std::string_view relative, bool is_dir, Budget& budget) const {
  const Subject path(relative);
  return decide(path, is_dir, budget);
}

Matcher::Verdict Matcher::decide(const Subject& path, bool is_dir, Budget& budget) const {
  const Subject name = path.last();
  const std::string_view n = name.text();
  // The last keyed pattern that matches; then only patterns after it can still decide.
  std::int64_t best = -1;
  for (std::size_t i = 0; i < kKeyedShapes; ++i) {
    const KeyedIndex& keyed = keyed_[i];
    if (keyed.keys.empty()) continue;
    const auto look = [&](std::string_view key) { return look_up(keyed.keys, key, is_dir, best, budget); };
    if (!each_key(kKeyed[i], keyed.lengths, n, path.text(), look)) return Verdict::TooCostly;
  }
  for (auto it = tried_.rbegin(); it != tried_.rend() && static_cast<std::int64_t>(*it) > best; ++it) {
    const Pattern& p = patterns_[*it];
    if (p.dir_only && !is_dir) continue;
    switch (p.glob.match(p.basename ? name : path, budget)) {
      case Outcome::Match: return p.negated ? Verdict::Include : Verdict::Ignore;
      case Outcome::OverBudget: return Verdict::TooCostly;
      case Outcome::NoMatch: break;
    }
  }
  if (best < 0) return Verdict::None;
  return patterns_[static_cast<std::size_t>(best)].negated ? Verdict::Include : Verdict::Ignore;
}

void ChainIndex::add(Index& index, const Matcher::Index& keys, std::uint32_t level) {
  for (const auto& [key, last] : keys) {
    auto it = index.find(key);
    if (it == index.end()) it = index.emplace(key, Holders{}).first;
    it->second.any.push_back(level);
    if (last.file >= 0) it->second.file.push_back(level);
  }
}

void ChainIndex::remove(Index& index, const Matcher::Index& keys) {
  // The deepest level is the last holder of each of its keys.
  for (const auto& [key, last] : keys) {
    const auto it = index.find(key);
    it->second.any.pop_back();
    if (last.file >= 0) it->second.file.pop_back();
    if (it->second.any.empty()) index.erase(it);
  }
}

void ChainIndex::count(Lengths& lengths, std::span<const std::uint32_t> of, int by) {
  for (const std::uint32_t len : of) {
    auto pos = std::lower_bound(lengths.begin(), lengths.end(), std::pair<std::uint32_t, std::uint32_t>{len, 0});
    if (pos == lengths.end() || pos->first != len) pos = lengths.insert(pos, {len, 0});
    pos->second = static_cast<std::uint32_t>(static_cast<int>(pos->second) + by);
    if (pos->second == 0) lengths.erase(pos);
  }
}

void ChainIndex::push(const Matcher& m) {
  const auto level = static_cast<std::uint32_t>(levels_.size());
  levels_.push_back(&m);
  for (std::size_t i = 0; i < kKeyedShapes; ++i) {
    if (!kKeyed[i].by_name) continue;
    add(keyed_[i], m.keyed_[i].keys, level);
    count(lengths_[i], m.keyed_[i].lengths, 1);
  }
}

void ChainIndex::pop() {
  const Matcher& m = *levels_.back();
  for (std::size_t i = 0; i < kKeyedShapes; ++i) {
    if (!kKeyed[i].by_name) continue;
    remove(keyed_[i], m.keyed_[i].keys);
    count(lengths_[i], m.keyed_[i].lengths, -1);
  }
  levels_.pop_back();
}

void ChainIndex::clear() {
  levels_.clear();
  for (std::size_t i = 0; i < kKeyedShapes; ++i) {
    keyed_[i].clear();
    lengths_[i].clear();
  }
}

bool ChainIndex::look_up(const Index& index, std::string_view key, bool is_dir, std::int64_t& level, Budget& budget) {
  if (!budget.spend(key.size() + 1)) return false;
  const auto it = index.find(key);
  if (it == index.end()) return true;
  const std::vector<std::uint32_t>& holders = is_dir ? it->second.any : it->second.file;
  if (!holders.empty()) level = std::max(level, static_cast<std::int64_t>(holders.back()));
  return true;
}

bool ChainIndex::deepest(std::string_view name, bool is_dir, std::int64_t& level, Budget& budget) const {
  level = -1;
  for (std::size_t i = 0; i < kKeyedShapes; ++i) {
    if (!kKeyed[i].by_name || keyed_[i].empty()) continue;
    const auto look = [&](std::string_view key) { return look_up(keyed_[i], key, is_dir, level, budget); };
    if (!each_key(kKeyed[i], lengths_[i], name, name, look)) return false;
  }
  return true;
}

Matcher::Verdict Matcher::decide(std::string_view relative, bool is_dir) const {
  Budget unbounded(static_cast<std::size_t>(-1));
  return decide(relative, is_dir, unbounded);
}

}  // namespace velmorrith::folder_index::ignore
