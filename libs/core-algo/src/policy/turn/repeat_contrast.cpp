/*
 * Tells whether two questions differ in a way that matters, such as opposite words, a reversed
 * choice, another intent or another number. analyse breaks a text down once into words, normalised
 * tokens, choices, intents, negation and antonym bits; resolve_reference then compares two such
 * results, running its tests in a fixed order and returning true at the first contrast. Tokens
 * bring numbers and rates into a common form, so that different wordings of the same value can
 * compare equal. The sorted lists in an Analysis are views into its own strings and depend on them
 * staying in place.
 */
#include "velmorrith/core-algo/policy/turn/repeat_contrast.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>

#include "extract/policy_text.hpp"
#include "policy/turn/repeat_contrast_lists.hpp"
#include "velmorrith/core-algo/policy/turn/repeat_cue.hpp"

namespace velmorrith::repeat_contrast {
namespace {

using turn_policy::detail::in_list;
// A sorted list of views for membership tests: one allocation, no hashing of short lists.
struct Set {
  // In a set from set_of, items covers this buffer; in one from view_of it borrows the caller's
  // list and this stays empty. Moving a Set keeps the buffer in place, but the items of a copy
  // would still point at the source.
  std::vector<std::string_view> owned;     // when the set made its own sorted copy
  std::span<const std::string_view> items;  // sorted
  bool contains(std::string_view w) const { return std::binary_search(items.begin(), items.end(), w); }
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every antonym word with its row and side, sorted by word, for one lookup per token.
struct AntonymEntry {
  std::string_view word;
  // Row 3, for example, gives bit 6 for its left side and bit 7 for its right.
  unsigned bit;  // 2 * row + side
};

const std::vector<AntonymEntry>& antonym_index() {
  static const std::vector<AntonymEntry> index = [] {
    std::vector<AntonymEntry> out;
    unsigned row = 0;
    for (const auto& pair : lists::kAntonymPairs) {
      for (std::string_view w : pair.left) out.push_back({w, 2 * row});
      for (std::string_view w : pair.right) out.push_back({w, 2 * row + 1});
      ++row;
    }
    std::sort(out.begin(), out.end(), [](const AntonymEntry& a, const AntonymEntry& b) { return a.word < b.word; });
    return out;
  }();
  return index;
}

// A word may stand in several rows, so the scan goes on over equal entries and sets a bit for
// each. The static_assert caps the table at 32 rows, as a row takes two of the 64 bits.
std::uint64_t antonym_sides_of(const std::vector<std::string_view>& sorted_tokens) {
  static_assert(std::size(lists::kAntonymPairs) * 2 <= 64);
  const auto& index = antonym_index();
  std::uint64_t sides = 0;
  for (std::string_view t : sorted_tokens) {
    auto it = std::lower_bound(index.begin(), index.end(), t, [](const AntonymEntry& e, std::string_view w) { return e.word < w; });
    for (; it != index.end() && it->word == t; ++it) sides |= std::uint64_t{1} << it->bit;
  }
  return sides;
}

bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// Takes off the whole run, so "hours" gives "hour" and "class" gives "cla". The unit lists are
// searched with the result, so an entry ending in "s" would never be found.
std::string_view strip_all_trailing_s(std::string_view w) {
  while (!w.empty() && w.back() == 's') w.remove_suffix(1);
  return w;
}

Set set_of(const Tokens& tokens) {
  Set s;
  s.owned.assign(tokens.begin(), tokens.end());
  std::sort(s.owned.begin(), s.owned.end());
  s.items = s.owned;
  return s;
}

Set view_of(const std::vector<std::string_view>& sorted) {
  Set s;
  s.items = sorted;
  return s;
}

// The elements of x, in order and with repetitions, that are not in y.
std::vector<std::string_view> views_not_in(const Tokens& x, const Set& y) {
  std::vector<std::string_view> out;
  for (const std::string& t : x) {
    if (!y.contains(t)) out.push_back(t);
  }
  return out;
}

Tokens not_in(const Tokens& x, const Set& y) {
  Tokens out;
  for (const std::string& t : x) {
    if (!y.contains(t)) out.push_back(t);
  }
  return out;
}

bool any_in(std::initializer_list<std::string_view> group, const Set& tokens) {
  return std::any_of(group.begin(), group.end(), [&](std::string_view w) { return tokens.contains(w); });
}

bool is_negation(std::string_view t) {
  if (in_list(lists::kNegationTokens, t) || in_list(lists::kBareNegations, t)) return true;
  return t.size() >= 3 && t.ends_with("n't");
}

// Pieces of a word cut at every change between an ASCII digit and anything else.
std::vector<std::string_view> digit_pieces(std::string_view w) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= w.size(); ++i) {
    // The end-of-word test comes first so that w[i] is not read past the end. "k8s" gives "k", "8"
    // and "s"; an empty word gives no pieces.
    if (i == w.size() || is_digit(w[i]) != is_digit(w[i - 1])) {
      out.push_back(w.substr(start, i - start));
      start = i;
    }
  }
  return out;
}

// In "the fastest one" the last token ends in "est", so "one" stands for a thing and is kept as a
// word rather than turned into a number.
bool one_is_pronoun(const Tokens& out) {
  if (out.empty()) return false;
  const std::string& last = out.back();
  return last.ends_with("est") || in_list(lists::kOnePronounContext, last);
}

// Up to two words that are no choice stop words, walking from `from` in direction `step`.
Tokens nearest_options(const Tokens& words, std::ptrdiff_t from, std::ptrdiff_t step) {
  Tokens out;
  // The index is signed so that a leftward walk can stop at -1. Walking left returns the nearer
  // word first, which does no harm because the options are later compared without regard to order.
  for (std::ptrdiff_t j = from; j >= 0 && j < static_cast<std::ptrdiff_t>(words.size()) && out.size() < 2; j += step) {
    const std::string& w = words[static_cast<std::size_t>(j)];
    if (!in_list(lists::kChoiceStopwords, w)) out.push_back(w);
  }
  return out;
}

bool shares_word(const Tokens& a, const Tokens& b) {
  for (const std::string& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  }
  return false;
}

// Length of the common leading run of two texts, in characters.
std::size_t common_prefix_chars(std::string_view a, std::string_view b) {
  std::size_t n = 0;
  std::size_t i = 0;
  const std::size_t limit = std::min(a.size(), b.size());
  while (i < limit && a[i] == b[i]) {
    // Count a character once its last byte matched.
    if (i + 1 == a.size() || (static_cast<unsigned char>(a[i + 1]) & 0xC0) != 0x80) ++n;
    ++i;
  }
  return n;
}

// A prefix pair between the tokens of one text missing from the other (oa: of A not in B; ob: of
// B not in A): one is a negative prefix followed by exactly the other (of 4 bytes or more), or
// both have the same length and exchange "en" for "de" before an equal rest of 3 bytes or more.
// Partners are looked up in the sorted token lists, so long texts cost one lookup per token.
bool prefix_pair(const std::vector<std::string_view>& oa, const std::vector<std::string_view>& ob, const Set& sa,
                 const Set& sb) {
  if (oa.empty() || ob.empty()) return false;
  auto in_ob = [&](std::string_view w) { return sb.contains(w) && !sa.contains(w); };
  auto in_oa = [&](std::string_view w) { return sa.contains(w) && !sb.contains(w); };
  std::string candidate;
  for (std::string_view x : oa) {
    if (x.size() >= 4) {
      for (std::string_view p : lists::kPrefixPairPrefixes) {
        candidate.assign(p);
        candidate.append(x);
        if (in_ob(candidate)) return true;
      }
    }
    // One pass is enough for this exchange, since "encode" leads to "decode" and the reverse. The
    // added prefixes need the second loop, for words that stand bare in B.
    if (x.size() >= 5 && (x.starts_with("en") || x.starts_with("de"))) {
      candidate.assign(x.starts_with("en") ? "de" : "en");
      candidate.append(x.substr(2));
      if (in_ob(candidate)) return true;
    }
  }
  for (std::string_view y : ob) {
    if (y.size() < 4) continue;
    for (std::string_view p : lists::kPrefixPairPrefixes) {
      candidate.assign(p);
      candidate.append(y);
      if (in_oa(candidate)) return true;
    }
  }
  return false;
}

// Each choice's options without the words both sides share.
std::vector<ChoicePair> distinct_sides(const std::vector<ChoicePair>& pairs) {
  std::vector<ChoicePair> out;
  out.reserve(pairs.size());
  for (const ChoicePair& p : pairs) {
    const Set left = set_of(p.left);
    const Set right = set_of(p.right);
    // Shared words go because they would make such choices look reversed: "redis cluster" against
    // "redis sentinel" is reduced to "cluster" and "sentinel".
    out.push_back({not_in(p.left, right), not_in(p.right, left)});
  }
  return out;
}

// The same two options with the preference reversed, over the distinct sides of both texts.
bool reversed_choice(const std::vector<ChoicePair>& sa, const std::vector<ChoicePair>& sb) {
  for (const ChoicePair& a : sa) {
    for (const ChoicePair& b : sb) {
      if (shares_word(b.right, a.left) && shares_word(a.right, b.left)) return true;
    }
  }
  return false;
}

// Looks for two words exchanged around a shared middle one: "does a call b" and "does b call a"
// differ at positions 1 and 3. A listed connective in the middle is refused here, as
// reversed_choice deals with preferences.
bool swapped_words(const Tokens& wa, const Tokens& wb) {
  if (wa.size() != wb.size()) return false;
  std::vector<std::size_t> diff;
  for (std::size_t i = 0; i < wa.size(); ++i) {
    if (wa[i] != wb[i]) {
      diff.push_back(i);
      if (diff.size() > 2) return false;
    }
  }
  if (diff.size() != 2 || diff[1] != diff[0] + 2) return false;
  const std::size_t i = diff[0];
  if (in_list(lists::kChoiceConnectives, wa[i + 1])) return false;
  return wa[i] == wb[i + 2] && wa[i + 2] == wb[i];
}

bool one_technical_word_exchanged(const Tokens& wa, const Set& sa, const Tokens& wb, const Set& sb) {
  if (wa.size() != wb.size()) return false;
  const Tokens oa = not_in(wa, sb);
  const Tokens ob = not_in(wb, sa);
  if (oa.size() != 1 || ob.size() != 1) return false;
  return (in_list(lists::kTechVerbs, oa[0]) && in_list(lists::kTechVerbs, ob[0])) ||
         (in_list(lists::kFeatureNouns, oa[0]) && in_list(lists::kFeatureNouns, ob[0]));
}

}  // namespace

