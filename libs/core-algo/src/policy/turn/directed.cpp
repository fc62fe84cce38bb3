/*
 * Decides whether a question is aimed at the listener personally. A cue such as "you", in the text
 * or its context, is required before any model runs; the embeddings are then scored and the higher
 * score is kept. A clear score decides alone, and a middling one is settled by the wording, where
 * asks_about_work separates questions about a system from questions about the person.
 */
#include "velmorrith/core-algo/policy/turn/directed.hpp"

#include <cmath>
#include <string>

#include "policy/turn/directed_lists.hpp"
#include "extract/policy_text.hpp"
#include "velmorrith/core-algo/policy/turn/clarify.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::directed {
namespace {

using turn_policy::detail::in_list;
using turn_policy::detail::is_alnum;
using turn_policy::detail::lower;

// Pieces between characters that `keep` refuses, empty pieces dropped.
template <class Keep>
std::vector<std::string> cut_words(std::string_view s, Keep keep) {
  std::vector<std::string> out;
  std::size_t start = 0, pos = 0;
  while (pos < s.size()) {
    // decode_next moves pos past a whole code point, which may take several bytes; here keeps its
    // first byte, so a piece ends just before the refused character.
    std::size_t here = pos;
    if (!keep(unicode::decode_next(s, pos))) {
      if (here > start) out.emplace_back(s.substr(start, here - start));
      start = pos;
    }
  }
  // The last piece has no refused character after it to close it.
  if (s.size() > start) out.emplace_back(s.substr(start));
  return out;
}

// Hyphens and apostrophes stay inside words, so "co-worker" and "you've" remain single entries
// that the lists can match.
std::vector<std::string> work_words(std::string_view text) {
  const std::string l = detection::replace_curly_apostrophes(lower(text));
  return cut_words(l, [](char32_t c) { return is_alnum(c) || c == U'-' || c == U'\''; });
}

// Compares whole words, so "you said" does not match "you saidest"; a text shorter than the phrase
// fails.
bool opens_with(const std::vector<std::string>& words, std::string_view phrase) {
  std::size_t i = 0, from = 0;
  while (true) {
    std::size_t sp = phrase.find(' ', from);
    std::string_view piece = phrase.substr(from, sp == std::string_view::npos ? std::string_view::npos : sp - from);
    if (i >= words.size() || words[i] != piece) return false;
    ++i;
    if (sp == std::string_view::npos) return true;
    from = sp + 1;
  }
}

// An embedding of another width scores 0 instead of reaching first<>, which requires at least that
// many elements.
float model_score(std::span<const float> e, detection::Weights weights, float bias) {
  if (e.size() != detection::kEmbeddingWidth) return 0.0f;
  return detection::logistic_probability(e.first<detection::kEmbeddingWidth>(), weights, bias);
}

}  // namespace

bool has_you_cue(std::string_view text) {
  const std::string l = lower(text);
  for (const std::string& w : cut_words(l, [](char32_t c) { return is_alnum(c) || c == U'\''; })) {
    if (in_list(lists::kYouWords, w)) return true;
  }
  // These phrases let a text without any "you" pass. They are searched in the uncut text, so
  // spacing must match exactly.
  for (std::string_view phrase : lists::kBehaviouralPhrases) {
    if (l.find(phrase) != std::string::npos) return true;
  }
  return false;
}

