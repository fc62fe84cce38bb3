#include "velmorrith/doc-extract/plain_text.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmorrith/support/unicode.hpp"

namespace velmorrith::plain_text {

namespace {

constexpr char ESC = '\x1b';

// The most a control string that never ends takes of its line: a window title or a hyperlink's
// target fits.
constexpr std::size_t kMaxControlStringBytes = 512;

bool in_range(char c, unsigned lo, unsigned hi) {
  const auto u = static_cast<unsigned char>(c);
  return u >= lo && u <= hi;
}

// ---- terminal codes ------------------------------------------------------------------------

// The end of the escape sequence that starts with the ESC at `i`. A sequence cut short by a
// byte that cannot belong to it ends before that byte, which is read as text again.
std::size_t escape_end(std::string_view in, std::size_t i) {
  const std::size_t n = in.size();
  std::size_t j = i + 1;
  if (j >= n) return n;
  const char kind = in[j];
  if (kind == '[') {
    // CSI: parameter bytes, intermediate bytes, one final byte.
    ++j;
    while (j < n && in_range(in[j], 0x30, 0x3F)) ++j;
    while (j < n && in_range(in[j], 0x20, 0x2F)) ++j;
    if (j < n && in_range(in[j], 0x40, 0x7E)) ++j;
    return j;
  }
  if (kind == ']' || kind == 'P' || kind == 'X' || kind == '^' || kind == '_') {
    // A control string (OSC, DCS, SOS, PM, APC): up to BEL or ESC \. A terminal waits for the
    // terminator however far it is, but a file is not a terminal: one left open ends at the
    // line's end, at the next escape or after kMaxControlStringBytes, whichever comes first, so
    // a stray introducer cannot take the words after it.
    const std::size_t bound = std::min(n, j + 1 + kMaxControlStringBytes);
    for (++j; j < bound; ++j) {
      if (in[j] == '\x07') return j + 1;
      if (in[j] == ESC) return j + 1 < n && in[j + 1] == '\\' ? j + 2 : j;
      if (in[j] == '\n') return j;
    }
    // A terminator right after the last byte the bound allows still ends the string: the
    // bound caps what the string holds, not its terminator.
    if (j < n && in[j] == '\x07') return j + 1;
    if (j + 1 < n && in[j] == ESC && in[j + 1] == '\\') return j + 2;
    // Past the bound the text goes on at the next character.
    while (j < n && (static_cast<unsigned char>(in[j]) & 0xC0) == 0x80) ++j;
    return j;
  }
  // Intermediate bytes and a final byte (ESC ( B, ESC 7, ESC =, ...).
  while (j < n && in_range(in[j], 0x20, 0x2F)) ++j;
  if (j < n && in_range(in[j], 0x30, 0x7E)) ++j;
  return j;
}

// The length of the UTF-8 sequence led by `lead` (1 for a byte that leads none).
std::size_t sequence_length(char lead) {
  const auto u = static_cast<unsigned char>(lead);
  if (u >= 0xF0) return 4;
  if (u >= 0xE0) return 3;
  if (u >= 0xC0) return 2;
  return 1;
}

// Where the last character of `out` begins.
std::size_t last_char_start(const std::string& out) {
  std::size_t k = out.size() - 1;
  while (k > 0 && (static_cast<unsigned char>(out[k]) & 0xC0) == 0x80) --k;
  return k;
}

// The overstrike at the backspace `in[i]`: the character before it and the one after it print
// in one place. An underscore is the underline and gives way to the other; otherwise the later
// one stays (they are the same for bold). Returns where reading goes on.
std::size_t overstrike(std::string& out, std::string_view in, std::size_t i) {
  const std::size_t next = i + 1;
  if (out.empty() || out.back() == '\n' || next >= in.size()) return next;
  if (in_range(in[next], 0x00, 0x1F) || in[next] == '\x7f') return next;  // nothing prints over it
  const std::size_t next_end = std::min(in.size(), next + sequence_length(in[next]));
  const std::string_view after = in.substr(next, next_end - next);
  const std::size_t prev = last_char_start(out);
  if (after == "_" && std::string_view(out).substr(prev) != "_") return next_end;
  out.resize(prev);
  out += after;
  return next_end;
}

// ---- hyphenated breaks ---------------------------------------------------------------------

bool is_lower(char32_t c) { return unicode::is_lowercase(c) && unicode::is_alphabetic(c); }

bool opens_word(char32_t c) {
  return unicode::is_white_space(c) || c == U'(' || c == U'[' || c == U'{' || c == U'"' || c == U'\'' ||
         c == U'`' || c == U'\u2018' || c == U'\u201C' || c == U'\u00AB';
}

bool closes_word(char32_t c) {
  return unicode::is_white_space(c) || c == U'.' || c == U',' || c == U';' || c == U':' || c == U'!' ||
         c == U'?' || c == U')' || c == U']' || c == U'}' || c == U'"' || c == U'\'' || c == U'`' ||
         c == U'\u2019' || c == U'\u201D' || c == U'\u00BB';
}

constexpr std::string_view kUnicodeHyphen = "\xE2\x80\x90";  // U+2010, groff's hyphen in UTF-8

// Offsets in 32 bits, so that a text of a million breaks holds little more than itself: the
// step leaves a text past kMaxBreakText as it is.
struct Break {
  std::uint32_t left = 0;       // where the first part begins
  std::uint32_t hyphen = 0;     // where the hyphen begins
  std::uint32_t right = 0;      // where the second part begins, after the line feed and indent
  std::uint32_t right_end = 0;  // where it ends
};

constexpr std::size_t kMaxBreakText = std::numeric_limits<std::uint32_t>::max() / 2;

// The break whose hyphen ends just before the line feed at `nl`, if it is one groff makes.
std::optional<Break> break_at(std::string_view text, std::size_t nl) {
  std::size_t hyphen = 0;
  if (nl >= 1 && text[nl - 1] == '-') {
    hyphen = nl - 1;
  } else if (nl >= 3 && text.substr(nl - 3, 3) == kUnicodeHyphen) {
    hyphen = nl - 3;
  } else {
    return std::nullopt;
  }
  // The first part: lower-case letters back from the hyphen, perhaps led by a capital.
  std::size_t left = hyphen;
  std::size_t letters = 0;
  while (left > 0) {
    std::size_t prev = left;
    const char32_t c = unicode::decode_prev(text, prev);
    if (is_lower(c)) {
      left = prev;
      ++letters;
      continue;
    }
    if (unicode::is_uppercase(c) && letters > 0) {
      left = prev;
      ++letters;
    }
    break;
  }
  if (letters < 2) return std::nullopt;
  if (left > 0) {
    std::size_t prev = left;
    const char32_t before = unicode::decode_prev(text, prev);
    if (!opens_word(before)) return std::nullopt;
  }
  // The indentation, then the second part.
  std::size_t right = nl + 1;
  while (right < text.size() && (text[right] == ' ' || text[right] == '\t')) ++right;
  std::size_t end = right;
  std::size_t count = 0;
  while (end < text.size()) {
    std::size_t next = end;
    const char32_t c = unicode::decode_next(text, next);
    if (!is_lower(c)) {
      if (!closes_word(c)) return std::nullopt;
      break;
    }
    end = next;
    ++count;
  }
  if (count < 2) return std::nullopt;
  return Break{static_cast<std::uint32_t>(left), static_cast<std::uint32_t>(hyphen), static_cast<std::uint32_t>(right),
               static_cast<std::uint32_t>(end)};
}

// Appends `s` lower-cased: byte by byte when it is ASCII, else by the full case mapping.
void append_lower(std::string& out, std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (const char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  } else {
    out += unicode::to_lower(s);
  }
}

// The two readings of every break, to look for among the words of the text: the joined word and
// the compound, both lower-cased. Equal readings of different breaks are one slot of an open hash
// table that holds, in eight bytes, a reading's hash, the first break that reads so and whether
// the text holds it; a reading is checked whole against the break's own parts in the text. So a
// look-up costs one probe run, and the table a few words per break, whatever the breaks are.
// Zeroed 64-bit slots; a large table is asked for in huge pages, its probes landing anywhere in
// it.
class Table {
 public:
  Table() = default;
  explicit Table(std::size_t n) : size_(n), bytes_((n * sizeof(std::uint64_t) + kHuge - 1) / kHuge * kHuge) {
    data_ = static_cast<std::uint64_t*>(::operator new(bytes_, std::align_val_t(kHuge)));
    (void)::madvise(data_, bytes_, MADV_HUGEPAGE);  // a hint: without it the table works the same
    std::memset(data_, 0, bytes_);
  }
  Table(const Table&) = delete;
  Table& operator=(Table&& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~Table() {
    if (data_ != nullptr) ::operator delete(data_, std::align_val_t(kHuge));
  }
  std::size_t size() const { return size_; }
  std::uint64_t& operator[](std::size_t i) { return data_[i]; }

 private:
  static constexpr std::size_t kHuge = std::size_t{2} << 20;
  std::uint64_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;
};

class BreakReadings {
 public:
  BreakReadings(std::string_view text, const std::vector<Break>& breaks)
      : text_(text), breaks_(breaks), reading_slot_(2 * breaks.size()) {
    std::size_t slots = 16;
    while (slots < 4 * breaks.size()) slots *= 2;
    slots_ = Table(slots);
    for (std::size_t i = 0; i < breaks.size(); ++i) {
      for (const bool compound : {false, true}) {
        const auto reading = static_cast<std::uint32_t>(2 * i + (compound ? 1 : 0));
        queue(spell(reading), reading);
      }
      const std::size_t length = spelled_.size();  // the compound's
      shortest_ = std::min(shortest_, length - 1);
      longest_ = std::max(longest_, length);
    }
    run_queue();
  }

