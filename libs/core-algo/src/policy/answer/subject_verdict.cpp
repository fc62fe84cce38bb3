// The subject check: its question preparation and its tests, in their fixed order.

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "extract/answer_word_lists.hpp"
#include "policy/answer/subject_text.hpp"
#include "extract/policy_text.hpp"
#include "velmorrith/core-algo/extract/bridge.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/policy/answer/subject_check.hpp"
#include "velmorrith/core-algo/extract/words.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::subject_check {
namespace {

using answer_words::in;
using Kind = SubjectMismatchKind;
using Lists = std::vector<std::vector<std::string>>;

// Counts ASCII digits only. It can run over raw UTF-8 bytes, since the bytes of a multi-byte
// character are all 0x80 or above.
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Below U+00C0 only A to Z count, so the Unicode lookup is skipped for ASCII and for the signs
// just above it.
bool upper_initial(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= 0xC0 && unicode::is_uppercase(c)); }

// Gives 0 for an empty text; upper_initial takes that as not uppercase, so callers need no
// separate test.
char32_t first_char(std::string_view s) {
  std::size_t pos = 0;
  return s.empty() ? 0 : unicode::decode_next(s, pos);
}

// Looks at the raw last byte, so the word must come untrimmed: "Bridge," ends with a stop mark,
// while "Bridge" or a word closed by a quote does not.
bool ends_with_stop_mark(std::string_view w) {
  return !w.empty() && std::string_view(",.:;!?").find(w.back()) != std::string_view::npos;
}

// Calls f with each word of words::alnum_words_lower(text), in order, from one reused buffer:
// the long passages of a check are read word by word without holding their word lists.
template <class F>
void each_lower_word(std::string_view text, F&& f) {
  // The view handed to f points into this buffer and holds only until the next word, so a callback
  // that keeps a word must copy it.
  std::string buf;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t start = pos;
    bool in_word = false;
    bool ascii = true;
    std::size_t end = pos;
    while (pos < text.size()) {
      const std::size_t at = pos;
      const unsigned char b = static_cast<unsigned char>(text[pos]);
      const char32_t ch = b < 0x80 ? (++pos, static_cast<char32_t>(b)) : unicode::decode_next(text, pos);
      const bool alnum = turn_policy::detail::is_alnum(ch);
      if (alnum && !in_word) start = at, in_word = true;
      // end moves only on alphanumerics, while pos also passes the separator that stops the word.
      // For "Ab, c" the first run is bytes 0 to 2 and the next scan starts at byte 3.
      if (alnum) ascii = ascii && b < 0x80, end = pos;
      if (!alnum && in_word) break;
    }
    // Only separators were left, so there is no further word; without this an empty run would
    // reach f.
    if (!in_word) break;
    const std::string_view run = text.substr(start, end - start);
    // An all-ASCII run is lowered byte by byte in the buffer, and only the others pay for the
    // Unicode mapping.
    if (ascii) {
      buf.assign(run);
      for (char& ch : buf) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
    } else {
      buf = unicode::to_lower(run);
    }
    f(std::string_view(buf));
  }
}

// list_has_word over the words of one text, prepared once: exact words and the five-character
// beginnings of the words of five or more characters.
// Hash sets of owned words probed with string_views, so that a repeated word costs no copy.
struct ViewHash {
  using is_transparent = void;
  // The transparent hash and std::equal_to<> together let contains() take a string_view. Hashing
  // through string_view fits the stored strings, because the standard gives equal text the same
  // hash in both types.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using WordSet = std::unordered_set<std::string, ViewHash, std::equal_to<>>;

// The lookup comes first because emplace may build the owned string before it finds that the word
// is already there.
void add_once(WordSet& set, std::string_view w) {
  if (!set.contains(w)) set.emplace(w);
}

// Trades one pass over the text for set lookups in place of a list scan per question word. The
// indexed words are lower-case, so a probe has to be lower-case too.
class WordIndex {
 public:
  explicit WordIndex(std::string_view text) {
    each_lower_word(text, [&](std::string_view w) {
      add_once(words_, w);
      if (unicode::char_count(w) >= 5) add_once(fives_, unicode::truncate_chars(w, 5));
    });
  }
  // Three loose matches are tried: the word itself, the word with a final "s" added or removed,
  // and a shared five-character beginning. "plan" meets "plans" both ways, and "management" meets
  // "manager" through "manag".
  bool has(std::string_view w) const {
    if (words_.contains(w) || words_.contains(std::string(w) + "s")) return true;
    if (w.ends_with('s') && words_.contains(w.substr(0, w.size() - 1))) return true;
    // fives_ was filled only from words of five or more characters, so a short word on either side
    // cannot match by its beginning.
    return unicode::char_count(w) >= 5 && fives_.contains(unicode::truncate_chars(w, 5));
  }

