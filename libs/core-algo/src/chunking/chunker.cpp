#include "velmorrith/core-algo/chunking/chunker.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "velmorrith/support/hash.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::chunker {
namespace {

// A chunk is closed before it would exceed this many words; long paragraphs are cut to it.
constexpr std::size_t kTargetWords = 500;
// A heading opens a new chunk only once the open chunk holds this many body words.
constexpr std::size_t kHeadingBreakBodyWords = 200;
// Chunks with fewer body words than this are merged with a neighbour on the same page...
constexpr std::size_t kSmallChunkBodyWords = 200;
// ...when the merged text holds at most this many words.
constexpr std::size_t kMergeLimitWords = 550;
// The heading lines repeated in front of a chunk that continues a section hold at most this
// many words (and kMaxHeadingBytes bytes): a longer prefix would leave a section's pieces a word
// or two each, every one carrying the whole prefix again; with this one each piece keeps four
// fifths of the target.
constexpr std::size_t kMaxPrefixWords = kTargetWords / 5;

constexpr std::string_view kPartSeparator = "\n\n";
constexpr std::string_view kPathSeparator = " \xE2\x80\xBA ";  // " › "

// A heading's text, shared by every path that holds it: a path is copied for each body part and
// each chunk, and its texts must not be.
using Text = std::shared_ptr<const std::string>;
using Path = std::vector<Text>;

std::size_t words_of(std::string_view s) { return unicode::count_words(s); }

std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

template <typename Strings>
std::string join(const Strings& items, std::string_view separator, std::size_t count) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += std::string_view(items[i]).size() + separator.size();
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += separator;
    out += std::string_view(items[i]);
  }
  return out;
}

template <typename Strings>
std::string join(const Strings& items, std::string_view separator) {
  return join(items, separator, items.size());
}

bool same_text(const Text& a, const Text& b) { return a == b || *a == *b; }

// The longest common leading run of two paths, taken from `b`: a later comparison with `b`'s
// own texts is then a pointer comparison.
Path common_leading_run(const Path& a, const Path& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && same_text(a[n], b[n])) ++n;
  return Path(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

bool is_blank(std::string_view s) { return unicode::trim(s).empty(); }

// The longest start of `s` of at most `max_bytes` bytes and `max_words` words that ends at the
// end of a word; a first word longer than `max_bytes` is cut at a character boundary.
std::string_view cut_at_word(std::string_view s, std::size_t max_bytes, std::size_t max_words) {
  s = unicode::trim_end(s);
  if (s.size() <= max_bytes && max_words == std::numeric_limits<std::size_t>::max()) return s;
  std::size_t pos = 0, words = 0, last_end = 0;
  bool in_word = false;
  while (pos < s.size()) {
    const std::size_t at = pos;
    const bool ws = unicode::is_white_space(unicode::decode_next(s, pos));
    if (!ws && !in_word) {
      if (words == max_words) break;
      in_word = true;
      ++words;
    }
    if (ws && in_word) {
      in_word = false;
      last_end = at;
    }
    if (pos > max_bytes) {
      if (in_word && last_end == 0) return unicode::truncate_bytes(s, max_bytes);
      return s.substr(0, last_end);
    }
  }
  return in_word ? s.substr(0, pos) : s.substr(0, last_end);
}

// block[from, to) with the carriage return of every "\r\n" in it dropped: its lines joined with
// "\n". A view of the block when there is none, else `storage`.
std::string_view joined_lines(std::string_view block, std::size_t from, std::size_t to, std::string& storage) {
  const std::string_view s = block.substr(from, to - from);
  if (s.find("\r\n") == std::string_view::npos) return s;
  storage.clear();
  storage.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    storage += s[i];
  }
  return storage;
}

// Calls f(line) for each line of `text` cut at "\n"; stops and returns false as soon as f does.
template <typename F>
bool each_line(std::string_view text, F&& f) {
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return f(text.substr(start), start);
    if (!f(text.substr(start, nl - start), start)) return false;
    start = nl + 1;
  }
}

