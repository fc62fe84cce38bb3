// Pieces of an answer that say what a key point contradicts: another actor, the steps in the
// other order, a negated claim, another quantity, or an opposite scope or operation.

#include <algorithm>
#include <array>
#include <iterator>
#include <unordered_map>

#include "extract/policy_text.hpp"
#include "quiz/coverage_internal.hpp"
#include "velmorrith/core-algo/extract/words.hpp"
#include "velmorrith/core-algo/quiz/coverage.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::coverage {
namespace {

using turn_policy::detail::one_of;

// Words that show a text-opening "no" to be an answer and not a negation: in "no, it keeps the
// lock" the "no" is skipped and "keeps" stays affirmed, while in "no locks are held" it negates
// what follows.
constexpr std::array<std::string_view, 28> kInterjectionFollowers = {
    "any",  "anyone", "anybody", "anything", "everyone", "everybody", "the", "a",   "an",   "it",
    "its",  "i",      "we",      "you",      "they",     "he",        "she", "that", "this", "there",
    "these", "those", "only",    "just",     "each",     "every",     "all", "one"};

// A cue negates the later words of its clause and is itself left out of the terms. Contractions
// are matched by their ending in is_negation_cue.
constexpr std::array<std::string_view, 14> kNegationCues = {"no",      "not",     "nor",     "none",   "zero",
                                                            "never",   "avoid",   "avoids",  "cannot", "rather",
                                                            "without", "instead", "prevent", "prevents"};

// Read after "my", "our" or "the"; a subject "he" or "she" without one of these is tested
// separately in actor_of.
constexpr std::array<std::string_view, 10> kRoleWords = {"he",      "she",     "cto",      "lead",     "boss",
                                                         "mentor",  "manager", "director", "teammate", "colleague"};

constexpr std::array<std::string_view, 11> kLeadingConnectives = {
    "so", "and", "but", "then", "that", "after", "later", "first", "finally", "afterwards", "eventually"};

// Used by passive_of; actor_of accepts just "was" and "were" before its "by".
constexpr std::array<std::string_view, 7> kAuxiliaries = {"is", "be", "are", "was", "were", "been", "being"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view w) {
  return std::find(list.begin(), list.end(), w) != list.end();
}

bool is_role(std::string_view w) { return in(kRoleWords, w); }

bool is_negation_cue(std::string_view w) {
  if (in(kNegationCues, w)) return true;
  // The second form has the typographic apostrophe, which takes three bytes in UTF-8, hence the
  // length of five.
  return (w.size() >= 3 && w.ends_with("n't")) || (w.size() >= 5 && w.ends_with("n\u2019t"));
}

// Goes by the ending alone, so "when" passes as well as "written"; the callers therefore also ask
// for an auxiliary before it and "by" after it.
bool participle(std::string_view w) { return w.size() >= 2 && (w.ends_with("ed") || w.ends_with("en")); }

// Keeps the tokens that occur exactly once, in text order: a, b, a, c gives b, c. The order
// matters, since swapped compares it between two texts, and both branches below give the same
// result.
std::vector<std::string> distinctive_tokens(const std::vector<std::string>& tokens) {
  std::vector<std::string> out;
  // A sentence has a handful of tokens: comparing every pair costs less than a map of counts,
  // which long texts still get.
  constexpr std::size_t kPairwise = 32;
  if (tokens.size() <= kPairwise) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      bool once = true;
      for (std::size_t j = 0; j < tokens.size() && once; ++j) once = j == i || tokens[j] != tokens[i];
      if (once) out.push_back(tokens[i]);
    }
    return out;
  }
  // The keys view the strings in tokens, which outlive the map, so no token is copied for
  // counting.
  std::unordered_map<std::string_view, std::size_t> count;
  for (const std::string& t : tokens) ++count[t];
  for (const std::string& t : tokens) {
    if (count[t] == 1) out.push_back(t);
  }
  return out;
}

bool meets(const TextSet& words, std::initializer_list<std::string_view> list) {
  for (std::string_view w : list) {
    if (words.contains(std::string(w))) return true;
  }
  return false;
}

