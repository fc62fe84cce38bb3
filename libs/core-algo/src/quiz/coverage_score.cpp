// Coverage grading: key points, answer sentences and note sentences, and the score that says
// which key points an answer covered and which of its sentences the notes do not back.

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>
#include <unordered_map>

#include "extract/policy_text.hpp"
#include "quiz/coverage_internal.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/quiz/coverage.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::quiz {

// Either limit is enough to cover a key point: a cosine of 0.7 or a token share of 0.6. An answer
// sentence has to miss both before these two measures count against it.
CoverageResult coverage_score(const CoverageInput& input) { return coverage::score(input, 0.7f, 0.6); }

}  // namespace velmorrith::quiz

namespace velmorrith::coverage {
namespace {

// Counted from the sentence that holds the anchor, not from the start of the reference text.
constexpr std::size_t kKeyPointLimit = 10;

// split_pieces applies these in order, each to the parts left by the one before. The leading comma
// is part of the match, so a plain "but" inside a clause does not split it.
constexpr std::array<std::string_view, 4> kPieceSeparators = {", but ", ", while ", ", whereas ", "; "};

struct WordGroups {
  std::initializer_list<std::string_view> p;
  std::initializer_list<std::string_view> n;
};

// The two sides of a row are opposites, and a row's position is its bit number, so the table can
// hold at most eight rows. Words must be lower-case ASCII letters or digits and at most 16
// characters long, or group_bits will not find them.
const std::array<WordGroups, 6>& opposing_groups() {
  static const std::array<WordGroups, 6> groups = {{
      {{"slow", "slows", "slower", "slowed", "slowing", "slowly"},
       {"fast", "faster", "quicker", "speeds", "speeding", "quickly"}},
      {{"increase", "increases", "increased", "raise", "raises", "raised", "higher", "more", "grows", "rose", "rise",
        "rises", "climbed"},
       {"decrease", "decreases", "decreased", "lower", "lowers", "lowered", "less", "fewer", "shrinks", "fell", "fall",
        "falls", "dropped"}},
      {{"always"}, {"never"}},
      {{"allow", "allows", "allowed", "permits", "permitted"},
       {"block", "blocks", "blocked", "forbids", "forbidden", "prevents"}},
      {{"larger", "bigger"}, {"smaller"}},
      {{"helps", "improves"}, {"hurts", "worsens"}},
  }};
  return groups;
}

// Each word of the opposing groups with its bit: row r of group P is bit r, of group N bit 8 + r.
const std::unordered_map<std::string_view, unsigned>& group_word_bits() {
  // Built on the first call and kept; the keys are views of the string literals above. The bits
  // are merged with |=, so a word may stand in more than one row. For example, "slow" gets bit 0
  // and "never", in row 2 of group N, gets bit 10.
  static const std::unordered_map<std::string_view, unsigned> bits = [] {
    std::unordered_map<std::string_view, unsigned> m;
    for (std::size_t r = 0; r < opposing_groups().size(); ++r) {
      for (std::string_view w : opposing_groups()[r].p) m[w] |= 1u << r;
      for (std::string_view w : opposing_groups()[r].n) m[w] |= 1u << (8 + r);
    }
    return m;
  }();
  return bits;
}

// The rows whose words the text's words (runs of letters and digits, as quiz::word_set cuts
// and lower-cases them) hold. Every group word is short and ASCII, so a run is lower-cased into
// a small buffer and only when it could match.
unsigned group_bits(std::string_view text) {
  // One pass over the text, closing each run at the first character that is neither letter nor
  // digit. "Never slower" yields bit 10 for "never" and bit 0 for "slower", so the result is 1025.
  const auto& table = group_word_bits();
  unsigned bits = 0;
  std::size_t pos = 0, start = 0;
  bool in_run = false, ascii = true;
  auto end_run = [&](std::size_t end) {
    const std::size_t n = end - start;
    // The length test also guards the 16-byte buffer; a longer run cannot equal a group word and
    // is skipped.
    if (ascii && n <= 16) {
      char buffer[16];
      for (std::size_t i = 0; i < n; ++i) {
        const char c = text[start + i];
        buffer[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      }
      if (auto it = table.find(std::string_view(buffer, n)); it != table.end()) bits |= it->second;
    }
    in_run = false;
  };
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = unicode::decode_next(text, pos);
    const bool word = unicode::is_alphanumeric(c);
    if (word && !in_run) {
      in_run = true;
      ascii = true;
      start = at;
    }
    // One non-ASCII letter rules out the whole run, so a word that merely begins like a group word
    // is not cut down to it.
    if (word && c >= 0x80) ascii = false;
    if (!word && in_run) end_run(at);
  }
  // A word that reaches the end of the text has no following character to close it.
  if (in_run) end_run(text.size());
  return bits;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The kept sentences of a text: with a letter or digit, and no bare list number ("1.", "2)").
std::vector<std::string> kept_sentences(std::string_view text) {
  // item_texts expects marker and text pairs and ignores the marker, so an empty one is passed
  // just to reuse its filter.
  std::vector<std::pair<std::string, std::string>> items;
  for (sentence::SentenceSpan& s : sentence::split_sentences("", text)) items.emplace_back(std::string(), std::move(s.text));
  return item_texts(std::move(items));
}

bool is_list_item(std::string_view line) {
  // A bullet needs the space after it, so "-5" or "*bold*" does not open a list item. A number
  // needs only the dot or parenthesis.
  if (line.size() >= 2 && (line[0] == '-' || line[0] == '*' || line[0] == '+') && line[1] == ' ') return true;
  std::size_t d = 0;
  while (d < line.size() && is_ascii_digit(line[d])) ++d;
  return d > 0 && d < line.size() && (line[d] == '.' || line[d] == ')');
}

bool is_table_row(std::string_view line) {
  // The length test comes first: it keeps front() and back() off an empty line and stops a lone
  // "|" from passing as a row.
  return unicode::char_count(line) > 1 && line.front() == '|' && line.back() == '|';
}

std::string table_point(std::string_view row) {
  std::string out;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last cell is closed like the others. Blank
  // cells leave no comma behind: "| a | | b |" becomes "a, b".
  for (std::size_t pos = 0; pos <= row.size(); ++pos) {
    if (pos < row.size() && row[pos] != '|') continue;
    const std::string_view cell = unicode::trim(row.substr(start, pos - start));
    start = pos + 1;
    if (cell.empty()) continue;
    if (!out.empty()) out += ", ";
    out.append(cell);
  }
  return out;
}

std::vector<std::string> kept_point_sentences(std::string_view text) {
  std::vector<std::string> out;
  // Points are cut before sentences, so no sentence can run from one list item, table row or
  // heading into the next.
  for (const std::string& point : split_points(text)) {
    for (std::string& s : kept_sentences(point)) out.push_back(std::move(s));
  }
  return out;
}

// Repeated tokens count each time: tokens a, a, b against a pool holding only a give 2/3. An empty
// list gives 0, so a text without content tokens cannot reach a positive overlap threshold.
double token_share(const std::vector<std::string>& tokens, const TextSet& pool) {
  if (tokens.empty()) return 0.0;
  std::size_t in = 0;
  for (const std::string& t : tokens) in += pool.contains(t);
  return static_cast<double>(in) / static_cast<double>(tokens.size());
}

// One answer sentence with what every test of it needs.
struct AnswerSentence {
  std::vector<std::string> tokens;
  std::vector<std::string> pieces;
  detail::PolaritySide side;
  // Parallel to `pieces`, one side for each.
  std::vector<detail::PolaritySide> piece_sides;
  // Indices of the key points that a piece contradicts, in piece order; the same index may appear
  // twice.
  std::vector<std::size_t> conflicts;
};

// `points` is not const because the contradiction check fills in their later features on demand.
// Pass the same prepared points for each sentence, so that this work is done once and the indices
// in `conflicts` keep their meaning.
AnswerSentence answer_sentence(std::string_view text, std::span<detail::CheckedText> points) {
  AnswerSentence s;
  s.tokens = content_tokens(text);
  s.pieces = split_pieces(text);
  s.side = detail::polarity_side(text, s.tokens);
  s.piece_sides.reserve(s.pieces.size());
  for (const std::string& piece : s.pieces) {
    // A sentence without separators is its own only piece.
    std::vector<std::string> own;
    // Both arms name an existing vector, so the reference binds without a copy. `own` is declared
    // outside the expression because it has to live as long as `tokens`.
    const std::vector<std::string>& tokens = piece == text ? s.tokens : (own = content_tokens(piece));
    s.piece_sides.push_back(piece == text ? s.side : detail::polarity_side(piece, tokens));
    if (auto k = detail::contradiction(points, piece, tokens)) s.conflicts.push_back(*k);
  }
  return s;
}

// The sentence, or one of its pieces, says the opposite of the key point.
bool conflicts_with(const AnswerSentence& s, const detail::PolaritySide& point) {
  // The pieces are tested as well because a sentence holding both words of a row passes as a
  // whole. "Cats are slow, but dogs are fast" does not clash with a "slow" key point on the row
  // test, yet its piece "dogs are fast" can.
  if (detail::polarity_conflict(s.side, point)) return true;
  return std::any_of(s.piece_sides.begin(), s.piece_sides.end(),
                     [&](const detail::PolaritySide& piece) { return detail::polarity_conflict(piece, point); });
}

// State shared by the tests of one grading run. It refers to the input, which must outlive it.
// `point_sides` has to be filled before any sentence is tested, while the two optional members are
// built on first use and then reused for the remaining sentences.
struct Grading {
  const quiz::CoverageInput& input;
  float similarity;
  double overlap;
  std::vector<detail::PolaritySide> point_sides;
  std::optional<SourceIndex> index;  // built when the first sentence needs it
  std::optional<detail::NormedVectors> notes;  // the same

  const SourceIndex& sources() {
    if (!index) index = source_index(input.reference_texts, input.question);
    return *index;
  }
  const detail::NormedVectors& note_vectors() {
    if (!notes) notes = detail::normed(input.note_sentence_vectors);
    return *notes;
  }
};

bool sentence_not_in_notes(Grading& g, std::string_view text, const AnswerSentence& s, std::span<const float> vector,
                           const TextSet& note_tokens) {
  // Sentences with at most two content tokens are too short to judge and are never reported,
  // whatever the later tests would say.
  if (s.tokens.size() <= 2) return false;
  // The token share is cheap and settles the test alone when it reaches the overlap, so the
  // cosines are computed only when it does not.
  if (token_share(s.tokens, note_tokens) < g.overlap && detail::max_cosine(vector, g.note_vectors()) < g.similarity) {
    return true;
  }
  // Good overlap or similarity does not settle the matter: a sentence that reverses a key point
  // can share nearly all its words with the notes. The opposition tests therefore still run.
  for (const detail::PolaritySide& point : g.point_sides) {
    if (conflicts_with(s, point)) return true;
  }
  if (!s.conflicts.empty()) return true;
  // Kept for last because the first call builds the source index from the reference texts.
  return !unsupported_terms(text, g.sources(), true).empty();
}

std::vector<detail::PolaritySide> point_sides(std::span<const std::string> key_points) {
  std::vector<detail::PolaritySide> out;
  out.reserve(key_points.size());
  for (const std::string& k : key_points) out.push_back(detail::polarity_side(k));
  return out;
}

}  // namespace

namespace detail {

// Long needles go through a searcher whose time stays linear even on repetitive text, where a
// plain search compares the needle again at every position.
bool contains(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  // An empty needle counts as found, since find returns 0 for it.
  if (needle.size() < 32) return hay.find(needle) != std::string_view::npos;
  return std::search(hay.begin(), hay.end(), std::boyer_moore_searcher(needle.begin(), needle.end())) != hay.end();
}

PolaritySide polarity_side(std::string_view text, const std::vector<std::string>& tokens) {
  PolaritySide side;
  side.groups = group_bits(text);
  // The prefixes are read only when both sides hold a word of an opposing row.
  if (side.groups != 0) {
    // Five characters let inflected forms meet: "increased" and "increasing" both give "incre".
    for (const std::string& t : tokens) side.prefixes5.insert(first_chars(t, 5));
  }
  return side;
}

PolaritySide polarity_side(std::string_view text) {
  PolaritySide side;
  side.groups = group_bits(text);
  if (side.groups != 0) {
    for (const std::string& t : content_tokens(text)) side.prefixes5.insert(first_chars(t, 5));
  }
  return side;
}

NormedVectors normed(std::span<const std::vector<float>> vectors) {
  // Only the span is stored, so the vectors must outlive the result and stay unchanged, or the
  // norms no longer fit them.
  NormedVectors out{vectors, {}};
  out.norms.reserve(vectors.size());
  for (const std::vector<float>& w : vectors) {
    float ww = 0.0f;
    for (float x : w) ww += x * x;
    out.norms.push_back(std::sqrt(ww));
  }
  return out;
}

// An empty list returns the lowest float, which fails any ordinary threshold, so callers need no
// separate check. A zero norm on either side counts as cosine 0, and NaN results are passed over.
float max_cosine(std::span<const float> v, const NormedVectors& list) {
  float best = std::numeric_limits<float>::lowest();
  float vv = 0.0f;
  for (float x : v) vv += x * x;
  const float nv = std::sqrt(vv);
  auto take = [&](std::size_t k, float dot) {
    const float norms = nv * list.norms[k];
    const float cosine = norms == 0.0f ? 0.0f : dot / norms;
    if (!std::isnan(cosine) && cosine > best) best = cosine;
  };
  // Eight sums run side by side: a single sum waits on its previous addition at every step.
  const std::size_t count = list.vectors.size();
  const float* const x = v.data();
  std::size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    const std::span<const std::vector<float>> block = list.vectors.subspan(k, 8);
    // The shared loop may run only as far as the shortest vector of the block, or it would read
    // past its end. The longer ones finish their own sums below, continuing at `common`, which
    // keeps each sum in index order.
    std::size_t common = v.size();
    for (const std::vector<float>& w : block) common = std::min(common, w.size());
    const float *w0 = block[0].data(), *w1 = block[1].data(), *w2 = block[2].data(), *w3 = block[3].data(),
                *w4 = block[4].data(), *w5 = block[5].data(), *w6 = block[6].data(), *w7 = block[7].data();
    float d0 = 0.0f, d1 = 0.0f, d2 = 0.0f, d3 = 0.0f, d4 = 0.0f, d5 = 0.0f, d6 = 0.0f, d7 = 0.0f;
    for (std::size_t i = 0; i < common; ++i) {
      const float xi = x[i];
      d0 += xi * w0[i];
      d1 += xi * w1[i];
      d2 += xi * w2[i];
      d3 += xi * w3[i];
      d4 += xi * w4[i];
      d5 += xi * w5[i];
      d6 += xi * w6[i];
      d7 += xi * w7[i];
    }
    float dot[8] = {d0, d1, d2, d3, d4, d5, d6, d7};
    for (std::size_t l = 0; l < 8; ++l) {
      const std::size_t n = std::min(v.size(), block[l].size());
      for (std::size_t i = common; i < n; ++i) dot[l] += x[i] * block[l][i];
      take(k + l, dot[l]);
    }
  }
  // Handles what is left after the full blocks: of 19 vectors, 16 go through the loop above and 3
  // through this one.
  for (; k < count; ++k) {
    const std::vector<float>& w = list.vectors[k];
    const std::size_t n = std::min(v.size(), w.size());
    float dot = 0.0f;
    for (std::size_t i = 0; i < n; ++i) dot += v[i] * w[i];
    take(k, dot);
  }
  return best;
}

bool polarity_conflict(const PolaritySide& a, const PolaritySide& b) {
  // The row test is cheap and rarely holds, so it runs before the prefix gate; both must hold.
  // Row r conflicts when b holds a word of one side and a one of the other side but none of
  // b's side; all rows are tested at once on the bit sets (P sides in bits 0-7, N in 8-15).
  static_assert(std::tuple_size_v<std::remove_cvref_t<decltype(opposing_groups())>> <= 8);
  const unsigned bp = b.groups & 0xFFu, bn = (b.groups >> 8) & 0xFFu;
  const unsigned ap = a.groups & 0xFFu, an = (a.groups >> 8) & 0xFFu;
  // The arguments are not interchangeable: `a` is the answer side and `b` the key point. With
  // "slow" in b and "fast" in a, bp and an are both 1 and ap is 0, so row 0 conflicts. If a holds
  // "slow" too, ap is 1 and clears that bit.
  if (((bp & an & ~ap) | (bn & ap & ~an)) == 0) return false;
  const TextSet& small = a.prefixes5.size() <= b.prefixes5.size() ? a.prefixes5 : b.prefixes5;
  const TextSet& large = a.prefixes5.size() <= b.prefixes5.size() ? b.prefixes5 : a.prefixes5;
  // Opposite words alone prove little, so the two texts must also share at least two token
  // prefixes, as a sign that they speak of the same thing. Walking the smaller set keeps the
  // lookups few.
  std::size_t shared = 0;
  for (const std::string& x : small) {
    if (large.contains(x) && ++shared >= 2) break;
  }
  return shared >= 2;
}

}  // namespace detail

// Cuts a text into points: a table row, a heading, a list item or a paragraph. Lines that start
// nothing new are joined to the open point, and a blank line closes it. Points come out in text
// order.
std::vector<std::string> split_points(std::string_view text) {
  std::vector<std::string> points;
  std::size_t block_start = 0;
  while (block_start <= text.size()) {
    std::size_t block_end = text.find("\n\n", block_start);
    if (block_end == std::string_view::npos) block_end = text.size();
    const std::string_view block = text.substr(block_start, block_end - block_start);
    // The point being built; `open` says whether there is one.
    std::string current;
    bool open = false;
    // Closes the open point, if there is one. It has to run before a row or heading is pushed, or
    // the earlier point would land after it.
    auto emit = [&] {
      if (open) points.push_back(std::move(current));
      current.clear();
      open = false;
    };
    auto start_point = [&](std::string_view line) {
      current.assign(line);
      open = true;
    };
    std::size_t line_start = 0;
    while (line_start <= block.size()) {
      std::size_t line_end = block.find('\n', line_start);
      const bool has_feed = line_end != std::string_view::npos;
      if (!has_feed) line_end = block.size();
      std::string_view line = block.substr(line_start, line_end - line_start);
      if (has_feed && line.ends_with('\r')) line.remove_suffix(1);
      // Advanced before the blank-line `continue`, which would otherwise loop forever on the same
      // line.
      line_start = line_end + 1;
      line = unicode::trim(line);
      if (line.empty()) continue;
      if (is_table_row(line)) {
        emit();
        // A row such as "|---|:--|" only divides header from body. It still ends the open point
        // but adds none.
        const bool separator = std::all_of(line.begin(), line.end(),
                                           [](char c) { return c == '|' || c == '-' || c == ':' || c == ' '; });
        if (!separator) {
          std::string row = table_point(line);
          if (!row.empty()) points.push_back(std::move(row));
        }
      } else if (sentence::heading_level(line)) {
        emit();
        // Pushed straight to the result and not left open, so the text below a heading starts a
        // point of its own.
        points.emplace_back(line);
      } else if (is_list_item(line)) {
        emit();
        start_point(line);
      } else if (open) {
        // A wrapped line is joined with one space: "- red" followed by "fox" gives "- red fox".
        current.push_back(' ');
        current.append(line);
      } else {
        start_point(line);
      }
    }
    emit();
    // Steps over the two line feeds. After the last block this goes past the end of the text and
    // stops the loop.
    block_start = block_end + 2;
  }
  return points;
}

bool is_key_sentence(std::string_view s) {
  // The limit of two content tokens matches the one below which sentence_not_in_notes declines to
  // judge a sentence.
  return !sentence::heading_level(s) && !sentence::is_title_line(s) && content_tokens(s).size() > 2;
}

std::vector<std::string> key_points(std::string_view reference_text, std::string_view anchor_text) {
  std::vector<std::string> sentences;
  for (std::string& s : kept_point_sentences(reference_text)) {
    if (is_key_sentence(s)) sentences.push_back(std::move(s));
  }
  // Stays 0, the beginning of the reference, when the anchor has no usable sentence or none of the
  // key sentences contains it.
  std::size_t start = 0;
  const std::vector<std::string> anchor_sentences = kept_sentences(anchor_text);
  if (!anchor_sentences.empty()) {
    // Only the anchor's first kept sentence is looked up, and the first key sentence containing it
    // wins.
    const std::string_view anchor = unicode::trim(anchor_sentences.front());
    for (std::size_t i = 0; i < sentences.size(); ++i) {
      if (detail::contains(sentences[i], anchor)) {
        start = i;
        break;
      }
    }
  }
  // The window is not moved back to fill up: with 14 sentences and a start of 8, it holds the last
  // 6. `start` never exceeds the size, so both iterators stay in range.
  const std::size_t end = std::min(sentences.size(), start + kKeyPointLimit);
  return {std::make_move_iterator(sentences.begin() + static_cast<std::ptrdiff_t>(start)),
          std::make_move_iterator(sentences.begin() + static_cast<std::ptrdiff_t>(end))};
}

std::vector<std::string> answer_sentences(std::string_view answer) { return kept_sentences(answer); }

std::vector<std::string> note_sentences(std::string_view text) { return kept_point_sentences(text); }

std::vector<std::string> split_pieces(std::string_view sentence) {
  // The parts are views into `sentence` until they are copied out at the end. "A is slow, but B is
  // fast; C rests" ends as "A is slow", "B is fast" and "C rests".
  std::vector<std::string_view> parts = {sentence};
  for (std::string_view sep : kPieceSeparators) {
    std::vector<std::string_view> next;
    for (std::string_view part : parts) {
      std::size_t start = 0;
      for (std::size_t at = part.find(sep); at != std::string_view::npos; at = part.find(sep, start)) {
        next.push_back(part.substr(start, at - start));
        start = at + sep.size();
      }
      next.push_back(part.substr(start));
    }
    parts = std::move(next);
  }
  std::vector<std::string> out;
  for (std::string_view part : parts) {
    // Trimming serves only to detect blank parts; the piece itself is kept as it was.
    // answer_sentence relies on this when it compares a piece with the whole sentence to reuse its
    // tokens.
    if (!unicode::trim(part).empty()) out.emplace_back(part);
  }
  return out;
}

// The plain form of detail::max_cosine. The two must agree bit for bit, so a change to the summing
// order here has to be made in `normed` and the blocked loop too.
float max_cosine(std::span<const float> v, std::span<const std::vector<float>> vectors) {
  float best = std::numeric_limits<float>::lowest();
  float vv = 0.0f;
  for (float x : v) vv += x * x;
  const float nv = std::sqrt(vv);
  for (const std::vector<float>& w : vectors) {
    const std::size_t n = std::min(v.size(), w.size());
    float dot = 0.0f, ww = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      dot += v[i] * w[i];
      ww += w[i] * w[i];
    }
    // Elements beyond the length of v add to the norm but not to the dot product: v = (1) and w =
    // (3, 4) give 3 / 5 = 0.6.
    for (std::size_t i = n; i < w.size(); ++i) ww += w[i] * w[i];
    const float norms = nv * std::sqrt(ww);
    const float cosine = norms == 0.0f ? 0.0f : dot / norms;
    if (!std::isnan(cosine) && cosine > best) best = cosine;
  }
  return best;
}