// Builds the tokens in two passes: the first cleans, splits and normalises single words, the
// second joins a qualifier with the unit after it. Text order is kept, as several steps look at
// the token before.
Tokens contrast_tokens(std::string_view text) {
  Tokens out;
  for (const std::string& word : repeat_cue::cue_words(text)) {
    std::string_view w = turn_policy::detail::trim_non_alnum(word);
    while (w.ends_with("'s")) w.remove_suffix(2);
    if (w.empty()) continue;
    const auto pieces = digit_pieces(w);
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      std::string_view piece = pieces[k];
      // With "nd" listed as an ordinal ending, "2nd" leaves the plain token "2".
      if (k > 0 && in_list(lists::kOrdinalSuffixes, piece) && all_digits(pieces[k - 1])) continue;
      const bool pronoun = piece == "one" && one_is_pronoun(out);
      std::string_view stem = strip_all_trailing_s(piece);
      // Overwrites the rate word already stored, so different rate words before the same unit end
      // up as one token, such as "per second". The check precedes the number words, so a unit that
      // is also a number word stays a unit here.
      if (in_list(lists::kRateUnits, stem) && !out.empty() && in_list(lists::kRateWords, out.back())) {
        out.back() = "per ";
        out.back().append(stem);
        continue;
      }
      std::string token(piece);
      if (!pronoun) {
        for (const auto& nw : lists::kNumberWords) {
          if (nw.word == piece) {
            token = nw.token;
            break;
          }
        }
      }
      out.push_back(std::move(token));
    }
  }
  Tokens merged;
  merged.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The joined token contains a space, by which is_specific_difference recognises it. The extra
    // ++i skips the unit just consumed.
    if (i + 1 < out.size() && in_list(lists::kRelativeQualifiers, out[i])) {
      std::string_view stem = strip_all_trailing_s(out[i + 1]);
      if (in_list(lists::kRelativeUnits, stem)) {
        std::string t = out[i];
        t.push_back(' ');
        t.append(stem);
        merged.push_back(std::move(t));
        ++i;
        continue;
      }
    }
    merged.push_back(std::move(out[i]));
  }
  return merged;
}

