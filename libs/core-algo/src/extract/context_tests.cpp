/*
 * Decides which units of a passage may carry a question or heading as context for the question
 * being asked. unit_context runs the tests for each unit: first the unit's own question, by either
 * of two comparisons, then its heading. The comparisons work on lower-case words and pass over
 * stop words and words under three characters. Apart from that, question_word_frequencies counts
 * in how many items each question word occurs, with the lookup left to the caller.
 */
#include "velmorrith/core-algo/extract/context_tests.hpp"

#include <array>

#include "extract/char_kit.hpp"
#include "velmorrith/core-algo/extract/answer_words.hpp"
#include "velmorrith/core-algo/extract/name_parts.hpp"
#include "velmorrith/core-algo/extract/words.hpp"

namespace velmorrith::sentence {
namespace {

namespace kit = extract::kit;
using velmorrith::words::alnum_words_lower;

// Words of one or two characters need no entry here, as is_content_word rejects them by length.
constexpr std::array<std::string_view, 33> kStopWords = {
    "how",   "what",  "who",   "whom", "whose", "when", "where", "why",  "which", "are",  "was",
    "were",  "been",  "does",  "did",  "can",   "could", "should", "would", "will", "the", "and",
    "for",   "there", "you",   "your", "our",   "any",  "has",   "have", "its",   "with", "from"};
static_assert(kStopWords.size() == 33);

constexpr std::array<std::string_view, 11> kQuantityWords = {"long", "many", "much",   "four", "five", "often",
                                                             "limit", "three", "number", "one", "two"};
// "cap" is a cue but is missing from kQuantityWords, so it also counts as a core word that the
// question must contain.
constexpr std::array<std::string_view, 7> kQuantityCues = {"cap", "long", "many", "much", "often", "limit", "number"};
constexpr std::array<std::string_view, 29> kNumberWords = {
    "one",   "two",    "three",  "four",  "five",    "six",    "seven", "eight", "nine", "ten",
    "eleven", "twelve", "first", "second", "third",  "fourth", "fifth", "sixth", "seventh", "eighth",
    "ninth", "tenth",  "long",   "many",  "much",    "often",  "limit", "number", "cap"};
static_assert(kNumberWords.size() == 29);
constexpr std::array<std::string_view, 6> kWhOpeners = {"where", "what", "when", "why", "how", "who"};

// Length is counted in characters, not bytes, so accented letters don't make a short word pass.
bool is_content_word(std::string_view w) { return unicode::char_count(w) >= 3 && !kit::one_of(w, kStopWords); }

bool is_number_word(std::string_view w) { return kit::one_of(w, kNumberWords) || kit::has_ascii_digit(w); }

}  // namespace

// Each content word of the asked question must be found in the context question or the heading
// trail, and at least two in the context question itself. With three content words, two found
// there and the third in the trail is enough; one there and two in the trail is not. A question
// with a single content word can't pass.
bool context_covers_question(const WordSet& question_words, std::string_view context_question,
                             std::string_view heading_trail) {
  auto x = alnum_words_lower(context_question);
  auto t = alnum_words_lower(heading_trail);
  std::size_t content = 0, in_x = 0, covered = 0;
  for (const std::string& w : question_words) {
    if (!is_content_word(w)) continue;
    ++content;
    bool found_x = matches_name_part(w, x);
    if (found_x) ++in_x;
    if (found_x || matches_name_part(w, t)) ++covered;
  }
  return content > 0 && in_x >= 2 && covered == content;
}

// Works the other way round from context_covers_question: here the words of the context question
// have to appear, by stem, in the asked question.
bool context_question_matches(std::string_view question, std::string_view context_question,
                              std::string_view heading_trail) {
  auto q = alnum_words_lower(question);
  WordSet s1;
  for (const std::string& w : q) s1.insert(name_parts::light_stem(w));
  std::vector<std::string> k;
  for (std::string& w : alnum_words_lower(context_question)) {
    if (is_content_word(w)) k.push_back(std::move(w));
  }
  std::size_t core = 0;
  for (const std::string& w : k) {
    // Quantity words are neither required nor counted, since the asked question may word the
    // amount differently. In "how many retries does the upload worker make" the core words are
    // retries, upload, worker and make, so the count is 4.
    if (kit::one_of(w, kQuantityWords)) continue;
    ++core;
    if (!s1.contains(name_parts::light_stem(w))) return false;
  }
  if (core < 3) return false;
  bool cue = std::any_of(k.begin(), k.end(), [](const std::string& w) { return kit::one_of(w, kQuantityCues); });
  // If the context question asks for an amount, the asked question has to mention one too, as a
  // digit or as a number word.
  if (cue && std::none_of(q.begin(), q.end(), [](const std::string& w) { return is_number_word(w); })) return false;
  WordSet s2;
  for (const std::string& w : k) s2.insert(name_parts::light_stem(w));
  for (const std::string& w : alnum_words_lower(heading_trail)) s2.insert(name_parts::light_stem(w));
  // Reads the original question, because `q` has lost its capitals. Each capitalised word of two
  // or more characters, often a name, must be in the context question or the trail; otherwise the
  // two may be about different things.
  for (std::string_view piece : kit::alnum_runs(question)) {
    if (unicode::char_count(piece) < 2 || !unicode::is_uppercase(kit::first_char(piece))) continue;
    if (!s2.contains(name_parts::light_stem(unicode::to_lower(piece)))) return false;
  }
  return true;
}

// Needs the same opening question word in both, then compares the remaining content words exactly,
// without stems. A heading that is itself a question is turned down.
bool heading_matches_question(std::string_view question, std::string_view heading) {
  auto h = alnum_words_lower(heading);
  if (h.empty() || !kit::one_of(h.front(), kWhOpeners)) return false;
  auto q = alnum_words_lower(question);
  if (q.empty() || q.front() != h.front()) return false;
  if (ends_with_question(heading)) return false;
  std::size_t n = 0, m = 0;
  for (std::size_t i = 1; i < h.size(); ++i) {
    if (!is_content_word(h[i])) continue;
    ++n;
    if (std::find(q.begin(), q.end(), h[i]) != q.end()) ++m;
  }
  if (n == 0) return false;
  if (m == n) return true;
  if (n < 3) return false;
  // One missing word is forgiven from three content words on: 2 of 3 passes, 1 of 2 doesn't.
  return m + 1 == n;
}

// The result has one entry per unit in the same order, empty where nothing matched. The entries
// are views of the units' text, which must outlive them. The heading is also tried when a unit has
// a question that failed.
std::vector<std::optional<std::string_view>> unit_context(std::span<const PassageUnit> units,
                                                          const WordSet& question_words,
                                                          std::string_view question) {
  std::vector<std::optional<std::string_view>> out;
  out.reserve(units.size());
  for (const PassageUnit& u : units) {
    std::optional<std::string_view> c;
    if (u.question && (context_covers_question(question_words, *u.question, u.heading_trail) ||
                       context_question_matches(question, *u.question, u.heading_trail))) {
      c = *u.question;
    } else if (u.heading && heading_matches_question(question, *u.heading)) {
      c = *u.heading;
    }
    out.push_back(c);
  }
  return out;
}

// Calls `contains` once for each pair of word and item. A word found nowhere still gets an entry,
// with count 0.
std::unordered_map<std::string, std::size_t> question_word_frequencies(
    const WordSet& question_words, std::size_t n, const std::function<bool(std::size_t, const std::string&)>& contains) {
  std::unordered_map<std::string, std::size_t> df;
  for (const std::string& w : question_words) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += contains(i, w) ? 1 : 0;
    df.emplace(w, count);
  }
  return df;
}

}  // namespace velmorrith::sentence