  // Notes the word, lower-cased, as seen.
  void see(std::string_view word) {
    if (word.size() < shortest_ || word.size() > longest_) return;
    queue(word, kNone);
  }

  // Whether each reading was seen (at 2 x a break's index its joined word, then its compound);
  // lets go of the table.
  std::vector<std::uint8_t> take_seen() && {
    run_queue();
    std::vector<std::uint8_t> seen(reading_slot_.size());
    for (std::size_t r = 0; r < seen.size(); ++r) seen[r] = (slots_[reading_slot_[r]] & kSeen) != 0 ? 1 : 0;
    slots_ = Table();
    std::vector<std::uint32_t>().swap(reading_slot_);
    return seen;
  }

 private:
  static constexpr std::uint32_t kNone = 0x7FFFFFFF;
  static constexpr std::size_t kNoSlot = SIZE_MAX;
  static constexpr std::uint64_t kSeen = std::uint64_t{1} << 63;

  static std::uint32_t hash(std::string_view s) {
    const std::uint64_t h = std::hash<std::string_view>{}(s);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
  }

  // A reading spelled out, lower-cased (its first part may start with a capital).
  std::string_view spell(std::uint32_t reading) {
    const Break& b = breaks_[reading / 2];
    spelled_.clear();
    append_lower(spelled_, text_.substr(b.left, b.hyphen - b.left));
    if (reading % 2 == 1) spelled_ += '-';
    spelled_.append(text_.substr(b.right, b.right_end - b.right));
    return spelled_;
  }

