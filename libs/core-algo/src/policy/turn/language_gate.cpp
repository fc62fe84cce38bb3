/*
 * Judges language and question form from script counts, stop words and word endings, keeping no
 * state between calls. non_english_script samples the start of a text, settles on script alone if
 * it can, and otherwise lets the longer sentences vote through non_english_sentence.
 * japanese_verdict runs an ordered chain of phrase and ending tests in which the first match wins.
 * confidence_band stands apart: it maps a score to a band and lets the opening words of a question
 * lift a low one.
 */
#include "velmorrith/core-algo/policy/turn/language_gate.hpp"

#include "policy/turn/language_gate_lists.hpp"
#include "extract/policy_text.hpp"
#include "velmorrith/core-algo/policy/turn/question_class.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::language_gate {
namespace {

using turn_policy::detail::in_list;
using turn_policy::detail::is_letter;

// Bounds the work on long input; whatever follows the sample has no influence on
// non_english_script.
constexpr std::size_t kScriptSampleChars = 4000;

struct ScriptCount {
  std::size_t latin = 0;
  std::size_t non_latin = 0;
};

ScriptCount count_script(std::string_view text) {
  ScriptCount count;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = unicode::decode_next(text, pos);
    if (!is_letter(c)) continue;
    // U+024F closes Latin Extended-B, so é and ß count as Latin, while Greek, Cyrillic, kana and
    // kanji do not.
    if (c < 0x250) {
      ++count.latin;
    } else {
      ++count.non_latin;
    }
  }
  return count;
}

// Strict comparison: a tie, or a text without letters (0 > 0), yields false.
bool is_mostly_non_latin(const ScriptCount& c) { return c.non_latin > c.latin; }

// Calls fn for every maximal run of letters.
template <class Fn>
void for_each_letter_run(std::string_view text, Fn fn) {
  std::size_t pos = 0;
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    const std::size_t here = pos;
    const char32_t c = unicode::decode_next(text, pos);
    if (is_letter(c)) {
      if (start == std::string_view::npos) start = here;
    } else if (start != std::string_view::npos) {
      fn(text.substr(start, here - start));
      start = std::string_view::npos;
    }
  }
  // A run that reaches the end of the text has no later non-letter to close it, so it is reported
  // here.
  if (start != std::string_view::npos) fn(text.substr(start));
}

// The ranges leave out the middle dot U+30FB and the long-vowel mark U+30FC, so neither marks a
// text as Japanese by itself.
bool is_kana(char32_t c) { return (c >= 0x3041 && c <= 0x309F) || (c >= 0x30A1 && c <= 0x30FA); }

bool is_foreign_stop_word(std::string_view w) {
  return in_list(lists::kFrenchStopWords, w) || in_list(lists::kSpanishStopWords, w) ||
         in_list(lists::kPortugueseItalianStopWords, w) || in_list(lists::kGermanStopWords, w) ||
         in_list(lists::kHindiStopWords, w);
}

bool ends_with_any(std::string_view s, turn_policy::detail::WordSpan endings) {
  for (std::string_view e : endings) {
    if (s.ends_with(e)) return true;
  }
  return false;
}

bool contains_any(std::string_view s, turn_policy::detail::WordSpan parts) {
  for (std::string_view p : parts) {
    if (s.find(p) != std::string_view::npos) return true;
  }
  return false;
}

// Question marks are absent because japanese_verdict tests for them before it strips these
// characters.
bool is_core_trailer(char32_t c) {
  return unicode::is_white_space(c) || c == U'\u3002' || c == U'\u3001' || c == U'\uFF0E' || c == U'\uFF01' ||
         c == U'!' || c == U'.' || c == U',' || c == U'\u2026';
}

}  // namespace

bool mostly_non_latin(std::string_view text) { return is_mostly_non_latin(count_script(text)); }

bool non_english_sentence(std::string_view sentence) {
  if (mostly_non_latin(sentence)) return true;
  const std::string lowered = turn_policy::detail::lower(sentence);
  std::size_t english = 0;
  std::size_t foreign = 0;
  for_each_letter_run(lowered, [&](std::string_view w) {
    if (in_list(lists::kEnglishStopWords, w)) {
      ++english;
    } else if (is_foreign_stop_word(w)) {
      ++foreign;
    }
  });
  // A single English stop word vetoes the verdict, and one foreign hit is not enough. "Wo ist der
  // Server" has three foreign hits and no English one: true. "Tom was late" has one, since "was"
  // is in the German list: false.
  return english == 0 && foreign >= 2;
}

