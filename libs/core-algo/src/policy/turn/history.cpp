#include "velmorrith/core-algo/policy/turn/history.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/policy/turn/clarify.hpp"
#include "velmorrith/core-algo/policy/turn/detection.hpp"
#include "velmorrith/core-algo/policy/turn/directed.hpp"
#include "velmorrith/core-algo/policy/turn/embedding_classifiers.hpp"
#include "velmorrith/core-algo/policy/turn/normalize.hpp"
#include "velmorrith/core-algo/policy/turn/repeat_contrast.hpp"
#include "velmorrith/core-algo/policy/turn/repeat_cue.hpp"
#include "velmorrith/core-algo/policy/turn/turn_text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::turn_policy {

// What the decisions read of one asked question, made when first needed.
struct QuestionHistory::Reading {
  std::unique_ptr<repeat_contrast::Analysis> contrast;
  std::optional<clarify::QuestionForm> form;
  std::optional<clarify::Words> subject;  // clarify::subject_words
};

}  // namespace velmorrith::turn_policy

namespace velmorrith::turn_policy {
namespace {

// Thresholds and windows of the trigger decision and the clarification check.
constexpr double kDuplicateSimilarity = 0.92;
constexpr double kCueSimilarity = 0.691259701252;
constexpr double kPairScore = 0.3;
constexpr double kPreviousWindowSecs = 120.0;
constexpr double kMicLinkWindowSecs = 90.0;
constexpr double kStaleRepeatSecs = 20.0;
constexpr double kCooldownSecs = 2.5;
constexpr std::size_t kRelationCandidates = 3;
constexpr double kTurnMatchScore = 0.5;
constexpr double kClarificationWindowSecs = 45.0;
constexpr double kQuickWindowSecs = 3.0;
constexpr double kReaskAgeSecs = 20.0;

// A poisoned history lock means another holder failed half-way: stop the program.
template <class T>
typename support::PoisonableMutex<T>::Guard hold(support::PoisonableMutex<T>& m) {
  auto guard = m.lock();
  if (!guard) {
    std::fprintf(stderr, "%s\n", guard.error().c_str());
    std::abort();
  }
  return std::move(*guard);
}

const AskedQuestion* find_by_id(const QuestionHistory::Asked& asked, std::string_view id) {
  for (const AskedQuestion& q : asked) {
    if (q.id == id) return &q;
  }
  return nullptr;
}

// The text trimmed, without trailing "?", "." and "!", trimmed again.
std::string_view merge_part(std::string_view s) {
  s = unicode::trim(s);
  while (!s.empty() && (s.back() == '?' || s.back() == '.' || s.back() == '!')) s.remove_suffix(1);
  return unicode::trim_end(s);
}

Triggered plain_trigger(std::string shown, std::string id, AudioSource source, QuestionRelation relation) {
  Triggered t;
  t.text = shown;
  t.normalized_text = shown;
  t.search_text = std::move(shown);
  t.correlation_id = std::move(id);
  t.source = source;
  t.relation = relation;
  return t;
}

// The contrast test of the new text against each asked question, run at most once per entry.
using Analyses = std::deque<std::unique_ptr<QuestionHistory::Reading>>;

class ContrastCache {
 public:
  // `analyses`, when given, keeps the reading of each asked question across decisions.
  ContrastCache(const QuestionHistory::Asked& asked, const repeat_contrast::Analysis& text, Analyses* analyses = nullptr)
      : asked_(asked), text_(text), analyses_(analyses), state_(asked.size(), 0) {}

  bool contrasted(std::size_t i) {
    if (state_[i] == 0) {
      std::unique_ptr<QuestionHistory::Reading> local;
      std::unique_ptr<QuestionHistory::Reading>* slot = &local;
      if (analyses_ && i < analyses_->size()) slot = &(*analyses_)[i];
      if (!*slot) *slot = std::make_unique<QuestionHistory::Reading>();
      if (!(*slot)->contrast) {
        (*slot)->contrast = std::make_unique<repeat_contrast::Analysis>();
        repeat_contrast::analyse(asked_[i].text, *(*slot)->contrast);
      }
      state_[i] = repeat_contrast::resolve_reference(*(*slot)->contrast, text_) ? 2 : 1;
    }
    return state_[i] == 2;
  }