// ---------------------------------------------------------------------------------------------
// Cutting a part of more than the target into pieces. Pieces go to `emit(text, words)` as they
// are made: nothing here holds a list of the part's lines or words.

bool is_compact_separator_row(std::string_view line) {
  std::string_view s = unicode::trim(line);
  while (!s.empty() && s.front() == '|') s.remove_prefix(1);
  while (!s.empty() && s.back() == '|') s.remove_suffix(1);
  // Cells are not trimmed: a separator written with spaces around its dashes does not count.
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = s.find('|', start);
    const std::string_view cell = s.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    if (cell.empty()) return false;
    if (!std::all_of(cell.begin(), cell.end(), [](char c) { return c == '-' || c == ':'; })) return false;
    if (bar == std::string_view::npos) return true;
    start = bar + 1;
  }
}

bool is_bullet_line(std::string_view line) {
  const std::string_view rest = unicode::trim_start(line);
  return rest.size() >= 2 && (rest.starts_with("- ") || rest.starts_with("* ") || rest.starts_with("+ "));
}


// The words of a text one at a time, each longer than kMaxChunkBytes cut into runs of at most
// that many bytes that end on character boundaries.
class BoundedWords {
 public:
  explicit BoundedWords(std::string_view text) : text_(text) {}

  // The next word or run; false at the end.
  bool next(std::string_view& word) {
    if (rest_.empty()) {
      std::size_t start = std::string_view::npos;
      while (pos_ < text_.size()) {
        const std::size_t at = pos_;
        const bool ws = unicode::is_white_space(unicode::decode_next(text_, pos_));
        if (!ws && start == std::string_view::npos) start = at;
        if (ws && start != std::string_view::npos) {
          rest_ = text_.substr(start, at - start);
          break;
        }
      }
      if (rest_.empty() && start != std::string_view::npos) rest_ = text_.substr(start);
      if (rest_.empty()) return false;
    }
    std::size_t cut = std::min(rest_.size(), kMaxChunkBytes);
    while (cut < rest_.size() && cut > 0 && !unicode::is_char_boundary(rest_, cut)) --cut;
    if (cut == 0) cut = std::min(rest_.size(), kMaxChunkBytes);  // the text is valid UTF-8: never here
    word = rest_.substr(0, cut);
    rest_.remove_prefix(cut);
    return true;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view rest_;  // what is left of the word being cut
};

// Word pieces: the first holds max(1, first budget) words, the others max(1, later budget); a
// piece also closes before it would pass kMaxChunkBytes. Returns the number of pieces.
template <typename EmitPiece>
std::size_t word_pieces(std::string_view text, std::size_t first_budget, std::size_t later_budget, EmitPiece&& emit) {
  BoundedWords words(text);
  std::size_t size = std::max<std::size_t>(1, first_budget);
  const std::size_t later_size = std::max<std::size_t>(1, later_budget);
  std::size_t made = 0;
  std::string_view w;
  bool more = words.next(w);
  while (more) {
    std::string piece;
    std::size_t n = 0;
    while (more && n < size && (n == 0 || piece.size() + 1 + w.size() <= kMaxChunkBytes)) {
      if (n > 0) piece += ' ';
      piece += w;
      ++n;
      more = words.next(w);
    }
    emit(std::move(piece), n);
    ++made;
    size = later_size;
  }
  return made;
}

// Line groups of `text`'s lines: a group closes before it would pass the word budget (the first
// budget while no group is closed, the later one after) or kMaxChunkBytes; each group after the
// first starts with the first `header_lines` lines. A line over the word budget makes a group of
// its own; a line that alone, with the header, would pass kMaxChunkBytes is cut into word pieces
// instead. The lines a group holds of its own are one run of the text, so a group is kept as
// where that run begins and ends.
template <typename EmitPiece>
void line_groups(std::string_view text, std::size_t header_lines, std::size_t first_budget, std::size_t later_budget,
                 EmitPiece&& emit) {
  std::size_t header_end = 0, header_words = 0, seen = 0;
  if (header_lines > 0) {
    each_line(text, [&](std::string_view line, std::size_t at) {
      header_words += words_of(line);
      header_end = at + line.size();
      return ++seen < header_lines;
    });
  }
  const std::string_view header = text.substr(0, header_end);

  std::size_t pieces = 0;
  // The open group: the header copy (in every group after the first) and its own lines
  // text[from, to), `own` of them.
  bool with_header = false;
  std::size_t from = 0, to = 0, own = 0, group_words = 0, group_bytes = 0;
  auto close = [&] {
    std::string piece;
    if (with_header) {
      piece.reserve(header.size() + 1 + (to - from));
      piece += header;
      piece += '\n';
    }
    piece += text.substr(from, to - from);
    emit(std::move(piece), group_words);
    ++pieces;
    with_header = header_lines > 0;
    own = 0;
    group_words = header_words;
    group_bytes = header.size();
  };
  auto group_empty = [&] { return own == 0 && !with_header; };
  each_line(text, [&](std::string_view line, std::size_t at) {
    const std::size_t w = words_of(line);
    const std::size_t budget = pieces == 0 ? first_budget : later_budget;
    const std::size_t grown = group_bytes + (group_empty() ? 0 : 1) + line.size();
    if (own > 0 && (group_words + w > budget || grown > kMaxChunkBytes)) close();
    if (header.size() + 1 + line.size() > kMaxChunkBytes) {
      // Too long for any group: its own word pieces, between the groups around it.
      if (own > 0) close();
      const std::size_t first = pieces == 0 ? first_budget : later_budget;
      pieces += word_pieces(line, first, later_budget, emit);
      if (!with_header) {
        group_words = 0;
        group_bytes = 0;
      }
      return true;
    }
    group_bytes += (group_empty() ? 0 : 1) + line.size();
    if (own == 0) from = at;
    to = at + line.size();
    ++own;
    group_words += w;
    return true;
  });
  if (own > 0) close();
}

template <typename EmitPiece>
void cut_long_paragraph(std::string_view text, std::size_t first_budget, std::size_t later_budget, EmitPiece&& emit) {
  const bool all_table_rows =
      each_line(text, [](std::string_view l, std::size_t) { return unicode::trim_start(l).starts_with('|'); });
  if (all_table_rows) {
    std::size_t count = 0;
    bool compact = false;
    each_line(text, [&](std::string_view l, std::size_t) {
      if (count == 1) compact = is_compact_separator_row(l);
      return ++count < 3;
    });
    const bool with_header = count >= 3 && compact;
    line_groups(text, with_header ? 2 : 0, first_budget, later_budget, emit);
    return;
  }
  if (each_line(text, [](std::string_view l, std::size_t) { return is_bullet_line(l); })) {
    line_groups(text, 0, first_budget, later_budget, emit);
    return;
  }
  word_pieces(text, first_budget, later_budget, emit);
}

// ---------------------------------------------------------------------------------------------
// Feeding the parts of the document into chunk records.

struct HeadingEntry {
  Text text;  // without its '#' marks, trimmed
  std::uint8_t level = 1;
  std::string line;  // the whole heading line with its '#' marks, trimmed
  std::size_t line_words = 0;
};

// A finished chunk before its identifier.
struct Record {
  std::string text;  // parts joined with "\n\n", without the prefix
  std::size_t text_words = 0;
  Path heading_path;
  Text prefix;  // null when none
  std::size_t prefix_words = 0;
  std::size_t body_words = 0;
  std::size_t page_index = 0;
};

std::size_t prefix_size(const Text& prefix) { return prefix ? prefix->size() : 0; }

// The chunk being filled.
// Invariants: words == W(parts) + W(prefix); pending_headings <= parts.size(), and the pending
// headings are the last parts.
struct Accumulator {
  Path current_path;
  Path chunk_path;
  std::vector<std::string> parts;
  std::vector<std::size_t> part_words;
  std::size_t bytes = 0;  // of `parts` joined
  Text prefix;
  std::size_t prefix_words = 0;
  std::size_t words = 0;
  std::size_t body_words = 0;
  std::size_t pending_headings = 0;