// The agent of a passive goes before the subject: "the bug was fixed by me" gives speaker although
// it opens with "the". Just the first "by" is tried, and when it names no known actor the subject
// decides.
ActorClass actor_of(const std::vector<std::string>& w) {
  const auto by = std::find(w.begin(), w.end(), "by");
  if (by != w.end()) {
    const std::size_t b = static_cast<std::size_t>(by - w.begin());
    const bool aux_before = std::any_of(w.begin(), by, [](const std::string& x) { return x == "was" || x == "were"; });
    if (b != 0 && aux_before && participle(w[b - 1]) && b + 1 < w.size()) {
      if (one_of(w[b + 1], {"me", "us"})) return ActorClass::speaker;
      if (one_of(w[b + 1], {"my", "our", "the"}) && b + 2 < w.size() && is_role(w[b + 2])) return ActorClass::other;
    }
  }
  // Skips a run of connectives, so "and then we moved it" is judged by "we". An empty text, or one
  // of connectives alone, stops at the end and is undetermined.
  std::size_t s = 0;
  while (s < w.size() && in(kLeadingConnectives, w[s])) ++s;
  if (s == w.size()) return ActorClass::undetermined;
  if (one_of(w[s], {"i", "we"})) return ActorClass::speaker;
  if (one_of(w[s], {"he", "she"})) return ActorClass::other;
  if (one_of(w[s], {"my", "our", "the"}) && s + 1 < w.size() && is_role(w[s + 1])) return ActorClass::other;
  return ActorClass::undetermined;
}

// Walks back from the first "first" over articles and possessives: "validate the token first"
// gives "token".
std::optional<std::string> before_first_of(const std::vector<std::string>& w) {
  const auto first = std::find(w.begin(), w.end(), "first");
  if (first == w.end() || first == w.begin()) return std::nullopt;
  for (auto it = first; it != w.begin();) {
    --it;
    if (one_of(*it, {"a", "an", "the", "its", "their"})) continue;
    // The nearest remaining word decides: "we did it first" gives nothing, because "it" is too
    // short, and the walk does not go on to "did".
    if (it->size() >= 3) return *it;
    return std::nullopt;
  }
  return std::nullopt;
}

bool passive_of(const std::vector<std::string>& w) {
  // The three words must be adjacent: "was written by" matches, "was written quickly by" does not.
  // Writing the bound as i + 2 keeps it from wrapping round for texts under two words.
  for (std::size_t i = 0; i + 2 < w.size(); ++i) {
    if (in(kAuxiliaries, w[i]) && participle(w[i + 1]) && w[i + 2] == "by") return true;
  }
  return false;
}

