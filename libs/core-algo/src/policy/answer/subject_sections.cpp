// Subject checks around section headings and possessors, shared by the subject check and the
// instant answer.

#include <algorithm>
#include <unordered_set>

#include "extract/answer_word_lists.hpp"
#include "policy/answer/subject_text.hpp"
#include "velmorrith/core-algo/extract/bridge.hpp"
#include "velmorrith/core-algo/policy/answer/subject_check.hpp"
#include "velmorrith/core-algo/extract/words.hpp"
#include "velmorrith/support/regex.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::subject_check {
namespace {

// Unicode \w, \s and \b; the possessor, the possessive mark, one to three lower-case words and
// a final question mark at the end of the text.
const regex::Regex& possessive_subject_pattern() {
  // Built once, on the first call, and reused. For "What is Anna Berg's job title?" group 1 is
  // "Anna Berg" and group 2 is "job title"; a fourth lower-case word before the question mark
  // makes the match fail.
  static const regex::Regex p = regex::Regex::must(
      R"(\b([A-Z][\w-]*(?: [A-Z][\w-]*)*)(?:'s|\x{2019}s|'|\x{2019}) ((?:[a-z][a-z-]* ){0,2}[a-z][a-z-]*)\s*\?\s*\z)",
      {}, "static pattern compiles");
  return p;
}

// The title of a "##" heading line, or none for any other line.
std::optional<std::string_view> level_two_title(std::string_view line) {
  std::string_view t = unicode::trim_start(line);
  // The prefix test also lets deeper headings through: "### Fees" gives "Fees", while "# Fees"
  // gives none.
  if (!t.starts_with("##")) return std::nullopt;
  while (t.starts_with('#')) t.remove_prefix(1);
  return unicode::trim(t);
}

// contains_word_form over one text lower-cased once, its six-character word beginnings read on
// first need, so that many question words cost one pass over a long text.
class WordFormText {
 public:
  // Only a view of the text is kept, so the text must outlive this object; the lower-cased copy is
  // owned.
  explicit WordFormText(std::string_view text) : text_(text), lowered_(detail::lower(text)) {}

  // Tries the word itself, then with an "s" added, then with a final "s" removed, and last, for
  // words of 8 or more characters, the shared six-character beginning: "deliveries" matches a text
  // with "delivery" through "delive". That last lookup does not fold the word's case, so callers
  // pass lower-case words.
  bool has(std::string_view word) {
    auto found = [&](std::string_view w) {
      const std::string lw = detail::lower(w);
      return !lw.empty() && detail::phrase_in_lowered(lowered_, lw);
    };
    if (found(word) || found(std::string(word) + "s")) return true;
    if (word.ends_with('s') && found(word.substr(0, word.size() - 1))) return true;
    if (unicode::char_count(word) < 8) return false;
    if (!six_built_) {
      for (const std::string& w : words::alnum_words_lower(text_)) six_.emplace(unicode::truncate_chars(w, 6));
      six_built_ = true;
    }
    return six_.contains(std::string(unicode::truncate_chars(word, 6)));
  }

 private:
  std::string_view text_;
  std::string lowered_;
  std::unordered_set<std::string> six_;
  bool six_built_ = false;
};

}  // namespace

// One title word of 4 or more characters is enough; shorter ones such as "of" would match nearly
// any text.
bool mentions_title_word(std::string_view text, std::string_view phrase) {
  if (!is_title_case(phrase)) return false;
  for (std::string_view w : detail::white_space_words(phrase)) {
    if (unicode::char_count(w) >= 4 && bridge::contains_whole_word(text, w)) return true;
  }
  return false;
}

std::optional<std::string> possessive_subject(std::string_view question, std::string_view answer,
                                              std::string_view passage) {
  const std::string_view q = unicode::trim(question);
  const std::optional<regex::Match> m = possessive_subject_pattern().find(q);
  if (!m) return std::nullopt;
  const std::string_view possessor = m->str(q, 1);
  if (answer_words::in(answer_words::kNeverPossessors, possessor)) return std::nullopt;
  // Each word of the possessed phrase must stand in the answer; otherwise the answer may not
  // concern that phrase and no possessor is reported.
  for (std::string_view w : detail::white_space_words(m->str(q, 2))) {
    if (!contains_phrase(answer, w)) return std::nullopt;
  }
  // A passage that names the possessor supports the question's subject, so only an absent
  // possessor is returned, as a copy because the match is a view into the question.
  if (bridge::contains_whole_word(passage, possessor)) return std::nullopt;
  return std::string(possessor);
}

