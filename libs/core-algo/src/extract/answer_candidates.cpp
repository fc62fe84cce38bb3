/*
 * Ranks the sentences of passages as candidate answers to a question. answer_candidates turns the
 * spans into units, filters out those about contrasted or only partly matching names, and then
 * counts how many of the remaining units hold each question word. Those counts drive the rest:
 * they weigh each word by its rarity, and they decide when a label or heading is put before the
 * text. The filters have to run first, because the word sets, contexts and labels are all indexed
 * by a unit's place in the filtered list.
 */
#include "velmorrith/core-algo/extract/answer_candidates.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>

#include "extract/char_kit.hpp"
#include "extract/answer_word_lists.hpp"
#include "velmorrith/core-algo/extract/answer_words.hpp"
#include "velmorrith/core-algo/extract/context_tests.hpp"
#include "velmorrith/core-algo/extract/contrast.hpp"
#include "velmorrith/core-algo/extract/name_parts.hpp"
#include "velmorrith/core-algo/extract/passage_units.hpp"
#include "velmorrith/core-algo/extract/word_match.hpp"
#include "velmorrith/core-algo/extract/words.hpp"

namespace velmorrith::sentence {
namespace {

namespace kit = extract::kit;
using instant_answer::AnswerCandidate;
using velmorrith::words::alnum_words_lower;

// A label is not added on the strength of these words alone, see unit_labels.
constexpr std::array<std::string_view, 33> kLabelStopWords = {
    "how",   "what",  "who",   "whom", "whose", "when", "where", "why",  "which", "are",  "was",
    "were",  "been",  "does",  "did",  "can",   "could", "should", "would", "will", "the", "and",
    "for",   "there", "you",   "your", "our",   "any",  "has",   "have", "its",   "with", "from"};
static_assert(kLabelStopWords.size() == 33);

// Openers that point back to something named earlier. prefix_heading treats a sentence starting
// with one as in need of its heading.
constexpr std::array<std::string_view, 9> kReferenceWords = {"it", "he", "its", "she", "his", "her", "they", "them", "their"};

// Duplicates and case differences collapse: "Tea tea" gives one entry. The strings are moved out
// of the temporary list rather than copied.
WordSet word_set(std::string_view text) {
  auto w = alnum_words_lower(text);
  return WordSet(std::make_move_iterator(w.begin()), std::make_move_iterator(w.end()));
}

// Keeps a target or anchor only when at most half of the units hold it.
bool rare_among(std::span<const PassageUnit> units, std::string_view phrase) {
  // Doubling the count avoids fractions: of 5 units, 2 holders pass (4 <= 5) and 3 do not (6 > 5).
  // A phrase that no unit holds passes too.
  std::size_t k = 0;
  for (const PassageUnit& u : units) k += contrast::contains_whole_phrase(u.text, phrase) ? 1 : 0;
  return 2 * k <= units.size();
}

// Drops the units that mention a name the question only contrasts with, or an anchor from
// since_anchors. Phrases held by more than half of the units are ignored, as they would remove
// most of the passage.
void contrast_filter(std::string_view question, std::vector<PassageUnit>& units) {
  std::vector<contrast::ContrastTarget> targets;
  for (auto& t : contrast::contrast_targets(question)) {
    if (rare_among(units, t.name)) targets.push_back(std::move(t));
  }
  std::vector<std::string> anchors;
  for (auto& a : contrast::since_anchors(question)) {
    if (rare_among(units, a)) anchors.push_back(std::move(a));
  }
  if (targets.empty() && anchors.empty()) return;
  std::vector<bool> flagged(units.size());
  std::size_t count = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    bool f = contrast::matches_any_phrase(targets, units[i].text);
    for (std::size_t a = 0; a < anchors.size() && !f; ++a) f = contrast::contains_whole_phrase(units[i].text, anchors[a]);
    flagged[i] = f;
    count += f ? 1 : 0;
  }
  // If each unit is flagged, none is dropped, so this filter never empties a list that had units.
  if (count == 0 || count == units.size()) return;
  std::vector<PassageUnit> kept;
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Units are moved only now, after all flags are set, because the tests above read their texts.
    if (!flagged[i]) kept.push_back(std::move(units[i]));
  }
  units = std::move(kept);
}

// Drops the units that partial_name_flags marks, with flags[i] belonging to units[i]. The list may
// end up empty, in which case answer_candidates returns no candidates.
void name_filter(std::string_view question, std::vector<PassageUnit>& units) {
  std::vector<std::string> texts;
  texts.reserve(units.size());
  for (const PassageUnit& u : units) texts.push_back(u.text);
  auto flags = name_parts::partial_name_flags(question, texts);
  if (std::find(flags.begin(), flags.end(), true) == flags.end()) return;
  std::vector<PassageUnit> kept;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (!flags[i]) kept.push_back(std::move(units[i]));
  }
  units = std::move(kept);
}

