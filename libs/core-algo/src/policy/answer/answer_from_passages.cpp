// The instant answer's steps from passages to outcome.

#include "velmorrith/core-algo/policy/answer/answer_from_passages.hpp"

#include <algorithm>
#include <numeric>
#include <set>
#include <string>

#include "velmorrith/core-algo/extract/answer_words.hpp"
#include "velmorrith/core-algo/extract/code.hpp"
#include "velmorrith/core-algo/extract/sentence.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/policy/answer/answer_check.hpp"
#include "velmorrith/core-algo/policy/answer/conflict.hpp"
#include "velmorrith/core-algo/policy/turn/language_gate.hpp"
#include "velmorrith/core-algo/policy/turn/question_class.hpp"
#include "velmorrith/core-algo/extract/words.hpp"
#include "velmorrith/core-algo/policy/turn/clarify.hpp"

namespace velmorrith::instant_answer {
namespace {

using Outcome = InstantAnswerOutcome;

void promote(std::vector<std::size_t>& order, std::size_t pos) {
  if (pos < order.size()) std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(pos),
                                      order.begin() + static_cast<std::ptrdiff_t>(pos) + 1);
}

const AnswerPassage* code_passage_of(std::span<const AnswerPassage> passages, std::string_view id) {
  for (const AnswerPassage& p : passages) {
    if (p.id == id && is_code_path(p.source_path)) return &p;
  }
  return nullptr;
}

std::vector<std::pair<std::string, double>> best_per_passage(std::span<const AnswerCandidate> candidates,
                                                             std::span<const double> scores) {
  std::vector<std::pair<std::string, double>> out;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == candidates[i].source_id; });
    if (it == out.end()) {
      out.emplace_back(candidates[i].source_id, scores[i]);
    } else if (it->second != it->second || scores[i] > it->second) {
      it->second = scores[i];
    }
  }
  return out;
}

// The heading line nearest above `start` in `text`, without its "#" marks; empty without one.
std::string_view heading_above(std::string_view text, std::size_t start) {
  std::size_t end = std::min(start, text.size());
  while (end > 0) {
    const std::size_t nl = text.rfind('\n', end - 1);
    const std::size_t b = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view line = text.substr(b, end - b);
    if (b < start && sentence::heading_level(line)) {
      std::string_view t = line;
      while (!t.empty() && (t.front() == '#' || t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == '\r' || t.back() == ' ')) t.remove_suffix(1);
      return t;
    }
    if (nl == std::string_view::npos) break;
    end = nl;
  }
  return {};
}

// The question's terms as the share without a model counts them: each coded name as one term,
// whole, and the content terms of the rest. Splitting "src_callback_new" into its words would
// let "src_callback_read" hold two thirds of it.
struct AskedTerms {
  std::set<std::string> names;
  std::set<std::string> terms;
  std::size_t size() const { return names.size() + terms.size(); }
};

AskedTerms asked_terms(std::string_view question) {
  AskedTerms out;
  std::string rest(question);
  for (sentence::CodedName& n : sentence::coded_names(question)) {
    for (std::size_t k = n.start; k < n.end; ++k) rest[k] = ' ';
    out.names.insert(std::move(n.name));
  }
  for (std::string& t : words::content_terms(rest)) out.terms.insert(std::move(t));
  return out;
}

// How many of the asked terms `text` holds, coded names only whole.
std::set<std::string> held_terms(const AskedTerms& asked, std::string_view text) {
  std::set<std::string> held;
  for (std::string& t : words::content_terms(text)) {
    if (asked.terms.contains(t)) held.insert(std::move(t));
  }
  for (sentence::CodedName& n : sentence::coded_names(text)) {
    if (asked.names.contains(n.name)) held.insert(std::move(n.name));
  }
  return held;
}

// A lower passage is clearly better held when its own sentences hold at least two more of the
// question's terms (a coded name counting as two), or some where the passage above holds none.
bool clearly_more(std::size_t lower, std::size_t upper) { return lower >= upper + 2 || (upper == 0 && lower > 0); }