  bool has_body() const { return parts.size() > pending_headings; }
};

// Takes each record once no later one can change it, in order.
using RecordSink = std::function<void(Record&&)>;

class RecordBuilder {
 public:
  explicit RecordBuilder(RecordSink sink) : sink_(std::move(sink)) {}

  void heading(HeadingEntry&& e) { on_heading(std::move(e)); }

  // A paragraph, trimmed and not empty.
  void paragraph(std::string_view text) {
    const std::size_t w = words_of(text);
    if (w > kTargetWords || text.size() > kMaxChunkBytes) {
      on_long_part(text, false);
    } else {
      on_body(std::string(text), w);
    }
  }

  // A fenced code block, fence lines included. It is kept whole unless it is too large for any
  // chunk: then it is cut at line ends.
  void code(std::string_view text) {
    if (text.size() > kMaxChunkBytes) {
      on_long_part(text, true);
    } else {
      on_body(std::string(text), words_of(text));
    }
  }

  void page_break() {
    flush_with_heading_prefix();
    ++page_breaks_;
  }

  // Closes the accumulator and hands on the records still held.
  void finish() {
    if (!acc_.parts.empty()) {
      Record r;
      r.text = join(acc_.parts, kPartSeparator);
      r.text_words = sum(acc_.part_words, acc_.part_words.size());
      const bool body = acc_.has_body();
      r.heading_path = body ? std::move(acc_.chunk_path) : std::move(acc_.current_path);
      r.prefix = std::move(acc_.prefix);
      r.prefix_words = acc_.prefix_words;
      r.body_words = body ? acc_.body_words : 0;
      push(std::move(r));
    }
    if (!first_decided_) merge_first();
    first_decided_ = true;
    while (!records_.empty()) {
      sink_(std::move(records_.front()));
      records_.pop_front();
    }
  }