bool non_english_script(std::string_view text) {
  const std::string_view prefix = unicode::truncate_chars(text, kScriptSampleChars);
  if (mostly_non_latin(prefix)) return true;
  std::size_t judged = 0;
  std::size_t non_english = 0;
  std::size_t from = 0;
  // The <= admits from == size after a closing delimiter; the search then finds nothing and the
  // empty last piece ends the loop.
  while (from <= prefix.size()) {
    const std::size_t cut = prefix.find_first_of("\n!.?", from);
    const std::string_view sentence =
        prefix.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from);
    std::size_t words = 0;
    for_each_letter_run(sentence, [&](std::string_view) { ++words; });
    // Shorter pieces abstain, as they hold too few words for the stop-word count to mean much.
    if (words >= 4) {
      ++judged;
      if (non_english_sentence(sentence)) ++non_english;
    }
    if (cut == std::string_view::npos) break;
    from = cut + 1;
  }
  // Needs a strict majority: 2 of 3 gives 4 > 3, true; 1 of 2 gives 2 > 2, false; no judged
  // sentence gives 0 > 0, false.
  return 2 * non_english > judged;
}

bool text_has_kana(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_kana(unicode::decode_next(text, pos))) return true;
  }
  return false;
}

std::optional<QuestionTier> japanese_verdict(std::string_view text) {
  // Text written wholly in kanji also gets no verdict. Past this point t holds at least one kana,
  // so it is not empty.
  if (!text_has_kana(text)) return std::nullopt;
  const std::string_view t = unicode::trim(text);
  const char32_t last = turn_policy::detail::last_char(t);
  if (last == U'\uFF1F' || last == U'?') return QuestionTier::LikelyQuestion;

  std::string_view core = t;
  while (!core.empty() && is_core_trailer(turn_policy::detail::last_char(core))) {
    core = turn_policy::detail::drop_last_char(core);
  }

  if (contains_any(core, lists::kJapanesePleasantries)) return QuestionTier::LikelyNotQuestion;
  // Has to precede the request endings: お待ちください also ends in ください and would come out as a
  // question.
  if (ends_with_any(core, lists::kJapaneseCourtesyRequests)) return QuestionTier::LikelyNotQuestion;
  // Compared with the whole core, and before the か test, which そうですか would otherwise pass.
  if (in_list(lists::kJapaneseAcknowledgements, core)) return QuestionTier::LikelyNotQuestion;

  constexpr std::string_view ka = "か";
  // A bare か and the listing particle とか are not taken as questions; 行きますか is.
  if (core.ends_with(ka) && core.size() > ka.size() && !core.ends_with("とか")) return QuestionTier::LikelyQuestion;
  for (std::string_view ending : {std::string_view("かね"), std::string_view("かな"), std::string_view("かい")}) {
    if (core.ends_with(ending) && core.size() > ending.size()) {
      const std::string_view before = core.substr(0, core.size() - ending.size());
      if (!before.ends_with("と")) return QuestionTier::LikelyQuestion;
    }
  }
  if (ends_with_any(core, lists::kJapaneseRequestEndings)) return QuestionTier::LikelyQuestion;
  // 何です pairs a question word with a statement ending. Without this step the statement endings
  // below would call it LikelyNotQuestion.
  if ((core.ends_with("です") || core.ends_with("でした") || core.ends_with("だった")) &&
      contains_any(core, lists::kJapaneseQuestionWords)) {
    return QuestionTier::Uncertain;
  }
  if (ends_with_any(core, lists::kJapaneseStatementEndings)) return QuestionTier::LikelyNotQuestion;
  if (ends_with_any(core, lists::kJapanesePlainEndings)) return QuestionTier::LikelyNotQuestion;
  return QuestionTier::Uncertain;
}

// Returns fewer than n words for short text. A piece that trims to nothing still takes a slot as
// an empty string.
std::vector<std::string> first_words(std::string_view text, std::size_t n) {
  std::vector<std::string> words;
  for (std::string_view piece : unicode::split_white_space(text)) {
    if (words.size() == n) break;
    words.push_back(turn_policy::detail::lower(turn_policy::detail::trim_non_alnum(piece)));
  }
  return words;
}

// "why" counts only with a listed auxiliary after it, so "why does" passes and "why not" fails;
// "now" needs "that".
bool opens_with_premise_or_why(std::string_view question) {
  const std::vector<std::string> w = first_words(question, 2);
  if (w.empty()) return false;
  if (w[0] == "now") return w.size() == 2 && w[1] == "that";
  if (w[0] == "why") {
    if (w.size() < 2) return false;
    for (std::string_view aux : {"do", "is", "did", "are", "was", "does", "were", "must"}) {
      if (w[1] == aux) return true;
    }
    return false;
  }
  return w[0] == "since" || w[0] == "given";
}

// Expects high >= low, or Medium cannot be reached by score. With high 0.8 and low 0.5, a score of
// 0.3 on an own-codebase question opening "why does" gives Medium, another opening gives
// LowOwnCode, and a question not about the codebase gives Low.
ConfidenceBand confidence_band(std::string_view question, double score, double high, double low) {
  if (score >= high) return ConfidenceBand::High;
  if (score >= low) return ConfidenceBand::Medium;
  if (!question_class::asks_own_codebase(question)) return ConfidenceBand::Low;
  if (score > 0.0 && opens_with_premise_or_why(question)) return ConfidenceBand::Medium;
  return ConfidenceBand::LowOwnCode;
}

}  // namespace velmorrith::language_gate