std::vector<ChoicePair> choice_pairs(std::string_view text) {
  const Tokens words = repeat_cue::cue_words(text);
  std::vector<ChoicePair> out;
  std::ptrdiff_t last_from = -1;
  const auto n = static_cast<std::ptrdiff_t>(words.size());
  for (std::ptrdiff_t j = 0; j < n; ++j) {
    const std::string& w = words[static_cast<std::size_t>(j)];
    const std::string_view next = j + 1 < n ? std::string_view(words[static_cast<std::size_t>(j + 1)]) : std::string_view{};
    // Without an earlier "from", a "to" is ignored. The "from" is not cleared after use, so a
    // second "to" makes another pair whose left side reaches back to the same place.
    if (w == "to" && j > 0 && last_from >= 0) {
      ChoicePair pair;
      for (std::ptrdiff_t k = last_from + 1; k < j; ++k) {
        const std::string& between = words[static_cast<std::size_t>(k)];
        if (!in_list(lists::kChoiceStopwords, between)) pair.left.push_back(between);
      }
      pair.right = nearest_options(words, j + 1, 1);
      out.push_back(std::move(pair));
    } else if (w == "over") {
      // The preferred option goes left here and in the branch below. "tabs over spaces" puts
      // "tabs" left and "spaces over tabs" puts it right, which is what reversed_choice detects.
      out.push_back({nearest_options(words, j - 1, -1), nearest_options(words, j + 1, 1)});
    } else if ((w == "rather" && next == "than") || (w == "instead" && next == "of")) {
      out.push_back({nearest_options(words, j - 1, -1), nearest_options(words, j + 2, 1)});
    }
    if (w == "from") last_from = j;
  }
  return out;
}