 private:
  static std::size_t sum(const std::vector<std::size_t>& v, std::size_t count) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < count; ++i) total += v[i];
    return total;
  }

  // A record as it is made: its page is the block it came from (the page breaks so far), and a
  // small one is merged into the one before it at once when they share a page and the merged
  // text stays within the merge limit.
  void push(Record&& d) {
    d.page_index = page_breaks_;
    if (d.body_words < kSmallChunkBodyWords && !records_.empty()) {
      Record& l = records_.back();
      if (l.page_index == d.page_index && l.text_words + l.prefix_words + d.text_words <= kMergeLimitWords &&
          l.text.size() + kPartSeparator.size() + d.text.size() <= kMaxChunkBytes) {
        l.text += kPartSeparator;
        l.text += d.text;
        l.text_words += d.text_words;
        l.heading_path = common_leading_run(l.heading_path, d.heading_path);
        l.body_words += d.body_words;
        return;
      }
    }
    records_.push_back(std::move(d));
    // Only the last record can still take in the next; the first waits for its forward merge
    // until the second is final.
    if (!first_decided_) {
      if (records_.size() < 3) return;
      merge_first();
      first_decided_ = true;
    }
    while (records_.size() > 1) {
      sink_(std::move(records_.front()));
      records_.pop_front();
    }
  }

  // A small first record goes in front of the second when they share a page.
  void merge_first() {
    if (records_.size() < 2) return;
    Record& first = records_[0];
    Record& second = records_[1];
    if (first.body_words < kSmallChunkBodyWords && first.page_index == second.page_index &&
        first.text_words + first.prefix_words + second.text_words <= kMergeLimitWords &&
        prefix_size(first.prefix) + first.text.size() + 2 * kPartSeparator.size() + second.text.size() <=
            kMaxChunkBytes) {
      std::string text;
      if (first.prefix) {
        text = *first.prefix;
        text += kPartSeparator;
      }
      text += first.text;
      text += kPartSeparator;
      text += second.text;
      second.text = std::move(text);
      second.text_words += first.text_words + first.prefix_words;
      second.heading_path = common_leading_run(first.heading_path, second.heading_path);
      second.body_words += first.body_words;
      second.prefix.reset();
      second.prefix_words = 0;
      records_.erase(records_.begin());
    }
  }

  // The heading lines of the stack, outermost first, repeated at the head of a chunk that
  // continues a section; built once for each state of the stack, and held to kMaxHeadingBytes
  // and kMaxPrefixWords at the end of a word.
  const Text& heading_prefix() {
    if (prefix_stale_) {
      std::string hp;
      for (std::size_t i = 0; i < stack_.size() && hp.size() <= kMaxHeadingBytes; ++i) {
        if (i > 0) hp += kPartSeparator;
        hp.append(stack_[i].line, 0, kMaxHeadingBytes + 8);
      }
      const std::string_view cut = cut_at_word(hp, kMaxHeadingBytes, kMaxPrefixWords);
      hp_ = stack_.empty() ? nullptr : std::make_shared<const std::string>(cut);
      hp_words_ = hp_ ? words_of(*hp_) : 0;
      prefix_stale_ = false;
    }
    return hp_;
  }

  // Closes the body of the open chunk into a record; headings that no body part follows yet stay
  // behind and open the next chunk.
  void plain_flush() {
    if (!acc_.has_body()) return;
    const std::size_t body_parts = acc_.parts.size() - acc_.pending_headings;
    Record r;
    r.text = join(acc_.parts, kPartSeparator, body_parts);
    r.text_words = sum(acc_.part_words, body_parts);
    r.heading_path = acc_.chunk_path;
    r.prefix = std::move(acc_.prefix);
    r.prefix_words = acc_.prefix_words;
    r.body_words = acc_.body_words;
    push(std::move(r));

    acc_.parts.erase(acc_.parts.begin(), acc_.parts.begin() + static_cast<std::ptrdiff_t>(body_parts));
    acc_.part_words.erase(acc_.part_words.begin(), acc_.part_words.begin() + static_cast<std::ptrdiff_t>(body_parts));
    acc_.words = sum(acc_.part_words, acc_.part_words.size());
    acc_.bytes = parts_bytes(acc_.parts);
    acc_.body_words = 0;
    acc_.prefix.reset();
    acc_.prefix_words = 0;
    acc_.chunk_path = acc_.current_path;
  }

  void flush_with_heading_prefix() {
    const Text hp = heading_prefix();
    const std::size_t hp_words = hp_words_;
    plain_flush();
    if (acc_.parts.empty()) {
      acc_.prefix = hp;
      acc_.prefix_words = hp_words;
      acc_.words = hp_words;
    }
  }

  static std::size_t parts_bytes(const std::vector<std::string>& parts) {
    std::size_t n = 0;
    for (const std::string& p : parts) n += p.size() + kPartSeparator.size();
    return n == 0 ? 0 : n - kPartSeparator.size();
  }

  [[nodiscard]] bool passes_bytes(std::size_t part_bytes) const {
    return acc_.bytes + (acc_.parts.empty() ? 0 : kPartSeparator.size()) + part_bytes > kMaxChunkBytes;
  }

  // Headings that no body follows yet and that fill a chunk by themselves: a chunk of headings
  // only, as at the end of a document.
  void close_headings_only() {
    Record r;
    r.text = join(acc_.parts, kPartSeparator);
    r.text_words = sum(acc_.part_words, acc_.part_words.size());
    r.heading_path = acc_.current_path;
    r.prefix = std::move(acc_.prefix);
    r.prefix_words = acc_.prefix_words;
    push(std::move(r));
    acc_.parts.clear();
    acc_.part_words.clear();
    acc_.bytes = 0;
    acc_.words = 0;
    acc_.prefix.reset();
    acc_.prefix_words = 0;
    acc_.pending_headings = 0;
  }

  void on_heading(HeadingEntry&& e) {
    while (!stack_.empty() && stack_.back().level >= e.level) stack_.pop_back();
    std::string line = e.line;
    const std::size_t line_words = e.line_words;
    stack_.push_back(std::move(e));
    path_.clear();
    for (const HeadingEntry& h : stack_) path_.push_back(h.text);
    prefix_stale_ = true;

    if (acc_.has_body() && (acc_.body_words >= kHeadingBreakBodyWords || passes_bytes(line.size()))) plain_flush();
    if (!acc_.has_body() && !acc_.parts.empty() && passes_bytes(line.size())) close_headings_only();
    acc_.current_path = path_;
    if (!acc_.has_body()) {
      acc_.words -= acc_.prefix_words;
      acc_.prefix.reset();
      acc_.prefix_words = 0;
    }
    acc_.bytes += (acc_.parts.empty() ? 0 : kPartSeparator.size()) + line.size();
    acc_.parts.push_back(std::move(line));
    acc_.part_words.push_back(line_words);
    acc_.words += line_words;
    acc_.pending_headings += 1;
  }

  // A code block, or a paragraph of at most the target.
  void on_body(std::string&& text, std::size_t w) {
    if (acc_.has_body() && (acc_.words + w > kTargetWords || passes_bytes(text.size()))) flush_with_heading_prefix();
    if (!acc_.has_body() && !acc_.parts.empty() && passes_bytes(text.size())) close_headings_only();
    if (acc_.has_body()) {
      // A path taken from the same stack state is the same: no texts to compare.
      if (acc_.chunk_path.size() != path_.size() || (!path_.empty() && acc_.chunk_path.back() != path_.back())) {
        acc_.chunk_path = common_leading_run(acc_.chunk_path, path_);
      }
    } else {
      acc_.chunk_path = path_;
    }
    acc_.bytes += (acc_.parts.empty() ? 0 : kPartSeparator.size()) + text.size();
    acc_.parts.push_back(std::move(text));
    acc_.part_words.push_back(w);
    acc_.words += w;
    acc_.body_words += w;
    if (acc_.current_path.size() != path_.size() || (!path_.empty() && acc_.current_path.back() != path_.back())) {
      acc_.current_path = path_;
    }
    acc_.pending_headings = 0;
  }

  // A paragraph of more than the target, or a paragraph or code block of more than the chunk's
  // bytes: cut into pieces that become records at once (a code block at line ends).
  void on_long_part(std::string_view text, bool code) {
    const bool in_use = acc_.has_body() || acc_.prefix != nullptr;
    plain_flush();
    // After the flush the old accumulator holds at most the pending headings, or a prefix.
    Accumulator old = std::move(acc_);
    acc_ = Accumulator{};
    acc_.current_path = path_;
    acc_.chunk_path = path_;

    const Text hp = heading_prefix();
    const std::size_t hp_words = hp_words_;
    const std::size_t old_words = sum(old.part_words, old.part_words.size());
    const std::size_t base = !old.parts.empty() ? old_words : (in_use ? hp_words : 0);
    const std::size_t first_budget = saturating_sub(kTargetWords, base);
    const std::size_t later_budget = saturating_sub(kTargetWords, hp_words);

    std::size_t index = 0;
    auto emit = [&](std::string&& piece, std::size_t words) {
      Record r;
      r.heading_path = path_;
      r.body_words = words;
      if (index == 0 && !old.parts.empty()) {
        const std::size_t lead_bytes = parts_bytes(old.parts);
        if (lead_bytes + kPartSeparator.size() + piece.size() <= kMaxChunkBytes) {
          // The waiting headings open the first piece.
          r.text = join(old.parts, kPartSeparator);
          r.text += kPartSeparator;
          r.text += piece;
          r.text_words = old_words + words;
        } else {
          // Together they would pass the chunk's bytes: the headings make a chunk of their own.
          Record lead;
          lead.text = join(old.parts, kPartSeparator);
          lead.text_words = old_words;
          lead.heading_path = path_;
          push(std::move(lead));
          r.text = std::move(piece);
          r.text_words = words;
        }
      } else {
        r.text = std::move(piece);
        r.text_words = words;
        if (index > 0 || in_use) {
          r.prefix = hp;
          r.prefix_words = hp_words;
        }
      }
      ++index;
      push(std::move(r));
    };
    if (code) {
      line_groups(text, 0, first_budget, later_budget, emit);
    } else {
      cut_long_paragraph(text, first_budget, later_budget, emit);
    }

    acc_.prefix = hp;
    acc_.prefix_words = hp_words;
    acc_.words = hp_words;
  }

  std::vector<HeadingEntry> stack_;  // strictly increasing levels
  Path path_;                        // the texts of the stack
  bool prefix_stale_ = true;
  Text hp_;
  std::size_t hp_words_ = 0;
  Accumulator acc_;
  RecordSink sink_;
  std::deque<Record> records_;  // not yet handed on: at most three
  bool first_decided_ = false;  // whether the first record has had its forward merge
  std::size_t page_breaks_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Parsing one block, line by line, straight into the builder. A paragraph or fenced block is