bool has_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number or version the question names ("version 3", "2.8.8") tells sentences on one topic
// apart, and the scores may miss it: when the top candidate lacks one, the first candidate after
// it that holds every number the question names and every question term the top holds takes
// the top. "Version 2 of the tool removed the cache." never answers what version 3 removed.
std::optional<std::size_t> names_the_asked_numbers(std::string_view question,
                                                   std::span<const AnswerCandidate> candidates,
                                                   std::span<const std::size_t> order) {
  if (order.empty()) return std::nullopt;
  const AskedTerms asked = asked_terms(question);
  std::vector<std::string> numbers;
  for (const std::set<std::string>* set : {&asked.terms, &asked.names}) {
    for (const std::string& t : *set) {
      if (has_digit(t)) numbers.push_back(t);
    }
  }
  if (numbers.empty()) return std::nullopt;
  auto holds_numbers = [&](const std::set<std::string>& held) {
    return std::all_of(numbers.begin(), numbers.end(), [&](const std::string& n) { return held.contains(n); });
  };
  const std::set<std::string> top = held_terms(asked, candidates[order[0]].display);
  if (holds_numbers(top)) return std::nullopt;
  for (std::size_t pos = 1; pos < order.size(); ++pos) {
    const std::set<std::string> held = held_terms(asked, candidates[order[pos]].display);
    if (holds_numbers(held) && std::includes(held.begin(), held.end(), top.begin(), top.end())) return pos;
  }
  return std::nullopt;
}

// Reorders the ranked candidates by what a reader would rather be shown: a code line naming
// what a code question asks for; else prose over code, the first passage in a near tie and a
// sibling covering more.
void apply_preferences(std::vector<std::size_t>& order, std::span<const AnswerPassage> top,
                       std::string_view question, std::span<const AnswerCandidate> candidates,
                       std::span<const double> scores) {
  if (extract::code::looks_like_code_question(question)) {
    for (std::size_t pos = 0; pos < order.size(); ++pos) {
      const AnswerCandidate& c = candidates[order[pos]];
      const AnswerPassage* p = code_passage_of(top, c.source_id);
      if (p && extract::code::question_names_callable(question, p->text,
                                                      {c.source_id, c.text, c.start, c.end, c.ordinal})) {
        promote(order, pos);
        return;
      }
    }
  }
  if (code_passage_of(top, candidates[order[0]].source_id)) {
    for (std::size_t pos = 0; pos < order.size(); ++pos) {
      const AnswerCandidate& c = candidates[order[pos]];
      if (c.qualified && !code_passage_of(top, c.source_id)) {
        promote(order, pos);
        break;
      }
    }
  }
  if (auto pos = first_passage_alternative(top, question, candidates, scores, order)) promote(order, *pos);
  if (auto pos = sibling_covers_more(top, question, candidates, scores, order)) promote(order, *pos);
}

// For a bulleted answer, the best-scored item (of the section the question names,
// when it names another one) becomes the answer. Returns the item's heading when it did.
std::optional<std::optional<std::string>> list_item_answer(std::span<const AnswerPassage> working,
                                                           std::string_view question, const AnswerCandidate& chosen,
                                                           AnswerScorer& scorer, AnswerText& answer) {
  const AnswerPassage* p = nullptr;
  for (const AnswerPassage& w : working) {
    if (w.id == chosen.source_id) {
      p = &w;
      break;
    }
  }
  if (!p || is_code_path(p->source_path) || !is_bullet_list(chosen.text)) return std::nullopt;
  const std::vector<PassageSegment> plain = drop_table_rows(passage_segments(*p));
  std::vector<const PassageSegment*> items;
  for (const PassageSegment& s : plain) {
    if (s.start >= chosen.start && s.end <= chosen.end) items.push_back(&s);
  }
  if (items.empty()) return std::nullopt;
  if (items.front()->heading && subject_check::asks_other_section(question, p->text, *items.front()->heading)) {
    items.clear();
    for (const PassageSegment& s : plain) {
      if (s.heading && subject_check::mentions_title_word(question, *s.heading)) items.push_back(&s);
    }
    if (items.empty()) return std::nullopt;
  }
  const std::vector<std::string> texts = span_texts(items);
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  const std::vector<double> scores = score_available(question, views, scorer).scores;
  const std::size_t m = std::min(scores.size(), items.size());
  if (m == 0) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < m; ++i) {
    if (!text::ieee_total_order_less(scores[i], scores[best])) best = i;
  }
  std::optional<AnswerText> item = passage_answer(working, question, *items[best]);
  if (!item) return std::nullopt;
  answer = std::move(*item);
  return items[best]->heading;
}

