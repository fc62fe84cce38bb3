/*
 * Gathers the program's built-in settings into one context and turns that context into what the
 * desktop shell takes. build_app_context fills in names, page policy, addresses, icons, updater
 * settings, permissions and assets, and throws if the development address or the version does not
 * parse. shell_context then copies the fields the shell needs and hands the whole context on with
 * them. updater_settings works the other way: it reads the feed address and public key back out of
 * the JSON that build_app_context wrote, so the key names in the two must match.
 */
#include "app/app_context.hpp"

#include <charconv>

#include "app/embedded_assets.hpp"
#include "app/permissions.hpp"

namespace velmorrith::desktop::app {

namespace {

// Hosts of the services the pages may reach; configuration values of this build.
constexpr std::string_view kCsp =
    "default-src 'self'; "
    "script-src 'self' https://checkout.payments-one.example https://cdn.payments-two.example 'wasm-unsafe-eval'; "
    "style-src 'self'; "
    "style-src-attr 'unsafe-inline'; "
    "img-src 'self' data: blob: https://cdn.payments-two.example; "
    "font-src 'self' data:; "
    "connect-src 'self' https://api.velmorrith.com wss://api.velmorrith.com https://checkout-api.payments-two.example "
    "https://sandbox-checkout-api.payments-two.example https://velmorrith-eu.storage.example ipc: http://ipc.localhost; "
    "frame-src https://checkout.payments-one.example https://api.payments-one.example https://overlay.payments-two.example "
    "https://sandbox-overlay.payments-two.example blob:; "
    "worker-src 'self' blob:; "
    "manifest-src 'self'; "
    "object-src 'none'; "
    "base-uri 'self'; "
    "form-action 'self' https://api.payments-one.example; "
    "frame-ancestors 'none'";

// The updater's public key is configuration of the build (Base64 of a Minisign public-key file).
#ifndef VELMORRITH_UPDATE_PUBKEY
#error "VELMORRITH_UPDATE_PUBKEY must be set by the build"
#endif
constexpr std::string_view kUpdatePubkey = VELMORRITH_UPDATE_PUBKEY;
constexpr std::string_view kDescription =
    "Velmorrith is a desktop companion for live conversations: it listens with you, notices questions, and shows short "
    "answers with evidence from your own material, all indexed and searched on this computer.";
constexpr std::string_view kPackageName = "velmorrith-desktop";

// 32 x 32 RGBA: a violet disc on a transparent ground.
constexpr std::array<std::uint8_t, 4096> make_icon() {
  std::array<std::uint8_t, 4096> px{};
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Doubled coordinates put the centre between pixels 15 and 16 without fractions, and the
      // radius of 30 is 15 pixels. In row 15, x = 0 gives 961 + 1 = 962, over 900 and so
      // transparent; x = 1 gives 841 + 1 = 842 and is filled.
      int dx = 2 * x - 31, dy = 2 * y - 31;
      bool inside = dx * dx + dy * dy <= 30 * 30;
      // Rows follow one another at four bytes a pixel: x = 1, y = 15 starts at byte 1924, and the
      // last pixel ends at byte 4095.
      std::size_t i = static_cast<std::size_t>((y * 32 + x) * 4);
      px[i] = inside ? 0x6d : 0;
      px[i + 1] = inside ? 0x28 : 0;
      px[i + 2] = inside ? 0xd9 : 0;
      px[i + 3] = inside ? 0xff : 0;
    }
  }
  return px;
}
constexpr std::array<std::uint8_t, 4096> kIcon = make_icon();

// Accepts plain decimal digits only. "0" passes, while "080", an empty text, a sign or a value too
// large for 64 bits gives nullopt.
std::optional<std::uint64_t> number(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first character that is not a digit, so the end pointer has to
  // be checked too; without that, "80a" would pass as 80.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string_view content_security_policy() { return kCsp; }

std::optional<Url> parse_url(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Url u;
  u.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    auto p = number(authority.substr(colon + 1));
    // The range check must come before the narrowing cast, which would turn 65536 into 0. A colon
    // with nothing after it is refused here as well.
    if (!p || *p > 65535) return std::nullopt;
    u.port = static_cast<std::uint16_t>(*p);
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) return std::nullopt;
  u.host = std::string(authority);
  return u;
}

AppContext build_app_context() {
  AppContext ctx;
  ShellConfig& c = ctx.config;
  c.product_name = std::string(kProductName);
  c.version = std::string(kVersion);
  c.identifier = std::string(kIdentifier);
  c.csp = std::string(kCsp);
  auto dev = parse_url("http://localhost:5173/");
  if (!dev) throw std::runtime_error("the development server address does not parse");
  c.dev_url = *dev;
  c.frontend_dist = "../../web/dist";
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  json::Object updater;
  // The names in double braces stay in the text as they are; nothing here fills them in. The host
  // comes from build_hosts(), which is also the default for the updater's Environment.
  const std::string endpoint =
      "https://" + update_verify::build_hosts().update_host + "/desktop/{{target}}/{{arch}}/{{current_version}}";
  // A list even for a single address, because updater_settings accepts only an array and takes its
  // first entry.
  updater.push_back({"endpoints", json::Value(json::Array{json::Value(endpoint)})});
  updater.push_back({"pubkey", json::Value(kUpdatePubkey)});
  updater.push_back({"windows", json::Value(json::Object{{"installMode", json::Value("passive")}})});
  c.plugins = json::Value(json::Object{{"updater", json::Value(std::move(updater))}});

  auto version = parse_semver(kVersion);
  if (!version) throw std::runtime_error("the package version does not parse");
  ctx.package = PackageInfo{std::string(kProductName), *version, "", kDescription, kPackageName};
  ctx.default_window_icon = Icon{32, 32, kIcon};
  ctx.acl = build_acl_table();
  ctx.assets = embedded_asset_provider();
  return ctx;
}

platform::shell::Context shell_context(std::shared_ptr<const AppContext> ctx) {
  platform::shell::Context s;
  s.product_name = ctx->config.product_name;
  s.version = ctx->config.version;
  s.identifier = ctx->config.identifier;
  s.acl = ctx->acl;
  s.assets = ctx->assets;
  s.csp = ctx->config.csp;
  // Has to stay last: the lines above read through ctx, which is given away here.
  s.app_data = std::move(ctx);
  return s;
}

// Gives nullopt unless "updater" holds a string "pubkey" and a list "endpoints" that starts with a
// string. Later entries are neither checked nor used.
std::optional<UpdaterSettings> updater_settings(const AppContext& ctx) {
  const json::Value* updater = ctx.config.plugins.find("updater");
  if (updater == nullptr) return std::nullopt;
  const json::Value* pubkey = updater->find("pubkey");
  const json::Value* endpoints = updater->find("endpoints");
  if (pubkey == nullptr || !pubkey->is_string() || endpoints == nullptr) return std::nullopt;
  const json::Array* list = endpoints->if_array();
  // The order matters: front() may be called only once the list is known to exist and to hold
  // something.
  if (list == nullptr || list->empty() || !list->front().is_string()) return std::nullopt;
  return UpdaterSettings{*list->front().if_string(), *pubkey->if_string()};
}

}  // namespace velmorrith::desktop::app