 private:
  const QuestionHistory::Asked& asked_;
  const repeat_contrast::Analysis& text_;
  Analyses* analyses_;
  std::vector<std::uint8_t> state_;  // 0 not yet tested, 1 stands, 2 contrasted
};

// Whether an asked question asks about another subject than the new text, read at most once
// per entry and kept with the entry's reading.
class SubjectCache {
 public:
  SubjectCache(const QuestionHistory::Asked& asked, std::string_view text, Analyses& analyses)
      : asked_(asked), text_(clarify::subject_words(text)), analyses_(analyses) {}

  bool other_subject(std::size_t i) {
    if (i >= analyses_.size()) return clarify::subject_words_differ(clarify::subject_words(asked_[i].text), text_);
    auto& slot = analyses_[i];
    if (!slot) slot = std::make_unique<QuestionHistory::Reading>();
    if (!slot->subject) slot->subject = clarify::subject_words(asked_[i].text);
    return clarify::subject_words_differ(*slot->subject, text_);
  }

 private:
  const QuestionHistory::Asked& asked_;
  const clarify::Words text_;
  Analyses& analyses_;
};

// best_match over precomputed similarities: contrasted entries count 0, the first wins ties.
// With `subject`, an entry that asks about another subject counts 0 too.
QuestionHistory::Match best_of(const QuestionHistory::Asked& asked, const std::vector<double>& sims,
                               ContrastCache& contrast, SubjectCache* subject = nullptr) {
  QuestionHistory::Match best;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    double s = sims[i];
    if (s > best.similarity && contrast.contrasted(i)) s = 0.0;
    if (s > best.similarity && subject && subject->other_subject(i)) s = 0.0;
    if (s > best.similarity) {
      best.similarity = s;
      best.id = asked[i].id;
    }
  }
  return best;
}

}  // namespace

QuestionHistory::QuestionHistory() = default;
QuestionHistory::~QuestionHistory() = default;

void QuestionHistory::note_utterance(std::span<const std::string> parts) {
  auto split = hold(split_);
  if (parts.size() < 2) {
    split->parts.reset();
    return;
  }
  split->group = split->parts ? split->group + 1 : 1;
  split->parts = std::vector<std::string>(parts.begin(), parts.end());
}

QuestionHistory::Membership QuestionHistory::split_group_of(std::string_view text) {
  auto split = hold(split_);
  Membership m;
  m.group = split->group;
  if (split->parts) {
    m.member = std::find(split->parts->begin(), split->parts->end(), text) != split->parts->end();
  }
  return m;
}

void QuestionHistory::record_question(AudioSource source, std::vector<float> embedding, std::string text,
                                      std::string id, Instant asked_at, RecordedQuestion as) {
  const Membership m = split_group_of(text);
  AskedQuestion q;
  if (m.member) q.split_group = m.group;
  q.embedding = std::move(embedding);
  q.text = std::move(text);
  q.id = std::move(id);
  q.thread_id = std::move(as.thread_id);
  q.asked_at = asked_at;
  q.source = source;
  q.merged = as.merged;
  auto asked = hold(asked_);
  asked->push_back(std::move(q));
  analyses_.emplace_back();
  while (asked->size() > kMaxQuestions) {
    asked->pop_front();
    analyses_.pop_front();
  }
}

void QuestionHistory::record_turn(std::string_view text, std::string turn_id, AudioSource source) {
  TurnRecord r;
  {
    auto asked = hold(asked_);
    if (!asked->empty()) {
      r.question_key = asked->back().thread_key();
      r.question_id = asked->back().id;
    }
  }
  r.text = std::string(text);
  r.turn_id = std::move(turn_id);
  r.source = source;
  auto turns = hold(turns_);
  turns->push_back(std::move(r));
  while (turns->size() > kMaxTurns) turns->pop_front();
}