// The passages, the first k with their texts grown where extended_texts grows them.
std::vector<AnswerPassage> working_passages(std::span<const AnswerPassage> passages, std::size_t k) {
  std::vector<AnswerPassage> working(passages.begin(), passages.end());
  std::vector<std::optional<std::string>> grown = extended_texts(passages, k);
  for (std::size_t i = 0; i < working.size(); ++i) {
    if (grown[i]) working[i].text = std::move(*grown[i]);
  }
  return working;
}

// The candidates best first: by score, then the preferences, then the current passage first.
std::vector<std::size_t> answer_order(std::span<const AnswerPassage> top, std::string_view question,
                                      std::span<const AnswerCandidate> candidates, const std::vector<double>& scores,
                                      ScoredBy by) {
  std::vector<std::size_t> order(candidates.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (by == ScoredBy::Nothing) {
    // No model weighed the candidates, so the search's order of their passages leads: the search
    // found the passage, and a passage that repeats the question's words in its title or heading
    // lines is no better for it. A lower passage moves up only when its own sentences hold
    // clearly more of the question's content terms (stemmed, so "protects" meets "protect"; a
    // coded name such as "src_callback_new" counts as one term, held only whole). These counts
    // only order; they vouch for nothing, so the answer's scores stay 0.
    const AskedTerms wanted = asked_terms(question);
    std::vector<std::size_t> rank(candidates.size(), 0);
    std::vector<std::size_t> own(candidates.size(), 0);
    std::vector<double> share(candidates.size(), 0.0);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      while (rank[i] < top.size() && top[rank[i]].id != candidates[i].source_id) ++rank[i];
      // What the card would show of it counts as its own: a lead-in with the list it introduces,
      // a lead with the sentence completing it.
      std::set<std::string> held = held_terms(wanted, candidates[i].text);
      if (auto shown = passage_answer(top, question, candidates[i])) held.merge(held_terms(wanted, shown->text));
      // A coded name says which thing is meant ("src_simple" over "src_callback_new"), so it
      // weighs as two plain terms.
      own[i] = held.size() + static_cast<std::size_t>(std::count_if(
                                 held.begin(), held.end(), [&](const std::string& t) { return wanted.names.contains(t); }));
      // Within its passage a sentence is read under the heading of its section ("This protects
      // against a compromise of PyPI." answers what hash-checking protects against under
      // "Hash-checking").
      held.merge(held_terms(wanted, candidates[i].display));
      if (rank[i] < top.size()) held.merge(held_terms(wanted, heading_above(top[rank[i]].text, candidates[i].start)));
      if (wanted.size() > 0) share[i] = static_cast<double>(held.size()) / static_cast<double>(wanted.size());
    }
    // Each passage's best own count, and the passages in the order the card takes them.
    std::vector<std::size_t> best(top.size() + 1, 0);
    for (std::size_t i = 0; i < candidates.size(); ++i) best[rank[i]] = std::max(best[rank[i]], own[i]);
    std::vector<std::size_t> passage_order;
    for (std::size_t r = 0; r <= top.size(); ++r) {
      if (std::none_of(rank.begin(), rank.end(), [&](std::size_t x) { return x == r; })) continue;
      auto at = std::find_if(passage_order.begin(), passage_order.end(),
                             [&](std::size_t p) { return clearly_more(best[r], best[p]); });
      passage_order.insert(at, r);
    }
    std::vector<std::size_t> place(top.size() + 1, 0);
    for (std::size_t k = 0; k < passage_order.size(); ++k) place[passage_order[k]] = k;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      if (place[rank[a]] != place[rank[b]]) return place[rank[a]] < place[rank[b]];
      return share[a] > share[b];
    });
    // The tie gates read the own counts, so a heading's words never win a near tie either.
    std::vector<double> own_share(candidates.size(), 0.0);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const std::size_t weight = wanted.size() + wanted.names.size();
      if (weight > 0) own_share[i] = static_cast<double>(own[i]) / static_cast<double>(weight);
    }
    apply_preferences(order, top, question, candidates, own_share);
  } else {
    std::stable_sort(order.begin(), order.end(), answer_check::CandidateOrder{scores});
    apply_preferences(order, top, question, candidates, scores);
    if (auto pos = names_the_asked_numbers(question, candidates, order)) promote(order, *pos);
  }
  std::vector<std::string_view> ids;
  ids.reserve(order.size());
  for (std::size_t i : order) ids.push_back(candidates[i].source_id);
  if (auto pos = prefer_current(top, question, ids)) promote(order, *pos);
  return order;
}

