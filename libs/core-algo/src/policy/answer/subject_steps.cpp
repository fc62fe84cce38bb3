// The sub-steps of the subject check: names the passage lacks or replaces, sibling bullets,
// shaped tokens elsewhere in the passage, and topic words.

#include <algorithm>
#include <unordered_set>

#include "extract/answer_word_lists.hpp"
#include "policy/answer/subject_text.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/policy/turn/language_gate.hpp"
#include "velmorrith/core-algo/policy/answer/subject_check.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::subject_check {
namespace {

using answer_words::in;
using detail::ascii_iequal;
using detail::ascii_lower;
using detail::is_heading_line;
using detail::lines_of;

// Whether at most half of `total` texts hold the thing.
bool at_most_half(std::size_t count, std::size_t total) { return 2 * count <= total; }

// The space after the mark is required, so "-5 degrees" or "**bold**" is no bullet.
bool is_bullet_line(std::string_view line) {
  const std::string_view rest = unicode::trim_start(line);
  return rest.starts_with("- ") || rest.starts_with("* ");
}

// Without leading white space, the first "." or ")" comes after 1 to 3 ASCII digits.
bool is_numbered_item(std::string_view line) {
  const std::string_view rest = unicode::trim_start(line);
  const std::size_t mark = rest.find_first_of(".)");
  // "12. Pay" has its mark at 2 and passes; "1234. Pay" has it at 4 and fails, and ". Pay" fails
  // with no digits before the mark.
  if (mark == std::string_view::npos || mark == 0 || mark > 3) return false;
  return std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(mark),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view strip_possessive(std::string_view t) {
  if (t.size() > 1 && t.ends_with("'s")) {
    t.remove_suffix(2);
  } else if (t.size() > 3 && t.ends_with("\u2019s")) {
    // The typographic apostrophe takes three bytes in UTF-8, so with the "s" four bytes go.
    t.remove_suffix(4);
  }
  return t;
}

// Decodes the first character instead of reading the first byte, so a capital outside ASCII counts
// too.
bool starts_upper(std::string_view s) {
  if (s.empty()) return false;
  std::size_t p = 0;
  return unicode::is_uppercase(unicode::decode_next(s, p));
}

bool starts_lower(std::string_view s) {
  if (s.empty()) return false;
  std::size_t p = 0;
  return unicode::is_lowercase(unicode::decode_next(s, p));
}

// An empty string gives true; the callers here pair this with a minimum length.
bool all_letters(std::string_view s) {
  for (std::size_t p = 0; p < s.size();) {
    if (!unicode::is_alphabetic(unicode::decode_next(s, p))) return false;
  }
  return true;
}

// The contrast guard of name_words for a run that starts at token s >= 1: true when it stands.
bool run_stands(std::span<const std::string_view> toks, std::size_t s) {
  // With s == 0 this subtraction would wrap, hence the precondition. For "instead of the Falcon",
  // s is 3: "the" and then "of" are stepped over, and "instead" is the word looked up among the
  // contrast words.
  std::size_t k = s - 1;
  if (const std::string lk = detail::lower(toks[k]); lk == "a" || lk == "an" || lk == "the") {
    if (k == 0) return true;
    --k;
  }
  if (detail::lower(toks[k]) == "of") {
    if (k == 0) return true;
    --k;
  }
  return !in(answer_words::kContrastWords, detail::lower(toks[k]));
}

// A byte position clamped into the text and moved back onto a character start.
std::size_t clamp_position(std::string_view text, std::size_t position) {
  return unicode::floor_boundary(text, std::min(position, text.size()));
}

}  // namespace

// The passage is text 0 and the others follow from 1, an order that the index arguments in this
// file rely on. The texts are views, so the caller must keep them alive.
SubjectTexts::SubjectTexts(std::string_view passage, std::span<const std::string_view> others) {
  texts_.reserve(others.size() + 1);
  texts_.push_back(passage);
  texts_.insert(texts_.end(), others.begin(), others.end());
  lowered_.resize(texts_.size());
}

const std::string& SubjectTexts::lowered(std::size_t i) const {
  // Most checks find the question's names in the passage and never read the other texts.
  if (!lowered_[i]) lowered_[i] = detail::lower(texts_[i]);
  // The reference stays valid because the vector keeps its size after construction. Filling the
  // cache happens inside const methods, so const access from several threads needs a lock.
  return *lowered_[i];
}

bool SubjectTexts::contains(std::size_t i, std::string_view phrase) const {
  const std::string p = detail::lower(phrase);
  return !p.empty() && detail::phrase_in_lowered(lowered(i), p);
}

// Counts texts, not occurrences, and includes the passage; an empty phrase counts as found
// nowhere.
std::size_t SubjectTexts::count(std::string_view phrase) const {
  const std::string p = detail::lower(phrase);
  if (p.empty()) return 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < texts_.size(); ++i) n += detail::phrase_in_lowered(lowered(i), p) ? 1 : 0;
  return n;
}