namespace {

// Sum of squares in 32-bit floats, in index order.
float sum_of_squares(std::span<const float> a) {
  float n = 0.0f;
  for (float v : a) n = n + v * v;
  return n;
}

// The cosine with the query's sum of squares given: one pass over the entry, which feeds both
// its own sum of squares and the dot product (separate accumulators, so the same values as
// three passes).
double cosine(std::span<const float> query, float query_squares, std::span<const float> entry) {
  const std::size_t n = std::min(query.size(), entry.size());
  float dot = 0.0f;
  float squares = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    dot = dot + query[i] * entry[i];
    squares = squares + entry[i] * entry[i];
  }
  for (std::size_t i = n; i < entry.size(); ++i) squares = squares + entry[i] * entry[i];
  if (query_squares == 0.0f || squares == 0.0f) return 0.0;
  const float denom = std::sqrt(query_squares) * std::sqrt(squares);
  return static_cast<double>(dot / denom);
}

std::vector<double> similarities(const QuestionHistory::Asked& asked, std::span<const float> query) {
  const float qs = sum_of_squares(query);
  std::vector<double> out;
  out.reserve(asked.size());
  for (const AskedQuestion& q : asked) out.push_back(cosine(query, qs, q.embedding));
  return out;
}

}  // namespace

double QuestionHistory::similarity(std::span<const float> a, std::span<const float> b) {
  return cosine(a, sum_of_squares(a), b);
}

QuestionHistory::Match QuestionHistory::best_match(const Asked& asked, std::string_view text,
                                                   std::span<const float> embedding) {
  repeat_contrast::Analysis analysis;
  repeat_contrast::analyse(text, analysis);
  const std::vector<double> sims = similarities(asked, embedding);
  ContrastCache contrast(asked, analysis);
  return best_of(asked, sims, contrast);
}

std::vector<QuestionHistory::Candidate> QuestionHistory::relation_candidates(const Asked& asked,
                                                                             std::span<const float> embedding,
                                                                             std::string_view text) {
  repeat_contrast::Analysis analysis;
  repeat_contrast::analyse(text, analysis);
  ContrastCache contrast(asked, analysis);
  const std::vector<double> sims = similarities(asked, embedding);
  std::vector<Candidate> out;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const double s = sims[i];
    if (s > 0.0 && !contrast.contrasted(i)) out.push_back({s, &asked[i], i});
  }
  return out;
}

void QuestionHistory::similarity_order(std::vector<Candidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), similarity_before);
}

std::vector<const TurnRecord*> QuestionHistory::turns_since_newest(const Turns& turns, std::string_view id) {
  std::vector<const TurnRecord*> out;
  bool first = true;
  for (const TurnRecord& r : turns) {
    if (!r.question_id || *r.question_id != id) continue;
    if (first) {
      first = false;
      continue;
    }
    out.push_back(&r);
  }
  return out;
}

std::optional<std::string> QuestionHistory::newest_id() {
  auto asked = hold(asked_);
  if (asked->empty()) return std::nullopt;
  return asked->back().id;
}

bool QuestionHistory::links_other_turn(std::string_view text, AudioSource source,
                                       bool (*test)(std::string_view, std::string_view)) {
  const auto id = newest_id();
  if (!id) return false;
  auto turns = hold(turns_);
  for (const TurnRecord* r : turns_since_newest(*turns, *id)) {
    if (r->source != source && test(text, r->text)) return true;
  }
  return false;
}

bool QuestionHistory::why_links_other_turn(std::string_view text, AudioSource source) {
  return links_other_turn(text, source, &clarify::why_links);
}

bool QuestionHistory::demonstrative_links_other_turn(std::string_view text, AudioSource source) {
  return links_other_turn(text, source, &clarify::demonstrative_links);
}

std::optional<std::string> QuestionHistory::turn_after_moving_on(AudioSource source) {
  const auto id = newest_id();
  if (!id) return std::nullopt;
  auto turns = hold(turns_);
  const auto since = turns_since_newest(*turns, *id);
  std::size_t marker = since.size();
  for (std::size_t i = since.size(); i-- > 0;) {
    if (clarify::has_sequence_marker(since[i]->text)) {
      marker = i;
      break;
    }
  }
  if (marker == since.size()) return std::nullopt;
  for (std::size_t i = since.size(); i-- > marker + 1;) {
    if (since[i]->source != source) return since[i]->turn_id;
  }
  return std::nullopt;
}