  // The table's probes land anywhere in it, so they are made a few dozen at a time, each slot
  // asked of memory as its word is queued: a reading to add (with its break), or a word seen
  // (with kNone).
  void queue(std::string_view s, std::uint32_t reading) {
    const std::uint32_t h = hash(s);
    __builtin_prefetch(&slots_[h & (slots_.size() - 1)]);
    queued_.push_back(Queued{h, reading, static_cast<std::uint32_t>(queued_text_.size()), static_cast<std::uint32_t>(s.size())});
    queued_text_ += s;
    if (queued_.size() == kQueue) run_queue();
  }

  void run_queue() {
    for (const Queued& q : queued_) {
      const std::string_view s = std::string_view(queued_text_).substr(q.at, q.length);
      const std::size_t at = slot_of(s, q.hash, q.reading);
      if (q.reading != kNone) {
        reading_slot_[q.reading] = static_cast<std::uint32_t>(at);
      } else if (at != kNoSlot) {
        slots_[at] |= kSeen;
      }
    }
    queued_.clear();
    queued_text_.clear();
  }

  // The slot that holds `s` (of hash `h`): with `reading` not kNone, made for it when there is
  // none; else kNoSlot when there is none. A hash that other words share only costs a comparison.
  std::size_t slot_of(std::string_view s, std::uint32_t h, std::uint32_t reading) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = h & mask;; at = (at + 1) & mask) {
      const std::uint64_t slot = slots_[at];
      const auto first = static_cast<std::uint32_t>((slot >> 32) & kNone);
      if (first == 0) {
        if (reading == kNone) return kNoSlot;
        slots_[at] = h | (std::uint64_t{reading + 1} << 32);
        return at;
      }
      if (static_cast<std::uint32_t>(slot) == h && reads_as(first - 1, s)) return at;
    }
  }