bool SubjectTexts::has_name_word(std::size_t i, std::string_view word) const {
  // An ASCII word is looked up where it stands, which reads the text once more per word; after
  // a few such lookups the text's whole name list is read once and serves the rest, so a long
  // question costs one pass per text. Other words always use the list.
  if (name_sets_.empty()) name_sets_.resize(texts_.size());
  if (lookups_.empty()) lookups_.resize(texts_.size(), 0);
  auto& set = name_sets_[i];
  // Once the list exists it is used for ASCII words as well; until then only direct lookups raise
  // the counter.
  if (!set && lookups_[i] < kLookupsBeforeList &&
      std::all_of(word.begin(), word.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    ++lookups_[i];
    return detail::ascii_name_word_occurs(texts_[i], word);
  }
  if (!set) {
    set.emplace();
    // Stored names and looked-up words go through the same ASCII folding, which must stay equal on
    // both sides for the set to match.
    detail::each_name_word(texts_[i], [&](std::string_view w) { set->insert(ascii_lower(w)); });
  }
  return set->contains(ascii_lower(word));
}

// Looks for a question name that the passage lacks while the answer brings a different name. It
// returns the question's name only if no text holds it together with the answer's name.
std::optional<std::string> substituted_name(std::string_view question, std::string_view answer,
                                            const SubjectTexts& texts) {
  const std::vector<std::string_view> ws = detail::white_space_words(question);
  const std::string first = ws.empty() ? std::string() : detail::lower(ws.front());
  // A "who" or "whose" question expects a new name in its answer, so such a name is no sign of a
  // swap.
  if (first == "who" || first == "whose") return std::nullopt;
  const std::size_t n = texts.texts().size();
  const std::size_t others = n - 1;

  const std::vector<std::string_view> question_names = name_words(question);
  std::vector<std::string_view> missing;
  std::unordered_set<std::string_view> seen;
  for (std::string_view w : question_names) {
    if (!seen.insert(w).second) continue;  // a repeated name is missing once
    if (others == 0 || texts.contains(0, w)) continue;
    const std::size_t count = texts.count(w);  // the passage is not among them
    // With 4 texts a name found in 1 or 2 is kept, and one found in 3 is too common to point at a
    // subject. A name found nowhere is ignored.
    if (count >= 1 && at_most_half(count, n)) missing.push_back(w);
  }
  if (missing.empty()) return std::nullopt;

  std::optional<std::string_view> other_name;
  for (std::string_view a : name_words(answer)) {
    const bool matches_question = std::any_of(question_names.begin(), question_names.end(),
                                              [&](std::string_view q) { return names_match(a, q); });
    // The first answer name that matches no question name and stands in at most half of the texts
    // is taken; later ones are not considered.
    if (!matches_question && at_most_half(texts.count(a), n)) {
      other_name = a;
      break;
    }
  }
  if (!other_name) return std::nullopt;

  // One text holding both names suggests they belong together, so that missing name is passed over
  // and the next one tried.
  for (std::string_view m : missing) {
    bool together = false;
    for (std::size_t i = 0; i < n && !together; ++i) together = texts.contains(i, *other_name) && texts.contains(i, m);
    if (!together) return std::string(m);
  }
  return std::nullopt;
}

namespace {

// The lower-cased words Y of the passage's consecutive white-space word pairs (X, Y) in which a
// capitalised word X stands before Y: X (trimmed) has 2 or more characters, begins with an
// upper-case letter, is no determiner and no token of the question, and the untrimmed X does not
// end with a mark that separates two words.
std::unordered_set<std::string> capitalised_before(std::string_view passage,
                                                   const std::unordered_set<std::string>& question_tokens) {
  std::unordered_set<std::string> out;
  const std::vector<std::string_view> ws = detail::white_space_words(passage);
  for (std::size_t j = 1; j < ws.size(); ++j) {
    const std::string_view x = ws[j - 1];
    const char last = x.back();
    // Punctuation after X breaks the pair: in "Orion, invoice" the noun is not taken as belonging
    // to "Orion", whereas "Orion invoice" adds "invoice".
    if (last == ',' || last == '.' || last == ':' || last == ';' || last == '!' || last == '?') continue;
    const std::string_view xt = detail::trim_alnum(x);
    if (unicode::char_count(xt) < 2 || !starts_upper(xt)) continue;
    if (in(answer_words::kDeterminerWords, detail::lower(xt))) continue;
    if (question_tokens.contains(ascii_lower(xt))) continue;
    out.insert(detail::lower(detail::trim_alnum(ws[j])));
  }
  return out;
}

}  // namespace

// Goes through the question's runs of adjacent names and returns the first word that the passage
// lacks and that either some, but not all, other texts hold, or whose following noun the passage
// attaches to a different capitalised word.
std::optional<std::string> unmatched_name(std::string_view question, const SubjectTexts& texts) {
  const std::vector<std::string_view> toks = tokens(question);
  const std::span<const std::string_view> others = texts.others();
  std::unordered_set<std::string_view> passed;             // words that passed both text tests
  std::optional<std::unordered_set<std::string>> nouns;    // built on first need

  std::size_t i = 0;
  while (i < toks.size()) {
    if (!is_name_or_acronym(toks, i)) {
      ++i;
      continue;
    }
    const std::size_t s = i;
    std::size_t e = s + 1;
    while (e < toks.size() && is_name_or_acronym(toks, e)) ++e;
    // Moved past the run before the guard below, so that skipping a rejected run still advances
    // the loop.
    i = e;
    if (!run_stands(toks, s)) continue;

    // The noun after the run, when it is a plain word worth comparing.
    std::optional<std::string> noun;
    if (e < toks.size()) {
      std::string nl = detail::lower(toks[e]);
      if (unicode::char_count(nl) > 2 && all_letters(nl) && !in(answer_words::kDeterminerWords, nl)) {
        noun = std::move(nl);
      }
    }
    for (std::size_t t = s; t < e; ++t) {
      const std::string_view w = toks[t];
      // The passage and count tests depend on the word alone: a repeated name is read once.
      if (!passed.contains(w)) {
        if (texts.contains(0, w)) continue;
        std::size_t count = 0;
        for (std::size_t o = 0; o < others.size(); ++o) count += texts.contains(o + 1, w) ? 1 : 0;
        // With 3 other texts, a count of 1 or 2 returns the word at once. At 0 or 3 the spread of
        // the name says nothing, and the noun test decides.
        if (count >= 1 && count < others.size()) return std::string(w);
        passed.insert(w);
      }
      if (noun) {
        if (!nouns) {
          // The question's own tokens are left out of the capitalised words, so a name that the
          // question and the passage share cannot count as a rival.
          std::unordered_set<std::string> folded;  // the question's tokens, read only here
          for (std::string_view q : toks) folded.insert(ascii_lower(q));
          nouns = capitalised_before(texts.passage(), folded);
        }
        // For a question about the "Falcon invoice" and a passage with "Orion invoice", the noun
        // "invoice" is in the set and "Falcon" is returned.
        if (nouns->contains(*noun)) return std::string(w);
      }
    }
  }
  return std::nullopt;
}

// Returns a name from the passage's opening heading that seems to stand in for `name`: the passage
// lacks `name`, another text uses it as a name, and the question does not mention the heading's
// name.
std::optional<std::string> heading_name_instead(std::string_view question, const SubjectTexts& texts,
                                                std::string_view name) {
  if (texts.contains(0, name)) return std::nullopt;  // the cheaper of the two first tests
  if (language_gate::opens_with_premise_or_why(question)) return std::nullopt;
  const std::span<const std::string_view> others = texts.others();
  if (std::none_of(others.begin(), others.end(), [&](std::string_view o) { return used_as_name(o, name); })) {
    return std::nullopt;
  }
  std::string_view heading;
  for (std::string_view line : lines_of(texts.passage())) {
    const std::string_view t = unicode::trim(line);
    if (t.empty()) continue;
    heading = t;
    break;
  }
  // Only the first non-blank line is considered; a passage that opens with prose has no heading to
  // compare.
  if (heading.empty() || !is_heading_line(heading)) return std::nullopt;

  const std::span<const std::string_view> all = texts.texts();
  std::vector<std::string_view> candidates;
  // A capital in a heading may be mere title style, so a heading word becomes a candidate only if
  // some text also uses it as a name in running text.
  for (std::string_view c : name_words(heading)) {
    if (std::any_of(all.begin(), all.end(), [&](std::string_view t) { return used_as_name(t, c); })) {
      candidates.push_back(c);
    }
  }
  // A rare `name` set against a heading word found in more than half of the texts is no swap of
  // like for like, so nothing is reported.
  if (at_most_half(texts.count(name), all.size()) && any_common_word(candidates, all)) return std::nullopt;

  const std::string lowered_question = detail::lower(question);
  std::optional<std::string_view> picked;
  for (std::string_view c : candidates) {
    if (!detail::phrase_in_lowered(lowered_question, detail::lower(c))) {
      picked = c;
      break;
    }
  }
  if (!picked) return std::nullopt;

  for (std::string_view text : all) {
    for (std::string_view line : lines_of(text)) {
      std::size_t from = 0;
      while (from <= line.size()) {
        const std::size_t stop = line.find(". ", from);
        const std::string_view sentence = line.substr(from, stop == std::string_view::npos ? std::string_view::npos : stop - from);
        // A sentence holding both names suggests they are related, which rules out a replacement.
        // The exception is a parallel sentence such as "Falcon costs 5 and Orion costs 9", which
        // treats them as separate things.
        if (contains_phrase(sentence, *picked) && contains_phrase(sentence, name) &&
            !names_in_parallel(sentence, *picked, name)) {
          return std::nullopt;
        }
        if (stop == std::string_view::npos) break;
        from = stop + 2;
      }
    }
  }
  return std::string(*picked);
}

// Gathers the lower-case words directly after each name and reports whether one from each side
// matches: "costs" follows both names in "Falcon costs 5 and Orion costs 9". The names are
// compared with their case.
bool names_in_parallel(std::string_view text, std::string_view name1, std::string_view name2) {
  const std::vector<std::string_view> toks = tokens(text);
  std::vector<std::string_view> after1, after2;
  // Written as i + 1 < size so that an empty token list does not wrap around.
  for (std::size_t i = 0; i + 1 < toks.size(); ++i) {
    const std::string_view next = toks[i + 1];
    if (!starts_lower(next)) continue;
    if (toks[i] == name1) after1.push_back(next);
    if (toks[i] == name2) after2.push_back(next);
  }
  for (std::string_view a : after1) {
    for (std::string_view b : after2) {
      if (names_match(a, b)) return true;
    }
  }
  return false;
}

bool used_as_name(std::string_view text, std::string_view word) {
  for (std::string_view line : lines_of(text)) {
    if (is_heading_line(line)) continue;
    const std::vector<std::string_view> ws = detail::white_space_words(line);
    // The first word of a line is skipped, and so is a word after ".", "!", "?", ":" or a "#"
    // mark, since its capital may come from its position alone. In "Ask Orion's team" the word
    // "Orion" counts; in "Done. Orion left" it does not.
    for (std::size_t i = 1; i < ws.size(); ++i) {
      if (strip_possessive(detail::trim_alnum(ws[i])) != word) continue;
      const std::string_view before = ws[i - 1];
      const char last = before.back();
      if (last == '!' || last == '.' || last == ':' || last == '?' || before.starts_with('#')) continue;
      return true;
    }
  }
  return false;
}

bool any_common_word(std::span<const std::string_view> words, std::span<const std::string_view> texts) {
  if (texts.empty() || words.empty()) return false;
  std::vector<std::string> lowered;
  lowered.reserve(texts.size());
  for (std::string_view t : texts) lowered.push_back(detail::lower(t));
  for (std::string_view w : words) {
    const std::string lw = detail::lower(w);
    if (lw.empty()) continue;
    std::size_t count = 0;
    for (const std::string& l : lowered) count += detail::phrase_in_lowered(l, lw) ? 1 : 0;
    // A strict majority, the exact opposite of at_most_half: 2 of 3 texts suffice, 2 of 4 do not.
    if (2 * count > texts.size()) return true;
  }
  return false;
}

// For an answer that is one bullet, tells whether another bullet of the same section holds the
// name. That hints that the neighbour, and not the chosen bullet, is about the name.
bool sibling_bullet_mentions(std::string_view answer, std::string_view passage, std::size_t position,
                             std::string_view name) {
  if (answer.empty()) return false;
  const std::vector<std::string_view> answer_lines = lines_of(answer);
  if (answer_lines.empty() || !is_bullet_line(answer_lines.front())) return false;
  // An answer with several bullets already spans part of the list, so comparing it with siblings
  // would not single out one item.
  if (std::any_of(answer_lines.begin() + 1, answer_lines.end(), is_bullet_line)) return false;

  const std::size_t start = clamp_position(passage, position);
  // Both cuts are moved onto character starts, so neither part begins or ends inside a multi-byte
  // character.
  const std::size_t end = clamp_position(passage, start + answer.size());
  auto mentions = [&](std::string_view line) { return is_bullet_line(line) && contains_phrase(line, name); };

  const std::vector<std::string_view> above = lines_of(passage.substr(0, start));
  // Read from the answer upwards, so the nearest heading ends the search and bullets of earlier
  // sections are not reached.
  for (auto it = above.rbegin(); it != above.rend(); ++it) {
    if (is_heading_line(*it)) break;
    if (mentions(*it)) return true;
  }
  for (std::string_view line : lines_of(passage.substr(end))) {
    if (is_heading_line(line)) break;
    if (mentions(line)) return true;
  }
  return false;
}

// Tells whether the token stands in ordinary prose outside the answer's own span; headings,
// bullets and numbered items do not count.
bool number_elsewhere(std::string_view answer, std::string_view passage, std::size_t position,
                      std::string_view token) {
  const std::string shape = number_shape(token);
  for (std::string_view w : detail::white_space_words(answer)) {
    const std::string_view t = detail::trim_alnum(w);
    // If the answer holds a different token of the same shape, it offers its own value, and the
    // search is given up.
    if (number_shape(t) == shape && !ascii_iequal(t, token)) return false;
  }
  const std::size_t start = clamp_position(passage, position);
  const std::size_t end = clamp_position(passage, start + answer.size());
  auto prose_line_holds = [&](std::string_view line) {
    return !is_heading_line(line) && !is_bullet_line(line) && !is_numbered_item(line) && contains_word(line, token);
  };
  const std::string lowered_token = detail::lower(token);
  // The byte search is used only when the helper says it suffices for this token; otherwise each
  // line is tested in turn. Both ways end in the same line test, so the byte search is only a
  // shortcut.
  const bool by_hits = detail::ascii_search_suffices(lowered_token);
  auto prose_hit = [&](std::string_view part) {
    if (!by_hits) {
      const std::vector<std::string_view> lines = lines_of(part);
      return std::any_of(lines.begin(), lines.end(), prose_line_holds);
    }
    // Only the lines where the token's bytes stand (ASCII case aside) can hold it.
    std::size_t from = 0;
    while (from < part.size()) {
      const std::size_t hit = detail::ascii_ifind(part, lowered_token, from);
      if (hit == std::string_view::npos) return false;
      // Without the test for 0, hit - 1 would wrap to the largest value and rfind would search
      // from the end of the part.
      const std::size_t line_start = hit == 0 ? 0 : part.rfind('\n', hit - 1) + 1;  // npos + 1 is 0
      const std::size_t nl = part.find('\n', hit);
      std::string_view line = part.substr(line_start, nl == std::string_view::npos ? std::string_view::npos : nl - line_start);
      // Drops the carriage return of a CRLF line end, so that the line tests do not see it.
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (prose_line_holds(line)) return true;
      if (nl == std::string_view::npos) return false;
      // A line that failed is left whole, so further hits in it do not repeat the test.
      from = nl + 1;
    }
    return false;
  };
  return prose_hit(passage.substr(0, start)) || prose_hit(passage.substr(end));
}

// Accepts a word of 4 or more letters that does not start with a capital, is neither a stop word
// nor a relation word, and is not a name in more than half of the texts.
bool is_topic_word(std::string_view word, const SubjectTexts& texts) {
  if (unicode::char_count(word) < 4 || !all_letters(word) || starts_upper(word)) return false;
  const std::string lw = detail::lower(word);
  if (in(answer_words::kQuestionStopWords, lw)) return false;
  const std::size_t n = texts.texts().size();
  // Counting stops once the share is decided either way, so a text's name list is read only
  // when some word needs it.
  std::size_t named = 0;
  // With 5 texts the loop ends after 3 hits, as 6 > 5, or after 3 misses, as the 2 texts left can
  // give at most 4.
  for (std::size_t i = 0; i < n && 2 * named <= n && 2 * (named + (n - i)) > n; ++i) {
    named += texts.has_name_word(i, lw) ? 1 : 0;
  }
  if (2 * named > n) return false;
  return !in(answer_words::kRelationWords, lw);
}

// Keeps the order of the words and moves them out of the by-value argument. The stop list is read
// without folding case, so the words should arrive in lower case.
std::vector<std::string> rare_question_words(std::vector<std::string> words,
                                             std::span<const std::vector<std::string>> passage_words) {
  std::vector<std::string> kept;
  for (std::string& w : words) {
    if (unicode::char_count(w) < 3 || !all_letters(w)) continue;
    if (in(answer_words::kQuestionStopWords, w)) continue;
    // With fewer than two lists a share means nothing, so the rarity test is skipped and the word
    // is kept.
    if (passage_words.size() >= 2) {
      std::size_t c = 0;
      for (const auto& list : passage_words) c += list_has_word(list, w) ? 1 : 0;
      // Exactly half is already too common here: with 4 lists a word in 2 is dropped and a word in
      // 1 stays.
      if (2 * c >= passage_words.size()) continue;
    }
    kept.push_back(std::move(w));
  }
  return kept;
}

}  // namespace velmorrith::subject_check
