#include <algorithm>
#include <array>

#include "velmorrith/support/json.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/transcription/local.hpp"

namespace velmorrith::transcription::local {

std::optional<RecognizerResult> read_result(std::string_view result_json) {
  // Unreadable JSON, or no string "text" at the top level, is no result; of two "text" keys the
  // first counts.
  json::Options options;
  options.duplicate_keys = json::DuplicateKeys::keep;
  const auto doc = json::parse(result_json, options);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* text = doc->find("text");
  if (text == nullptr || !text->is_string()) return std::nullopt;
  return RecognizerResult{*text->if_string()};
}

bool carries_text(std::string_view text) {
  // The first word, and whether another follows (two or more words always carry text).
  std::size_t pos = 0;
  std::size_t begin = std::string_view::npos;
  std::size_t end = text.size();
  while (pos < text.size()) {
    const std::size_t at = pos;
    const bool space = unicode::is_white_space(unicode::decode_next(text, pos));
    if (begin == std::string_view::npos) {
      if (!space) begin = at;
    } else if (space) {
      end = at;
      break;
    }
  }
  if (begin == std::string_view::npos) return false;
  for (std::size_t rest = end; rest < text.size();) {
    if (!unicode::is_white_space(unicode::decode_next(text, rest))) return true;
  }
  // One word: trimmed of what is not a letter or digit at both ends, then lower-cased.
  std::string_view w = text.substr(begin, end - begin);
  std::size_t lo = 0;
  std::size_t hi = w.size();
  while (lo < hi) {
    std::size_t p = lo;
    if (unicode::is_alphanumeric(unicode::decode_next(w, p))) break;
    lo = p;
  }
  while (hi > lo) {
    std::size_t p = hi;
    if (unicode::is_alphanumeric(unicode::decode_prev(w, p))) break;
    hi = p;
  }
  const std::string_view core = w.substr(lo, hi - lo);
  if (core.empty()) return false;
  // Every filler is ASCII and at most three letters; no other character lower-cases into one.
  if (core.size() > 3) return true;
  std::string lower;
  for (char c : core) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
    lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  static constexpr std::array<std::string_view, 19> kFillers = {
      "a", "i", "an", "or", "so", "of", "to", "in", "it", "is", "uh", "um", "oh", "ah", "mm", "and", "the", "but", "hmm"};
  return std::find(kFillers.begin(), kFillers.end(), lower) == kFillers.end();
}

std::string normalize_hotword(std::string_view term) {
  std::string out;
  out.reserve(term.size());
  // Malformed bytes decode as U+FFFD, which is not kept, so the result is valid UTF-8.
  bool pending_space = false;
  std::size_t pos = 0;
  while (pos < term.size()) {
    const std::size_t start = pos;
    const char32_t c = unicode::decode_next(term, pos);
    const bool kept = c == U'\'' || unicode::is_alphanumeric(c);
    if (!kept) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
    }
    if (c >= U'a' && c <= U'z') {
      out.push_back(static_cast<char>(c - U'a' + U'A'));
    } else {
      out.append(term.substr(start, pos - start));
    }
  }
  return out;
}

std::vector<std::string> hotword_phrases(std::span<const std::string> terms) {
  std::vector<std::string> out;
  for (const auto& t : terms) {
    std::string p = normalize_hotword(t);
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

std::string hotword_text(std::span<const KeyTerm> terms) {
  std::string out;
  for (const auto& t : terms) {
    std::string p = normalize_hotword(t.text);
    if (p.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out += p;
  }
  return out;
}

}  // namespace velmorrith::transcription::local
