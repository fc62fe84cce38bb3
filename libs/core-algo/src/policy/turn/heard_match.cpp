/*
 * Finds words in a heard text that look like mishearings of words in reference texts, and rewrites
 * them. match_heard splits both sides into lower-case words and first looks for reference words
 * heard as two, then for single words close in spelling or sound. Words used by the first pass are
 * marked consumed, so the second leaves them alone. The resulting pairs feed apply_heard_matches,
 * which finds words by the same splitting rules and keeps the text around them as written. The
 * known words, built by parse_known_words, hold back corrections of ordinary vocabulary.
 */
#include "velmorrith/core-algo/policy/turn/heard_match.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "policy/turn/heard_match_lists.hpp"
#include "extract/policy_text.hpp"
#include "velmorrith/core-algo/repair/soundex.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::heard_match {
namespace {

using turn_policy::detail::in_list;
using turn_policy::detail::is_alnum;
using turn_policy::detail::is_letter;
using turn_policy::detail::lower;

using TermCounts = std::unordered_map<std::string, std::size_t, WordHash, std::equal_to<>>;
using Bigrams = std::unordered_set<std::string, WordHash, std::equal_to<>>;

// The apostrophe counts as part of a word so that "don't" and "docker's" stay whole; quoting
// apostrophes are trimmed later.
bool is_word_char(char32_t c) { return c == U'\'' || is_alnum(c); }

std::string_view trim_apostrophes(std::string_view s) {
  while (!s.empty() && s.front() == '\'') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\'') s.remove_suffix(1);
  return s;
}

// Byte ranges of the maximal runs of word characters.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// Calls f with each maximal run of word characters.
template <class F>
void each_word_span(std::string_view text, F&& f) {
  std::size_t pos = 0, start = 0;
  bool in = false;
  while (pos < text.size()) {
    // decode_next moves pos past the character, so its start is saved first: a run then ends
    // before the character that broke it.
    const std::size_t at = pos;
    const bool word = is_word_char(unicode::decode_next(text, pos));
    if (word && !in) start = at, in = true;
    if (!word && in) f(Span{start, at}), in = false;
  }
  // Text that stops inside a word has no closing character, so its last run is reported here.
  if (in) f(Span{start, text.size()});
}

std::vector<Span> word_spans(std::string_view text) {
  std::vector<Span> out;
  each_word_span(text, [&](Span s) { out.push_back(s); });
  return out;
}

bool has_letter(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    if (is_letter(unicode::decode_next(s, pos))) return true;
  }
  return false;
}