// The distinct prefixes, sorted: a piece is compared with every key point, and two short
// sorted lists meet in one merge pass.
std::vector<std::string> prefixes_of(const std::vector<std::string>& tokens, std::size_t n) {
  std::vector<std::string> out;
  out.reserve(tokens.size());
  for (const std::string& t : tokens) out.push_back(detail::first_chars(t, n));
  // unique drops only neighbours, so the sort has to come first; it also gives shared_count the
  // order it needs. "caches" and "caching" both become "cach" and leave one entry.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Both lists must be sorted and free of duplicates, as prefixes_of returns them. The smaller head
// is passed over and equal heads advance together: {cach, read} and {read, writ} share one.
std::size_t shared_count(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::size_t n = 0;
  for (auto x = a.begin(), y = b.begin(); x != a.end() && y != b.end();) {
    const int order = x->compare(*y);
    if (order == 0) ++n;
    if (order <= 0) ++x;
    if (order >= 0) ++y;
  }
  return n;
}

// Compares the order of the tokens that are distinctive in both texts. x has them in the piece's
// order and y in the point's, so y is a permutation of x without duplicates, as swapped_blocks
// requires.
bool swapped(const detail::CheckedText& piece, const detail::CheckedText& point) {
  const auto& place = point.distinctive_place;
  std::vector<std::string_view> x;
  for (const std::string& t : piece.distinctive) {
    if (place.contains(t)) x.push_back(t);
  }
  // With fewer than four shared tokens a changed order is too weak a sign.
  if (x.size() < 4) return false;
  // Y is X in the point's order: every shared distinctive token has one place there.
  std::vector<std::string_view> y = x;
  std::sort(y.begin(), y.end(), [&](std::string_view a, std::string_view b) {
    return place.find(std::string(a))->second < place.find(std::string(b))->second;
  });
  return detail::swapped_blocks(x, y);
}

// A clash is a term one text only affirms and the other negates; terms negated in both count as
// agreement. It takes two clashes, more clashes than agreements, and shared terms that make up at
// least half of the point's: of 7 terms, 4 are enough (8 >= 7) and 3 are not.
bool polarity_clash(const detail::CheckedText& piece, const detail::CheckedText& point, std::size_t shared) {
  const PolarityTerms& p = piece.polarity;
  const PolarityTerms& t = point.polarity;
  std::size_t clash = 0, both = 0;
  for (const std::string& x : p.negated) {
    if (t.affirmed.contains(x) && !t.negated.contains(x)) ++clash;
    if (t.negated.contains(x)) ++both;
  }
  for (const std::string& x : p.affirmed) {
    if (t.negated.contains(x) && !t.affirmed.contains(x)) ++clash;
  }
  return clash >= 2 && clash > both && 2 * shared >= point.polarity_all.size();
}

// One quantity of the piece that the point lacks is enough, but a quantity of the point that the
// piece leaves out is no difference. A text without quantities cannot differ.
bool quantities_differ(const detail::CheckedText& piece, const detail::CheckedText& point) {
  if (piece.quantities.empty() || point.quantities.empty()) return false;
  return std::any_of(piece.quantities.begin(), piece.quantities.end(),
                     [&](const std::string& q) { return !point.quantities.contains(q); });
}

// wp holds the words of the piece and wt those of the point. A cue group in the point meets its
// opposite in the piece, unless the piece also uses the point's own group: against "deletes the
// key", "writes the key" clashes, but "deletes the key, then writes it" does not. Words match in
// the listed forms alone.
bool opposite_cues(const TextSet& wp, const TextSet& wt) {
  const auto s1 = {std::string_view("within"), std::string_view("single"), std::string_view("exactly")};
  const auto s2 = {std::string_view("across"), std::string_view("shared")};
  const auto d = {std::string_view("delete"), std::string_view("deletes"), std::string_view("deleted"),
                  std::string_view("deleting"), std::string_view("removes"), std::string_view("evicts"),
                  std::string_view("invalidates")};
  const auto r = {std::string_view("write"), std::string_view("writes"), std::string_view("wrote"),
                  std::string_view("writing"), std::string_view("puts")};
  if (meets(wt, s1) && meets(wp, s2) && !meets(wp, s1)) return true;
  if (meets(wt, s2) && meets(wp, s1) && !meets(wp, s2)) return true;
  if (meets(wt, d) && meets(wp, r) && !meets(wp, d)) return true;
  return meets(wt, r) && meets(wp, d) && !meets(wp, r);
}

// Scores by shared prefixes over the union of both lists: 4 and 6 prefixes with 2 shared give 2 /
// 8 = 0.25. The strict comparison leaves a tie with the earlier point, and without a shared prefix
// the result is empty.
std::optional<std::size_t> best_of(const std::vector<std::string>& c, std::span<const detail::CheckedText> points) {
  std::optional<std::size_t> best;
  double best_score = 0.0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const std::vector<std::string>& p = points[i].prefixes;
    // Also keeps the division below from being 0 / 0 when c is empty too.
    if (p.empty()) continue;
    const std::size_t shared = shared_count(c, p);
    const double score = static_cast<double>(shared) / static_cast<double>(c.size() + p.size() - shared);
    if (score > 0.0 && (!best || score > best_score)) {
      best = i;
      best_score = score;
    }
  }
  return best;
}

std::vector<detail::CheckedText> checked_points(std::span<const std::string> key_points) {
  std::vector<detail::CheckedText> out;
  out.reserve(key_points.size());
  for (const std::string& k : key_points) out.push_back(detail::checked_text(k));
  return out;
}

}  // namespace