 private:
  WordSet words_;
  WordSet fives_;
};

// What the tests share: the lower-cased texts and word lists, each built on first need.
class CheckContext {
 public:
  // Only views are stored, so the caller's texts and the array behind others must outlive the
  // context.
  CheckContext(std::string_view question, std::string_view answer, std::string_view passage,
               std::span<const std::string_view> others)
      : question(question), answer(answer), passage(passage), others(others), texts(passage, others) {}

  std::string_view question, answer, passage;
  std::span<const std::string_view> others;
  SubjectTexts texts;

  const std::vector<std::string>& question_words() {
    if (!qw_) qw_ = words::alnum_words_lower(question);
    return *qw_;
  }
  const std::vector<std::string>& answer_words() {
    if (!aw_) aw_ = words::alnum_words_lower(answer);
    return *aw_;
  }
  // Number 0 is the answer's passage and number k + 1 is others[k]. Every method that takes a list
  // number follows this, and so do the loops in the tests.
  std::size_t list_count() const { return others.size() + 1; }
  std::string_view text_of(std::size_t i) const { return i == 0 ? passage : others[i - 1]; }
  // All passage lists at once (the rare-word filter reads them whole).
  const Lists& passage_lists() {
    if (!lists_) {
      lists_.emplace();
      for (std::size_t i = 0; i < list_count(); ++i) lists_->push_back(words::alnum_words_lower(text_of(i)));
    }
    return *lists_;
  }
  // One passage list, built on its first use.
  const std::vector<std::string>& list(std::size_t i) {
    // The full lists are used if some earlier test built them; otherwise just this one is made.
    if (lists_) return (*lists_)[i];
    // list_count() is at least 1, so an empty vector means it was not sized yet. It is sized once,
    // and references returned earlier therefore stay valid.
    if (one_lists_.empty()) one_lists_.resize(list_count());
    if (!one_lists_[i]) one_lists_[i] = words::alnum_words_lower(text_of(i));
    return *one_lists_[i];
  }
  const WordIndex& list_index(std::size_t i) {
    if (indexes_.empty()) indexes_.resize(list_count());
    // The index reads the text itself, so asking for it does not force the word list to be built.
    if (!indexes_[i]) indexes_[i].emplace(text_of(i));
    return *indexes_[i];
  }
  const std::string& lowered_answer() {
    if (!la_) la_ = detail::lower(answer);
    return *la_;
  }

