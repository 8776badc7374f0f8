#pragma once
// The application context: the program's fixed configuration, its package information, its default window icon,
// the provider of its local pages and the access authority of page calls, built once at start-up before any
// window exists.
//
//     auto context = app::context::generated_context(std::move(pages), settings);   // on a thread of its own
//     if (!context) { /* a programming error in the built-in data: stderr, exit 101 */ }
//
// Everything in it comes from the build: the configuration below, the build settings handed in (front-end
// origins, update feed and key) and the access tables embedded from acl/. Nothing is read from a file, the
// store or the environment while it is built. The build is all or nothing: data that does not parse, a
// reference that does not resolve, a pattern that does not compile or a version that is not a semantic version
// fails it with a text that says which.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/text/semver.hpp"
#include "platform/shell/types.hpp"
#include "src/context/access.hpp"
#include "src/shell/config.hpp"
#include "src/shell/local_pages.hpp"

namespace app::context {

// The package's version: a semantic version (core/text/semver.hpp).
using SemanticVersion = core::text::SemVer;

struct PackageInformation {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The self-updater's settings: the update feed, the public key that verifies a downloaded update (the Base64
// text of a minisign public-key file; empty when the build has none) and the installer's mode.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode = "passive";
};

// "https://" + host + "/updates/latest.json".
inline constexpr std::string_view kUpdateFeedPath = "/updates/latest.json";
UpdaterSettings updater_settings_for_host(std::string_view update_host, std::string_view pubkey);

struct Configuration {
  std::string product_name;
  std::string main_binary_name;
  std::string identifier;
  std::string content_security_policy;
  std::vector<std::pair<std::string, std::string>> response_headers;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;  // paths of the build, never read while the program runs
  UpdaterSettings updater;

  // The plugin settings: {"updater": {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "..."}}}.
  core::json::OrderedJson plugin_settings() const;
};

struct ApplicationContext {
  Configuration configuration;
  PackageInformation package;
  std::optional<platform::shell::RgbaImage> application_icon;  // none
  platform::shell::RgbaImage default_window_icon;              // 16 x 16
  std::optional<platform::shell::RgbaImage> tray_icon;         // none: the tray builds its own
  AccessAuthority access;
  shell::LocalPages assets;
};

// What the build hands to the context: its settings, and the embedded data (tests hand in their own).
struct ContextSettings {
  shell::FrontendSettings frontend;
  UpdaterSettings updater;
  std::string_view version;            // empty: the project's version
  std::string_view catalogue_data;     // empty: the embedded acl/catalogue.json
  std::string_view capabilities_data;  // empty: the embedded acl/capabilities.json
};

// Builds the context in one pass: configuration, asset provider, package information, permission catalogue,
// access rules, access authority.
std::expected<ApplicationContext, std::string> generated_context(shell::LocalPages assets,
                                                                 const ContextSettings& settings);

// The default window icon: 16 x 16 RGBA pixels, rows from the top, 1,024 bytes.
platform::shell::RgbaImage default_window_icon();

// The embedded access data.
std::string_view embedded_catalogue();
std::string_view embedded_capabilities();

}  // namespace app::context