  bool reads_as(std::uint32_t reading, std::string_view word) const {
    const Break& b = breaks_[reading / 2];
    const std::string_view first = text_.substr(b.left, b.hyphen - b.left);
    const std::string_view second = text_.substr(b.right, b.right_end - b.right);
    const std::size_t hyphen = reading % 2;
    if (word.size() < second.size() + hyphen) return false;
    const std::string_view head = word.substr(0, word.size() - second.size() - hyphen);
    if (hyphen == 1 && word[head.size()] != '-') return false;
    if (word.substr(word.size() - second.size()) != second) return false;
    // The first part, its first character lower-cased.
    std::size_t next = 0;
    (void)unicode::decode_next(first, next);
    if (head.size() < first.size() - next || head.substr(head.size() - (first.size() - next)) != first.substr(next)) return false;
    std::string lead;
    append_lower(lead, first.substr(0, next));
    return head.size() - (first.size() - next) == lead.size() && head.starts_with(lead);
  }

  std::string_view text_;
  const std::vector<Break>& breaks_;
  Table slots_;  // hash, then the first reading + 1 (0: free), the top bit for "seen"
  std::vector<std::uint32_t> reading_slot_;
  struct Queued {
    std::uint32_t hash, reading, at, length;
  };
  static constexpr std::size_t kQueue = 32;
  std::vector<Queued> queued_;
  std::string queued_text_;
  std::string spelled_;
  std::size_t shortest_ = SIZE_MAX;
  std::size_t longest_ = 0;
};

// Shows `readings` the words of the text that hold hyphens, and the plain words, lower-cased:
// maximal runs of letters and hyphens, with the hyphens at their ends removed.
void see_words(std::string_view text, BreakReadings& readings) {
  std::string word;
  std::string lower;
  auto finish = [&] {
    std::size_t a = 0;
    std::size_t b = word.size();
    while (a < b && word[a] == '-') ++a;
    while (b > a && word[b - 1] == '-') --b;
    if (b > a) {
      lower.clear();
      append_lower(lower, std::string_view(word).substr(a, b - a));
      readings.see(lower);
    }
    word.clear();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t at = pos;
    const char32_t c = unicode::decode_next(text, pos);
    if (unicode::is_alphabetic(c)) {
      word.append(text.substr(at, pos - at));
    } else if (c == U'-' || c == U'\u2010') {
      word.push_back('-');
    } else if (!word.empty()) {
      finish();
    }
  }
  finish();
}

// ---- Markdown strike-through ---------------------------------------------------------------

bool is_space_or_none(std::optional<char32_t> c) { return !c || unicode::is_white_space(*c); }

bool is_punct(std::optional<char32_t> c) {
  if (!c) return false;
  if (*c < 0x80) return (*c >= U'!' && *c <= U'/') || (*c >= U':' && *c <= U'@') || (*c >= U'[' && *c <= U'`') ||
                        (*c >= U'{' && *c <= U'~');
  return unicode::is_punctuation(*c);
}

bool is_ascii_punct(char c) { return is_punct(static_cast<char32_t>(static_cast<unsigned char>(c))) && c > 0; }

// Whether a line opens a block of its own, so that no strike-through reaches over its start:
// a heading, a list item, a quote or a table row.
bool starts_block(std::string_view line) {
  const std::string_view t = unicode::trim_start(line);
  if (t.empty()) return false;
  if (t[0] == '#' || t[0] == '>' || t[0] == '|') return true;
  if ((t[0] == '-' || t[0] == '*' || t[0] == '+') && (t.size() == 1 || t[1] == ' ' || t[1] == '\t')) return true;
  std::size_t d = 0;
  while (d < t.size() && d < 9 && t[d] >= '0' && t[d] <= '9') ++d;
  return d > 0 && d + 1 <= t.size() && (t[d] == '.' || t[d] == ')') && (d + 1 == t.size() || t[d + 1] == ' ');
}

using Span = std::pair<std::size_t, std::size_t>;  // [first, second)

// The struck-out spans of one paragraph, text[from, to), appended to `out` in order.
void struck_spans(std::string_view text, std::size_t from, std::size_t to, std::vector<Span>& out) {
  // Backtick runs, each with the next run of the same length: a code span runs to it.
  struct Run {
    std::size_t at, length, partner;
  };
  std::vector<Run> runs;
  for (std::size_t k = from; k < to;) {
    if (text[k] == '\\' && k + 1 < to && is_ascii_punct(text[k + 1])) {
      k += 2;
      continue;
    }
    if (text[k] != '`') {
      ++k;
      continue;
    }
    std::size_t e = k;
    while (e < to && text[e] == '`') ++e;
    runs.push_back({k, e - k, SIZE_MAX});
    k = e;
  }
  {
    std::unordered_map<std::size_t, std::size_t> later;  // length -> index of the next such run
    for (std::size_t r = runs.size(); r-- > 0;) {
      auto it = later.find(runs[r].length);
      if (it != later.end()) runs[r].partner = it->second;
      later[runs[r].length] = r;
    }
  }
  auto char_before = [&](std::size_t k) -> std::optional<char32_t> {
    if (k <= from) return std::nullopt;
    std::size_t p = k;
    return unicode::decode_prev(text, p);
  };
  auto char_at = [&](std::size_t k) -> std::optional<char32_t> {
    if (k >= to) return std::nullopt;
    std::size_t p = k;
    return unicode::decode_next(text, p);
  };

  const std::size_t first_span = out.size();
  std::vector<std::size_t> openers;
  std::size_t next_run = 0;
  for (std::size_t k = from; k < to;) {
    const char c = text[k];
    if (c == '\\' && k + 1 < to && is_ascii_punct(text[k + 1])) {
      k += 2;
      continue;
    }
    if (c == '`') {
      while (next_run < runs.size() && runs[next_run].at < k) ++next_run;
      if (next_run >= runs.size() || runs[next_run].at != k) {
        ++k;
        continue;
      }
      const Run& run = runs[next_run];
      if (run.partner != SIZE_MAX) {
        const Run& close = runs[run.partner];
        next_run = run.partner + 1;
        k = close.at + close.length;
      } else {
        ++next_run;
        k = run.at + run.length;
      }
      continue;
    }
    if (c != '~') {
      ++k;
      continue;
    }
    std::size_t e = k;
    while (e < to && text[e] == '~') ++e;
    if (e - k == 2) {
      const auto before = char_before(k);
      const auto after = char_at(e);
      const bool left_flanking =
          !is_space_or_none(after) && (!is_punct(after) || is_space_or_none(before) || is_punct(before));
      const bool right_flanking =
          !is_space_or_none(before) && (!is_punct(before) || is_space_or_none(after) || is_punct(after));
      if (right_flanking && !openers.empty()) {
        const std::size_t open = openers.back();
        openers.pop_back();
        // A pair around pairs already found holds them.
        while (out.size() > first_span && out.back().first >= open) out.pop_back();
        out.emplace_back(open, e);
      } else if (left_flanking) {
        openers.push_back(k);
      }
    }
    k = e;
  }
}

bool is_fence(std::string_view rest, char& fence_char, std::size_t& fence_length) {
  if (!rest.starts_with("```") && !rest.starts_with("~~~")) return false;
  fence_char = rest[0];
  fence_length = 0;
  while (fence_length < rest.size() && rest[fence_length] == fence_char) ++fence_length;
  return true;
}

bool closes_fence(std::string_view rest, char fence_char, std::size_t fence_length) {
  if (rest.size() < fence_length) return false;
  for (char c : rest) {
    if (c != fence_char) return false;
  }
  return true;
}

}  // namespace

