/*
 * Sorts an utterance into likely question, likely not a question or uncertain through a chain of
 * word and punctuation tests, where the first test to decide wins. The chain reads the trimmed
 * text for its punctuation, then a lower-cased copy, then a normalised form and its word list, so
 * a helper must be given the form it expects. A helper that returns false or an empty optional
 * leaves the decision to the next stage, and later stages rely on what earlier ones have ruled
 * out, such as a question mark at the end. No state is kept between calls; a counter passed by
 * reference records how often the chain was entered.
 */
#include "velmorrith/core-algo/policy/turn/detection.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include "policy/turn/detection_internal.hpp"
#include "policy/turn/detection_lists.hpp"
#include "policy/turn/detection_stage_lists.hpp"
#include "extract/policy_text.hpp"
#include "velmorrith/core-algo/policy/turn/language_gate.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::detection {
namespace {

using turn_policy::detail::in_list;
using turn_policy::detail::one_of;
using turn_policy::detail::lower;
using turn_policy::detail::raw_tokens;


// `n` is a normalised utterance.
bool is_bare_normalised(const std::string& n) {
  return raw_tokens(n).size() < 4 && in_list(lists::kBareAcknowledgements, n);
}

// The last piece of `s` cut at any of `separators` (possibly empty).
std::string_view last_piece(std::string_view s, std::string_view separators) {
  // A separator at the very end gives an empty piece, and a space after the cut stays in the
  // result, so callers trim it or split it into words.
  const std::size_t cut = s.find_last_of(separators);
  return cut == std::string_view::npos ? s : s.substr(cut + 1);
}

// ---- meeting-logistics questions ("can you hear me?", "is my screen coming through?").

bool device_pattern(Words r) {
  if (r.size() < 2) return false;
  for (std::size_t i = 0; i + 1 < r.size(); ++i) {
    // An article or possessive must stand directly before the device word. That word must then
    // close the segment or be followed by a state word; otherwise the scan goes on to the next
    // pair.
    if (!one_of(r[i], {"my", "the", "our", "your"}) || !in_list(lists::kDeviceWords, r[i + 1])) continue;
    if (i + 2 == r.size() || in_list(lists::kDeviceStates, r[i + 2])) return true;
  }
  return false;
}

// After leading fillers, a segment needs one to ten words, an auxiliary verb in front and no
// wh-word anywhere. It then passes on a listed phrase, or on a device pattern together with a word
// that points to the people on the call.
bool is_logistics_segment(std::string_view segment) {
  const std::vector<std::string> words = word_list(segment);
  std::size_t k = 0;
  while (k < words.size() && in_list(lists::kLogisticsFillers, words[k])) ++k;
  const Words r = Words(words).subspan(k);
  if (r.empty() || r.size() > 10 || !is_auxiliary_verb(r[0])) return false;
  if (std::any_of(r.begin(), r.end(), [](const std::string& w) { return is_wh_word(w); })) return false;

  // The spaces at both ends make the searches below match whole words: " me " is found in " can
  // you hear me " but not inside "mention".
  const std::string padded = " " + turn_policy::detail::join_words(r) + " ";
  for (std::string_view phrase : lists::kLogisticsPhrases) {
    std::string needle = " ";
    needle.append(phrase);
    needle.push_back(' ');
    if (padded.find(needle) != std::string::npos) return true;
  }
  if (!device_pattern(r)) return false;
  // "my" counts here as well as in device_pattern, so "my" plus a device meets both tests at once,
  // while "the", "our" or "your" plus a device needs a further word or "your side" or "your end".
  const bool names_listener = std::any_of(r.begin(), r.end(), [](const std::string& w) {
    return one_of(w, {"everybody", "everyone", "my", "me", "us"});
  });
  return names_listener || padded.find(" your side ") != std::string::npos ||
         padded.find(" your end ") != std::string::npos;
}

// One question that is not about logistics makes the whole text fail, and a text without a
// question fails too. Segments that end in a full stop, an exclamation mark or nothing are passed
// over.
bool only_logistics_questions(std::string_view t) {
  std::string l = lower(t);
  // U+2019 counts as an apostrophe here.
  for (std::size_t pos = l.find("\u2019"); pos != std::string::npos; pos = l.find("\u2019", pos + 1)) {
    // The quote takes three bytes in UTF-8 and shrinks to one, so the search can resume at pos +
    // 1, directly after the new apostrophe.
    l.replace(pos, 3, "'");
  }
  std::size_t questions = 0;
  std::size_t from = 0;
  // The view is taken after the replacements, since they change the string's length and contents.
  const std::string_view lv = l;
  while (from < lv.size()) {
    const std::size_t cut = lv.find_first_of("!.?", from);
    // The end lies one past the mark, so the segment keeps its "?" for the test below and the loop
    // always moves forward.
    const std::size_t end = cut == std::string_view::npos ? lv.size() : cut + 1;
    const std::string_view segment = unicode::trim_end(lv.substr(from, end - from));
    from = end;
    if (!segment.ends_with('?')) continue;
    if (!is_logistics_segment(segment)) return false;
    ++questions;
  }
  return questions > 0;
}

// ---- questions the speaker answers at once.

bool self_answered_why(std::string_view t, std::size_t p) {
  // `p` must be the position of a "?" in `t`. For "Why Postgres? Because it scales." the text
  // after it starts with "because" and the text before it holds the token "why", so the result is
  // true.
  const std::string after = lower(unicode::trim(t.substr(p + 1)));
  const auto tokens = raw_tokens(after);
  if (tokens.empty()) return false;
  std::size_t i = 0;
  // One softening word may come before "because", as in "Just because it scales"; standing alone
  // it answers nothing.
  if (one_of(tokens[0], {"just", "well", "basically", "mostly", "partly", "simply"})) {
    if (tokens.size() < 2) return false;
    i = 1;
  }
  std::string_view token = tokens[i];
  while (!token.empty() && token.front() == ',') token.remove_prefix(1);
  while (!token.empty() && token.back() == ',') token.remove_suffix(1);
  if (token != "because") return false;
  const std::string before = lower(t.substr(0, p));
  for (std::string_view b : raw_tokens(before)) {
    if (b == "why") return true;
  }
  return false;
}

bool starts_with_you(const std::string& w) { return w.size() >= 3 && w.starts_with("you"); }

// Expects lower-case text. With a "?" the shape is "did we use redis? we used it for sessions":
// "did i" or "did we" before the mark, "i" or "we" first after it apart from fillers. Without one
// it is "what was the cause, a bad index". A text with a "?" is never tried against the comma
// shape.
bool self_answered_did_or_what(std::string_view l) {
  const std::size_t q = l.find('?');
  if (q != std::string_view::npos) {
    const std::vector<std::string> b = word_list(l.substr(0, q));
    const std::vector<std::string> a = word_list(l.substr(q + 1));
    bool did_pair = false;
    for (std::size_t i = 0; i + 1 < b.size(); ++i) {
      if (b[i] == "did" && (b[i + 1] == "i" || b[i + 1] == "we")) {
        did_pair = true;
        break;
      }
    }
    if (!did_pair || a.empty()) return false;
    std::size_t k = 0;
    while (k < a.size() && is_common_filler(a[k])) ++k;
    if (k == a.size() || (a[k] != "i" && a[k] != "we")) return false;
    // A you-word anywhere after the mark suggests the listener is being addressed, so the
    // speaker's own reply no longer settles the matter.
    return std::none_of(a.begin(), a.end(), starts_with_you);
  }
  const std::size_t comma = l.find(',');
  if (comma == std::string_view::npos) return false;
  const std::vector<std::string> b = word_list(l.substr(0, comma));
  const std::vector<std::string> a = word_list(l.substr(comma + 1));
  // The part before the comma must be three to six words opening with "what was" or "what were".
  // The answer must start with an article and hold neither "or" nor a you-word, which would offer
  // a choice or turn to the listener.
  if (b.size() < 3 || b.size() > 6 || b[0] != "what" || (b[1] != "was" && b[1] != "were")) return false;
  if (a.size() < 2 || (a[0] != "a" && a[0] != "an")) return false;
  return !has_choice_or_second_person(a);
}

// ---- tests of the first token and of the content words, for an utterance that does not open
// as a statement.

std::optional<QuestionTier> first_token_tests(std::string_view n, Words w) {
  // `n` is the normalised text and `w` its words. An empty result means undecided, after which
  // classify goes on to content_word_tests.
  const auto tokens = raw_tokens(n);
  if (tokens.empty()) return std::nullopt;
  const std::string_view t = tokens.front();
  if (is_wh_word(t) && !wh_opens_statement(w)) return QuestionTier::LikelyQuestion;
  if (is_auxiliary_verb(t) && !is_copula_statement(w)) return QuestionTier::LikelyQuestion;
  if (is_request_verb(t)) return QuestionTier::LikelyQuestion;
  if (is_misheard_write_request(n) || is_i_will_you_request(n) || has_tell_me_prompt(n)) {
    return QuestionTier::LikelyQuestion;
  }
  return std::nullopt;
}

std::optional<QuestionTier> content_word_tests(Words w) {
  const Words r = skip_opening_fillers(w);
  if (r.empty()) return std::nullopt;
  std::string_view c = r[0];
  // Turns "how's" into "how" so that the wh-test sees the bare word; the forms without an
  // apostrophe are listed separately below.
  if (c.ends_with("'s")) c.remove_suffix(2);

  if ((is_wh_word(c) || one_of(c, {"hows", "whos", "whats", "wheres"})) && !wh_opens_statement(r)) {
    return QuestionTier::LikelyQuestion;
  }
  // These tests repeat those of first_token_tests, so they matter when fillers were skipped and a
  // new word has come to the front.
  if (r.size() < w.size()) {
    if (is_auxiliary_verb(c) && !is_copula_statement(r)) {
      // With "do", "does" or "did" before a possessive, as in "does its", the auxiliary alone does
      // not decide, and the tests below still run.
      const bool possessive_subject = one_of(c, {"does", "did", "do"}) && r.size() >= 2 && is_possessive(r[1]);
      if (!possessive_subject) return QuestionTier::LikelyQuestion;
    }
    if (is_request_verb(c)) return QuestionTier::LikelyQuestion;
  }
  if (in_list(lists::kCodingImperatives, c)) return QuestionTier::LikelyQuestion;
  // Takes `r` rather than `c`, because `c` has lost the "'s" of "let's" that this test looks for.
  if (is_hypothetical_setup(r)) return QuestionTier::LikelyQuestion;
  return std::nullopt;
}

// The checks run from the surest to the weakest, and the first that decides gives the tier.
QuestionTier classify(std::string_view text, int& calls) {
  ++calls;
  // Empty text.
  const std::string_view t = unicode::trim(text);
  if (t.empty()) return QuestionTier::LikelyNotQuestion;

  // Japanese utterances have their own verdict.
  if (auto verdict = language_gate::japanese_verdict(t)) return *verdict;

  // Questions only about the call itself.
  if (only_logistics_questions(t)) return QuestionTier::LikelyNotQuestion;

  // A question mark at the end; a tag question ("..., you know?") is judged by its head.
  if (t.ends_with('?')) {
    const std::string_view i = unicode::trim_end(t.substr(0, t.size() - 1));
    // The tail runs from the first comma, so a tag after a later comma is not recognised. "We
    // moved to Kafka, you know?" has a four-word head and is judged as "We moved to Kafka"; "It
    // works, you know?" has a two-word head and stays a likely question.
    const std::size_t comma = i.find(',');
    if (comma != std::string_view::npos) {
      const std::string tail = lower(unicode::trim(i.substr(comma + 1)));
      if (tail == "why not" || tail == "you know") {
        const std::string_view head = unicode::trim_end(i.substr(0, comma));
        // The head's last piece after a "?" is empty whenever the head ends with "?", so the
        // inner call never reaches this stage with enough words to recurse again.
        if (word_list(last_piece(head, ".!?")).size() >= 4) return classify(head, calls);
      }
    }
    return QuestionTier::LikelyQuestion;
  }

  // The text does not end with "?" here, so whatever mark is found has something after it.
  const std::size_t p = t.find('?');
  if (p != std::string_view::npos) {
    // A question followed by a short acknowledgement.
    const std::vector<std::string> trailing = lowercase_words(t.substr(p + 1));
    // The clause is what stands directly before the mark, back to the last stop or comma. In "We
    // use Redis, you know? Right." it is "you know", which is a tag and not a question of its own,
    // so the acknowledgement rule does not apply.
    const std::string clause = lower(unicode::trim(last_piece(t.substr(0, p), ".!?,")));
    if (!trailing.empty() && trailing.size() <= 2 &&
        std::all_of(trailing.begin(), trailing.end(),
                    [](const std::string& w) { return in_list(lists::kTrailingAcknowledgements, w); }) &&
        !clause.empty() && clause != "you know" && clause != "i mean") {
      return QuestionTier::LikelyQuestion;
    }
    // A why the speaker answers at once ("Why Postgres? Because it scales.").
    if (self_answered_why(t, p)) return QuestionTier::LikelyNotQuestion;
  }

  // Self-answered did-I and what-was.
  const std::string l = lower(t);
  if (self_answered_did_or_what(l)) return QuestionTier::LikelyNotQuestion;

  // Bare acknowledgements.
  const std::string n = normalize_utterance(t);
  if (is_bare_normalised(n)) return QuestionTier::LikelyNotQuestion;

  // Conditional question.
  const std::vector<std::string> w = word_list(n);
  if (is_conditional_question(w)) return QuestionTier::LikelyQuestion;

  // An utterance that opens as a statement skips the first-token and content-word tests.
  const bool statement = is_statement_opener(w);
  if (!statement) {
    if (auto verdict = first_token_tests(n, w)) return *verdict;
    if (auto verdict = content_word_tests(w)) return *verdict;
  }

  // Indirect question.
  if (is_indirect_question(w)) return QuestionTier::LikelyQuestion;

  // A question shape makes a question; without one, a statement opener is not one.
  const bool shape = has_question_shape(t, statement);
  if (statement || shape) return shape ? QuestionTier::LikelyQuestion : QuestionTier::LikelyNotQuestion;

  // Narration and lowercase statements.
  if (is_first_person_narration(n, w) || is_lowercase_statement(t)) return QuestionTier::LikelyNotQuestion;

  // Nothing decided.
  return QuestionTier::Uncertain;
}

}  // namespace

