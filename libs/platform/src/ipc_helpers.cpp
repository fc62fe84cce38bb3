// The transport's text helpers, and the launch link and token of a window.
#include <array>
#include <cstdlib>

#include "ipc_internal.hpp"
#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/hex.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/support/random.hpp"

namespace velmorrith::platform::shell {

namespace ipc_detail {

// The first pair with the name wins, and later duplicates are ignored. The name is compared as
// sent, undecoded; only the value is decoded. With "a=1&token=x", the first pass drops "a=1&" and
// the second returns "x"; a bare "token" gives the empty value.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return support::percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string json_string(std::string_view s) {
  std::string out;
  json::append_quoted(out, s);
  return out;
}

// Looks only at the byte after each newline, so a block that ends in a newline has nothing there
// to test.
bool has_folded_line(std::string_view head) {
  std::size_t pos = head.find('\n');
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    char c = head[pos + 1];
    if (c == ' ' || c == '\t') return true;
    pos = head.find('\n', pos + 1);
  }
  return false;
}

}  // namespace ipc_detail

std::string make_token() {
  std::array<std::uint8_t, 32> bytes{};
  support::fill_random(bytes);
  return support::base64url_encode(std::span<const std::uint8_t>(bytes));
}

// Only the label is escaped: the route goes in as given, so the caller must pass it ready for a
// URL. The token follows '#', where the bridge script picks it up.
std::string launch_link(std::uint16_t port, std::string_view route, std::string_view label, std::string_view token) {
  std::string out = "http://127.0.0.1:" + std::to_string(port);
  out += route.empty() ? std::string_view("/") : route;
  out += "?window=";
  for (char c : label) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (plain) {
      out.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      // Without the unsigned cast, a byte above 127 could be negative and index outside kHex; byte
      // 0xC3 gives "%C3".
      out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      out.push_back(kHex[static_cast<unsigned char>(c) & 15]);
    }
  }
  out += "#token=";
  out += token;  // URL-safe Base64 needs no escaping
  return out;
}

std::filesystem::path runtime_dir_for(const std::filesystem::path& data_dir) {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value falls through to the data directory.
  if (xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg) / "velmorrith";
  return data_dir / "run";
}

}  // namespace velmorrith::platform::shell