bool has_distinguishing_name(std::string_view question, std::string_view chosen,
                             std::span<const std::string_view> all) {
  const std::vector<std::string_view> chosen_ids = identifier_words(chosen);
  std::vector<std::vector<std::string_view>> ids;
  ids.reserve(all.size());
  for (std::string_view t : all) ids.push_back(identifier_words(t));
  // True needs one capitalised question word that the chosen text holds and at least one text in
  // `all` lacks. A name found in each of the texts does not tell them apart.
  for (std::string_view q : identifier_words(question)) {
    if (q.front() < 'A' || q.front() > 'Z') continue;
    if (std::find(chosen_ids.begin(), chosen_ids.end(), q) == chosen_ids.end()) continue;
    for (const auto& list : ids) {
      if (std::find(list.begin(), list.end(), q) == list.end()) return true;
    }
  }
  return false;
}

std::optional<std::string> heading_subject(std::string_view question, std::string_view passage,
                                           std::size_t position, std::span<const std::string_view> others) {
  // The nearest "#" line before the position, the partial line ending there included.
  std::string_view before = passage.substr(0, unicode::floor_boundary(passage, std::min(position, passage.size())));
  std::optional<std::string_view> title;
  while (true) {
    const std::size_t nl = before.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? before : before.substr(nl + 1);
    if (detail::is_heading_line(line)) {
      title = level_two_title(line);
      // A nearest heading with a single "#" ends the search; the walk does not go on to a "##"
      // heading further up, which would belong to another section.
      if (!title) return std::nullopt;
      break;
    }
    if (nl == std::string_view::npos) return std::nullopt;
    before = before.substr(0, nl);
  }
  const std::string_view t = *title;
  if (!is_title_case(t)) return std::nullopt;
  // The title counts as a subject only when another passage names it too; a heading known to this
  // passage alone proves nothing.
  if (std::none_of(others.begin(), others.end(), [&](std::string_view o) { return bridge::contains_whole_word(o, t); })) {
    return std::nullopt;
  }
  // One shared word of more than 2 characters means the question already speaks of the section, so
  // there is no mismatch.
  const std::string lowered_question = detail::lower(question);
  for (std::string_view w : detail::white_space_words(t)) {
    if (unicode::char_count(w) > 2 && detail::phrase_in_lowered(lowered_question, detail::lower(w))) {
      return std::nullopt;
    }
  }
  // The sentences of the other passages that name the title, read only when a word needs them.
  std::optional<std::vector<WordFormText>> naming;
  // Cuts each other passage at blank lines, then at ". ", and keeps the pieces naming the title.
  // The result is cached, so later question words reuse the same sentences and their word forms.
  auto naming_sentences = [&]() -> std::vector<WordFormText>& {
    if (naming) return *naming;
    naming.emplace();
    for (std::string_view o : others) {
      std::string_view rest = o;
      while (true) {
        const std::size_t para_end = rest.find("\n\n");
        std::string_view para = rest.substr(0, para_end);
        while (true) {
          const std::size_t stop = para.find(". ");
          const std::string_view sentence = para.substr(0, stop);
          if (bridge::contains_whole_word(sentence, t)) naming->emplace_back(sentence);
          if (stop == std::string_view::npos) break;
          para.remove_prefix(stop + 2);
        }
        if (para_end == std::string_view::npos) break;
        rest.remove_prefix(para_end + 2);
      }
    }
    return *naming;
  };
  const std::vector<std::string> qwords = words::alnum_words_lower(question);
  WordFormText passage_forms(passage);
  // Starts at 1 because the question's first word is not tested. The first remaining word that
  // neither the passage nor a sentence naming the title holds makes the title the answer's
  // unstated subject.
  for (std::size_t i = 1; i < qwords.size(); ++i) {
    const std::string& q = qwords[i];
    if (unicode::char_count(q) < 4 || answer_words::in(answer_words::kSectionStopWords, q) || passage_forms.has(q)) {
      continue;
    }
    auto& sentences = naming_sentences();
    const bool explained =
        std::any_of(sentences.begin(), sentences.end(), [&](WordFormText& s) { return s.has(q); });
    if (!explained) return std::string(t);
  }
  return std::nullopt;
}

std::optional<SubjectMismatch> check_second_candidate(std::string_view question, std::string_view second,
                                                      std::string_view answer, std::string_view passage,
                                                      std::span<const std::string_view> others) {
  // An answer not found verbatim may carry a label: "Price: 40 euros" is then looked up as "40
  // euros". The first occurrence sets the place from which headings are searched upwards.
  std::size_t at = passage.find(answer);
  if (at == std::string_view::npos) {
    const std::size_t colon = answer.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    at = passage.find(answer.substr(colon + 2));
    if (at == std::string_view::npos) return std::nullopt;
  }
  std::optional<std::string> t = heading_subject(question, passage, at, others);
  if (!t) return std::nullopt;
  // A second candidate that names the title clears the mismatch, unless the question mentions
  // another heading of the passage.
  if (bridge::contains_whole_word(second, *t) && !mentions_other_heading(question, passage, *t)) return std::nullopt;
  return SubjectMismatch{SubjectMismatchKind::HeadingSubject, std::move(*t)};
}

}  // namespace velmorrith::subject_check
