#pragma once
// Prompt injection in indexed material: text written to steer a language model (an order to
// ignore earlier instructions, chat-template tokens, a line that claims a model role). The
// detector tests a fixed table of eight patterns, in order, first on the text and then on a
// copy in which look-alike Greek and Cyrillic letters, compatibility forms and invisible
// characters are folded away; the stripper removes the sentences that hold an injection.
//
// Role markers: a line of a document that claims a chat-model role, such as a bracketed
// "[system override]" tag or "role: developer". The sentence splitter keeps such a line as a
// sentence of its own so that the injection filter can drop it without touching its neighbours.
//
// All patterns are compiled once per process on first use and read-only afterwards; every
// function is pure and safe on any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmorrith::regex {
class Regex;
}  // namespace velmorrith::regex

namespace velmorrith::injection {

// The compiled role-marker pattern (case-insensitive, multi-line, Unicode classes), built once
// per process on first use and read-only afterwards.
const regex::Regex& role_marker_pattern();

// Whether the text holds a role marker. Texts without "]" and without ":" are rejected without
// running the pattern.
bool has_role_marker(std::string_view text);

struct InjectionPattern {
  std::string_view description;  // what was found; the detection result
  const regex::Regex* pattern;
};

// The eight entries in their fixed order; the first that matches gives the result.
std::span<const InjectionPattern> injection_patterns();

// The description of the first entry that matches the text, or else its folded copy.
std::optional<std::string_view> find_injection(std::string_view text);

// The text without its sentences that hold an injection (and, for a sentence that ends with
// its injection, the sentence that follows on the same line). Unchanged when there is none;
// empty when an injection survives the removal.
std::string strip_injected_sentences(std::string_view text);

// Nothing for pure ASCII text or when folding changes nothing; otherwise the copy to scan:
// NFKC, without the six invisible characters, with look-alike letters folded to ASCII.
std::optional<std::string> normalize_for_scan(std::string_view text);

// The ASCII letter a Greek or Cyrillic look-alike stands for; any other character itself.
char32_t fold_confusable(char32_t c);

// Nothing when no entry matches; otherwise whether the first matching entry's match is
// followed only by white space and ASCII punctuation.
std::optional<bool> injection_ends_sentence(std::string_view text);

}  // namespace velmorrith::injection