// The top score and the one after it.
struct TopScores {
  double score = 0.0;
  double runner_up = 0.0;
};

// An owner or role option takes the answer's place when owner_answer prefers it; true then.
bool take_owner_answer(std::span<const AnswerPassage> all, std::size_t n, std::string_view question,
                       std::span<const AnswerCandidate> candidates, std::span<const std::size_t> order,
                       AnswerScorer& scorer, AnswerText& answer, TopScores& scores) {
  std::vector<AnswerOption> options = extract_answer(all, n, question, candidates, order);
  if (options.empty()) return false;
  std::vector<std::string_view> texts;
  texts.reserve(options.size());
  for (const AnswerOption& o : options) texts.push_back(o.text);
  // Without a model there is nothing to weigh an option against the answer by.
  const AvailableScores option_scores = score_available(question, texts, scorer);
  if (option_scores.by == ScoredBy::Nothing) return false;
  auto owner = owner_answer(all, question, std::move(options), option_scores.scores, scores.score, candidates[order[0]]);
  if (!owner) return false;
  answer = std::move(owner->first);
  scores.runner_up = scores.score;
  scores.score = owner->second;
  return true;
}

// The sufficiency features and verdict of the answer shown as `answer_text`.
void judge_sufficiency(Outcome::Answer& out, std::string_view question, const std::string& answer_text,
                       std::span<const AnswerPassage> top, const AnswerPassage& answer_passage, TopScores scores,
                       bool facts_conflict) {
  std::vector<std::string> sources;
  for (const AnswerPassage& p : top) sources.push_back(p.source_path);
  local_sufficiency::SufficiencyInput input;
  input.question = question;
  input.answer = answer_text;
  input.sources = sources;
  input.answer_source = answer_passage.source_path;
  input.top_score = scores.score;
  input.second_score = scores.runner_up;
  input.no_conflict = !facts_conflict;
  out.features = local_sufficiency::features(input);
  out.sufficiency = local_sufficiency::verdict(out.features).probability;
}

// The checks on the answer's text and subject, and whether the answer needs refining.
void check_answer(Outcome::Answer& out, std::string_view question, const std::string& full, const AnswerText& answer,
                  const AnswerPassage& answer_passage, std::span<const AnswerPassage> first_n, AnswerScorer& scorer,
                  double score) {
  const question_class::QuestionClass cls = question_class::classify(question);
  out.explanatory_class = static_cast<std::uint8_t>(cls) >= 4;
  out.sentence_like = ends_like_sentence(full, false);
  out.grade = static_cast<std::uint8_t>(language_gate::confidence_band(question, score, GRADE_HIGH, GRADE_LOW));
  out.multilingual = scorer.multilingual();
  out.non_latin = out.multilingual || language_gate::mostly_non_latin(question);

  std::vector<std::string_view> others;
  std::vector<std::string_view> first_texts;
  for (std::size_t i = 0; i < first_n.size(); ++i) {
    first_texts.push_back(first_n[i].text);
    if (i != answer.passage) others.push_back(first_n[i].text);
  }
  out.subject = subject_check::check_subject(question, full, answer_passage.text, others);
  if (!out.subject && answer.companion) {
    out.subject = subject_check::check_second_candidate(question, answer.companion->text, answer.text,
                                                        answer_passage.text, others);
  }
  out.superseded = is_superseded(answer_passage.text) && !asks_history(question);

  out.needs_refine = out.subject.has_value() || out.superseded || (!out.multilingual && out.non_latin) ||
                     out.explanatory_class || out.grade != 0 ||
                     (out.multilingual && out.features.score_logit < MIN_TOP_FEATURE) ||
                     out.sufficiency < CONFIDENT_SUFFICIENCY || !out.no_conflict || !out.sentence_like ||
                     out.scored_by == ScoredBy::Nothing;
  out.named_term = subject_check::has_distinguishing_name(question, answer_passage.text, first_texts);
  out.single_part = !question_class::is_multi_part(question);
}

}  // namespace