// A word that the question writes only inside coded names ("src" and "new" of
// "src_callback_new") is held only by a sentence holding one of those names whole: else
// "src_callback_read" would hold most of "src_callback_new". Each such word, with the names
// that hold it.
std::unordered_map<std::string, std::vector<std::string>> name_only_words(std::string_view question) {
  std::unordered_map<std::string, std::vector<std::string>> name_only;
  const std::vector<CodedName> names = coded_names(question);
  std::string rest(question);
  for (const CodedName& c : names) {
    // Blanking with spaces instead of erasing keeps the offsets of later names valid and keeps the
    // neighbouring words apart.
    for (std::size_t k = c.start; k < c.end; ++k) rest[k] = ' ';
  }
  const WordSet outside = word_set(rest);
  for (const CodedName& c : names) {
    for (const std::string& part : word_set(c.name)) {
      // In "is new set by src_callback_new", "new" also stands outside the name, so only "src" and
      // "callback" are tied to it.
      if (!outside.contains(part)) name_only[part].push_back(c.name);
    }
  }
  return name_only;
}

// Per unit without a context, the label given at its start when the label holds a rare question
// word the unit lacks.
std::vector<std::optional<std::string>> unit_labels(std::span<const PassageUnit> units,
                                                    std::span<const CandidateLabel> labels,
                                                    std::span<const std::optional<std::string_view>> context,
                                                    const WordSet& q, std::span<const WordSet> w,
                                                    const std::unordered_map<std::string, std::size_t>& df) {
  const std::size_t n = units.size();
  std::vector<std::optional<std::string>> label(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (context[i]) continue;
    // A label belongs to a unit only if source and start offset both match exactly. The first such
    // label decides, and later ones for the same spot are not tried.
    auto it = std::find_if(labels.begin(), labels.end(), [&](const CandidateLabel& l) {
      return l.source == units[i].source && l.offset == units[i].start;
    });
    if (it == labels.end()) continue;
    for (const std::string& lw : alnum_words_lower(it->text)) {
      // The test against `q` must come before df.at, which throws for a missing key, as `df` is
      // built for question words. The last condition keeps words held by at most half of the
      // units: with 6 units, 3 holders pass and 4 do not.
      if (q.contains(lw) && !w[i].contains(lw) && !kit::one_of(lw, kLabelStopWords) && 2 * df.at(lw) <= n) {
        label[i] = it->text;
        break;
      }
    }
  }
  return label;
}

// The question's function words ("the", "what", "is") stand in nearly every sentence and tell
// nothing about which one answers; counted at a weight of at least 1 each, a sentence sharing
// four of them outranks one holding the single rare word the question is about. They weigh only
// in a question made of nothing else. The words weighed, pointing into `q`.
std::vector<const std::string*> weighed_words(const WordSet& q) {
  std::vector<const std::string*> weighed;
  for (const std::string& word : q) {
    if (!answer_words::in(answer_words::kContentStopWords, word)) weighed.push_back(&word);
  }
  // For "what is it" each word is a stop word, so without this fallback no word would count and
  // only position would rank the units.
  if (weighed.empty()) {
    for (const std::string& word : q) weighed.push_back(&word);
  }
  return weighed;
}

}  // namespace

// Puts the heading before a text that points back to it, but only if the heading adds enough
// question words the text lacks. In all other cases, an empty text or a heading that is itself a
// question included, the text comes back unchanged.
std::string prefix_heading(std::string_view text, const std::optional<std::string>& heading,
                           const std::unordered_map<std::string, std::size_t>& df, std::size_t n) {
  if (!heading || ends_with_question(*heading)) return std::string(text);
  auto hw = alnum_words_lower(*heading);
  auto tw = alnum_words_lower(text);
  bool reference = !tw.empty() && kit::one_of(tw.front(), kReferenceWords);
  // "The window closes in May" under "Refund window" counts as pointing back, since the word after
  // "the" is the heading's last.
  if (!reference && !tw.empty() && tw.front() == "the" && tw.size() >= 2 && !hw.empty() && tw[1] == hw.back()) reference = true;
  if (!reference) return std::string(text);
  WordSet capitalised;
  for (std::string_view w : kit::alnum_runs(*heading)) {
    if (unicode::is_uppercase(kit::first_char(w))) capitalised.insert(unicode::to_lower(w));
  }
  WordSet m;
  for (const std::string& w : hw) {
    if (!capitalised.contains(w) || std::find(tw.begin(), tw.end(), w) != tw.end()) continue;
    auto it = df.find(w);
    // `df` knows question words only, so a heading word the question lacks is not found and does
    // not count.
    if (it != df.end() && 2 * it->second <= n) m.insert(w);
  }
  // Two such words are needed, or one if it is the whole heading. Under "Notes on charging time",
  // with "charging" and "time" both rare question words, "It takes an hour" becomes "Notes on
  // charging time: It takes an hour".
  if (m.size() >= 2 || (m.size() == 1 && hw.size() == 1)) return *heading + ": " + std::string(text);
  return std::string(text);
}

