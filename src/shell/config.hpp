#pragma once
// The application's fixed configuration: identifier, product name, version, the front-end origins and the
// security policy and headers of its local pages.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_version.hpp"  // kVersion, the project's version ("1.0.17")

namespace app::shell {

inline constexpr std::string_view kProductName = "AmbervaleMC";
inline constexpr std::string_view kIdentifier = "com.corvantide.ambervale";
// What this launcher understands of the server's instance configuration, as it tells the page and the backend.
inline constexpr std::string_view kCapabilities[] = {"managed-files.v1", "graphics-backend.v1", "preload-only.v1"};

// Local pages are served at <kLocalScheme>://<kLocalHost>/<path>; page calls go to ipc://localhost/<command>.
inline constexpr std::string_view kLocalScheme = "app";
inline constexpr std::string_view kLocalHost = "localhost";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

// The front-end origins the launcher trusts, and its front-end addresses. An origin is written as
// scheme "://" host, optionally ":" port. The access tables admit the pages of these two origins, with any path
// (src/context/acl/capabilities.json names them as placeholders), and the local pages' policy lets them be reached.
struct FrontendSettings {
  std::string origin;         // the default front-end origin
  std::string second_origin;  // the origin used when the default one is unavailable
  std::string primary_url;    // the front-end page on the default origin ("https://host/")
  std::string fallback_url;   // the front-end page on the second origin
};

// https origins and "https://<host>/" addresses for the two hosts.
FrontendSettings frontend_settings_for_hosts(std::string_view host, std::string_view second_host);

// The local pages' content security policy: nine directives, in a fixed order, with the given hash sources
// added to "script-src" and "style-src" after "'self'".
std::string content_security_policy(const FrontendSettings& frontend, const std::vector<std::string>& script_hashes = {},
                                    const std::vector<std::string>& style_hashes = {});

// The response headers every local page carries besides its policy.
std::vector<std::pair<std::string, std::string>> local_response_headers();

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>; nullopt when neither an absolute XDG_DATA_HOME
// nor HOME is set.
std::optional<std::filesystem::path> app_data_dir();
// $XDG_CACHE_HOME/<identifier>, or ~/.cache/<identifier>.
std::optional<std::filesystem::path> app_cache_dir();

}  // namespace app::shell