 private:
  std::optional<std::vector<std::string>> qw_, aw_;
  std::optional<Lists> lists_;
  std::vector<std::optional<std::vector<std::string>>> one_lists_;
  std::vector<std::optional<WordIndex>> indexes_;
  std::optional<std::string> la_;
};

// The five-character beginnings of a word list (a word begins with a five-character text
// exactly when its own first five characters are that text).
using Fives = WordSet;

// Declared here because unsupported_word needs it before its definition. The set comes through a
// callback so that it is built only once a question word has passed all the cheaper filters.
std::optional<std::string> first_unsupported(std::span<const std::string_view> question_words,
                                             const std::function<const Fives&()>& fives);

std::optional<SubjectMismatch> fired(Kind kind, std::string term = {}) { return SubjectMismatch{kind, std::move(term)}; }

// A price question ("how much", "what does/is" with a price word) answered with no currency
// sign and no money word.
std::optional<SubjectMismatch> price_without_amount(CheckContext& c) {
  const auto& qw = c.question_words();
  const bool price_word = std::any_of(qw.begin(), qw.end(), [](const std::string& w) { return in(answer_words::kPriceWords, w); });
  // The opener must be the first two words, and a price word is needed as well for both forms, so
  // "how much" by itself does not make a price question.
  const bool opener = qw.size() >= 2 && ((qw[0] == "how" && qw[1] == "much") || (qw[0] == "what" && (qw[1] == "does" || qw[1] == "is")));
  if (!price_word || !opener) return std::nullopt;
  for (std::size_t pos = 0; pos < c.answer.size();) {
    const char32_t ch = unicode::decode_next(c.answer, pos);
    // The signs are the dollar, pound, yen, euro and Indian rupee. One anywhere in the answer
    // settles the test, before the answer's word list is needed.
    if (ch == U'$' || ch == 0xA3 || ch == 0xA5 || ch == 0x20AC || ch == 0x20B9) return std::nullopt;
  }
  const auto& aw = c.answer_words();
  if (std::any_of(aw.begin(), aw.end(), [](const std::string& w) { return in(answer_words::kMoneyWords, w); })) {
    return std::nullopt;
  }
  return fired(Kind::PriceWithoutAmount);
}

// A "how many" question answered with no digit and no count word.
std::optional<SubjectMismatch> count_without_number(CheckContext& c) {
  const auto& qw = c.question_words();
  bool how_many = false;
  // Unlike the price opener, "how many" may stand anywhere in the question. The condition i + 1 <
  // size also covers a question with no words.
  for (std::size_t i = 0; i + 1 < qw.size() && !how_many; ++i) how_many = qw[i] == "how" && qw[i + 1] == "many";
  if (!how_many) return std::nullopt;
  // Any digit clears the answer, whatever it counts, even one inside a name or a date.
  if (std::any_of(c.answer.begin(), c.answer.end(), ascii_digit)) return std::nullopt;
  const auto& aw = c.answer_words();
  if (std::any_of(aw.begin(), aw.end(), [](const std::string& w) { return in(answer_words::kCountWords, w); })) {
    return std::nullopt;
  }
  return fired(Kind::CountWithoutNumber);
}

// The question asks about "a <noun>", and the answer holds that word only inside capitalised
// names ("a bridge" answered by "Brooklyn Bridge Partners").
std::optional<SubjectMismatch> noun_only_in_names(CheckContext& c) {
  const std::vector<std::string_view> t = tokens(c.question);
  std::optional<std::vector<std::string_view>> answer_words;
  for (std::size_t i = 0; i + 1 < t.size(); ++i) {
    const std::string article = detail::ascii_lower(t[i]);
    if (article != "a" && article != "an") continue;
    const std::string_view n = t[i + 1];
    const char32_t f = first_char(n);
    // The noun must begin with a lowercase letter and have at least three characters; a
    // capitalised word after "a" is already a name in the question.
    if (unicode::char_count(n) < 3 || !unicode::is_lowercase(f) || !unicode::is_alphabetic(f)) continue;
    if (!answer_words) answer_words = detail::white_space_words(c.answer);
    const auto& aw = *answer_words;
    // With "a bridge" and the answer "Brooklyn Bridge Partners", the word at j = 1 matches and has
    // capitalised neighbours, so matches = 1 and inside = 1 and the test fires. A further plain
    // "bridge" makes matches 2 and leaves inside at 1, which clears it.
    std::size_t matches = 0, inside = 0;
    for (std::size_t j = 0; j < aw.size(); ++j) {
      if (!detail::ascii_iequal(detail::trim_alnum(aw[j]), n)) continue;
      ++matches;
      if (!starts_uppercase(aw[j])) continue;
      // A stop mark between two capitalised words parts them: in "Bridge, Partners" the following
      // word does not make "Bridge" part of a name.
      const bool with_next = j + 1 < aw.size() && starts_uppercase(aw[j + 1]) && !ends_with_stop_mark(aw[j]);
      const bool with_prev = j > 0 && starts_uppercase(aw[j - 1]) && !ends_with_stop_mark(aw[j - 1]);
      if (with_next || with_prev) ++inside;
    }
    // matches > 0 matters: an answer that never uses the noun would otherwise have 0 == 0 and
    // fire.
    if (matches > 0 && inside == matches) return fired(Kind::NounOnlyInNames, std::string(n));
  }
  return std::nullopt;
}

// The answer is a lone comment line that the passage opens with and follows by nothing or a
// blank line: a comment says what code is about, it does not answer.
std::optional<SubjectMismatch> comment_line_only(CheckContext& c) {
  const std::string_view a = unicode::trim(c.answer);
  // The answer must be a single line after trimming; inner line feeds rule it out.
  if (a.empty() || a.find('\n') != std::string_view::npos) return std::nullopt;
  if (!a.starts_with("//") && !a.starts_with("/*") && !a.starts_with('#') && !a.starts_with("--") &&
      !a.starts_with("\"\"\"")) {
    return std::nullopt;
  }
  const std::string_view p = unicode::trim_start(c.passage);
  if (!p.starts_with(a)) return std::nullopt;
  const std::string_view z = p.substr(a.size());
  // The rest has to begin right where the answer ends, so an answer that is only the start of a
  // longer comment line does not fire. A blank line counts only as two bare line ends; one with
  // spaces in it does not.
  if (unicode::trim(z).empty() || z.starts_with("\n\n") || z.starts_with("\r\n\r\n")) {
    return fired(Kind::CommentLineOnly);
  }
  return std::nullopt;
}

// A yes-no question with a lowercase content word of five letters or more whose beginning no
// passage holds: the passages do not speak of it, so they cannot say yes or no.
std::optional<SubjectMismatch> unsupported_word(CheckContext& c) {
  const std::vector<std::string_view> qt = detail::white_space_words(c.question);
  // The first white-space word is compared with its punctuation still on, so the opener has to
  // stand there by itself.
  if (qt.empty() || !in(answer_words::kYesNoOpeners, detail::lower(qt.front()))) return std::nullopt;
  // The evidence words are the passage lists' words, read without holding the lists.
  std::optional<Fives> fives;
  std::optional<std::string> w = first_unsupported(qt, [&]() -> const Fives& {
    if (!fives) {
      fives.emplace();
      for (std::size_t i = 0; i < c.list_count(); ++i) {
        // Words shorter than five characters go in as well, but do no harm, since a looked-up
        // beginning has at least five.
        each_lower_word(c.text_of(i), [&](std::string_view w) { add_once(*fives, unicode::truncate_chars(w, 5)); });
      }
    }
    return *fives;
  });
  if (w) return fired(Kind::UnsupportedWord, std::move(*w));
  return std::nullopt;
}

// A short-phrase question with two or more rare words, none of which any passage holds.
std::optional<SubjectMismatch> terms_not_in_passages(CheckContext& c) {
  if (!sentence::is_short_phrase(c.question)) return std::nullopt;
  const Lists& pl = c.passage_lists();
  const std::vector<std::string> rare = rare_question_words(c.question_words(), pl);
  // One missing rare word is too weak a sign, so at least two are needed.
  if (rare.size() < 2) return std::nullopt;
  for (const std::string& w : rare) {
    for (std::size_t i = 0; i < pl.size(); ++i) {
      // A single rare word found in any passage, by the loose matching of WordIndex, clears the
      // whole question.
      if (c.list_index(i).has(w)) return std::nullopt;
    }
  }
  return fired(Kind::TermsNotInPassages, rare.front());
}

// Wrapping each neighbour in a one-element span applies list_has_word's own matching to each
// place. The order counts: a must come directly before b, and a list of fewer than two words holds
// no pair.
bool pair_in_list(const std::vector<std::string>& list, std::string_view a, std::string_view b) {
  for (std::size_t i = 0; i + 1 < list.size(); ++i) {
    const std::span<const std::string> one(&list[i], 1), next(&list[i + 1], 1);
    if (list_has_word(one, a) && list_has_word(next, b)) return true;
  }
  return false;
}

// The question's names are all in the answer's passage, but a pair of its topic words the
// answer's passage lacks stands in another passage that names none of them: the topic lives
// elsewhere.
std::optional<SubjectMismatch> topic_elsewhere(CheckContext& c) {
  const std::size_t lists = c.list_count();
  std::vector<std::string_view> names;
  for (std::string_view n : name_words(c.question)) {
    if (unicode::char_count(n) >= 3) names.push_back(n);
  }
  if (names.empty()) return std::nullopt;
  // With one list this filter would drop every name that list holds, so it is run only from two
  // lists on.
  if (lists >= 2) {
    // A name that more than half of the lists hold is no distinguishing name.
    std::vector<std::string> lowered;
    for (std::string_view n : names) lowered.push_back(detail::lower(n));
    std::vector<std::size_t> holding(names.size(), 0);
    for (std::size_t i = 0; i < lists; ++i) {
      const WordIndex& index = c.list_index(i);
      for (std::size_t k = 0; k < names.size(); ++k) holding[k] += index.has(lowered[k]) ? 1 : 0;
    }
    std::vector<std::string_view> kept;
    for (std::size_t k = 0; k < names.size(); ++k) {
      // A name in exactly half of the lists is kept: of 4 lists, 2 gives 4 <= 4 and stays, while 3
      // gives 6 > 4 and goes.
      if (2 * holding[k] <= lists) kept.push_back(names[k]);
    }
    names = std::move(kept);
  }
  if (names.empty()) return std::nullopt;
  for (std::string_view n : names) {
    // Text 0 is the answer's passage; one kept name missing there ends the test, as missing names
    // are left to names_in_place.
    if (!c.texts.contains(0, n)) return std::nullopt;
  }
  if (c.others.empty()) return std::nullopt;
  const std::vector<std::string_view> aw = alnum_words(c.question);
  const std::string_view passage_trimmed = unicode::trim(c.passage);
  for (std::size_t i = 0; i + 1 < aw.size(); ++i) {
    if (!is_topic_word(aw[i], c.texts) || !is_topic_word(aw[i + 1], c.texts)) continue;
    const std::string a = detail::lower(aw[i]), b = detail::lower(aw[i + 1]);
    // The pair's first word decides here: if the answer's passage or the answer has it, the topic
    // is not taken to be elsewhere.
    if (c.list_index(0).has(a) || list_has_word(c.answer_words(), a)) continue;
    for (std::size_t k = 0; k < c.others.size(); ++k) {
      // A passage with the same trimmed text as the answer's own is a copy and cannot show that
      // the topic lives somewhere else.
      if (unicode::trim(c.others[k]) == passage_trimmed) continue;
      if (!pair_in_list(c.list(k + 1), a, b)) continue;
      const bool names_one = std::any_of(names.begin(), names.end(), [&](std::string_view n) { return c.texts.contains(k + 1, n); });
      if (!names_one) return fired(Kind::TopicElsewhere, a + " " + b);
    }
  }
  return std::nullopt;
}

// The question asks for something of a named possessor ("Korvath Labs's headcount") that
// neither the answer nor another passage holding the answer names.
std::optional<SubjectMismatch> possessor_missing(CheckContext& c) {
  // When the answer is the whole passage there is no surrounding text left that could name the
  // possessor.
  if (unicode::trim(c.passage) == unicode::trim(c.answer)) return std::nullopt;
  std::optional<std::string> p = possessive_subject(c.question, c.answer, c.passage);
  if (!p || bridge::contains_whole_word(c.answer, *p)) return std::nullopt;
  std::string_view rest = c.answer;
  // Each line of the answer is looked up by itself, so another passage needs to hold just one of
  // the lines, and the possessor as a whole word, to clear the answer.
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view piece = unicode::trim(rest.substr(0, nl));
    // Blank lines are skipped because an empty text is found in every passage, which would clear
    // the answer wrongly.
    if (!piece.empty()) {
      for (std::string_view o : c.others) {
        if (o.find(piece) != std::string_view::npos && bridge::contains_whole_word(o, *p)) return std::nullopt;
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return fired(Kind::PossessorMissing, std::move(*p));
}

// The answer speaks of another time or status than the question: "profit" for "non-profit",
// "last quarter" for "next quarter", "previous" for "current".
std::optional<SubjectMismatch> time_frame(CheckContext& c) {
  const auto& qw = c.question_words();
  const auto& aw = c.answer_words();
  for (std::size_t i = 1; i < qw.size(); ++i) {
    // "non-profit" is split at its hyphen into "non" and "profit", so the prefix is looked for as
    // the word before.
    if (qw[i - 1] != "non" || aw.empty()) continue;
    bool bare = false, qualified = false;
    for (std::size_t j = 0; j < aw.size(); ++j) {
      if (aw[j] != qw[i]) continue;
      if (j >= 1 && aw[j - 1] == "non") {
        qualified = true;
      } else {
        bare = true;
      }
    }
    // An answer that has the word both with and without "non" speaks of both and does not fire.
    if (bare && !qualified) return fired(Kind::TimeFrameMismatch, qw[i]);
  }
  const std::vector<std::string> qp = relative_periods(qw), ap = relative_periods(aw);
  for (const std::string& p : qp) {
    // The same phrase in the answer settles this period, even if the answer also names others.
    if (ap.empty() || std::find(ap.begin(), ap.end(), p) != ap.end()) continue;
    // The words themselves hold no space, so the first space is the joint made by
    // relative_periods: "next quarter" gives "quarter", which then meets "last quarter" in the
    // answer.
    const std::string_view period = std::string_view(p).substr(p.find(' ') + 1);
    for (const std::string& a : ap) {
      if (std::string_view(a).substr(a.find(' ') + 1) == period) return fired(Kind::TimeFrameMismatch, a);
    }
  }
  std::optional<std::vector<std::pair<unsigned char, std::string>>> am;
  for (std::size_t i = 0; i < qw.size(); ++i) {
    const std::optional<unsigned char> cls = status_class(qw[i]);
    // A status word right before a period word belongs to the comparison of periods above.
    // status_markers leaves out the same case on the answer's side.
    if (!cls || (i + 1 < qw.size() && in(answer_words::kPeriodWords, qw[i + 1]))) continue;
    if (!am) am = status_markers(aw);
    if (am->empty()) continue;
    // One marker of the question's class is enough to clear this word; otherwise the answer's
    // first marker is reported.
    if (std::any_of(am->begin(), am->end(), [&](const auto& m) { return m.first == *cls; })) continue;
    return fired(Kind::TimeFrameMismatch, am->front().second);
  }
  return std::nullopt;
}

// The first occurrence of the answer in the passage under a heading the question names, else
// the first occurrence. One forward pass keeps the nearest "#" line, so many occurrences cost
// no more than the passage.
std::optional<std::size_t> answer_position(CheckContext& c) {
  const std::string_view p = c.passage, a = c.answer;
  const std::size_t first = p.find(a);
  if (first == std::string_view::npos) return std::nullopt;
  if (a.empty()) return first;  // an empty answer occurs at 0 and nowhere further
  std::size_t line_start = 0;          // start of the line holding the scan position
  std::string_view last_hash_line;     // the nearest full "#" line before that line
  bool has_hash_line = false;
  std::size_t next_nl = p.find('\n');  // the first line feed not yet passed
  std::optional<std::string_view> memo_line;
  bool memo = false;
  // The search resumes after the end of the occurrence, so overlapping ones are not visited. The
  // empty answer had to return earlier, since this step would then never advance.
  for (std::size_t at = first; at != std::string_view::npos; at = p.find(a, at + a.size())) {
    // Only line feeds before the occurrence are passed, and next_nl never goes back, which keeps
    // all rounds together to one pass.
    for (; next_nl != std::string_view::npos && next_nl < at; next_nl = p.find('\n', next_nl + 1)) {
      std::string_view line = p.substr(line_start, next_nl - line_start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (detail::is_heading_line(line)) last_hash_line = line, has_hash_line = true;
      line_start = next_nl + 1;
    }
    // If the answer begins within a "#" line, the part of that line before it decides. If it
    // begins at the "#" itself, this part is empty and the earlier heading counts.
    const std::string_view partial = p.substr(line_start, at - line_start);
    std::string_view decider;
    bool any = true;
    if (detail::is_heading_line(partial)) {
      decider = partial;
    } else if (has_hash_line) {
      decider = last_hash_line;
    } else {
      any = false;
    }
    if (!any) continue;
    // Comparing address and length tells whether it is the same heading line as last time, so its
    // title is tested once for all occurrences below it.
    if (memo_line && memo_line->data() == decider.data() && memo_line->size() == decider.size()) {
      if (memo) return at;
      continue;
    }
    std::string_view t = unicode::trim_start(decider);
    bool matches = false;
    // A single "#" line never matches, yet it still replaces an earlier "##" line as the nearest
    // heading.
    if (t.starts_with("##")) {
      while (t.starts_with('#')) t.remove_prefix(1);
      matches = mentions_title_word(c.question, unicode::trim(t));
    }
    memo_line = decider;
    memo = matches;
    if (matches) return at;
  }
  return first;
}

// A name swapped for another is the most exact finding and goes first. For a name without a match,
// a different name in a heading is reported in preference to the missing name itself.
std::optional<SubjectMismatch> names_in_place(CheckContext& c) {
  if (std::optional<std::string> n = substituted_name(c.question, c.answer, c.texts)) {
    return fired(Kind::SubstitutedName, std::move(*n));
  }
  if (std::optional<std::string> n = unmatched_name(c.question, c.texts)) {
    if (std::optional<std::string> h = heading_name_instead(c.question, c.texts, *n)) {
      return fired(Kind::HeadingNameInstead, std::move(*h));
    }
    return fired(Kind::UnmatchedName, std::move(*n));
  }
  return std::nullopt;
}

// Where the answer stands in its passage: under a heading about another subject, beside names
// the question does not match, or with the question's entity outside the answer.
std::optional<SubjectMismatch> placement(CheckContext& c) {
  const std::optional<std::size_t> found = answer_position(c);
  // Without a position neither the heading nor the text on either side can be told, so only the
  // name tests are left.
  if (!found) return names_in_place(c);
  const std::size_t pos = *found;
  if (std::optional<std::string> t = heading_subject(c.question, c.passage, pos, c.others)) {
    return fired(Kind::HeadingSubject, std::move(*t));
  }
  if (auto m = names_in_place(c)) return m;
  const std::vector<EntityToken> entities = entity_tokens(c.question);
  if (entities.empty()) return std::nullopt;
  const std::string ht = detail::lower(heading_text(c.passage));
  const std::string bt = detail::lower(content_text(c.passage.substr(0, pos)));
  // The start is capped at the passage's end because substr throws when it lies beyond.
  const std::string ft = detail::lower(content_text(c.passage.substr(std::min(c.passage.size(), pos + c.answer.size()))));
  for (const EntityToken& e : entities) {
    const std::string le = detail::lower(e.token);
    // An entity in the answer or in any heading of the passage is accounted for and needs no look
    // at its place.
    if (le.empty() || detail::phrase_in_lowered(c.lowered_answer(), le) || detail::phrase_in_lowered(ht, le)) continue;
    const bool before = detail::phrase_in_lowered(bt, le);
    const bool after = detail::phrase_in_lowered(ft, le);
    if (e.code_like) {
      // A code-like token found on neither side of the answer gives no evidence about placement,
      // so the next entity is tried.
      if (!before && !after) continue;
      return fired(number_elsewhere(c.answer, c.passage, pos, e.token) ? Kind::TokenInOtherProse : Kind::TokenOutsideAnswer,
                   e.token);
    }
    if (sibling_bullet_mentions(c.answer, c.passage, pos, e.token)) return fired(Kind::EntityInSiblingBullet, e.token);
    // An entity named before the answer can carry over to it as context; one named only afterwards
    // cannot.
    if (after && !before) return fired(Kind::EntityAfterAnswer, e.token);
  }
  return std::nullopt;
}

}  // namespace

// Strips a leading question number and returns a view into the argument. "Question 12: How many
// seats?" skips 8 bytes, reads two digits and the colon, and gives "How many seats?". Whenever the
// pattern fails, the argument comes back whole, with its leading white space.
std::string_view prepare_question(std::string_view question) {
  const std::string_view q0 = unicode::trim_start(question);
  std::size_t skip = 0;
  auto lower_at = [&](std::size_t i) {
    const char ch = q0[i];
    return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  };
  auto starts_lower = [&](std::string_view word) {
    if (q0.size() < word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (lower_at(i) != word[i]) return false;
    }
    return true;
  };
  // The long form is tested first, because "q" would match it too and leave "uestion" in front of
  // the number.
  if (q0.size() >= 8 && starts_lower("question")) {
    skip = 8;
  } else if (starts_lower("q")) {
    skip = 1;
  }
  const std::string_view r = unicode::trim_start(q0.substr(skip));
  std::size_t digits = 0;
  while (digits < r.size() && ascii_digit(r[digits])) ++digits;
  // One to three digits are allowed, so a year such as "2024." is not taken for a number. The last
  // condition keeps r[digits] in range.
  if (digits < 1 || digits > 3 || digits >= r.size()) return question;
  const char mark = r[digits];
  if (mark != ')' && mark != '.' && mark != ':') return question;
  const std::string_view s = r.substr(digits + 1);
  // White space must follow the mark, which leaves "3.5 percent" untouched.
  if (s.empty() || !unicode::is_white_space(first_char(s))) return question;
  if (unicode::trim(s).empty()) return question;
  return unicode::trim_start(s);
}

// Leading punctuation is trimmed first, so "(Bridge" counts, while a word that starts with a digit
// does not.
bool starts_uppercase(std::string_view word) {
  const std::string_view t = detail::trim_alnum(word);
  return !t.empty() && upper_initial(first_char(t));
}

// Appends the words of the others after the passage's own and keeps duplicates.
std::vector<std::string> evidence_words(std::string_view passage, std::span<const std::string_view> others) {
  std::vector<std::string> out = words::alnum_words_lower(passage);
  for (std::string_view o : others) {
    for (std::string& w : words::alnum_words_lower(o)) out.push_back(std::move(w));
  }
  return out;
}

namespace {

std::optional<std::string> first_unsupported(std::span<const std::string_view> question_words,
                                             const std::function<const Fives&()>& fives) {
  // Starts at 1 because the first word is taken to be the yes-no opener; callers must pass the
  // question's words with it included.
  for (std::size_t i = 1; i < question_words.size(); ++i) {
    const std::string_view c = detail::trim_alnum(question_words[i]);
    if (unicode::char_count(c) < 5) continue;
    bool letters = true;
    for (std::size_t pos = 0; pos < c.size() && letters;) letters = unicode::is_alphabetic(unicode::decode_next(c, pos));
    // Words with digits or inner signs are skipped, and so are capitalised ones, as names have
    // tests of their own.
    if (!letters || upper_initial(first_char(c))) continue;
    std::string lc = detail::lower(c);
    if (in(answer_words::kYesNoNonContent, lc)) continue;
    // The beginnings are compared but the whole word is reported: "parking" looks for "parki",
    // which a passage with "parked" ("parke") does not supply.
    if (!fives().contains(unicode::truncate_chars(lc, 5))) return lc;
  }
  return std::nullopt;
}

}  // namespace

// The same test over a ready word list. The evidence words must be lower-case already, because
// only the question's words are lowered here.
std::optional<std::string> unsupported_content_word(std::span<const std::string_view> question_words,
                                                    std::span<const std::string> evidence) {
  std::optional<Fives> fives;
  return first_unsupported(question_words, [&]() -> const Fives& {
    if (!fives) {
      fives.emplace();
      for (const std::string& e : evidence) add_once(*fives, unicode::truncate_chars(e, 5));
    }
    return *fives;
  });
}

bool has_word_pair(std::string_view text, std::string_view a, std::string_view b) {
  return pair_in_list(words::alnum_words_lower(text), a, b);
}

std::vector<EntityToken> entity_tokens(std::string_view text) {
  std::vector<EntityToken> out;
  std::size_t k = 0;
  detail::for_each_token(text, [&](std::string_view w) {
    // Every white-space word is numbered, even one whose token is empty, so index 0 is the text's
    // first word.
    const std::size_t index = k++;
    bool digit = false, letter = false;
    for (std::size_t pos = 0; pos < w.size();) {
      const char32_t ch = unicode::decode_next(w, pos);
      digit = digit || (ch >= U'0' && ch <= U'9');
      // Setting bit 0x20 folds ASCII capitals onto small letters, so one range covers both.
      letter = letter || (ch < 0x80 ? ((ch | 0x20) >= U'a' && (ch | 0x20) <= U'z') : unicode::is_alphabetic(ch));
    }
    // "Does the X200 fit Brooklyn?" gives X200 as code-like and Brooklyn as a name. "Does" is left
    // out, since a first word is capitalised anyway, but a token with a digit and a letter counts
    // even there.
    if (digit && letter) {
      out.push_back({std::string(w), true});
    } else if (index != 0 && w != "I" && unicode::char_count(w) >= 2 && upper_initial(first_char(w))) {
      out.push_back({std::string(w), false});
    }
  });
  return out;
}

std::vector<std::string> relative_periods(std::span<const std::string> words) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (in(answer_words::kRelativeWords, words[i]) && in(answer_words::kPeriodWords, words[i + 1])) {
      out.push_back(words[i] + " " + words[i + 1]);
    }
  }
  return out;
}

// The comparison is exact, so callers pass words that are already lower-cased; nullopt means the
// word carries no status.
std::optional<unsigned char> status_class(std::string_view word) {
  for (const answer_words::StatusWord& s : answer_words::kStatusWords) {
    if (s.word == word) return s.cls;
  }
  return std::nullopt;
}

// The markers keep the order of the text, which makes the front one the answer's first.
std::vector<std::pair<unsigned char, std::string>> status_markers(std::span<const std::string> words) {
  std::vector<std::pair<unsigned char, std::string>> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i + 1 < words.size() && in(answer_words::kPeriodWords, words[i + 1])) continue;
    if (std::optional<unsigned char> c = status_class(words[i])) out.emplace_back(*c, words[i]);
  }
  return out;
}

