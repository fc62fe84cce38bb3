#include "velmorrith/core-algo/policy/answer/subject_check.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <cstdint>
#include <cstring>

#include "extract/answer_word_lists.hpp"
#include "policy/answer/subject_text.hpp"
#include "velmorrith/core-algo/extract/bridge.hpp"
#include "velmorrith/core-algo/extract/name_parts.hpp"
#include "velmorrith/core-algo/extract/text.hpp"
#include "velmorrith/core-algo/extract/words.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::subject_check {
namespace {

using answer_words::in;
using answer_words::kContrastWords;
using answer_words::kMonthAndDayNames;
using detail::trim_alnum;

}  // namespace

std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  detail::for_each_token(text, [&](std::string_view t) { out.push_back(t); });
  return out;
}

namespace detail {

std::vector<std::string_view> lines_of(std::string_view text) { return text::split_lines(text); }

bool is_heading_line(std::string_view line) { return unicode::trim_start(line).starts_with('#'); }

std::vector<std::string_view> white_space_words(std::string_view s) {
  std::vector<std::string_view> out;
  for_each_white_space_word(s, [&](std::string_view w) { out.push_back(w); });
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace detail

namespace {

// Month and day names are ASCII and at most 9 letters; no other character lower-cases to
// ASCII letters that could spell one (the Kelvin sign gives "k", which none holds).
bool is_month_or_day(std::string_view t) {
  if (t.size() > 9 || !std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return false;
  }
  return in(kMonthAndDayNames, detail::ascii_lower(t));
}

bool capitalised_word(std::span<const std::string_view> toks, std::size_t i, bool need_lower) {
  if (i == 0) return false;
  std::string_view t = toks[i];
  if (t.empty() || t == "I") return false;
  // Most words fail on their first character; test it before counting characters.
  const unsigned char first = static_cast<unsigned char>(t.front());
  if (first < 0x80 && !(first >= 'A' && first <= 'Z')) return false;
  std::size_t pos = 0;
  if (!unicode::is_uppercase(unicode::decode_next(t, pos))) return false;
  if (unicode::char_count(t) < 2) return false;
  bool has_lower = false;
  for (std::size_t p = 0; p < t.size();) {
    char32_t c = unicode::decode_next(t, p);
    if (unicode::is_lowercase(c)) has_lower = true;
    if (c >= U'0' && c <= U'9') return false;
  }
  if (need_lower && !has_lower) return false;
  return !is_month_or_day(t);
}

}  // namespace

bool is_name_word(std::span<const std::string_view> toks, std::size_t i) { return capitalised_word(toks, i, true); }

bool is_name_or_acronym(std::span<const std::string_view> toks, std::size_t i) {
  return capitalised_word(toks, i, false);
}

namespace detail {

namespace {

// The contrast guard of a run of name words. back[b] is the b-th token before the run (back[0]
// right before it) and k the index of back[0] in the text, where only 0, 1 and "2 or more"
// matter: an article and then "of" may stand between the run and a contrast word.
bool run_dropped(const std::array<std::string_view, 3>& back, std::size_t k) {
  std::size_t b = 0;
  // The guard words are ASCII of at most 9 letters ("replacing"); longer tokens need no mapping.
  auto short_lower = [](std::string_view t) {
    if (t.size() > 9) return std::string();
    return std::all_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })
               ? ascii_lower(t)
               : lower(t);
  };
  if (const std::string lk = short_lower(back[b]); lk == "a" || lk == "an" || lk == "the") {
    if (k == 0) return false;
    --k;
    ++b;
  }
  if (short_lower(back[b]) == "of") {
    if (k == 0) return false;
    --k;
    ++b;
  }
  return in(kContrastWords, short_lower(back[b]));
}

// is_name_word of a token that is not the first of its text.
bool name_token(std::string_view t) {
  const std::array<std::string_view, 2> at_one{std::string_view(), t};
  return is_name_word(at_one, 1);
}

bool space_at(std::string_view s, std::size_t pos, std::size_t& next) {
  const unsigned char b = static_cast<unsigned char>(s[pos]);
  if (b < 0x80) {
    next = pos + 1;
    return ascii_space(b);
  }
  next = pos;
  return unicode::is_white_space(unicode::decode_next(s, next));
}

bool space_before(std::string_view s, std::size_t pos, std::size_t& prev) {
  const unsigned char b = static_cast<unsigned char>(s[pos - 1]);
  if (b < 0x80) {
    prev = pos - 1;
    return ascii_space(b);
  }
  prev = pos;
  return unicode::is_white_space(unicode::decode_prev(s, prev));
}

}  // namespace

void each_name_word(std::string_view text, const std::function<void(std::string_view)>& emit) {
  // One pass without a token list: the contrast guard looks back at most three tokens before a
  // run, so those are all that is kept.
  std::array<std::string_view, 3> back{};  // back[0] is the token right before the current one
  std::vector<std::string_view> run;
  std::size_t run_start = 0;
  auto remember = [&](std::string_view t) {
    back[2] = back[1];
    back[1] = back[0];
    back[0] = t;
  };
  auto close_run = [&] {
    if (run.empty()) return;
    // Token run_start - 1 is back[0]; run_start >= 1, since the first token is never a name.
    if (!run_dropped(back, run_start - 1)) {
      for (std::string_view t : run) emit(t);
    }
    for (std::string_view t : run) remember(t);
    run.clear();
  };
  std::size_t i = 0;
  for_each_token(text, [&](std::string_view t) {
    // is_name_word reads only the token itself once past the first position.
    const bool name = i > 0 && name_token(t);
    if (name) {
      if (run.empty()) run_start = i;
      run.push_back(t);
    } else {
      close_run();
      remember(t);
    }
    ++i;
  });
  close_run();
}

std::size_t ascii_ifind(std::string_view hay, std::string_view needle, std::size_t from) {
  const std::size_t m = needle.size();
  const char lower_first = needle.front();
  const bool letter = lower_first >= 'a' && lower_first <= 'z';
  const char upper_first = letter ? static_cast<char>(lower_first - 'a' + 'A') : lower_first;
  // The next place of each form of the first byte, each searched again only once passed.
  auto next_of = [&](char c, std::size_t at) {
    if (at >= hay.size()) return std::string_view::npos;
    const void* hit = std::memchr(hay.data() + at, c, hay.size() - at);
    return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - hay.data());
  };
  std::size_t lower_at = next_of(lower_first, from);
  std::size_t upper_at = letter ? next_of(upper_first, from) : std::string_view::npos;
  for (;;) {
    const std::size_t p = std::min(lower_at, upper_at);
    if (p == std::string_view::npos || p + m > hay.size()) return std::string_view::npos;
    if (ascii_iequal(hay.substr(p + 1, m - 1), needle.substr(1))) return p;
    if (p == lower_at) {
      lower_at = next_of(lower_first, p + 1);
    } else {
      upper_at = next_of(upper_first, p + 1);
    }
  }
}