// True for an empty string, so callers test the length first.
bool all_a_to_z(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// Looser than equality for sounds easily confused at the start of a word: two vowels agree, and so
// do "h" and a vowel, as in "hour" and "our".
bool first_letters_agree(char a, char b) {
  if (a == b) return true;
  if (is_vowel(a) && is_vowel(b)) return true;
  return (a == 'h' && is_vowel(b)) || (b == 'h' && is_vowel(a));
}

bool ends_with_possessive(std::string_view w) { return w.size() >= 2 && w.ends_with("'s"); }

// The working tables of one call. The bigram set is only needed for a heard pair that passed
// every other test, which is rare, so it is built on first use.
struct References {
  std::vector<std::vector<std::string>> words;  // per reference text, in order
  TermCounts counts;

  bool has(std::string_view w) const { return counts.find(w) != counts.end(); }

  // Pairs are taken within one reference text, so the last word of one and the first of the next
  // never form a bigram.
  bool has_bigram(std::string_view spaced) {
    if (!bigrams) {
      bigrams.emplace();
      for (const auto& text : words) {
        for (std::size_t i = 0; i + 1 < text.size(); ++i) bigrams->insert(text[i] + " " + text[i + 1]);
      }
    }
    return bigrams->contains(spaced);
  }

 private:
  std::optional<Bigrams> bigrams;
};

// The counts run over all the reference texts together; correct_words uses them to decide between
// equally near words.
References read_references(std::span<const std::string_view> texts) {
  References r;
  for (std::string_view text : texts) {
    r.words.push_back(heard_words(text));
    for (const std::string& w : r.words.back()) ++r.counts[w];
  }
  return r;
}

bool listed(const std::vector<HeardMatch>& out, std::string_view heard) {
  return std::any_of(out.begin(), out.end(), [&](const HeardMatch& m) { return m.heard == heard; });
}

// A short joined word of two known halves ("in put") is a real join only when one half is a
// one- or two-letter word that is not a common short word ("open ai").
bool short_half_allows_join(std::string_view a, std::string_view b) {
  // For "in put", "in" is a listed short word and "put" has three letters, so neither half
  // qualifies; for "open ai", "ai" does.
  auto odd_short = [](std::string_view w) { return w.size() <= 2 && !in_list(lists::kShortStopWords, w); };
  return odd_short(a) || odd_short(b);
}

// Looks for neighbouring heard words that together spell a reference word, such as "data base" for
// "database". Joined words of four letters or fewer are skipped, and those of five to seven face
// the extra test on their halves when both are known.
void join_pairs(const std::vector<std::string>& h, References& refs, const KnownWords& known,
                std::vector<bool>& consumed, std::vector<HeardMatch>& out) {
  for (std::size_t i = 0; i + 1 < h.size(); ++i) {
    const std::string joined = h[i] + h[i + 1];
    if (joined.size() <= 4) continue;
    if (joined.size() <= 7 && known.contains(h[i]) && known.contains(h[i + 1]) &&
        !short_half_allows_join(h[i], h[i + 1])) {
      continue;
    }
    if (!refs.has(joined) || known.contains(joined)) continue;
    const std::string spaced = h[i] + " " + h[i + 1];
    // References that also write the two words apart show that the spaced form is legitimate, so
    // it is left as heard.
    if (refs.has_bigram(spaced) || !all_a_to_z(joined)) continue;
    // Marked even when the pair is already listed, otherwise the halves of its second occurrence
    // would go on to correct_words.
    consumed[i] = consumed[i + 1] = true;
    if (!listed(out, spaced)) out.push_back({spaced, joined});
  }
}

// Whether `stem` is an inflection of a known or reference word, or one of them an inflection
// of it.
bool is_inflection(std::string_view stem, const References& refs, const KnownWords& known) {
  auto is_word = [&](std::string_view w) { return known.contains(w) || refs.has(w); };
  std::string longer;
  for (std::string_view x : lists::kInflectionSuffixes) {
    // ends_with comes first, so the subtraction cannot wrap. The remainder needs three letters:
    // "dockers" gives "docker", but "used" without "ed" leaves only "us".
    if (stem.ends_with(x) && stem.size() - x.size() >= 3 && is_word(stem.substr(0, stem.size() - x.size()))) {
      return true;
    }
    longer.assign(stem).append(x);
    if (is_word(longer)) return true;
  }
  return false;
}

// Decides whether t may replace the stem at edit distance d. A known t is an ordinary word, so it
// needs distance 1 and a stem that is not four letters long. An unknown t may be at distance 2
// when the stem has six letters or more, or further away when the two sound alike. Both kinds can
// still pass by the final "a" rule below.
bool is_candidate(std::string_view stem, std::string_view stem_code, std::string_view t, std::size_t d,
                  const KnownWords& known) {
  if (known.contains(t)) {
    if (stem.size() != 4 && d == 1) return true;
  } else {
    if (d == 1 || (d == 2 && stem.size() > 5)) return true;
    const std::string t_code = repair::soundex(t);
    // The code's leading letter is left out because first_letters_agree compares beginnings more
    // loosely. Codes with two or more zeros carry too few consonants to prove a likeness.
    const std::string_view digits = std::string_view(stem_code).substr(1);
    if (digits == std::string_view(t_code).substr(1) && std::count(digits.begin(), digits.end(), '0') < 2 &&
        d <= std::max(stem.size(), t.size()) / 2 && first_letters_agree(stem.front(), t.front())) {
      return true;
    }
  }
  // A final "a" heard for "-er", "-or", "-ar" or "-re" ("docka" for "docker").
  if (!stem.ends_with('a') || t.size() != stem.size() + 1) return false;
  // "docka" and "docker" are at distance 2, too far for a five-letter stem, but they share "dock",
  // differ by one letter in length and end in "er".
  if (!t.starts_with(stem.substr(0, stem.size() - 1))) return false;
  return t.ends_with("er") || t.ends_with("or") || t.ends_with("ar") || t.ends_with("re");
}

// Proposes at most one replacement per heard word. Words that are short, known, present in the
// references or mere inflections are left alone, since nothing suggests they were misheard.
void correct_words(const std::vector<std::string>& h, const References& refs, const KnownWords& known,
                   const std::vector<bool>& consumed, std::vector<HeardMatch>& out) {
  std::vector<std::size_t> row;
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < h.size(); ++i) {
    std::string_view stem = h[i];
    // The possessive is dropped before the lookups, so "docka's" is listed as "docka";
    // apply_heard_matches strips it in the same way.
    if (ends_with_possessive(stem)) stem.remove_suffix(2);
    if (consumed[i] || stem.size() < 4 || !all_a_to_z(stem) || known.contains(stem) || refs.has(stem)) continue;
    if (is_inflection(stem, refs, known) || listed(out, stem)) continue;

    const std::string code = repair::soundex(stem);
    candidates.clear();
    for (const auto& [t, count] : refs.counts) {
      if (t.size() < 4 || !all_a_to_z(t)) continue;
      const std::size_t d = edit_distance(stem, t, row);
      if (is_candidate(stem, code, t, d, known)) candidates.push_back({d, count, t});
    }
    if (candidates.empty()) continue;
    // The count table has no defined iteration order, so the choice has to come from this sort.
    std::sort(candidates.begin(), candidates.end(), candidate_order);
    // At equal distance the first word needs at least twice the count of the second: counts of 3
    // and 2 give no match, 4 and 2 pick the first.
    if (candidates.size() >= 2 && candidates[0].distance == candidates[1].distance &&
        candidates[0].count < 2 * candidates[1].count) {
      continue;  // two near words, neither clearly the more common: no guess
    }
    out.push_back({std::string(stem), candidates[0].term});
  }
}