// True only when some reference to "you" or "your" was accepted and nothing personal was found.
// "do you use kafka" gives true: "do" is a modal and "use" is on no personal list. A text with no
// such reference gives false.
bool asks_about_work(std::string_view text) {
  const std::vector<std::string> words = work_words(text);
  const std::size_t n = words.size();

  // Words are joined with a space on both sides so that a stem matches only at a word start: "
  // learn" finds "learning" but not "relearn".
  std::string line = " ";
  for (const std::string& w : words) {
    if (in_list(lists::kTopicExceptions, w)) continue;
    line.append(w);
    line.push_back(' ');
  }
  if (line.size() == 1) line.push_back(' ');
  for (std::string_view stem : lists::kPersonalTopics) {
    std::string needle = " ";
    needle.append(stem);
    if (line.find(needle) != std::string::npos) return false;
  }

  bool opens_with_reference = false;
  for (std::string_view opener : lists::kYouReferenceOpeners) {
    opens_with_reference = opens_with_reference || opens_with(words, opener);
  }

  bool seen = false;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& w = words[i];
    const std::string_view prev = i > 0 ? std::string_view(words[i - 1]) : std::string_view{};
    const std::string_view next = i + 1 < n ? std::string_view(words[i + 1]) : std::string_view{};
    if (w == "yourself" || w == "you've" || w == "you're" || w == "yours") return false;
    if (w == "your") {
      if (next == "own") return false;
      // The noun may follow directly or after one word, as in "your system" and "your payment
      // system".
      if ((i + 1 < n && in_list(lists::kSystemNouns, next)) || (i + 2 < n && in_list(lists::kSystemNouns, words[i + 2]))) {
        seen = true;
        continue;
      }
      return false;
    }
    const bool is_you = w == "you";
    // "you'd" and "you'll" carry their own modal, so they skip the modal checks below and the verb
    // is sought right after them.
    if (!is_you && w != "you'd" && w != "you'll") continue;
    if (is_you) {
      seen = true;
      // In "you mentioned your system uses kafka" the first "you" has no modal beside it and would
      // end in false; it is passed over so that "your system" can decide.
      if (i == 0 && opens_with_reference) continue;
    }
    // The you-rules.
    if (in_list(lists::kPersonalAuxiliariesBeforeYou, prev)) return false;
    std::size_t j = i + 1;
    if (is_you) {
      if (in_list(lists::kModalsBeforeYou, prev)) {
        j = i + 1;
      } else if (in_list(lists::kModalsAfterYou, next)) {
        // In "how you would scale it" the modal follows "you", so the verb is one word further on.
        j = i + 2;
      } else if (prev == "are" && in_list(lists::kAfterAreYou, next)) {
        seen = true;
        continue;
      } else {
        return false;
      }
    }
    while (j < n && in_list(lists::kSkippedAdverbs, words[j])) ++j;
    // No verb is left to judge, as in "could you", and that counts as not about work.
    if (j >= n) return false;
    const std::string& v = words[j];
    if (in_list(lists::kPastTenseVerbs, v) || v.ends_with("ed") || in_list(lists::kPreferenceVerbs, v)) return false;
    seen = true;
    if (in_list(lists::kPersonalScanEnders, v)) return false;
  }
  return seen;
}

// The wording matters only from kDirectedLow up to, but not including, kDirectedHigh; there a
// question about work is not directed.
bool directed_from_score(float score, std::string_view text) {
  if (score < kDirectedLow) return false;
  if (score >= kDirectedHigh) return true;
  return !asks_about_work(text);
}

bool directed_at_user(std::string_view text, std::string_view context, std::span<const float> embedding,
                      const std::optional<std::vector<float>>& cue_embedding) {
  // Holding the shared_ptr keeps the weights alive during the call, even if use_turn_models swaps
  // the set meanwhile.
  const auto models = detection::turn_models();
  if (!models) return false;
  return directed_at_user(text, context, embedding, cue_embedding, models->directed, models->directed_bias);
}

// The context can only supply the cue; the work test reads the text alone.
bool directed_at_user(std::string_view text, std::string_view context, std::span<const float> embedding,
                      const std::optional<std::vector<float>>& cue_embedding, detection::Weights weights,
                      float bias) {
  if (!has_you_cue(text) && !has_you_cue(context)) return false;
  const float pq = model_score(embedding, weights, bias);
  const float pc = cue_embedding ? model_score(*cue_embedding, weights, bias) : 0.0f;
  // A NaN would fail both comparisons in directed_from_score and leave the decision to the
  // wording, so it is left out and the score stays at 0 or at the other value.
  float score = 0.0f;
  if (!std::isnan(pq)) score = pq;
  if (!std::isnan(pc) && pc > score) score = pc;
  return directed_from_score(score, text);
}

}  // namespace velmorrith::directed
