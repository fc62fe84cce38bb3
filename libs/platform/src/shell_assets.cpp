/*
 * Finds the asset for a request path and prepares it for serving, with its content type and, for
 * HTML, a content security policy. An HTML page gets a new nonce on each request, written into its
 * body and into the policy's style sources, so the two must come from the same call. The policy
 * text is split into directives, extended with the page's script hashes and that nonce, and joined
 * again.
 */
#include "velmorrith/platform/shell_assets.hpp"


#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "velmorrith/support/base64.hpp"
#include "velmorrith/support/random.hpp"

namespace velmorrith::platform::shell {

namespace {
bool ends_with(std::string_view s, std::string_view suffix) {
  // The size check must come first, since the subtraction would wrap for a suffix longer than the
  // text.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> split_directives(std::string_view policy) {
  std::vector<std::string> out;
  while (!policy.empty()) {
    auto semi = policy.find(';');
    // Without a further semicolon `semi` is npos and substr takes the whole rest; empty pieces, as
    // after a trailing semicolon, are dropped.
    std::string_view d = policy.substr(0, semi);
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (!d.empty()) out.emplace_back(d);
    if (semi == std::string_view::npos) break;
    policy.remove_prefix(semi + 1);
  }
  return out;
}

void add_sources(std::vector<std::string>& directives, std::string_view name, const std::vector<std::string>& sources) {
  // Returning early avoids adding a directive with no sources, which in a policy would match
  // nothing and block everything it governs.
  if (sources.empty()) return;
  for (auto& d : directives) {
    std::string_view dv = d;
    // Compares the whole first word, so `script-src` does not match a `script-src-elem` directive.
    if (dv.substr(0, dv.find(' ')) == name) {
      for (const auto& s : sources) d.append(" ").append(s);
      return;
    }
  }
  std::string d(name);
  for (const auto& s : sources) d.append(" ").append(s);
  directives.push_back(std::move(d));
}
}  // namespace

std::string content_type_for(std::string_view key) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr std::array<Entry, 16> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "application/xml"},
      {".gz", "application/gzip"},
      {".wav", "audio/wav"},
      {".jpg", "image/jpeg"},
      {".woff2", "font/woff2"},
  }};
  // The match is case-sensitive and looks at the end only: `app.js.gz` is served as gzip, not as
  // JavaScript.
  for (const auto& e : kTypes) {
    if (ends_with(key, e.ext)) return std::string(e.type);
  }
  return "application/octet-stream";
}

std::string make_nonce() {
  std::array<std::uint8_t, 16> bytes{};
  support::fill_random(bytes);
  return support::base64_encode(std::span<const std::uint8_t>(bytes));
}

std::string policy_with(std::string_view policy, const std::vector<std::string_view>& script_hashes,
                        std::optional<std::string_view> style_nonce) {
  auto directives = split_directives(policy);
  // Hashes are appended as given, so they must already be in the quoted form a policy expects.
  std::vector<std::string> hashes(script_hashes.begin(), script_hashes.end());
  add_sources(directives, "script-src", hashes);
  if (style_nonce) add_sources(directives, "style-src", {"'nonce-" + std::string(*style_nonce) + "'"});
  std::string out;
  for (std::size_t i = 0; i < directives.size(); ++i) {
    if (i) out.append("; ");
    out.append(directives[i]);
  }
  return out;
}

std::optional<ServedAsset> serve_asset(const AssetProvider& provider, std::string_view policy, std::string_view path) {
  std::string p(path);
  // Examples: `docs/` becomes `/docs`, while `/` becomes empty and then `/index.html`.
  if (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) p = "index.html";
  if (p.front() != '/') p.insert(p.begin(), '/');
  // Tried in order; the last entry makes an unknown path fall back to the root page, so nullopt is
  // returned only if that is absent too.
  const std::string candidates[] = {p, p + ".html", p + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    auto bytes = provider.get(key);
    if (!bytes) continue;
    ServedAsset a{key, std::move(*bytes), content_type_for(key), std::nullopt};
    if (ends_with(key, ".html")) {
      std::string nonce = make_nonce();
      // Replaces each placeholder with the same nonce, resuming after the inserted text so that it
      // is not searched again.
      for (auto pos = a.bytes.find(kStyleNoncePlaceholder); pos != std::string::npos;
           pos = a.bytes.find(kStyleNoncePlaceholder, pos + nonce.size())) {
        a.bytes.replace(pos, kStyleNoncePlaceholder.size(), nonce);
      }
      a.csp = policy_with(policy, provider.script_hashes(key), nonce);
    }
    return a;
  }
  return std::nullopt;
}

}  // namespace velmorrith::platform::shell