namespace detail {

// X is a permutation of Y with distinct tokens. Whether their middles (after the common prefix
// and suffix) are the same tokens with the first l and the last j traded around a core of at
// least one. Since every token occurs once, the first token of Y's middle fixes j and the
// place of X's first middle token in Y fixes l, so one candidate is tested.
bool swapped_blocks(std::span<const std::string_view> x, std::span<const std::string_view> y) {
  // Example: y = a b c d and x = d b c a. a stands at 3 in x, so j = 4 - 3 = 1; d stands at 3 in
  // y, so l = 1. Rebuilding x as its last 1, its core and its first 1 gives a b c d, a match. x
  // and y must have equal length.
  const std::size_t n = x.size();
  std::size_t p = 0;
  while (p < n && x[p] == y[p]) ++p;
  // Stops at n - p so that the suffix cannot run into the prefix. Equal sequences leave an empty
  // middle and return false below.
  std::size_t s = 0;
  while (s < n - p && x[n - 1 - s] == y[n - 1 - s]) ++s;
  if (n - p - s < 2) return false;
  const std::span<const std::string_view> xm(x.data() + p, n - p - s), ym(y.data() + p, n - p - s);
  const std::size_t m = xm.size();
  const auto at_x = std::find(xm.begin(), xm.end(), ym[0]);
  const auto at_y = std::find(ym.begin(), ym.end(), xm[0]);
  if (at_x == xm.end() || at_y == ym.end()) return false;
  const std::size_t j = m - static_cast<std::size_t>(at_x - xm.begin());
  const std::size_t l = m - static_cast<std::size_t>(at_y - ym.begin());
  // With l + j = m no core is left: c d a b against a b c d has l = j = 2 and m = 4, a plain
  // rotation, which is not accepted.
  if (l < 1 || j < 1 || l + j >= m) return false;
  std::vector<std::string_view> expected;
  expected.reserve(m);
  // Puts the last j tokens, the core and the first l in that order; equality with ym confirms that
  // the core itself kept its order.
  expected.insert(expected.end(), xm.begin() + static_cast<std::ptrdiff_t>(m - j), xm.end());
  expected.insert(expected.end(), xm.begin() + static_cast<std::ptrdiff_t>(l), xm.begin() + static_cast<std::ptrdiff_t>(m - j));
  expected.insert(expected.end(), xm.begin(), xm.begin() + static_cast<std::ptrdiff_t>(l));
  return std::equal(expected.begin(), expected.end(), ym.begin());
}

// Counts code points, not bytes, so a multi-byte character is not cut in half. A text shorter than
// n comes back whole.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < text.size(); ++k) unicode::decode_next(text, pos);
  return std::string(text.substr(0, pos));
}