// held as where it begins and ends in the block, so no line costs a record of its own.

class BlockParser {
 public:
  BlockParser(std::string_view block, RecordBuilder& out) : block_(block), out_(out) {}

  void parse() {
    std::size_t pos = 0;
    while (pos < block_.size()) {
      const std::size_t begin = pos;
      const std::size_t nl = block_.find('\n', pos);
      std::string_view line;
      if (nl == std::string_view::npos) {
        line = block_.substr(pos);
        pos = block_.size();
      } else {
        line = block_.substr(pos, nl - pos);
        pos = nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      }
      on_line(line, begin);
    }
    flush_paragraph();
    // A fence never reaches into the next block.
    if (in_fence_) emit_code();
  }

 private:
  void on_line(std::string_view line, std::size_t begin) {
    const std::size_t end = begin + line.size();
    const std::string_view rest = unicode::trim_start(line);
    if (in_fence_) {
      fence_to_ = end;
      // Only the fence character, at least as often as the opening run; nothing else, not even
      // trailing white space.
      if (rest.size() >= fence_length_ &&
          std::all_of(rest.begin(), rest.end(), [&](char c) { return c == fence_char_; })) {
        emit_code();
      }
      return;
    }
    if (rest.starts_with("```") || rest.starts_with("~~~")) {
      flush_paragraph();
      fence_char_ = rest.front();
      fence_length_ = 0;
      while (fence_length_ < rest.size() && rest[fence_length_] == fence_char_) ++fence_length_;
      in_fence_ = true;
      fence_from_ = begin;
      fence_to_ = end;
      return;
    }
    if (rest.empty()) {
      flush_paragraph();
      return;
    }
    std::size_t hashes = 0;
    while (hashes < rest.size() && rest[hashes] == '#') ++hashes;
    if (hashes >= 1 && hashes <= 6 && (hashes == rest.size() || rest[hashes] == ' ')) {
      flush_paragraph();
      emit_heading(unicode::trim_end(rest), hashes);
      return;
    }
    if (paragraph_from_ == std::string_view::npos) paragraph_from_ = begin;
    paragraph_to_ = end;
  }