TextKind text_kind(std::string_view ext) {
  if (ext == "md" || ext == "markdown" || ext == "mkd" || ext == "mdown" || ext == "mkdn") return TextKind::Markdown;
  if (ext.empty() || ext == "txt" || ext == "text") return TextKind::Text;
  return TextKind::Other;
}

std::string strip_terminal_codes(std::string text) {
  const std::string_view in = text;
  if (in.find(ESC) == std::string_view::npos && in.find('\b') == std::string_view::npos) return text;
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (c == ESC) {
      i = escape_end(in, i);
    } else if (c == '\b') {
      i = overstrike(out, in, i);
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

std::string join_hyphenated_breaks(std::string owned) {
  const std::string_view text = owned;
  if (text.size() > kMaxBreakText) return owned;
  // Room for every line that ends in a hyphen, so the list is never copied as it grows.
  std::size_t hyphen_ends = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    hyphen_ends += (nl >= 1 && text[nl - 1] == '-') || (nl >= 3 && text.substr(nl - 3, 3) == kUnicodeHyphen);
  }
  if (hyphen_ends == 0) return owned;
  std::vector<Break> breaks;
  breaks.reserve(hyphen_ends);
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    if (auto b = break_at(text, nl)) breaks.push_back(*b);
  }
  if (breaks.empty()) return owned;
  std::vector<std::uint8_t> seen;
  {
    BreakReadings readings(text, breaks);
    see_words(text, readings);
    seen = std::move(readings).take_seen();
  }

  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < breaks.size(); ++i) {
    const Break& b = breaks[i];
    if (b.left < copied) continue;  // its first part is the second part of the break before
    if (seen[2 * i + 1] != 0 && seen[2 * i] == 0) continue;  // a compound
    out.append(text.substr(copied, b.hyphen - copied));
    copied = b.right;
  }
  out.append(text.substr(copied));
  return out;
}

