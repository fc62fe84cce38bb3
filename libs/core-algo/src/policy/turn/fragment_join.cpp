/*
 * Turns the recogniser's utterances into text to pass on, holding back a question whose options
 * are still to come, such as "Postgres vs?". State is kept per audio source: a pending question
 * waiting for its options, and a recent unfinished utterance waiting for its continuation.
 * join_fragments first settles the pending question, then the recent utterance, and may return no
 * text, one text or two. A held question leaves either through the next utterance of its source or
 * through flush_due, so flush_due has to be called as time passes or the last held question stays
 * unsent.
 */
#include "velmorrith/core-algo/policy/turn/fragment_join.hpp"

#include <utility>

#include "policy/turn/fragment_join_lists.hpp"
#include "extract/policy_text.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/policy/turn/detection.hpp"
#include "velmorrith/core-algo/policy/turn/turn_text.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::fragment_join {
namespace {

using turn_policy::TimedText;
using turn_policy::detail::in_list;
using turn_policy::detail::lower;

bool is_vs(std::string_view w) { return w == "vs" || w == "versus"; }

std::string_view trim_trailing_question_marks(std::string_view s) {
  while (!s.empty() && s.back() == '?') s.remove_suffix(1);
  return s;
}

}  // namespace

std::vector<std::string> fragment_words(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view piece : unicode::split_white_space(text)) {
    std::string_view w = text::trim_alnum_ampersand(piece);
    if (!w.empty()) words.push_back(lower(w));
  }
  return words;
}

std::optional<std::string> join_pair(std::string_view held_question, std::string_view fragment) {
  const auto f = unicode::split_white_space(fragment);
  if (f.empty() || f.size() > kMaxFragmentWords) return std::nullopt;

  std::string_view p = unicode::trim_end(trim_trailing_question_marks(unicode::trim_end(held_question)));

  const std::string first = lower(turn_policy::detail::trim_non_alnum(f.front()));
  std::string tail;
  // A leading connector is enough by itself. It is written back lower-case without its
  // punctuation, while the later words keep their spelling.
  if (in_list(lists::kConnectors, first)) {
    tail = first == "an" ? "and" : first;
    for (std::size_t i = 1; i < f.size(); ++i) {
      tail.push_back(' ');
      tail.append(f[i]);
    }
  } else {
    const auto held_words = fragment_words(p);
    if (held_words.empty() || !is_vs(held_words.back())) return std::nullopt;
    tail = turn_policy::detail::join_words(f);
  }

  while (!tail.empty() && (tail.back() == '?' || tail.back() == '.' || tail.back() == '!')) tail.pop_back();
  // A fragment of bare punctuation after "vs" ends up empty here and must not count as the missing
  // option.
  if (tail.empty()) return std::nullopt;

  std::string joined(p);
  joined.push_back(' ');
  joined += tail;
  joined.push_back('?');
  return joined;
}

// True for a question ending in "vs", or for a comparison with one to four words after its last
// "between" and no marker among them. "What is the difference between TCP?" has one word after
// "between" and waits; adding "and UDP" brings in "and", so it does not.
bool awaits_options(std::string_view text) {
  std::string_view t = unicode::trim_end(text);
  if (t.empty() || t.back() != '?') return false;
  const auto words = fragment_words(t);
  if (words.empty()) return false;
  if (is_vs(words.back())) return true;

  // The word count stands for "not found", as no index can equal it.
  std::size_t between = words.size();
  for (std::size_t i = words.size(); i-- > 0;) {
    if (words[i] == "between") {
      between = i;
      break;
    }
  }
  if (between == words.size() || between == 0) return false;

  bool comparison = false;
  for (std::size_t i = 0; i < between; ++i) {
    if (in_list(lists::kComparisonWords, words[i])) {
      comparison = true;
      break;
    }
  }
  if (!comparison) return false;

  const std::size_t after = words.size() - between - 1;
  if (after < 1 || after > 4) return false;
  for (std::size_t i = between + 1; i < words.size(); ++i) {
    if (in_list(lists::kAlternativeMarkers, words[i])) return false;
  }
  return true;
}

std::vector<std::string> join_fragments(FragmentJoiner& joiner, AudioSource source, std::string_view text,
                                        Instant now) {
  // Recogniser text crosses a library boundary here; keep everything stored and returned valid.
  std::string clean;
  if (!unicode::is_valid_utf8(text)) {
    clean = unicode::sanitize_utf8(text);
    text = clean;
  }

  const std::size_t slot = turn_policy::slot_of(source);
  std::vector<std::string> out;

  // The exchange empties the slot before the outcome is known, so a held question is tried against
  // one utterance only. If that fails it goes out ahead of the new text, which keeps the spoken
  // order.
  if (std::optional<TimedText> pending = std::exchange(joiner.pending[slot], std::nullopt)) {
    if (turn_policy::saturating_age_secs(pending->stored_at, now) <= kJoinWindowSecs) {
      if (auto joined = join_pair(pending->text, text)) {
        out.push_back(std::move(*joined));
        return out;
      }
    }
    out.push_back(std::move(pending->text));
  }

  // "Uh-huh." while someone is still speaking acknowledges them: it is no continuation of their
  // unfinished words ("What is the deadline for Uh-huh?"), which stay ready for their own. An
  // asked word ("left or" ... "right?") is no bare acknowledgement: it may be the continuation.
  if (detection::is_bare_acknowledgement(text)) {
    out.emplace_back(text);
    return out;
  }

  std::string utterance;
  bool continuation = false;
  if (std::optional<TimedText> recent = std::exchange(joiner.recent[slot], std::nullopt);
      recent && turn_policy::saturating_age_secs(recent->stored_at, now) <= kContinuationWindowSecs) {
    utterance = std::string(unicode::trim_end(recent->text));
    utterance.push_back(' ');
    utterance.append(unicode::trim_start(text));
    continuation = true;
  } else {
    utterance = std::string(text);
  }

  // A continuation is closed with a full stop instead of being stored again, so no more than two
  // pieces are ever glued together.
  if (!turn_text::is_complete_turn(utterance)) {
    if (continuation || turn_text::trailing_clause(utterance)) {
      utterance = std::string(unicode::trim_end(utterance));
      utterance.push_back('.');
    } else {
      // A copy is stored, because the utterance itself is still sent or held below.
      joiner.recent[slot] = TimedText{utterance, now};
    }
  }

  if (awaits_options(utterance)) {
    joiner.pending[slot] = TimedText{std::move(utterance), now};
  } else {
    out.push_back(std::move(utterance));
  }
  return out;
}

std::vector<SourcedText> flush_due(FragmentJoiner& joiner, Instant now) {
  std::vector<SourcedText> out;
  for (AudioSource source : {AudioSource::Mic, AudioSource::Loopback}) {
    auto& slot = joiner.pending[turn_policy::slot_of(source)];
    // Strictly greater, the complement of the test in join_fragments: a question exactly at the
    // window's edge can still be joined. Recent utterances need no flush, since their text was
    // already sent or held as pending.
    if (slot && turn_policy::saturating_age_secs(slot->stored_at, now) > kJoinWindowSecs) {
      out.push_back(SourcedText{source, std::move(slot->text)});
      slot.reset();
    }
  }
  return out;
}

}  // namespace velmorrith::fragment_join
