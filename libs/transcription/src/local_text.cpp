#include <algorithm>
#include <array>

#include "velmorrith/support/json.hpp"
#include "velmorrith/support/unicode.hpp"
#include "velmorrith/transcription/local.hpp"

namespace velmorrith::transcription::local {

std::optional<RecognizerResult> read_result(std::string_view text) {
  json::Options options;
  options.duplicate_keys = json::DuplicateKeys::keep;
  auto doc = json::parse(text, options);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* t = doc->find("text");
  if (t == nullptr || !t->is_string()) return std::nullopt;
  return RecognizerResult{*t->if_string()};
}

bool carries_text(std::string_view text) {
  if (text.empty()) return false;
  const auto words = unicode::split_white_space(text);
  if (words.size() != 1) return true;
  // One word: trimmed of what is not a letter or digit at both ends, then lower-cased.
  std::string_view w = words[0];
  std::size_t begin = 0;
  std::size_t end = w.size();
  while (begin < end) {
    std::size_t pos = begin;
    if (unicode::is_alphanumeric(unicode::decode_next(w, pos))) break;
    begin = pos;
  }
  while (end > begin) {
    std::size_t pos = end;
    if (unicode::is_alphanumeric(unicode::decode_prev(w, pos))) break;
    end = pos;
  }
  const std::string core = unicode::to_lower(w.substr(begin, end - begin));
  static constexpr std::array<std::string_view, 19> kFillers = {
      "a", "i", "an", "or", "so", "of", "to", "in", "it", "is", "uh", "um", "oh", "ah", "mm", "and", "the", "but", "hmm"};
  if (core.empty()) return false;
  return std::find(kFillers.begin(), kFillers.end(), core) == kFillers.end();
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