  // A heading line of any length is a heading. Its line is held to kMaxChunkBytes, the words past
  // that staying in the text as a paragraph after it; its text in the heading path (copied into
  // every chunk of its section) to kMaxHeadingBytes, at the end of a word.
  void emit_heading(std::string_view line, std::size_t hashes) {
    std::string_view held = line;
    std::string_view rest;
    if (line.size() > kMaxChunkBytes) {
      held = cut_at_word(line, kMaxChunkBytes, std::numeric_limits<std::size_t>::max());
      rest = unicode::trim(line.substr(held.size()));
    }
    HeadingEntry e;
    e.level = static_cast<std::uint8_t>(hashes);
    const std::string_view text = unicode::trim(held.substr(std::min(hashes, held.size())));
    e.text = std::make_shared<const std::string>(
        cut_at_word(text, kMaxHeadingBytes, std::numeric_limits<std::size_t>::max()));
    e.line = std::string(held);
    e.line_words = words_of(e.line);
    out_.heading(std::move(e));
    if (!rest.empty()) out_.paragraph(rest);
  }

  void flush_paragraph() {
    if (paragraph_from_ == std::string_view::npos) return;
    const std::string_view raw = block_.substr(paragraph_from_, paragraph_to_ - paragraph_from_);
    paragraph_from_ = std::string_view::npos;
    const std::string_view trimmed = unicode::trim(raw);
    if (trimmed.empty()) return;
    const std::size_t from = static_cast<std::size_t>(trimmed.data() - block_.data());
    out_.paragraph(joined_lines(block_, from, from + trimmed.size(), storage_));
  }

