#pragma once
// Pages served to the windows from an embedded asset table, with the content security policy.
//
// The provider holds the files by path key ("/index.html"); the shell resolves a request path
// with the fallbacks that client-side routes rely on and, for HTML pages, sends the policy with
// the page's script hashes and a fresh style nonce in place of kStyleNoncePlaceholder.
//
// Thread safety: providers are read-only; every function may be called from any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmorrith::platform::shell {

// The text that marks, in a stored page, where the shell puts each response's style nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__VELMORRITH_STYLE_NONCE__";

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  virtual void setup() const {}
  // The uncompressed bytes of the entry, or nullopt when no key equals `key` (or it does not
  // decode).
  [[nodiscard]] virtual std::optional<std::string> get(std::string_view key) const = 0;
  // Every entry with its stored (compressed) bytes, in table order.
  virtual void iterate(const std::function<void(std::string_view key, std::string_view stored)>& fn) const = 0;
  // The global script hash sources followed by the page's own.
  [[nodiscard]] virtual std::vector<std::string_view> script_hashes(std::string_view page_key) const = 0;
};

struct ServedAsset {
  std::string key;           // the entry that answered
  std::string bytes;         // as served (nonce placeholders replaced)
  std::string content_type;
  std::optional<std::string> csp;  // the Content-Security-Policy header of an HTML page
};

// Resolves `path` (query and fragment already removed): one trailing "/" removed, "" means
// "index.html", then the path, path + ".html", path + "/index.html" and "/index.html" in turn.
[[nodiscard]] std::optional<ServedAsset> serve_asset(const AssetProvider& provider, std::string_view policy,
                                                     std::string_view path);

// The policy with the hash sources added to script-src and "'nonce-<nonce>'" to style-src.
[[nodiscard]] std::string policy_with(std::string_view policy, const std::vector<std::string_view>& script_hashes,
                                      std::optional<std::string_view> style_nonce);

// A fresh nonce: 16 random bytes in standard Base64.
[[nodiscard]] std::string make_nonce();

[[nodiscard]] std::string content_type_for(std::string_view key);

}  // namespace velmorrith::platform::shell