bool ascii_search_suffices(std::string_view lowered_word) {
  return !lowered_word.empty() && std::all_of(lowered_word.begin(), lowered_word.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != 'i' && c != 'k' && !(c >= 'A' && c <= 'Z');
  });
}

std::string_view piece_at(std::string_view s, std::size_t pos) {
  std::size_t start = pos, end = pos, step = 0;
  while (start > 0 && !space_before(s, start, step)) start = step;
  while (end < s.size() && !space_at(s, end, step)) end = step;
  return s.substr(start, end - start);
}

bool piece_before(std::string_view s, std::size_t pos, std::string_view& piece) {
  std::size_t step = 0;
  while (pos > 0 && space_before(s, pos, step)) pos = step;
  if (pos == 0) return false;
  const std::size_t end = pos;
  while (pos > 0 && !space_before(s, pos, step)) pos = step;
  piece = s.substr(pos, end - pos);
  return true;
}

bool name_word_listed(std::string_view text, std::string_view word) {
  const std::string folded = ascii_lower(word);
  bool found = false;
  each_name_word(text, [&](std::string_view w) { found = found || ascii_iequal(w, folded); });
  return found;
}

bool ascii_name_word_occurs(std::string_view text, std::string_view word) {
  // A name word starts with an upper-case character, and a token equal to an ASCII word up to
  // ASCII case is ASCII, so it starts with the word's first letter in upper case: only the
  // white-space words holding that byte need reading.
  const std::size_t m = word.size();
  if (m == 0 || m > text.size()) return false;
  const char first = word.front();
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return false;
  const char upper = static_cast<char>(first & ~0x20);
  const char* const base = text.data();
  // The start of the last candidate whose run the contrast guard dropped: a later candidate
  // that reaches it going back lies in the same run. This keeps every byte read a bounded
  // number of times, however many candidates a long run of names holds.
  std::size_t dropped_at = std::string_view::npos;
  std::size_t from = 0;
  while (from < text.size()) {
    const void* hit = std::memchr(base + from, upper, text.size() - from);
    if (hit == nullptr) return false;
    const auto p = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
    // The matching token starts with this byte and holds the word's bytes; any other place
    // needs no reading of its white-space word (a token found later still starts later).
    if (p + m > text.size() || !ascii_iequal(text.substr(p, m), word)) {
      from = p + 1;
      continue;
    }
    const std::string_view piece = piece_at(text, p);
    const auto piece_start = static_cast<std::size_t>(piece.data() - base);
    from = piece_start + piece.size();  // a white-space word has one token
    const std::string_view token = token_of(piece);
    if (token.size() != m || token.front() != upper || !ascii_iequal(token, word)) continue;
    std::string_view before;
    if (!piece_before(text, piece_start, before) || !name_token(token)) continue;
    // Back to the token right before the run; before it, up to two more for the guard.
    bool same_dropped_run = false;
    std::array<std::string_view, 3> back{};
    std::size_t k = 0;  // the index of back[0], counted up to 2
    for (;;) {
      if (static_cast<std::size_t>(before.data() - base) == dropped_at) {
        same_dropped_run = true;
        break;
      }
      const std::string_view t = token_of(before);
      std::string_view earlier;
      const bool has_earlier = piece_before(text, static_cast<std::size_t>(before.data() - base), earlier);
      if (has_earlier && name_token(t)) {
        before = earlier;
        continue;
      }
      back[0] = t;
      if (has_earlier) {
        k = 1;
        back[1] = token_of(earlier);
        std::string_view earliest;
        if (piece_before(text, static_cast<std::size_t>(earlier.data() - base), earliest)) {
          k = 2;
          back[2] = token_of(earliest);
        }
      }
      break;
    }
    if (!same_dropped_run && !run_dropped(back, k)) return true;
    dropped_at = piece_start;
  }
  return false;
}

}  // namespace detail