  void emit_code() {
    out_.code(joined_lines(block_, fence_from_, fence_to_, storage_));
    in_fence_ = false;
  }

  std::string_view block_;
  RecordBuilder& out_;
  std::string storage_;  // a part's text when its lines end in "\r\n"
  std::size_t paragraph_from_ = std::string_view::npos;
  std::size_t paragraph_to_ = 0;
  bool in_fence_ = false;
  char fence_char_ = '`';
  std::size_t fence_length_ = 0;
  std::size_t fence_from_ = 0;
  std::size_t fence_to_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Finishing.

// The path joined with " › ", held to kMaxHeadingBytes at the end of a word.
std::string context_header(const Path& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size() && out.size() <= kMaxHeadingBytes; ++i) {
    if (i > 0) out += kPathSeparator;
    out.append(*path[i], 0, kMaxHeadingBytes + 8);
  }
  if (out.size() <= kMaxHeadingBytes) return out;
  return std::string(cut_at_word(out, kMaxHeadingBytes, std::numeric_limits<std::size_t>::max()));
}

Chunk finish_chunk(Record&& r, std::size_t ordinal, bool single_block) {
  Chunk c;
  if (!r.prefix) {
    c.text = std::move(r.text);
  } else {
    c.text.reserve(r.prefix->size() + kPartSeparator.size() + r.text.size());
    c.text = *r.prefix;
    c.text += kPartSeparator;
    c.text += r.text;
  }
  c.id = chunk_id(c.text, ordinal);
  c.context_header = context_header(r.heading_path);
  c.heading_path.reserve(r.heading_path.size());
  for (const Text& t : r.heading_path) c.heading_path.push_back(*t);
  if (!single_block) {
    constexpr std::size_t kMaxPage = std::numeric_limits<std::uint32_t>::max();
    c.page = static_cast<std::uint32_t>(std::min(r.page_index + 1, kMaxPage));
  }
  return c;
}

}  // namespace

