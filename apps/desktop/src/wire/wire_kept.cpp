/*
 * Checks the headers and body of raw uploads and writes the replies about kept items.
 * read_file_upload runs the upload path: it takes the raw body, gets the name through text_header,
 * decodes it from Base64, checks that it is UTF-8 and passes it to clean_file_name. The first
 * failing step ends the read with its own text. The writers go the other way and turn outcomes and
 * lists into JSON.
 */
#include "wire/wire_kept.hpp"

#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/unicode.hpp"

namespace velmorrith::desktop::wire {

std::optional<std::string_view> text_header(const platform::shell::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v) return std::nullopt;
  // An empty value passes this loop and counts as present; only a missing header or a byte outside
  // the range gives none.
  for (unsigned char c : *v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return v;
}

std::optional<std::uint64_t> parse_size_header(std::string_view value) {
  // Just one sign is taken off: "++5" then fails the digit test, and "+" alone fails the empty
  // test. Leading zeros are accepted, so "007" gives 7.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so n * 10 + d can't wrap. With n = 1844674407370955161, a
    // next digit of 5 just fits the 64-bit maximum and a 6 is refused.
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::string clean_file_name(std::string_view name) {
  // Both separators count on every system: "a/b\c.txt" leaves "c.txt", and a name ending in a
  // separator leaves nothing and ends up as "file".
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string kept;
  kept.reserve(name.size());
  for (std::size_t pos = 0; pos < name.size();) {
    const std::size_t start = pos;
    // decode_next moves `pos` past the character, which is why the loop has no step of its own.
    // The bytes from `start` to `pos` are then copied unchanged or skipped as a whole.
    const char32_t c = unicode::decode_next(name, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    if (c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|') continue;
    kept.append(name.substr(start, pos - start));
  }
  // `t` is a view into `kept`, so `kept` must stay unchanged from here on. Stripping the leading
  // dots turns ".." into an empty name, which becomes "file".
  std::string_view t = unicode::trim(kept);
  while (!t.empty() && t.front() == '.') t.remove_prefix(1);
  if (t.empty()) return "file";
  // 120 characters, and never more bytes than a Linux file name may have: a long name in a
  // script of three- or four-byte characters must still make a file another program can open.
  constexpr std::size_t kMaxChars = 120;
  constexpr std::size_t kMaxBytes = 255;
  if (unicode::char_count(t) <= kMaxChars && t.size() <= kMaxBytes) return std::string(t);
  const auto dot = t.rfind('.');
  // A longer tail after the last dot is treated as part of the name and may be cut. With at most 8
  // bytes in the extension, the subtractions below can't go under zero.
  if (dot != std::string_view::npos && t.size() - dot - 1 <= 8) {
    const std::string_view ext = t.substr(dot + 1);
    // The stem gets what the dot and extension leave. For ".pdf" that is 120 - 1 - 3 = 116
    // characters, then 255 - 1 - 3 = 251 bytes; a stem of three-byte characters therefore ends at
    // 83 of them, 249 bytes.
    std::string_view stem = unicode::truncate_chars(t.substr(0, dot), kMaxChars - 1 - unicode::char_count(ext));
    stem = unicode::truncate_bytes(stem, kMaxBytes - 1 - ext.size());
    return std::string(stem) + "." + std::string(ext);
  }
  return std::string(unicode::truncate_bytes(unicode::truncate_chars(t, kMaxChars), kMaxBytes));
}

std::expected<FileUpload, std::string> read_file_upload(const platform::shell::CommandRequest& request) {
  const auto* raw = std::get_if<platform::shell::RawBytes>(&request.payload);
  if (raw == nullptr) return std::unexpected(std::string("expected the file's bytes"));
  auto header = text_header(request.headers, "x-file-name");
  if (!header) return std::unexpected(std::string("missing x-file-name"));
  auto decoded = support::base64_decode(*header);
  if (!decoded) return std::unexpected(std::string("x-file-name is not base64"));
  const std::string name(decoded->begin(), decoded->end());
  // Has to come before clean_file_name, which decodes the name character by character. Base64 can
  // carry any bytes, so a successful decode says nothing about the text.
  if (!unicode::is_valid_utf8(name)) return std::unexpected(std::string("x-file-name is not text"));
  return FileUpload{raw->bytes, clean_file_name(name)};
}

namespace {
std::string_view status_text(PutStatus s) {
  switch (s) {
    case PutStatus::kept: return "kept";
    case PutStatus::too_large: return "too_large";
    case PutStatus::full: return "full";
    case PutStatus::no_secure_store: return "no_secure_store";
  }
  // Reached only by a value outside the enumerators, since the cases above all return.
  return "kept";
}
}  // namespace

std::string write(const PutOutcome& outcome) {
  json::Writer w;
  w.begin_object().key("kept").value(status_text(outcome.kept)).key("evicted").value(outcome.evicted).end_object();
  return w.take();
}

// The summaries hold their ids as views, so the texts behind them must live until this call
// returns.
std::string write(std::span<const KeptConversationSummary> list) {
  json::Writer w;
  w.begin_array();
  for (const auto& m : list) {
    w.begin_object().key("id").value(m.id).key("kept_at_ms").value(m.kept_at_ms);
    w.key("turns").value(m.turns).end_object();
  }
  w.end_array();
  return w.take();
}

std::string write(std::span<const KeptNote> list) {
  json::Writer w;
  w.begin_array();
  for (const auto& n : list) {
    w.begin_object().key("id").value(n.id).key("kept_at_ms").value(n.kept_at_ms);
    w.key("pinned").value(n.pinned).key("note").value(n.note).end_object();
  }
  w.end_array();
  return w.take();
}

}  // namespace velmorrith::desktop::wire