std::vector<std::string_view> name_words(std::string_view text) {
  std::vector<std::string_view> out;
  detail::each_name_word(text, [&](std::string_view t) { out.push_back(t); });
  return out;
}

bool contains_word_form(std::string_view text, std::string_view word) {
  const std::string lowered = detail::lower(text);
  auto found = [&](std::string_view w) {
    const std::string lw = detail::lower(w);
    return !lw.empty() && detail::phrase_in_lowered(lowered, lw);
  };
  if (found(word)) return true;
  if (found(std::string(word) + "s")) return true;
  if (word.ends_with('s') && found(word.substr(0, word.size() - 1))) return true;
  if (unicode::char_count(word) < 8) return false;
  const std::string_view prefix = unicode::truncate_chars(word, 6);
  for (const std::string& w : words::alnum_words_lower(text)) {
    if (std::string_view(w).starts_with(prefix)) return true;
  }
  return false;
}

bool names_match(std::string_view a, std::string_view b) {
  if (detail::ascii_iequal(a, b)) return true;
  if (unicode::char_count(a) < 4 || unicode::char_count(b) < 4) return false;
  const std::string la = detail::lower(a);
  const std::string lb = detail::lower(b);
  return unicode::truncate_chars(la, 4) == unicode::truncate_chars(lb, 4);
}