bool chunk_document_each(std::span<const TextBlock> blocks, const std::function<void(Chunk&&)>& sink) {
  if (std::all_of(blocks.begin(), blocks.end(), [](const TextBlock& b) { return is_blank(b.text); })) return false;

  const bool single_block = blocks.size() == 1;
  std::size_t made = 0;
  RecordBuilder builder([&](Record&& r) { sink(finish_chunk(std::move(r), made++, single_block)); });
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) builder.page_break();
    std::string sanitized;
    std::string_view text = blocks[i].text;
    if (!unicode::is_valid_utf8(text)) {
      sanitized = unicode::sanitize_utf8(text);
      text = sanitized;
    }
    BlockParser(text, builder).parse();
  }
  builder.finish();
  return made > 0;
}

std::optional<std::vector<Chunk>> chunk_document(std::span<const TextBlock> blocks) {
  std::vector<Chunk> chunks;
  if (!chunk_document_each(blocks, [&](Chunk&& c) { chunks.push_back(std::move(c)); })) return std::nullopt;
  return chunks;
}

std::optional<std::vector<Chunk>> chunk_text(std::string_view text) {
  const TextBlock block{text};
  return chunk_document(std::span<const TextBlock>(&block, 1));
}

std::string chunk_id(std::string_view text, std::size_t ordinal) {
  hash::Sha256 h;
  h.update(unicode::trim(text));
  h.update(std::string_view("|"));
  h.update(std::string_view(std::to_string(ordinal)));
  return hash::to_hex(h.finish());
}

std::string hash_parts_hex(const std::vector<std::string_view>& parts) {
  hash::Sha256 h;
  for (const std::string_view part : parts) {
    h.update(part);
    h.update(std::string_view("|"));
  }
  return hash::to_hex(h.finish());
}

}  // namespace velmorrith::chunker