std::vector<std::string> apostrophe_words_lower(std::string_view text) {
  if (!turn_policy::detail::is_ascii(text)) return words::apostrophe_words(turn_policy::detail::lower(text));
  // ASCII lower-casing changes no character's class, so the runs are the text's own, each
  // lower-cased, without a lower-cased copy of the whole text.
  std::vector<std::string> out;
  std::size_t start = 0;
  bool in = false;
  // The apostrophe belongs to the word, so "don't" stays whole and is_negation_cue can see its
  // ending.
  auto word_byte = [](char c) {
    return c == '\'' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  auto emit = [&](std::size_t end) {
    std::string& w = out.emplace_back(text.substr(start, end - start));
    for (char& c : w) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool k = word_byte(text[i]);
    if (k && !in) start = i, in = true;
    if (!k && in) emit(i), in = false;
  }
  if (in) emit(text.size());
  return out;
}

// Fills only what best_of needs to choose a point; complete adds the rest for a point that gets
// chosen. tokens must come from the same text.
CheckedText checked_text(std::string_view text, std::vector<std::string> tokens) {
  CheckedText c;
  c.source = text;
  c.tokens = std::move(tokens);
  c.prefixes = prefixes_of(c.tokens, 4);
  return c;
}

void complete(CheckedText& c) {
  // One vector of points serves many pieces in contradicted_points, so the flag spares a point
  // chosen again the same work.
  if (c.complete) return;
  c.complete = true;
  // Has to come first: the word set, actor, word before "first", passive and quantities are all
  // derived from c.words.
  PolarityAndWords pw = polarity_and_words(c.source, &c.tokens);
  c.polarity = std::move(pw.polarity);
  c.words = std::move(pw.words);
  c.word_set = TextSet(c.words.begin(), c.words.end());
  // The union of both sides, so a term both affirmed and negated counts once when polarity_clash
  // takes half of the size.
  c.polarity_all = c.polarity.negated;
  c.polarity_all.insert(c.polarity.affirmed.begin(), c.polarity.affirmed.end());
  c.actor = actor_of(c.words);
  c.before_first = before_first_of(c.words);
  c.passive = passive_of(c.words);
  c.distinctive = distinctive_tokens(c.tokens);
  // Records where a token stands among the point's distinctive ones; swapped sorts by it.
  for (std::size_t i = 0; i < c.distinctive.size(); ++i) c.distinctive_place.emplace(c.distinctive[i], i);
  c.quantities = quantity_facts_of_apostrophe_words(c.words);
}

// Returns the index of the point that the piece contradicts. Just the best matching point is
// tested, and it is completed in place, which is why points is not const. piece_tokens must be the
// content tokens of piece_text, because polarity_and_words may use them in place of its own. A
// test that fires returns the same index, so their order affects cost and not the result.
std::optional<std::size_t> contradiction(std::span<CheckedText> points, std::string_view piece_text,
                                         const std::vector<std::string>& piece_tokens) {
  // Most pieces end at the first gates, so the piece's own features are built as the tests
  // reach them.
  CheckedText piece;
  piece.prefixes = prefixes_of(piece_tokens, 4);
  const std::optional<std::size_t> i = best_of(piece.prefixes, points);
  if (!i) return std::nullopt;
  complete(points[*i]);
  const CheckedText& t = points[*i];

  PolarityAndWords pw = polarity_and_words(piece_text, &piece_tokens);
  piece.polarity = std::move(pw.polarity);
  piece.words = std::move(pw.words);
  // The piece's terms of either side that the point holds, each once, without building their
  // union.
  std::size_t shared = 0;
  for (const std::string& x : piece.polarity.negated) shared += t.polarity_all.contains(x);
  // A term on both sides of the piece was counted in the loop above, so it is passed over here.
  for (const std::string& x : piece.polarity.affirmed) {
    shared += !piece.polarity.negated.contains(x) && t.polarity_all.contains(x);
  }
  // With fewer than two shared terms the two texts are hardly about the same thing, and a
  // difference would mean little.
  if (shared < 2) return std::nullopt;

  piece.actor = actor_of(piece.words);
  // An undetermined actor on either side is no evidence; it takes speaker against other.
  if (piece.actor != ActorClass::undetermined && t.actor != ActorClass::undetermined && piece.actor != t.actor) {
    return i;
  }
  piece.word_set = TextSet(piece.words.begin(), piece.words.end());
  piece.before_first = before_first_of(piece.words);
  // Each text must also hold the word the other puts first: "token first, then signature" against
  // "signature first, then token". Without that the two may merely name different steps.
  if (piece.before_first && t.before_first && *piece.before_first != *t.before_first &&
      piece.word_set.contains(*t.before_first) && t.word_set.contains(*piece.before_first)) {
    return i;
  }
  piece.passive = passive_of(piece.words);
  // A passive turns the word order round without changing the claim, as in "the job writes the
  // log" and "the log is written by the job", so order is compared between active texts alone.
  if (!piece.passive && !t.passive) {
    piece.distinctive = distinctive_tokens(piece_tokens);
    if (swapped(piece, t)) return i;
  }
  // shared was counted against the point's polarity_all, as polarity_clash expects; the piece's
  // own union is not built.
  if (polarity_clash(piece, t, shared)) return i;
  piece.quantities = quantity_facts_of_apostrophe_words(piece.words);
  if (quantities_differ(piece, t)) return i;
  if (opposite_cues(piece.word_set, t.word_set)) return i;
  return std::nullopt;
}

}  // namespace detail

// Takes the same four-character prefixes by which best_of matches a piece to a point.
TextSet prefix_terms(std::string_view text) {
  std::vector<std::string> prefixes = prefixes_of(content_tokens(text), 4);
  return TextSet(std::make_move_iterator(prefixes.begin()), std::make_move_iterator(prefixes.end()));
}

// The index refers to key_points, and the result is empty when no prefix is shared. Only the
// prefixes are filled in, since best_of reads nothing else.
std::optional<std::size_t> best_point(std::string_view piece, std::span<const std::string> key_points) {
  std::vector<detail::CheckedText> points;
  points.reserve(key_points.size());
  for (const std::string& k : key_points) {
    detail::CheckedText p;
    p.prefixes = prefixes_of(content_tokens(k), 4);
    points.push_back(std::move(p));
  }
  return best_of(prefixes_of(content_tokens(piece), 4), points);
}

PolarityTerms polarity_terms(std::string_view text) { return detail::polarity_and_words(text).polarity; }