std::vector<AskedQuestion> QuestionHistory::asked_questions() {
  auto asked = hold(asked_);
  return {asked->begin(), asked->end()};
}

std::vector<TurnRecord> QuestionHistory::turn_log() {
  auto turns = hold(turns_);
  return {turns->begin(), turns->end()};
}

SplitGroup QuestionHistory::split_group() {
  auto split = hold(split_);
  return *split;
}

// What evaluate reads of the asked questions, in one section of their lock.
struct QuestionHistory::Snapshot {
  Match best;
  std::optional<Match> cue_match;  // of a repeat request's remainder
  double since_last = std::numeric_limits<double>::infinity();
  bool same_group = false;
  std::optional<std::string> previous_text;
  std::optional<std::string> previous_key;
  std::optional<std::pair<double, std::string>> candidate;  // the relation candidate: score, id
  std::vector<std::pair<std::string, std::string>> to_score;  // text and id, for the pair score
};

namespace {

// The relation candidate: an asked question that is the same question with acronyms spelled
// out, else the first few of the stable similarity order that the contrast test leaves standing
// (the same as ordering every candidate, with the test run only as far as needed), to score.
void find_relation_candidate(const QuestionHistory::Asked& asked, Analyses& analyses, std::string_view text,
                             const std::vector<double>& sims, ContrastCache& contrast,
                             QuestionHistory::Snapshot& out) {
  const bool text_acronyms = clarify::has_acronym(text);
  std::optional<clarify::QuestionForm> text_form;
  for (std::size_t i = asked.size(); i-- > 0;) {
    const AskedQuestion& q = asked[i];
    if (!text_acronyms && !clarify::has_acronym(q.text)) continue;
    if (!text_form) text_form = clarify::question_form(text);
    auto& slot = analyses[i];
    if (!slot) slot = std::make_unique<QuestionHistory::Reading>();
    if (!slot->form) slot->form = clarify::question_form(q.text);
    if (clarify::same_question(*slot->form, *text_form)) {
      out.candidate.emplace(1.0, q.id);
      return;
    }
  }
  std::vector<QuestionHistory::Candidate> ordered;
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (sims[i] > 0.0) ordered.push_back({sims[i], &asked[i], i});
  }
  QuestionHistory::similarity_order(ordered);
  for (const QuestionHistory::Candidate& c : ordered) {
    if (out.to_score.size() == kRelationCandidates) break;
    if (contrast.contrasted(c.index)) continue;
    out.to_score.emplace_back(c.entry->text, c.entry->id);
  }
}

// The asked question this one would repeat.
std::optional<std::string> repeat_link(const QuestionHistory::Snapshot& snap) {
  if (snap.best.similarity >= kDuplicateSimilarity) return snap.best.id;
  if (snap.cue_match) {
    if (snap.cue_match->similarity >= kCueSimilarity) return snap.cue_match->id;
    return std::nullopt;
  }
  if (snap.candidate && snap.candidate->first >= kPairScore) return snap.candidate->second;
  return std::nullopt;
}

}  // namespace