// One text can carry several intents. An empty set means that none was recognised, which
// resolve_reference treats as no evidence either way.
std::set<QuestionIntent> question_intents(std::string_view text) {
  const Tokens words = repeat_cue::cue_words(text);
  std::set<QuestionIntent> out;
  if (words.empty()) return out;
  const Set s = set_of(words);
  auto has = [&](std::string_view w) { return s.contains(w); };
  auto any = [&](std::initializer_list<std::string_view> ws) { return any_in(ws, s); };
  if (any({"work", "works"}) && any({"how", "explain"})) out.insert(QuestionIntent::HowItWorks);
  if (any({"solve", "solves", "purpose"}) || (has("why") && any({"use", "need"}))) out.insert(QuestionIntent::Purpose);
  if (any({"avoid", "downside", "downsides", "drawback", "drawbacks", "disadvantage", "disadvantages", "limitation",
           "limitations", "alternative", "alternatives"}) ||
      (has("other") && has("than"))) {
    out.insert(QuestionIntent::DrawbacksAlternatives);
  }
  bool trade = any({"tradeoff", "tradeoffs", "trade-off", "trade-offs"}) || (has("pros") && has("cons"));
  for (std::size_t i = 0; !trade && i + 1 < words.size(); ++i) {
    trade = words[i] == "trade" && (words[i + 1] == "off" || words[i + 1] == "offs");
  }
  if (trade) out.insert(QuestionIntent::TradeOffs);
  if (any({"test", "tests", "testing"})) out.insert(QuestionIntent::Testing);
  if (any({"wrong", "fail", "fails", "failure", "failures", "break", "breaks", "bottleneck", "cause", "causes"})) {
    out.insert(QuestionIntent::Failure);
  }
  return out;
}

// Goes by parity, so two negations cancel out.
bool is_negated(const Tokens& tokens) {
  std::size_t count = 0;
  for (const std::string& t : tokens) {
    if (is_negation(t)) ++count;
  }
  return count % 2 == 1;
}

// Expects exactly one side to be negated; n becomes the plain one and g the negated one. It looks
// for a plain word that carries the negation in its prefix, as "unstable" does for "not stable"
// when "un" is a listed prefix.
bool negation_explained(const Tokens& a, const Tokens& b) {
  if (a.empty() || b.empty()) return false;
  const Tokens& n = is_negated(a) ? b : a;
  const Tokens& g = is_negated(a) ? a : b;
  // A shared run of four characters means shared first four bytes: index the other side by them.
  std::unordered_map<std::string_view, std::vector<std::string_view>> by_head;
  for (const std::string& v : g) {
    if (v.size() < 4) continue;
    auto& bucket = by_head[std::string_view(v).substr(0, 4)];
    if (std::find(bucket.begin(), bucket.end(), v) == bucket.end()) bucket.push_back(v);
  }
  for (const std::string& w : n) {
    for (std::string_view p : lists::kExplainingPrefixes) {
      if (!w.starts_with(p) || w.size() <= p.size()) continue;
      std::string_view r = std::string_view(w).substr(p.size());
      if (r.size() < 4) continue;
      auto it = by_head.find(r.substr(0, 4));
      if (it == by_head.end()) continue;
      for (std::string_view v : it->second) {
        const std::size_t m = std::min(v.size(), r.size());
        const std::size_t k = common_prefix_chars(v, r);
        // From six bytes up, the shared run may fall short by two: "available" and "availability"
        // give m = 9 and k = 7, and 7 + 2 >= 9 passes. Below six, the 5 asks for nothing beyond k
        // >= 4.
        const std::size_t counted = m < 6 ? 5 : m;
        if (m >= 4 && k >= 4 && k + 2 >= counted) return true;
      }
    }
  }
  return false;
}