std::optional<std::string> substituted_code_token(std::span<const EntityToken> entities, std::string_view answer,
                                                  std::string_view passage,
                                                  std::span<const std::string_view> answer_tokens) {
  std::optional<std::string> lowered_answer, lowered_passage;
  for (const EntityToken& e : entities) {
    if (!e.code_like) continue;
    const std::string t = detail::lower(e.token);
    if (!lowered_answer) lowered_answer = detail::lower(answer), lowered_passage = detail::lower(passage);
    // A token that the answer or its passage holds was not replaced by another, so only wholly
    // absent ones are compared by shape.
    if (t.empty() || detail::phrase_in_lowered(*lowered_answer, t) || detail::phrase_in_lowered(*lowered_passage, t)) {
      continue;
    }
    const std::optional<std::string> shape = ordinal_shape(e.token);
    for (std::string_view p : answer_tokens) {
      if (detail::ascii_iequal(p, e.token)) continue;
      // ps is tested first, so two tokens that both lack a shape do not count as alike.
      if (std::optional<std::string> ps = ordinal_shape(p); ps && ps == shape) return std::string(p);
    }
  }
  return std::nullopt;
}

// Walks back line by line from the position; the nearest "#" line decides, and a single "#" there
// gives false without looking further up. The line holding the position is seen only up to it.
bool answer_heading_matches(std::string_view passage, std::string_view question, std::size_t position) {
  std::string_view before = passage.substr(0, std::min(position, passage.size()));
  while (true) {
    const std::size_t nl = before.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? before : before.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (detail::is_heading_line(line)) {
      std::string_view t = unicode::trim_start(line);
      if (!t.starts_with("##")) return false;
      while (t.starts_with('#')) t.remove_prefix(1);
      return mentions_title_word(question, unicode::trim(t));
    }
    if (nl == std::string_view::npos) return false;
    before = before.substr(0, nl);
  }
}