bool polarity_conflict(std::string_view sentence, std::string_view key_point) {
  return detail::polarity_conflict(detail::polarity_side(sentence), detail::polarity_side(key_point));
}

// Tests a single sentence outside a full run. The caller supplies the contradicted key points, and
// the point sides are rebuilt on each call, along with the norms and source index if needed;
// `score` builds them once for all sentences.
bool not_in_notes(std::string_view sentence, std::span<const float> sentence_vector,
                  std::span<const std::size_t> sentence_conflicts, const quiz::CoverageInput& input,
                  const TextSet& note_tokens, float similarity_threshold, double overlap_threshold) {
  Grading g{input, similarity_threshold, overlap_threshold, point_sides(input.key_points), std::nullopt, std::nullopt};
  AnswerSentence s;
  s.tokens = content_tokens(sentence);
  s.pieces = split_pieces(sentence);
  s.side = detail::polarity_side(sentence);
  for (const std::string& piece : s.pieces) s.piece_sides.push_back(detail::polarity_side(piece));
  s.conflicts.assign(sentence_conflicts.begin(), sentence_conflicts.end());
  return sentence_not_in_notes(g, sentence, s, sentence_vector, note_tokens);
}

// Prepares the key points, then the answer sentences, then the pool of note tokens, and only then
// grades points and sentences. The order matters: sentences are checked against the complete list
// of points, and points against the tokens of the whole answer.
quiz::CoverageResult score(const quiz::CoverageInput& input, float similarity_threshold, double overlap_threshold) {
  quiz::CoverageResult result;
  Grading g{input, similarity_threshold, overlap_threshold, {}, std::nullopt, std::nullopt};
  std::vector<detail::CheckedText> points;
  points.reserve(input.key_points.size());
  g.point_sides.reserve(input.key_points.size());
  for (const std::string& k : input.key_points) {
    // The prepared point borrows its text from the input. `points` and `point_sides` grow
    // together, so one index serves both.
    points.push_back(detail::checked_text(k));
    g.point_sides.push_back(detail::polarity_side(k, points.back().tokens));
  }

  std::vector<AnswerSentence> sentences;
  sentences.reserve(input.answer_sentences.size());
  TextSet answer_tokens;
  for (const std::string& text : input.answer_sentences) {
    sentences.push_back(answer_sentence(text, points));
    // Tokens of all sentences are pooled, so a point can be covered by words spread over several
    // of them.
    answer_tokens.insert(sentences.back().tokens.begin(), sentences.back().tokens.end());
  }
  // The note sentences start with the key points, whose tokens are known already.
  std::unordered_map<std::string_view, std::size_t> point_index;
  // For duplicate key points emplace keeps the first index, which serves equally well because
  // equal texts have the same tokens.
  for (std::size_t i = 0; i < input.key_points.size(); ++i) point_index.emplace(input.key_points[i], i);
  TextSet note_tokens;
  for (const std::string& text : input.note_sentences) {
    if (auto it = point_index.find(text); it != point_index.end()) {
      note_tokens.insert(points[it->second].tokens.begin(), points[it->second].tokens.end());
    } else {
      for (std::string& t : content_tokens(text)) note_tokens.insert(std::move(t));
    }
  }

  // A point without a vector lands in neither list but still counts in the final ratio: 3 covered
  // out of 5 points gives 0.6 even if only 4 were graded.
  const std::size_t graded_points = std::min(input.key_points.size(), input.key_point_vectors.size());
  std::optional<detail::NormedVectors> answer_vectors;  // built when a point first needs them
  for (std::size_t i = 0; i < graded_points; ++i) {
    // One opposing sentence is enough to deny the point, even when another sentence states it
    // correctly.
    const bool opposed = std::any_of(sentences.begin(), sentences.end(),
                                     [&](const AnswerSentence& s) { return conflicts_with(s, g.point_sides[i]); });
    const bool contradicted = std::any_of(sentences.begin(), sentences.end(), [&](const AnswerSentence& s) {
      return std::find(s.conflicts.begin(), s.conflicts.end(), i) != s.conflicts.end();
    });
    bool covered = false;
    if (!opposed && !contradicted) {
      // The token share is tried first, so the answer vectors are normed only if some point falls
      // short of it.
      covered = token_share(points[i].tokens, answer_tokens) >= overlap_threshold ||
                detail::max_cosine(input.key_point_vectors[i],
                                   answer_vectors ? *answer_vectors
                                                  : answer_vectors.emplace(detail::normed(input.answer_sentence_vectors))) >=
                    similarity_threshold;
    }
    (covered ? result.covered : result.not_mentioned).push_back(i);
  }

  // Sentences without a vector are not reported, though their tokens and conflicts have already
  // influenced the points above.
  const std::size_t graded_sentences = std::min(input.answer_sentences.size(), input.answer_sentence_vectors.size());
  for (std::size_t j = 0; j < graded_sentences; ++j) {
    if (sentence_not_in_notes(g, input.answer_sentences[j], sentences[j], input.answer_sentence_vectors[j], note_tokens)) {
      result.not_in_notes.push_back(j);
    }
  }
  // Without key points the coverage is 0, which also avoids dividing by zero.
  result.coverage = input.key_points.empty() ? 0.0
                                             : static_cast<double>(result.covered.size()) /
                                                   static_cast<double>(input.key_points.size());
  return result;
}

}  // namespace velmorrith::coverage