QuestionHistory::Snapshot QuestionHistory::snapshot(std::string_view text, const std::optional<std::string>& remainder,
                                                    std::span<const float> embedding,
                                                    const std::optional<std::vector<float>>& cue_embedding,
                                                    Instant now) {
  // The new text (and a repeat request's remainder) is analysed once for the contrast test,
  // and each similarity is computed once.
  repeat_contrast::Analysis text_analysis;
  repeat_contrast::analyse(text, text_analysis);
  Snapshot snap;
  auto asked = hold(asked_);
  const std::vector<double> sims = similarities(*asked, embedding);
  ContrastCache contrast(*asked, text_analysis, &analyses_);
  // Embeddings place two questions that differ in the word they ask about ("the testing
  // distribution", "the unstable distribution") as close as two phrasings of one: only a question
  // with the same subject words is the same question by similarity. The pair model, which reads
  // both texts, still judges the others.
  SubjectCache subject(*asked, text, analyses_);
  snap.best = best_of(*asked, sims, contrast, &subject);
  if (remainder && cue_embedding) {
    repeat_contrast::Analysis remainder_analysis;
    repeat_contrast::analyse(*remainder, remainder_analysis);
    const std::vector<double> cue_sims = similarities(*asked, *cue_embedding);
    ContrastCache cue_contrast(*asked, remainder_analysis, &analyses_);
    snap.cue_match = best_of(*asked, cue_sims, cue_contrast);
  }
  if (!asked->empty()) {
    const AskedQuestion& newest = asked->back();
    const double age = saturating_age_secs(newest.asked_at, now);
    const Membership m = split_group_of(text);
    snap.same_group = m.member && newest.split_group && *newest.split_group == m.group;
    if (!snap.same_group) snap.since_last = age;
    if (age <= kPreviousWindowSecs) {
      snap.previous_text = newest.text;
      snap.previous_key = newest.thread_key();
    }
  }
  // The relation candidate, sought only without a repeat request and below the duplicate bar.
  if (!remainder && snap.best.similarity < kDuplicateSimilarity) {
    find_relation_candidate(*asked, analyses_, text, sims, contrast, snap);
  }
  return snap;
}

std::string QuestionHistory::utterance_context(std::string_view text) {
  // A sibling of a multi-question utterance is read with all its parts.
  std::string context(text);
  auto split = hold(split_);
  if (split->parts && std::find(split->parts->begin(), split->parts->end(), text) != split->parts->end()) {
    context.clear();
    bool first = true;
    for (const std::string& part : *split->parts) {
      if (!first) context.push_back(' ');
      context.append(part);
      first = false;
    }
  }
  return context;
}

QuestionHistory::LinkAge QuestionHistory::link_age(std::string_view link, AudioSource source, bool live_shape,
                                                   Instant now) {
  // A microphone question may follow a recent loopback one; a live repeat of an old one is asked again.
  LinkAge out;
  auto asked = hold(asked_);
  const AskedQuestion* q = find_by_id(*asked, link);
  out.mic_link = source == AudioSource::Mic && q && q->source == AudioSource::Loopback &&
                 saturating_age_secs(q->asked_at, now) <= kMicLinkWindowSecs;
  out.stale = live_shape && q && saturating_age_secs(q->asked_at, now) > kStaleRepeatSecs;
  return out;
}

bool QuestionHistory::moving_on_since_newest() {
  const auto id = newest_id();
  if (!id) return false;
  auto turns = hold(turns_);
  for (const TurnRecord* r : turns_since_newest(*turns, *id)) {
    if (clarify::has_sequence_marker(r->text)) return true;
  }
  return false;
}

namespace {

const TurnRecord* back_reference_turn(const QuestionHistory::Turns& turns, const clarify::Words& terms,
                                      AudioSource source) {
  // The best match: another speaker's turn first, then one that is not about the speaker,
  // then the higher score (the later turn among equals).
  const TurnRecord* chosen = nullptr;
  bool chosen_other = false, chosen_plain = false;
  double chosen_score = 0.0;
  for (const TurnRecord& r : turns) {
    const double score = clarify::back_reference_score(r.text, terms);
    if (!(score >= kTurnMatchScore)) continue;
    const bool other = r.source != source;
    const bool plain = !clarify::is_self_reference(r.text);
    const bool better = !chosen || other > chosen_other ||
                        (other == chosen_other && (plain > chosen_plain ||
                                                   (plain == chosen_plain && score >= chosen_score)));
    if (better) {
      chosen = &r;
      chosen_other = other;
      chosen_plain = plain;
      chosen_score = score;
    }
  }
  return chosen;
}

}  // namespace