namespace detail {

// tokens may be null; otherwise it must hold the content tokens of text, which the shortcut takes
// over unchecked. Terms are prefixes of five characters, one more than those used to choose a
// point.
PolarityAndWords polarity_and_words(std::string_view text, const std::vector<std::string>* tokens) {
  PolarityAndWords result;
  PolarityTerms& out = result.polarity;
  if (tokens && turn_policy::detail::is_ascii(text)) {
    // Most texts hold no negation cue: then every token is affirmed, and for ASCII text the
    // tokens of the lower-cased words are the text's own tokens, which the caller has.
    result.words = apostrophe_words_lower(text);
    if (std::none_of(result.words.begin(), result.words.end(), [](const std::string& w) { return is_negation_cue(w); })) {
      for (const std::string& token : *tokens) out.affirmed.insert(first_chars(token, 5));
      return result;
    }
    // The words are collected again from the clauses at the end, so these would otherwise appear
    // twice.
    result.words.clear();
  }
  // Lower-casing maps no character to or from ",", ":" or ";", so the clauses of the lower-cased
  // text are the lower-cased clauses; and since those separate words, the clauses' words in
  // order are the words of the whole text.
  const std::string low = turn_policy::detail::lower(text);
  std::vector<std::vector<std::string>> clauses;
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the last clause.
  for (std::size_t pos = 0; pos <= low.size(); ++pos) {
    if (pos < low.size() && low[pos] != ',' && low[pos] != ':' && low[pos] != ';') continue;
    clauses.push_back(words::apostrophe_words(std::string_view(low).substr(start, pos - start)));
    start = pos + 1;
  }
  std::vector<std::string_view> opening;
  for (const auto& clause : clauses) {
    // The first two words may lie in different clauses: "no, it works" has "no" in the first and
    // "it" in the second.
    for (std::size_t k = 0; k < clause.size() && opening.size() < 2; ++k) opening.push_back(clause[k]);
    if (opening.size() == 2) break;
  }
  bool skip_first = opening.size() == 2 && opening[0] == "no" && in(kInterjectionFollowers, opening[1]);
  // The words before a clause's first cue are affirmed and all later ones negated; each side's
  // words (cues left out) are joined and tokenized at once, which gives the same tokens as
  // word by word, since tokens never span the space between two words.
  std::string affirmed, negated;
  for (const auto& words : clauses) {
    // Negation ends with its clause: in "it never locks, reads stay fast" only "locks" is negated.
    bool is_negated = false;
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (skip_first && k == 0) continue;
      if (is_negation_cue(words[k])) {
        is_negated = true;
        continue;
      }
      std::string& side = is_negated ? negated : affirmed;
      side += words[k];
      side.push_back(' ');
    }
    // Only the word that opens the text can be an interjection; the first word of a later clause
    // is treated as usual.
    skip_first = false;
  }
  for (const std::string& token : content_tokens(affirmed)) out.affirmed.insert(detail::first_chars(token, 5));
  for (const std::string& token : content_tokens(negated)) out.negated.insert(detail::first_chars(token, 5));
  // Moves the words out last, because the loops above read them and opening views them.
  for (auto& clause : clauses) std::move(clause.begin(), clause.end(), std::back_inserter(result.words));
  return result;
}

}  // namespace detail

// Works on lower-cased words, as the lists of actor_of require.
ActorClass actor_class(std::string_view text) { return actor_of(detail::apostrophe_words_lower(text)); }

std::optional<std::string> word_before_first(std::string_view text) {
  return before_first_of(detail::apostrophe_words_lower(text));
}

bool is_passive(std::string_view text) { return passive_of(detail::apostrophe_words_lower(text)); }

// The index refers to key_points. The points are prepared anew on each call, so
// contradicted_points is cheaper for several pieces.
std::optional<std::size_t> contradiction_for_piece(std::span<const std::string> key_points, std::string_view piece) {
  std::vector<detail::CheckedText> points = checked_points(key_points);
  return detail::contradiction(points, piece, content_tokens(piece));
}

// Gives one index for each contradicting piece, in the order of the pieces, so a point
// contradicted by two pieces appears twice. The points are prepared once and keep their completed
// features from piece to piece.
std::vector<std::size_t> contradicted_points(std::span<const std::string> key_points,
                                             std::span<const std::string> pieces) {
  std::vector<std::size_t> out;
  // Without pieces there is nothing to compare, and the key points need not be tokenized.
  if (pieces.empty()) return out;
  std::vector<detail::CheckedText> points = checked_points(key_points);
  for (const std::string& piece : pieces) {
    if (auto i = detail::contradiction(points, piece, content_tokens(piece))) out.push_back(*i);
  }
  return out;
}

}  // namespace velmorrith::coverage