// A "1" is matched by an article in the other text, so "one server" against "a server" is no
// difference. A rate counts when the other text also states one, so merely adding "per second" is
// not enough.
bool is_specific_difference(std::string_view token, const Tokens& other) {
  const bool specific = std::any_of(token.begin(), token.end(), is_digit) ||
                        token.find(' ') != std::string_view::npos || in_list(lists::kSpecificWords, token);
  if (!specific) return false;
  if (token == "1") {
    return std::none_of(other.begin(), other.end(), [](const std::string& t) { return t == "a" || t == "an"; });
  }
  if (token.starts_with("per ")) {
    return std::any_of(other.begin(), other.end(), [](const std::string& t) { return t.starts_with("per "); });
  }
  return true;
}

// Tokens and words are filled before the sorted lists, which hold views into them. A copied
// Analysis would keep pointing at the strings of its source, so fill it where it will be used, or
// move it.
void analyse(std::string_view text, Analysis& out) {
  out.tokens = contrast_tokens(text);
  out.words = repeat_cue::cue_words(text);
  out.sorted_tokens.assign(out.tokens.begin(), out.tokens.end());
  std::sort(out.sorted_tokens.begin(), out.sorted_tokens.end());
  out.sorted_words.assign(out.words.begin(), out.words.end());
  std::sort(out.sorted_words.begin(), out.sorted_words.end());
  out.choices = choice_pairs(text);
  out.choice_sides = distinct_sides(out.choices);
  out.intents = question_intents(text);
  out.negated = is_negated(out.tokens);
  out.antonym_sides = antonym_sides_of(out.sorted_tokens);
}

bool resolve_reference(std::string_view earlier, std::string_view newer) {
  Analysis a, b;
  analyse(earlier, a);
  analyse(newer, b);
  return resolve_reference(a, b);
}

bool resolve_reference(const Analysis& a, const Analysis& b) {
  const Tokens& ta = a.tokens;
  const Tokens& tb = b.tokens;
  const Set sa = view_of(a.sorted_tokens);
  const Set sb = view_of(b.sorted_tokens);

  for (unsigned row = 0; row < std::size(lists::kAntonymPairs); ++row) {
    const bool al = (a.antonym_sides >> (2 * row)) & 1, ar = (a.antonym_sides >> (2 * row + 1)) & 1;
    const bool bl = (b.antonym_sides >> (2 * row)) & 1, br = (b.antonym_sides >> (2 * row + 1)) & 1;
    // A row counts when both texts use it but not with the same sides; if one text has neither
    // word, the row says nothing.
    if ((al || ar) && (bl || br) && (al != bl || ar != br)) return true;
  }

  const auto oa = views_not_in(ta, sb);
  const auto ob = views_not_in(tb, sa);
  // With unequal negation the prefix may just restate it, as in "not stable" and "unstable", so
  // that case is left to negation_explained below.
  if (prefix_pair(oa, ob, sa, sb) && a.negated == b.negated) return true;

  if (reversed_choice(a.choice_sides, b.choice_sides)) return true;

  if (swapped_words(a.words, b.words)) return true;
  if (one_technical_word_exchanged(a.words, view_of(a.sorted_words), b.words, view_of(b.sorted_words))) return true;

  if (!a.intents.empty() && !b.intents.empty()) {
    bool shared = false;
    for (QuestionIntent i : a.intents) shared = shared || b.intents.contains(i);
    if (!shared) return true;
  }

  if (a.negated != b.negated && !negation_explained(ta, tb)) return true;

  // Both directions are needed, as the specific token may stand in just one of the texts.
  for (std::string_view t : oa) {
    if (is_specific_difference(t, tb)) return true;
  }
  for (std::string_view t : ob) {
    if (is_specific_difference(t, ta)) return true;
  }
  return false;
}

}  // namespace velmorrith::repeat_contrast