void QuestionHistory::relate(Triggered& t, std::string_view text, AudioSource source,
                             const std::optional<std::string>& link, const Snapshot& snap, bool moving_on) {
  if (link) {
    t.relation = QuestionRelation::Repeat;
    t.repeat_of = link;
    t.related_ids = {*link};
    return;
  }
  if (const auto terms = clarify::back_reference_terms(text)) {
    auto turns = hold(turns_);
    if (const TurnRecord* chosen = back_reference_turn(*turns, *terms, source)) {
      t.relation = QuestionRelation::FollowsUp;
      if (chosen->question_key) t.related_ids = {*chosen->question_key};
      return;
    }
  }
  if (snap.previous_key) {
    bool follows = false;
    if (t.search_text != t.text && !snap.same_group) {
      follows = true;
    } else if (!snap.same_group && !moving_on) {
      follows = why_links_other_turn(text, source) || demonstrative_links_other_turn(text, source) ||
                clarify::ends_with_then(text);
    }
    if (follows) {
      t.relation = QuestionRelation::FollowsUp;
      t.related_ids = {*snap.previous_key};
      return;
    }
  }
  if (moving_on && clarify::is_elliptical_follow_up(text) && turn_after_moving_on(source)) {
    t.relation = QuestionRelation::FollowsUp;
  }
}

TriggerDecision QuestionHistory::evaluate(AudioSource source, bool live_shape, MicQuestions mic_questions,
                                          std::string_view text, std::vector<float> embedding,
                                          const std::optional<std::vector<float>>& cue_embedding, Instant now,
                                          const PairScore& pair_score, const NewId& new_id) {
  const std::optional<std::string> remainder = repeat_cue::detect_repeat_cue(text);
  Snapshot snap = snapshot(text, remainder, embedding, cue_embedding, now);
  if (!snap.candidate && pair_score) {
    for (const auto& [earlier, id] : snap.to_score) {
      const std::optional<double> score = pair_score(earlier, text);
      if (!score) continue;
      if (!snap.candidate || *score >= snap.candidate->first) snap.candidate.emplace(*score, id);
    }
  }

  // The cooldown applies to interviews only.
  const double cooldown = live_shape ? 0.0 : kCooldownSecs;
  const bool rhetorical = history::is_rhetorical(text, embedding);
  const std::string context = utterance_context(text);
  const bool directed = directed::directed_at_user(text, context, embedding, cue_embedding);
  const std::optional<std::string> link = repeat_link(snap);
  const LinkAge age = link ? link_age(*link, source, live_shape, now) : LinkAge{};
  const bool complete = turn_text::is_complete_turn(text);
  const bool explicit_question = turn_text::reads_as_question(text);
  const bool restates = repeat_cue::has_repeat_cue(text);

  // The decision: the first rule that applies wins.
  auto suppressed = [&](SuppressReason reason) -> TriggerDecision {
    Suppressed s;
    s.text = std::string(text);
    s.source = source;
    s.reason = reason;
    if (reason == SuppressReason::Duplicate) s.duplicate_of = link;
    return s;
  };
  const bool mic = source == AudioSource::Mic;
  if (mic && !explicit_question) return suppressed(SuppressReason::SourceNotEligible);
  if (mic && age.mic_link && mic_questions == MicQuestions::Off) return suppressed(SuppressReason::SourceNotEligible);
  if (mic && !age.mic_link && (mic_questions != MicQuestions::All || restates)) {
    return suppressed(SuppressReason::SourceNotEligible);
  }
  if (link && !age.stale) return suppressed(SuppressReason::Duplicate);
  if (snap.since_last < cooldown) return suppressed(SuppressReason::Cooldown);
  if (!complete) return suppressed(SuppressReason::Incomplete);
  if (rhetorical) return suppressed(SuppressReason::Rhetorical);
  if (directed) return suppressed(SuppressReason::DirectedAtUser);

  // Triggering.
  Triggered t;
  t.text = turn_text::mark_question(text);
  const bool moving_on = moving_on_since_newest();
  std::optional<std::string_view> rewrite_previous;
  if (snap.previous_text && !moving_on) rewrite_previous = *snap.previous_text;
  t.normalized_text = normalize::rewrite_obvious_follow_up(t.text, rewrite_previous);
  // A pronoun in a question that names a subject of its own, which the previous question does
  // not share, points into the question itself ("is it possible to keep a package from being
  // upgraded"): searched in the previous question's context it would find that question's
  // passages, and it would be reported as following up a question it has nothing to do with.
  std::optional<std::string_view> search_previous = rewrite_previous;
  if (rewrite_previous && normalize::follow_up_cue(t.text) == normalize::FollowUpCue::Reference &&
      clarify::names_own_subject(text, *rewrite_previous)) {
    search_previous.reset();
  }
  t.search_text = normalize::rewrite_follow_up(t.text, search_previous);
  relate(t, text, source, link, snap, moving_on);

  t.correlation_id = new_id();
  t.source = source;
  record_question(source, std::move(embedding), std::string(text), t.correlation_id, now);
  return t;
}