namespace internal {

// Adds to `calls` without resetting it, so the caller must set its starting value. A tag question
// judged by its head adds two.
turn_policy::QuestionTier classify_question_counted(std::string_view text, int& calls) {
  return classify(text, calls);
}

}  // namespace internal

// Runs the acknowledgement test on its own, without the stages that come before it in classify.
bool is_bare_acknowledgement(std::string_view text) {
  return is_bare_normalised(normalize_utterance(unicode::trim(text)));
}

QuestionTier classify_question(std::string_view text) {
  int calls = 0;
  return classify(text, calls);
}

bool is_conditional_question(Words words) {
  const std::size_t n = words.size();
  if (n < 4 || words[0] != "if") return false;
  // Starting at 2 leaves at least one word between "if" and the wh-word. In "if the cache fails
  // what happens" the pair is found at k = 4.
  for (std::size_t k = 2; k + 1 < n; ++k) {
    if (is_wh_word(words[k]) && (is_auxiliary_verb(words[k + 1]) || words[k + 1] == "happens")) return true;
  }
  return false;
}

Words skip_opening_fillers(Words words) {
  std::size_t k = 0;
  while (k < words.size() && is_opening_filler(words[k])) ++k;
  // The result can be empty, and its size compared with the input's shows whether fillers were
  // skipped.
  return words.subspan(k);
}

