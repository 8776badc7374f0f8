#pragma once
// The NeoForge installer. NeoForge publishes two lines: the legacy one (artifact net.neoforged:forge, builds
// named "<minecraft>-<n>", such as 1.20.1-47.1.106) and the current one (artifact net.neoforged:neoforge, builds
// named after the second and third parts of the Minecraft version, 21.1.x for 1.21.1). Given the install
// context the installer
//   1. reads both version lists and takes the legacy line when it has builds for the Minecraft version, else
//      the current line's builds for "<minor>.<patch>";
//   2. chooses a build: the last listed for "latest" and "recommended", else the exact name;
//   3. makes sure the installer jar lies in "<root>/libraries/net/neoforged/installer" (a missing one is fetched
//      through "<name>.part"; one on disk is used as it is);
//   4. hands the jar to the install-profile procedure (install_profile.hpp), which returns the version JSON.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/loaders/install_profile.hpp"
#include "mc-launcher/loaders/loader_common.hpp"
#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// The NeoForge addresses, all on its maven repository.
struct NeoForgeUrls {
  std::string legacy_versions_url;   // "/api/maven/versions/releases/net/neoforged/forge"
  std::string versions_url;          // "/api/maven/versions/releases/net/neoforged/neoforge"
  std::string legacy_installer_url;  // "/releases/net/neoforged/forge/${version}/forge-${version}-installer.jar"
  std::string installer_url;         // "/releases/net/neoforged/neoforge/${version}/neoforge-${version}-installer.jar"
};
NeoForgeUrls neoforge_urls(const LoaderServices& services);

// The working record of one installation.
struct NeoForgeInstaller {
  ProfileInstallation installation;  // root, paths, mirrors, events, cancellation, concurrency
  std::string loader_version;        // "latest", "recommended" or an exact build name
  NeoForgeUrls urls;
  core::http::Client http_client;  // the two version lists
};
NeoForgeInstaller new_neoforge_installer(const LoaderContext& context, const LoaderServices& services,
                                         core::http::Client http_client);

// Installs NeoForge and returns its version JSON, or the first error:
// - a version list cannot be fetched or is not JSON: LauncherError::Http (a cancelled request: Aborted);
// - no build for the Minecraft version: Loader "NeoForge doesn't support Minecraft <minecraft>";
// - the requested build is not one of them: Loader "NeoForge Loader <requested> not found, Available builds:
//   <a, b, ...>";
// - a build that is not a plain file-name segment: Loader "invalid build name: <build>";
// - the installer download fails: its error;
// - then the errors of install_from_profile (a jar whose install profile the zip reader refuses is deleted).
// `context` and `services` must outlive the task.
core::Task<std::expected<Json, LauncherError>> install_neoforge(const LoaderContext& context,
                                                                const LoaderServices& services);

// The string elements of `versions` that contain `text`, in order.
std::vector<std::string> filter_versions_matching(const Json& versions, std::string_view text);

// The string elements of `versions` that are the current line's builds for `prefix`: equal to it, or beginning
// with it followed by "." ("21.1" keeps 21.1 and 21.1.3, not 21.10.3).
std::vector<std::string> filter_versions_by_prefix(const Json& versions, std::string_view prefix);

// "<minor>.<patch>" of a Minecraft version: its second part (empty when none) and its third part, "0" when
// that is missing or empty (1.21.1 -> 21.1, 1.21 -> 21.0, 24w14a -> .0).
std::string neoforge_version_prefix(std::string_view minecraft_version);

// The build chosen from the two lists' "versions" arrays.
struct NeoForgeBuild {
  std::string build;
  bool legacy_line = false;
  friend bool operator==(const NeoForgeBuild&, const NeoForgeBuild&) = default;
};
std::expected<NeoForgeBuild, LauncherError> choose_neoforge_build(const Json& legacy_versions,
                                                                  const Json& current_versions,
                                                                  std::string_view minecraft_version,
                                                                  std::string_view requested);

}  // namespace mcl