InstantAnswerOutcome answer_from_passages(std::span<const AnswerPassage> passages, std::size_t limit,
                                          std::string_view question, AnswerScorer& scorer) {
  const std::size_t n = std::min(passages.size(), limit);
  const std::size_t k = std::min(n, CANDIDATE_PASSAGES);
  const std::vector<AnswerPassage> working = working_passages(passages, k);
  const std::span<const AnswerPassage> all(working);
  const std::span<const AnswerPassage> top = all.first(k);
  const std::span<const AnswerPassage> first_n = all.first(n);

  const std::vector<AnswerCandidate> candidates = candidate_sentences(top, question, MAX_CANDIDATES);
  if (candidates.empty()) return {Outcome::NoAnswer{}};

  std::vector<std::string_view> displays;
  displays.reserve(candidates.size());
  for (const AnswerCandidate& c : candidates) displays.push_back(c.display);
  // A missing model leaves the scoring that can still be done: the reranker alone without the
  // answer check, and without the reranker no scores at all: the candidates keep the search's
  // order of their passages, and nothing vouches for the answer.
  AvailableScores scored = score_available(question, displays, scorer);
  if (scored.by == ScoredBy::Nothing) scored.scores.assign(candidates.size(), 0.0);
  if (scored.scores.size() != candidates.size()) {
    std::string message = "reranker returned " + std::to_string(scored.scores.size()) + " scores for " +
                          std::to_string(candidates.size()) + " sentences";
    return {Outcome::Error{std::move(message), passage_answer(all, question, candidates.front())}};
  }
  const std::vector<double>& scores = scored.scores;

  Outcome::Answer out;
  out.scored_by = scored.by;
  out.scoring_gap = std::move(scored.gap);
  out.passage_scores = best_per_passage(candidates, scores);
  const std::vector<std::size_t> order = answer_order(top, question, candidates, scores, scored.by);
  const AnswerCandidate& chosen = candidates[order[0]];
  TopScores top_scores{scores[order[0]], order.size() > 1 ? scores[order[1]] : 0.0};
  std::optional<AnswerText> first_answer = passage_answer(all, question, chosen);
  if (!first_answer) return {Outcome::NoAnswer{}};
  AnswerText answer = std::move(*first_answer);
  std::optional<std::string> answer_heading;
  if (auto heading = list_item_answer(all, question, chosen, scorer, answer)) answer_heading = std::move(*heading);
  const bool owner_taken = take_owner_answer(all, n, question, candidates, order, scorer, answer, top_scores);

  const AnswerPassage& answer_passage = working[answer.passage];
  std::vector<conflict::SourcedText> pairs;
  pairs.reserve(n);
  for (const AnswerPassage& p : first_n) pairs.push_back({p.source_path, p.text});
  const bool facts_conflict = conflict::conflicting_facts(pairs);
  const std::string full = answer_full_text(answer);
  out.no_conflict = !conflict::answer_conflicts({answer_passage.source_path, full}, pairs);

  const std::optional<std::string>& heading = chosen.heading ? chosen.heading : answer_heading;
  const std::string answer_text = owner_taken || !heading ? full : *heading + ": " + answer.text;
  judge_sufficiency(out, question, answer_text, top, answer_passage, top_scores, facts_conflict);
  check_answer(out, question, full, answer, answer_passage, first_n, scorer, top_scores.score);

  const double score = top_scores.score;
  out.score = score;
  out.margin = score > 0.0 ? std::min((score - top_scores.runner_up) / score, 1.0) : 0.0;
  out.top_scores = {score, top_scores.runner_up};
  out.answer = std::move(answer);
  return {std::move(out)};
}

}  // namespace velmorrith::instant_answer

namespace velmorrith::local_sufficiency {

std::vector<PassageRelevanceFeatures> passage_features(std::string_view question,
                                                       std::span<const instant_answer::AnswerPassage> passages,
                                                       std::span<const double> scores,
                                                       const instant_answer::InstantAnswerOutcome& outcome) {
  std::optional<AnswerOutcomeView> view;
  if (const auto* a = std::get_if<instant_answer::InstantAnswerOutcome::Answer>(&outcome.value)) {
    AnswerOutcomeView v;
    for (const auto& [id, score] : a->passage_scores) v.passage_scores.push_back({id, score});
    v.answer_passage = a->answer.passage;
    if (a->answer.companion) v.companion_passage = a->answer.companion->passage;
    v.sufficiency = a->sufficiency;
    view = std::move(v);
  }
  return passage_features(question, passages, scores, view);
}

}  // namespace velmorrith::local_sufficiency