const HeardMatch* find_entry(std::span<const HeardMatch> matches, std::string_view key) {
  for (const HeardMatch& m : matches) {
    if (m.heard == key) return &m;
  }
  return nullptr;
}

}  // namespace

// Counts single-byte insertions, deletions and substitutions using one row instead of a full
// table. After pass i, row[j] is the distance between the first i bytes of a and the first j of b.
// The caller lends the row so that repeated calls can reuse its storage; its old contents do not
// matter.
std::size_t edit_distance(std::string_view a, std::string_view b, std::vector<std::size_t>& row) {
  row.resize(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // This value from the previous pass is about to be overwritten, yet the next column needs it
      // as its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Runs without a letter, such as "42", are dropped, so the words on either side of a number become
// neighbours.
std::vector<std::string> heard_words(std::string_view text) {
  std::vector<std::string> out;
  each_word_span(text, [&](Span s) {
    const std::string_view piece = trim_apostrophes(text.substr(s.begin, s.end - s.begin));
    if (has_letter(piece)) out.push_back(lower(piece));
  });
  return out;
}

std::vector<HeardMatch> match_heard(std::string_view heard, std::span<const std::string_view> references,
                                    const KnownWords& known) {
  std::vector<HeardMatch> out;
  // Without a vocabulary every ordinary word missing from the references would look misheard, so
  // nothing is matched.
  if (known.empty()) return out;
  References refs = read_references(references);
  const std::vector<std::string> h = heard_words(heard);
  std::vector<bool> consumed(h.size(), false);
  join_pairs(h, refs, known, consumed, out);
  correct_words(h, refs, known, consumed, out);
  return out;
}

// With "docka" listed for "docker", "Ask Docka's team" becomes "Ask docker's team": lookup ignores
// case and the replacement goes in exactly as stored.
std::string apply_heard_matches(std::string_view text, std::span<const HeardMatch> matches) {
  if (matches.empty()) return std::string(text);
  const std::vector<Span> spans = word_spans(text);
  auto piece = [&](const Span& s) { return text.substr(s.begin, s.end - s.begin); };
  // The span without its quoting apostrophes, and where that core starts and ends in the text.
  auto core = [&](const Span& s) {
    const std::string_view whole = piece(s);
    const std::string_view c = trim_apostrophes(whole);
    const std::size_t begin = c.empty() ? s.begin : s.begin + static_cast<std::size_t>(c.data() - whole.data());
    return Span{begin, begin + c.size()};
  };
  // Words separated by a comma or a line break are not treated as a heard pair.
  auto only_spaces = [&](std::size_t from, std::size_t to) {
    return to > from && std::all_of(text.begin() + from, text.begin() + to, [](char c) { return c == ' '; });
  };

  std::string out;
  std::size_t last = 0;
  // The step is left to the body, because a matched pair uses up two spans. Pairs are tried before
  // single words, so a joined word wins over a correction of its first half.
  for (std::size_t i = 0; i < spans.size();) {
    if (i + 1 < spans.size() && only_spaces(spans[i].end, spans[i + 1].begin)) {
      const Span a = core(spans[i]), b = core(spans[i + 1]);
      const std::string key = lower(piece(a)) + " " + lower(piece(b));
      if (const HeardMatch* m = find_entry(matches, key)) {
        out.append(text.substr(last, a.begin - last)).append(m->replacement);
        // Everything from `last` onwards is still uncopied; stopping at the core's end keeps a
        // closing apostrophe.
        last = b.end;
        i += 2;
        continue;
      }
    }
    const Span c = core(spans[i]);
    std::string key = lower(piece(c));
    std::size_t word_end = c.end;
    if (ends_with_possessive(key)) {
      // The ending is two bytes in the key and in the text, so both are shortened alike.
      key.resize(key.size() - 2);
      word_end -= 2;
    }
    if (const HeardMatch* m = find_entry(matches, key)) {
      out.append(text.substr(last, c.begin - last)).append(m->replacement);
      last = word_end;  // the possessive and any closing apostrophes are copied as written
    }
    ++i;
  }
  out.append(text.substr(last));
  return out;
}

// Expects one word per line and trims the white space around it. Lines with capitals, digits or
// punctuation are skipped, as are single letters, so "a" is never a known word. A last line
// without a newline is still read.
KnownWords parse_known_words(std::string_view vocabulary) {
  KnownWords out;
  std::size_t start = 0;
  while (start < vocabulary.size()) {
    std::size_t end = vocabulary.find('\n', start);
    if (end == std::string_view::npos) end = vocabulary.size();
    const std::string_view line = unicode::trim(vocabulary.substr(start, end - start));
    if (line.size() >= 2 && all_a_to_z(line)) out.emplace(line);
    start = end + 1;
  }
  return out;
}

}  // namespace velmorrith::heard_match