std::optional<TriggerDecision> QuestionHistory::check_clarification(AudioSource source, bool live_shape,
                                                                    MicQuestions mic_questions, std::string_view text,
                                                                    Instant now, const NewId& new_id) {
  if (source == AudioSource::Mic && mic_questions != MicQuestions::All) return std::nullopt;
  // "Uh-huh." after a question acknowledges it, "Bye-bye." takes leave: neither narrows,
  // corrects nor restates it.
  if (detection::is_bare_acknowledgement(text) || clarify::is_pleasantry(text)) return std::nullopt;
  std::string e_text, e_id, e_key;
  std::vector<float> e_embedding;
  double age = 0.0;
  bool e_merged = false;
  {
    auto asked = hold(asked_);
    if (asked->empty()) return std::nullopt;
    const AskedQuestion& e = asked->back();
    if (e.source != source) return std::nullopt;
    age = saturating_age_secs(e.asked_at, now);
    if (age > kClarificationWindowSecs) return std::nullopt;
    if (e.split_group) {
      const Membership m = split_group_of(text);
      if (m.member && m.group == *e.split_group) return std::nullopt;
    }
    e_text = e.text;
    e_embedding = e.embedding;
    e_id = e.id;
    e_key = e.thread_key();
    e_merged = e.merged;
  }

  if (clarify::restates_previous(text, e_text)) {
    if (live_shape && age > kReaskAgeSecs) {
      std::string shown = turn_text::mark_question(e_text);
      std::string id = new_id();
      record_question(source, e_embedding, e_text, id, now, {.merged = e_merged});
      Triggered t = plain_trigger(std::move(shown), std::move(id), source, QuestionRelation::Repeat);
      t.related_ids = {e_id};
      t.repeat_of = e_id;
      return t;
    }
    Suppressed s;
    s.text = std::string(text);
    s.duplicate_of = e_id;
    s.source = source;
    s.reason = SuppressReason::Duplicate;
    return s;
  }

  // What follows a merged question is not merged into it again: the next reply, and the one
  // after, would each be glued on and answered.
  if (e_merged) return std::nullopt;
  // An answer to the question ("i usually only go about a mile or two", "just about any kind of
  // music") neither narrows nor completes it, however soon it comes: on a telephone line the
  // other speaker's reply arrives on the same source.
  if (clarify::reads_as_reply(text)) return std::nullopt;
  const bool quick = age <= kQuickWindowSecs;
  std::optional<std::string> clarification = clarify::merge_clarification(text, e_text, quick);
  // A reply such as "In Dallas." or "The build is green, I mean." reads as a statement, not as
  // words that narrow the question. The completion of an unfinished question is still tried:
  // its tail ("the second phase") reads as a statement on its own.
  if (clarification && detection::lexical_question_check(text)) clarification.reset();
  if (!clarification) {
    if (!quick) return std::nullopt;
    std::optional<std::string> corrected = clarify::self_correction(text, e_text);
    if (!corrected) return std::nullopt;
    std::string shown = turn_text::mark_question(*corrected);
    std::string id = new_id();
    record_question(source, e_embedding, *corrected, id, now, {.merged = true});
    return plain_trigger(std::move(shown), std::move(id), source, QuestionRelation::New);
  }

  std::string merged(merge_part(e_text));
  merged.append(" \u2014 ");
  merged.append(merge_part(*clarification));
  merged.push_back('?');
  std::string id = new_id();
  record_question(source, std::move(e_embedding), merged, id, now,
                  {.thread_id = quick ? std::nullopt : std::optional<std::string>(e_key), .merged = true});
  Triggered t = plain_trigger(std::move(merged), std::move(id), source, QuestionRelation::Clarifies);
  t.related_ids = {e_id};
  return t;
}

}  // namespace velmorrith::turn_policy