std::vector<std::string_view> plain_tokens(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view piece : detail::white_space_words(text)) out.push_back(trim_alnum(piece));
  return out;
}

std::vector<std::string_view> alnum_words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t p = 0; p < text.size();) {
    const std::size_t at = p;
    const bool alnum = unicode::is_alphanumeric(unicode::decode_next(text, p));
    if (alnum && start == std::string_view::npos) start = at;
    if (!alnum && start != std::string_view::npos) {
      out.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string_view> identifier_words(std::string_view text) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  auto inner = [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-'; };
  // Bytes of a multi-byte character are never ASCII, so a byte scan keeps every cut on a
  // character boundary.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!letter(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && inner(text[i])) ++i;
    out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool is_title_case(std::string_view text) {
  const std::vector<std::string_view> ws = detail::white_space_words(text);
  if (ws.size() < 2) return false;
  for (std::string_view w : ws) {
    std::size_t p = 0;
    const char32_t c = unicode::decode_next(w, p);
    if (unicode::is_uppercase(c) || !unicode::is_alphanumeric(c)) continue;
    return false;
  }
  return true;
}

namespace {

bool ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Digit runs become one "#"; other characters pass through `map`.
template <class Map>
std::string shape_of(std::string_view text, Map&& map) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t p = 0; p < text.size();) {
    const std::size_t at = p;
    const char32_t c = unicode::decode_next(text, p);
    if (ascii_digit(c)) {
      if (!out.ends_with('#')) out += '#';
      continue;
    }
    map(out, text.substr(at, p - at), c);
  }
  return out;
}

}  // namespace

std::string number_shape(std::string_view text) {
  return shape_of(text, [](std::string& out, std::string_view ch, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c >= U'A' && c <= U'Z' ? c - U'A' + U'a' : c);
    } else {
      out += detail::lower(ch);
    }
  });
}

std::optional<std::string> ordinal_shape(std::string_view token) {
  const std::string lowered = detail::lower(token);
  bool digit = false, letter = false;
  for (std::size_t p = 0; p < lowered.size();) {
    const char32_t c = unicode::decode_next(lowered, p);
    digit = digit || ascii_digit(c);
    letter = letter || unicode::is_alphabetic(c);
  }
  if (!digit || !letter) return std::nullopt;
  std::string shape = shape_of(lowered, [](std::string& out, std::string_view ch, char32_t) { out += ch; });
  if (shape == "#st" || shape == "#nd" || shape == "#rd") shape = "#th";
  return shape;
}

std::vector<std::string_view> content_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : detail::lines_of(text)) {
    if (!detail::is_heading_line(line)) out.push_back(line);
  }
  return out;
}

std::vector<std::string_view> heading_lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view line : detail::lines_of(text)) {
    if (detail::is_heading_line(line)) out.push_back(line);
  }
  return out;
}

bool mentions_other_heading(std::string_view text, std::string_view passage, std::string_view phrase) {
  const std::vector<std::string> phrase_words = words::alnum_words_lower(phrase);
  for (std::string_view line : detail::lines_of(passage)) {
    std::string_view rest = unicode::trim_start(line);
    if (!rest.starts_with("##")) continue;
    while (rest.starts_with('#')) rest.remove_prefix(1);
    const std::string_view title = unicode::trim(rest);
    if (title == phrase || !is_title_case(title)) continue;
    for (std::string_view w : detail::white_space_words(title)) {
      if (unicode::char_count(w) < 4) continue;
      const std::string lw = detail::lower(w);
      if (std::find(phrase_words.begin(), phrase_words.end(), lw) != phrase_words.end()) continue;
      if (bridge::contains_whole_word(text, w)) return true;
    }
  }
  return false;
}

bool asks_other_section(std::string_view question, std::string_view passage, std::string_view heading) {
  for (std::string_view w : detail::white_space_words(heading)) {
    if (unicode::char_count(w) >= 4 && bridge::contains_whole_word(question, w)) return false;
  }
  if (!is_title_case(heading)) return false;
  return mentions_other_heading(question, passage, heading);
}


}  // namespace velmorrith::subject_check