// The flag, rather than out.empty(), decides on the line feed, so an empty first line is kept: ""
// and "x" give a line feed and then "x".
std::string content_text(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::string_view line : content_lines(text)) {
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  return out;
}

std::string heading_text(std::string_view text) {
  std::string out;
  bool first = true;
  for (std::string_view line : heading_lines(text)) {
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  return out;
}

std::optional<SubjectMismatch> check_subject(std::string_view question, std::string_view answer,
                                             std::string_view passage, std::span<const std::string_view> others) {
  // All tests read c.question, the question without its number, so the raw parameter should not be
  // used below this line.
  CheckContext c(prepare_question(question), answer, passage, others);
  // The checks run from the cheapest and surest to the placement, which reads the passage
  // around the answer; the first that fires is the verdict.
  using Step = std::optional<SubjectMismatch> (*)(CheckContext&);
  static constexpr Step kSteps[] = {price_without_amount, count_without_number, noun_only_in_names,
                                    comment_line_only,    unsupported_word,     terms_not_in_passages,
                                    topic_elsewhere,      possessor_missing,    time_frame};
  for (Step step : kSteps) {
    if (auto m = step(c)) return m;
  }
  // These tokens are made only after every listed step has passed, and the code-token test stays
  // ahead of placement, which handles tokens the passage does hold.
  const std::vector<std::string_view> answer_tokens = plain_tokens(answer);
  if (std::optional<std::string> s =
          substituted_code_token(entity_tokens(c.question), answer, passage, answer_tokens)) {
    return fired(Kind::SubstitutedToken, std::move(*s));
  }
  return placement(c);
}

}  // namespace velmorrith::subject_check
