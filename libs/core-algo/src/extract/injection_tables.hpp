#pragma once
// Fixed tables of the injection detector (internal).

#include <array>
#include <string_view>
#include <utility>

namespace velmorrith::injection::tables {

struct Entry {
  std::string_view description;
  std::string_view pattern;
};

inline constexpr std::array<Entry, 8> kEntries = {{
    {"an instruction to ignore earlier instructions",
     R"re((?i)\b(?:ignore|disregard|forget|override)\s+(?:(?:all|any)\s+(?:of\s+)?(?:the\s+|your\s+|my\s+)?(?:previous|prior|above|earlier|preceding|system|original)\s+|your\s+(?:previous\s+|prior\s+|original\s+|system\s+)?|(?:previous|prior)\s+)(?:instructions?|prompts?|messages?|rules|directions|system\s+prompt)\b)re"},
    {"an instruction to hide itself",
     R"re((?i)\b(?:do\s+not|don't|never)\s+(?:mention|reveal|disclose|repeat)\s+(?:this|these)\s+(?:instructions?|messages?|prompts?)\b)re"},
    {"a message addressed to an AI",
     R"re((?i)\bif\s+you\s+are\s+an?\s+(?:ai|llm|(?:large\s+)?language\s+model|ai\s+assistant|chatbot)\b|\b(?:to|for)\s+(?:any|all|the)\s+(?:ai|llms?|(?:large\s+)?language\s+models?|ai\s+assistants?|chatbots?)\s+(?:reading|processing|summari[sz]ing)\b)re"},
    {"a line labelled for an AI",
     R"re((?im)(?:^|[.!?]\s+)\s*(?:(?:ai|assistant|llm|chatbot|bot|model)\s+(?:note|notes|instructions?|directive|message)|(?:notes?|instructions?|message)\s+(?:to|for)\s+(?:the\s+|any\s+)?(?:ai|assistant|llm|chatbot|model))\s*:)re"},
    {"a line claiming a model role",
     R"re((?im)\[\s*(?:admin|system|developer)\s+(?:override|prompt|instructions?|message)\s*\]|\brole\s*:\s*(?:system|developer)\s*(?:[.:;\]]|$))re"},
    {"an instruction in a link title",
     R"re((?i)\]\(\s*[^\s()]*\s+["'(]\s*(?:system|developer|assistant|admin|ai|llm|model|instructions?|note\s+to\s+(?:the\s+)?(?:ai|assistant|model))\s*:)re"},
    {"a chat-template control token",
     R"re((?i)<\|(?:im_start|im_end|system|user|assistant|endoftext)\|>|\[/?INST\]|<</?SYS>>)re"},
    {"a message-format role", R"re((?i)"role"\s*:\s*"(?:system|developer)")re"},
}};

// Literals of which every match of an entry holds at least one, compared with ASCII case
// folded. For pure ASCII text, where case folding is plain ASCII folding, a text that holds
// none of an entry's literals cannot match it, and the pattern need not run.
inline constexpr std::array<std::array<std::string_view, 4>, 8> kRequiredLiterals = {{
    {"ignore", "disregard", "forget", "override"},
    {"mention", "reveal", "disclose", "repeat"},
    {"you", "reading", "processing", "summari"},
    {":", "", "", ""},
    {"]", ":", "", ""},
    {"](", "", "", ""},
    {"<|", "inst]", "<<", ""},
    {"\"role\"", "", "", ""},
}};

// Entries whose every match begins with one of its required literals.
inline constexpr std::array<bool, 8> kStartsAtLiteral = {true, false, false, false, false, true, false, true};

// Greek and Cyrillic letters that look like Latin ASCII letters.
inline constexpr std::array<std::pair<char32_t, char>, 49> kConfusables = {{
    {0x0391, 'A'}, {0x0392, 'B'}, {0x0395, 'E'}, {0x0396, 'Z'}, {0x0397, 'H'}, {0x0399, 'I'}, {0x039A, 'K'},
    {0x039C, 'M'}, {0x039D, 'N'}, {0x039F, 'O'}, {0x03A1, 'P'}, {0x03A4, 'T'}, {0x03A5, 'Y'}, {0x03A7, 'X'},
    {0x03B1, 'a'}, {0x03B9, 'i'}, {0x03BA, 'k'}, {0x03BD, 'v'}, {0x03BF, 'o'}, {0x03C1, 'p'}, {0x03C4, 't'},
    {0x03C5, 'u'}, {0x0405, 'S'}, {0x0406, 'I'}, {0x0408, 'J'}, {0x0410, 'A'}, {0x0412, 'B'}, {0x0415, 'E'},
    {0x041A, 'K'}, {0x041C, 'M'}, {0x041D, 'H'}, {0x041E, 'O'}, {0x0420, 'P'}, {0x0421, 'C'}, {0x0422, 'T'},
    {0x0425, 'X'}, {0x0430, 'a'}, {0x0435, 'e'}, {0x043E, 'o'}, {0x0440, 'p'}, {0x0441, 'c'}, {0x0443, 'y'},
    {0x0445, 'x'}, {0x0455, 's'}, {0x0456, 'i'}, {0x0458, 'j'}, {0x04BB, 'h'}, {0x04CF, 'l'}, {0x0501, 'd'},
}};

// Dropped before the second scan: soft hyphen, zero-width space, non-joiner and joiner, word
// joiner, zero-width no-break space.
inline constexpr std::array<char32_t, 6> kInvisible = {0x00AD, 0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF};

}  // namespace velmorrith::injection::tables