// Spots fragments that open with a form of "be" yet state something, such as "is deployed on AWS",
// so that the auxiliary does not make them questions.
bool is_copula_statement(Words words) {
  if (words.size() < 2 || !one_of(words[0], {"is", "am", "are", "was", "were"})) return false;
  const std::string& b = words[1];
  if (b == "like") return true;
  if (b.size() >= 3 && (b.ends_with("'s") || b.ends_with("'m") || b.ends_with("'d"))) return true;
  if (b.size() >= 4 && (b.ends_with("'re") || b.ends_with("'ve") || b.ends_with("'ll"))) return true;
  // The minimum of five letters keeps short words such as "red" and "need" from passing as
  // participles.
  return b.size() >= 5 && b.ends_with("ed");
}

bool is_indirect_question(Words words) {
  std::size_t k = 0;
  while (k < words.size() && is_common_filler(words[k])) ++k;
  const Words r = words.subspan(k);
  if (r.size() < 2) return false;
  auto curious = [](std::string_view w) { return one_of(w, {"curious", "wondering", "interested"}); };
  if (one_of(r[0], {"i'm", "im"}) && curious(r[1])) return true;
  if (r.size() >= 3 && r[0] == "i" && r[1] == "am" && curious(r[2])) return true;
  if (r[0] == "i" && one_of(r[1], {"wonder", "wondered"})) return true;
  if (r.size() >= 3 && r[0] == "i" && r[1] == "was" && r[2] == "wondering") return true;

  // Counts the words of the wish that opens the text; zero means there is none. "i'd like to know
  // why" gives 2 and leaves "to know why", which passes; "i want to use kafka" leaves "to use
  // kafka", which does not.
  std::size_t opener = 0;
  if (r[0] == "i" && one_of(r[1], {"want", "wanted"})) {
    opener = 2;
  } else if (one_of(r[0], {"i'd", "id"}) && one_of(r[1], {"like", "love"})) {
    opener = 2;
  } else if (r.size() >= 3 && r[0] == "i" && r[1] == "would" && one_of(r[2], {"like", "love"})) {
    opener = 3;
  }
  if (opener == 0) return false;
  const Words rest = r.subspan(opener);
  if (rest.size() >= 2 && rest[0] == "to" &&
      one_of(rest[1], {"hear", "know", "understand", "see", "learn", "get", "ask"})) {
    return true;
  }
  // Asking for a thing also counts: "i would love an example" gives 3 and leaves "an example".
  return !rest.empty() && (rest[0] == "a" || rest[0] == "an");
}

