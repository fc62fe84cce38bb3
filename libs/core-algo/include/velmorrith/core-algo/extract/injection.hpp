#pragma once
// Prompt-role markers: a line of a document that claims a chat-model role, such as a bracketed
// "[system override]" tag or "role: developer". The sentence splitter keeps such a line as a
// sentence of its own so that the injection filter can drop it without touching its neighbours.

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

}  // namespace velmorrith::injection
