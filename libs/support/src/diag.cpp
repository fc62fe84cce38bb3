/*
 * Decides whether diagnostics are on and writes tagged lines to stderr. An override wins when set;
 * otherwise the environment variable decides, read once or afresh depending on the function asked.
 * Tag and message both pass through a cleaner, so a finished line is valid UTF-8 with its only
 * line feed at the end. Writing does not check whether diagnostics are on; that is left to the
 * caller.
 */
#include "velmorrith/support/diag.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmorrith::support {

namespace {

// -1: no override; 0 or 1: forced off or on.
std::atomic<int> g_override{-1};

bool read_environment() { return diagnostics_value_enabled(std::getenv("VELMORRITH_DIAGNOSTICS")); }

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  // Only the second byte's range depends on the first byte: E0 80 80 fails because 80 lies below
  // A0.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;   // no overlong forms
    if (b0 == 0xED) hi = 0x9F;   // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;   // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is malformed; this check also keeps the reads
  // below in bounds.
  if (i + len > s.size()) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return len;
}

void append_clean(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      out.push_back(' ');
      // A "\r\n" pair becomes one space, while "\n\n" becomes two.
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0) {
      // Skipping just one byte keeps a valid character that follows: E2 82 41 gives two U+FFFD and
      // then "A".
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
}

}  // namespace

// Only unset, empty and exactly "0" mean off; "false" or "00" turns diagnostics on.
bool diagnostics_value_enabled(const char* value) {
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

bool diagnostics_enabled() {
  const int forced = g_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  // Read on the first call that gets here without an override; later changes to the variable go
  // unseen.
  static const bool from_environment = read_environment();
  return from_environment;
}

bool diagnostics_enabled_now() {
  const int forced = g_override.load(std::memory_order_relaxed);
  if (forced >= 0) return forced == 1;
  return read_environment();
}

void set_diagnostics_override(std::optional<bool> enabled) {
  g_override.store(enabled ? (*enabled ? 1 : 0) : -1, std::memory_order_relaxed);
}

std::string diag_line(std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(tag.size() + message.size() + 4);
  line.push_back('[');
  append_clean(line, tag);
  line.append("] ");
  append_clean(line, message);
  line.push_back('\n');
  return line;
}

void write_diag_line(std::string_view tag, std::string_view message) {
  const std::string line = diag_line(tag, message);
  // One call, so lines from different threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace velmorrith::support