bool has_tell_me_prompt(std::string_view text) {
  const auto runs = turn_policy::detail::alnum_runs(text);
  // "tell" must be among the first four runs: it is the fourth in "so can you tell me about", and
  // one more word in front would put it out of reach.
  for (std::size_t i = 0; i < 4 && i + 2 < runs.size(); ++i) {
    if (runs[i] == "tell" && runs[i + 1] == "me" &&
        one_of(runs[i + 2], {"how", "why", "who", "what", "when", "where", "which", "about"})) {
      return true;
    }
  }
  return false;
}

bool is_i_will_you_request(std::string_view text) {
  const auto tokens = raw_tokens(text);
  // The fourth token is required so that something follows "you", as in "i will you explain".
  return tokens.size() >= 4 && tokens[0] == "i" && tokens[1] == "will" && tokens[2] == "you";
}

bool is_misheard_write_request(std::string_view text) {
  const auto tokens = raw_tokens(text);
  // Three tokens are needed, so "right a function" passes while "right down" alone does not.
  if (tokens.size() < 3) return false;
  if (tokens[0] == "ride") return one_of(tokens[1], {"a", "an"});
  if (tokens[0] == "right") return one_of(tokens[1], {"a", "an", "me", "some", "code", "down"});
  return false;
}

bool is_hypothetical_setup(Words words) {
  return words.size() >= 3 && one_of(words[0], {"lets", "let's"}) &&
         one_of(words[1], {"say", "assume", "suppose", "imagine", "pretend"});
}

bool is_lowercase_statement(std::string_view text) {
  // Needs the original text, as classify passes it, since the test rests on the case of the first
  // letter and the closing full stop. The empty check must come first because front() on an empty
  // view is undefined.
  if (text.empty() || text.front() < 'a' || text.front() > 'z') return false;
  const auto tokens = raw_tokens(text);
  if (tokens.empty() || tokens[0] == "i" || tokens[0].starts_with("i'")) return false;
  return text.ends_with('.');
}

// Goes by spelling alone, so a contraction such as "it's" passes as well.
bool is_possessive(std::string_view word) { return (word.size() >= 2 && word.ends_with("'s")) || word == "its"; }

bool has_choice_or_second_person(Words words) {
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return w == "or" || starts_with_you(w); });
}

}  // namespace velmorrith::detection