std::string drop_struck_out(std::string owned) {
  const std::string_view text = owned;
  if (text.find("~~") == std::string_view::npos) return owned;
  // Paragraphs: runs of lines between blank lines, fences and the starts of blocks; fenced code
  // is left alone.
  std::vector<Span> spans;
  std::optional<std::size_t> paragraph;  // where the open paragraph begins
  char fence_char = 0;
  std::size_t fence_length = 0;
  bool in_fence = false;
  auto close_paragraph = [&](std::size_t end) {
    if (paragraph) struck_spans(text, *paragraph, end, spans);
    paragraph.reset();
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    const std::string_view line = text.substr(pos, end - pos);
    const std::string_view rest = unicode::trim_start(line);
    if (in_fence) {
      if (closes_fence(unicode::trim_end(rest), fence_char, fence_length)) in_fence = false;
    } else if (is_fence(rest, fence_char, fence_length)) {
      close_paragraph(pos);
      in_fence = true;
    } else if (unicode::trim(line).empty()) {
      close_paragraph(pos);
    } else {
      if (starts_block(line)) close_paragraph(pos);
      if (!paragraph) paragraph = pos;
      if (rest.starts_with('#')) close_paragraph(end);  // a heading is one line
    }
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  close_paragraph(text.size());
  if (spans.empty()) return owned;

  // Copy line by line without the spans; a line they empty goes whole.
  std::string out;
  out.reserve(text.size());
  std::size_t s = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    const std::size_t line_out = out.size();
    std::size_t k = pos;
    bool cut = false;
    while (k < end) {
      while (s < spans.size() && spans[s].second <= k) ++s;
      if (s < spans.size() && spans[s].first <= k) {
        k = std::min(spans[s].second, end);
        cut = true;
        // One blank where the cut text stood between two, none where it opened the line.
        const bool blank_before = out.size() == line_out || out.back() == ' ' || out.back() == '\t';
        if (blank_before && k < end && (text[k] == ' ' || text[k] == '\t')) ++k;
        continue;
      }
      const std::size_t stop = s < spans.size() ? std::min(end, spans[s].first) : end;
      out.append(text.substr(k, stop - k));
      k = stop;
    }
    const bool emptied = cut && unicode::trim(std::string_view(out).substr(line_out)).empty();
    if (emptied) {
      out.resize(line_out);
    } else if (nl != std::string_view::npos) {
      out.push_back('\n');
    }
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return out;
}

std::string read_text(std::string text, TextKind kind) {
  std::string clean = strip_terminal_codes(std::move(text));
  if (kind == TextKind::Text) return join_hyphenated_breaks(std::move(clean));
  if (kind == TextKind::Markdown) return drop_struck_out(std::move(clean));
  return clean;
}

}  // namespace velmorrith::plain_text
