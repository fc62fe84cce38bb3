#pragma once
// Line mention tests and small word utilities of the subject check, the turn policy and the
// practice questions. Lines are cut at "\n" (a "\r" before it dropped; a final "\n" gives no
// empty last line). Pure; any thread.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::mentions {

// The lines of a text as these tests see them.
std::vector<std::string_view> lines_of(std::string_view text);

// No for a heading, bullet or numbered line; otherwise whether the line holds the term as a
// whole word that no negation or contrast word introduces.
bool plain_line_mentions(std::string_view line, std::string_view term);

// plain_line_mentions over the lines of one text, then of the second.
bool plain_lines_mention(std::span<const std::string_view> first, std::span<const std::string_view> second,
                         std::string_view term);

// Whether a bullet line ("- " or "* ") of the lists holds the term as a whole phrase.
bool bullet_lines_mention(std::span<const std::string_view> first, std::span<const std::string_view> second,
                          std::string_view term);

// The first five characters of both words are the same (exact case).
bool same_first_five_chars(std::string_view a, std::string_view b);

// The lower-cased alphanumeric words of each text, the leading text first when present.
std::vector<std::vector<std::string>> word_lists(std::optional<std::string_view> leading,
                                                 std::span<const std::string> texts);

// The first character lower-cased by the full mapping, the rest unchanged.
std::string lowercase_first(std::string_view text);

// Whether a capitalised word of the question is a word of at least half of the entities, of
// two or more distinct texts.
bool names_listed_entity(std::string_view question, std::span<const std::string> entities);

}  // namespace velmorrith::mentions