std::vector<AnswerCandidate> answer_candidates(std::string_view question, std::span<const SentenceSpan> spans,
                                               std::span<const CandidateLabel> labels, std::size_t limit) {
  std::vector<PassageUnit> units = passage_units(spans);
  if (units.empty()) {
    // When no units come out of the spans, each span becomes a unit itself, with the last three
    // fields left empty.
    for (const SentenceSpan& s : spans) units.push_back({s.source, s.text, s.start, s.end, s.index, {}, {}, {}});
  }
  contrast_filter(question, units);
  name_filter(question, units);

  // Fixed after the filters. Changing `units` below this point would put the vectors indexed
  // alongside it out of step.
  const std::size_t n = units.size();
  const WordSet q = word_set(question);
  const bool keyword = is_keyword_query(question);
  std::vector<WordSet> w(n), st(n);
  for (std::size_t i = 0; i < n; ++i) {
    w[i] = word_set(units[i].text);
    st[i] = subject_check::stem_word_set(w[i]);
  }
  std::unordered_map<std::string, std::string> stem_of;
  // Has an entry for each question word, so the lookup with at() in `contains` holds as long as it
  // is asked about words of `q` only.
  for (const std::string& word : q) stem_of.emplace(word, name_parts::light_stem(word));
  const auto name_only = name_only_words(question);
  // Stays empty when no word is tied to a name. `contains` indexes it only after finding a word in
  // `name_only`, so the empty vector is never read.
  std::vector<WordSet> unit_names(name_only.empty() ? 0 : n);
  for (std::size_t i = 0; i < unit_names.size(); ++i) {
    for (CodedName& c : coded_names(units[i].text)) unit_names[i].insert(std::move(c.name));
  }
  // A unit holds a word if it has the word itself or, for a keyword query, one with the same stem.
  // A word tied to coded names also needs one of those names whole: for a question on
  // src_callback_new, a unit with src_callback_read and a plain "new" does not hold "new".
  auto contains = [&](std::size_t i, const std::string& word) {
    if (!w[i].contains(word) && !(keyword && st[i].contains(stem_of.at(word)))) return false;
    const auto only = name_only.find(word);
    if (only == name_only.end()) return true;
    return std::any_of(only->second.begin(), only->second.end(),
                       [&](const std::string& name) { return unit_names[i].contains(name); });
  };
  auto df = question_word_frequencies(q, n, contains);
  std::unordered_map<std::string, double> idf;
  for (const auto& [word, count] : df) {
    // The rarer the word, the higher its weight: with 9 units, 1 holder gives ln(10/2) + 1, about
    // 2.61, and 9 holders give ln(1) + 1 = 1. Adding 1 to the count avoids a division by zero for
    // a word no unit holds.
    idf.emplace(word, std::log(static_cast<double>(n + 1) / static_cast<double>(count + 1)) + 1.0);
  }
  auto context = unit_context(units, q, question);

  const auto label = unit_labels(units, labels, context, q, w, df);

  // The text shown gets at most one lead-in: the context first, else the label, else possibly the
  // heading. c.text remains the bare sentence.
  auto build = [&](std::size_t i, double score) {
    const PassageUnit& u = units[i];
    AnswerCandidate c{u.source, u.text, u.start, u.end, u.index, {}, std::nullopt, score, context[i].has_value()};
    if (context[i]) {
      c.display = std::string(*context[i]) + " " + u.text;
      // A context equal to the unit's own question is shown but not recorded as a heading.
      if (!u.question || *u.question != *context[i]) c.heading = std::string(*context[i]);
    } else if (label[i]) {
      c.display = *label[i] + " " + u.text;
    } else {
      c.display = prefix_heading(u.text, u.heading, df, n);
    }
    return c;
  };

  std::vector<AnswerCandidate> out;
  // With no words to weigh, the first `limit` units are returned in passage order, all with score
  // 0.
  if (q.empty() || n == 0) {
    for (std::size_t i = 0; i < n && i < limit; ++i) out.push_back(build(i, 0.0));
    return out;
  }
  const std::vector<const std::string*> weighed = weighed_words(q);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Words of the context or label earn weight as well, since `contains` sees only the unit's own
    // text.
    WordSet extra;
    if (context[i]) {
      extra = word_set(*context[i]);
    } else if (label[i]) {
      extra = word_set(*label[i]);
    }
    // A small bonus for early sentences: 0.1 at index 0, 0.05 at index 1. Each word weighs at
    // least 1, so position can't make up for a missing word.
    double score = 0.1 / static_cast<double>(units[i].index + 1);
    for (const std::string* word : weighed) {
      if (contains(i, *word) || extra.contains(*word)) score += idf.at(*word);
    }
    out.push_back(build(i, score));
  }
  // The sort is stable, so candidates that compare equal keep their passage order. The cut to
  // `limit` has to follow it, or good late sentences would be lost.
  std::stable_sort(out.begin(), out.end(),
                   [](const AnswerCandidate& a, const AnswerCandidate& b) { return score_order(a.relevance, b.relevance); });
  if (out.size() > limit) out.resize(limit);
  return out;
}

}  // namespace velmorrith::sentence
