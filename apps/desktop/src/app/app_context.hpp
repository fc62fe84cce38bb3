#pragma once
// The application context the shell is built from: identity and version, the shell
// configuration with its content security policy and updater settings, the default window
// icon, the access-control table and the embedded front end. Built once, from constants, on a
// thread of its own; read-only afterwards.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/product.hpp"
#include "velmorrith/platform/shell.hpp"
#include "velmorrith/platform/shell_assets.hpp"
#include "velmorrith/support/json.hpp"
#include "velmorrith/update-verify/update_verify.hpp"

namespace velmorrith::desktop::app {

using base::kIdentifier;
using base::kProductName;
using base::kVersion;

struct Url {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

using SemVer = update_verify::SemVer;

struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;  // rows top to bottom; constant data, not copied
};

struct ShellConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  Url dev_url;
  std::string frontend_dist;
  std::vector<std::string> windows;  // always empty: windows are created in code
  std::string csp;
  bool global_api = false;
  std::vector<std::string> icons;
  json::Value plugins;  // {"updater": {"endpoints": [...], "pubkey": "...", "windows": {...}}}
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string authors;
  std::string_view description;
  std::string_view package_name;
};

struct AppContext {
  ShellConfig config;
  PackageInfo package;
  std::optional<Icon> app_icon;
  std::optional<Icon> default_window_icon;
  std::optional<Icon> tray_icon;
  platform::shell::acl::Table acl;
  std::shared_ptr<const platform::shell::AssetProvider> assets;
};

// The policy text of every served page.
[[nodiscard]] std::string_view content_security_policy();

// A strict Semantic Versioning 2.0.0 text; nullopt when it is not one.
[[nodiscard]] inline std::optional<SemVer> parse_semver(std::string_view text) { return update_verify::parse_semver(text); }
[[nodiscard]] std::optional<Url> parse_url(std::string_view text);

[[nodiscard]] AppContext build_app_context();

// What the shell reads of the context; the whole context stays alive inside it.
[[nodiscard]] platform::shell::Context shell_context(std::shared_ptr<const AppContext> ctx);

// The updater settings: the first endpoint template and the public key, when both are text.
struct UpdaterSettings {
  std::string endpoint;
  std::string pubkey;
};
[[nodiscard]] std::optional<UpdaterSettings> updater_settings(const AppContext& ctx);

}  // namespace velmorrith::desktop::app
