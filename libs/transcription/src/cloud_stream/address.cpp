/*
 * Decides whether a speech-to-text address may be used and extracts the request target from it.
 * check_socket_address accepts only wss, the provider's own host and port 443, and returns the
 * address unchanged. request_target relies on that check: it skips the scheme's length without
 * looking at the characters.
 */
#include <string>
#include <string_view>

#include "velmorrith/support/unicode.hpp"
#include "velmorrith/transcription/cloud_stream.hpp"

namespace velmorrith::transcription::cloud_stream {

namespace {

constexpr std::string_view kScheme = "wss://";

// The message names the reason only and repeats nothing of the address.
TranscriptionError refused(std::string_view reason) {
  return TranscriptionError::connection("refused the speech-to-text address: " + std::string(reason));
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_host(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The authority ends at the first "/" or "?"; the rest is path and query.
std::size_t authority_end(std::string_view after_scheme) {
  const std::size_t end = after_scheme.find_first_of("/?");
  return end == std::string_view::npos ? after_scheme.size() : end;
}

}  // namespace

bool has_space_or_control(std::string_view text) {
  // Must come before the decoding loop, which works on valid UTF-8; a malformed text counts as
  // unacceptable.
  if (!unicode::is_valid_utf8(text)) return true;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = unicode::decode_next(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F) || unicode::is_white_space(c)) return true;
  }
  return false;
}

Result<std::string> check_socket_address(std::string_view address, std::string_view provider_host) {
  if (address.size() < kScheme.size() || address.substr(0, kScheme.size()) != kScheme) {
    return std::unexpected(refused("not wss"));
  }
  const std::string_view after = address.substr(kScheme.size());
  const std::size_t end = authority_end(after);
  const std::string_view authority = after.substr(0, end);
  const std::string_view rest = after.substr(end);
  // Only the authority is searched, so an "@" in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) return std::unexpected(refused("it carries user information"));
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // Without a colon the port stays unset and is accepted. "host:" gives an empty port, which is
  // refused, as is "0443", because the comparison is by text.
  if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (!same_host(host, provider_host)) return std::unexpected(refused("not the provider's host"));
  if (port && *port != "443") return std::unexpected(refused("not port 443"));
  // A "#" before any "/" or "?" is part of the authority and has already failed the host
  // comparison.
  if (rest.find('#') != std::string_view::npos) return std::unexpected(refused("it is malformed"));
  if (has_space_or_control(address)) return std::unexpected(refused("it is malformed"));
  return std::string(address);
}

std::string request_target(std::string_view checked_address) {
  // The minimum keeps substr from throwing on a text shorter than the scheme; such a text yields
  // "/".
  const std::string_view after = checked_address.substr(std::min(checked_address.size(), kScheme.size()));
  const std::string_view rest = after.substr(authority_end(after));
  if (rest.empty()) return "/";
  if (rest.front() == '?') return "/" + std::string(rest);
  return std::string(rest);
}

}  // namespace velmorrith::transcription::cloud_stream
