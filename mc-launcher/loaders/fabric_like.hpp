#pragma once
// The installer of the Fabric family (Fabric, LegacyFabric, Quilt). The three differ only in their metadata
// service, their display name and whether "recommended" passes over beta builds; the loader step picks those
// by loader kind (dispatch.hpp). Given the install context, the installer
//   1. reads the family's versions document and checks that it lists the Minecraft version;
//   2. chooses a loader build ("latest", "recommended" or an exact build name);
//   3. fetches that build's launcher profile, a version JSON published by the service;
//   4. stores it under "<root>/versions/<id>" beside a copy of the vanilla client jar;
//   5. downloads the profile's libraries that are not on disk yet into "<root>/libraries";
//   6. returns the profile as it was received.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/loaders/loader_common.hpp"
#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// The working record of one installation.
struct FabricLikeInstaller {
  std::string root;               // the context's root, used unchanged
  std::string minecraft_version;
  std::string loader_version;     // the requested build
  std::string meta_versions_url;  // the family's versions document
  std::string profile_url_template;  // holds "${version}" and "${build}"
  std::string display_name;          // "FabricMC" or "QuiltMC", in messages
  core::http::Client http_client;    // the versions document and the profile
  EventSender events;
  core::CancellationToken cancel;
  std::uint32_t concurrency = 5;  // parallel library downloads
  bool skip_beta = false;         // "recommended" passes over builds whose name holds "beta"
};

// Builds the record with `concurrency` 5 (the loader step then stores the context's one when it is not 0).
FabricLikeInstaller new_fabric_like_installer(const LoaderContext& context, std::string meta_versions_url,
                                              std::string profile_url_template, std::string display_name,
                                              bool skip_beta, EventSender events, core::CancellationToken cancel,
                                              core::http::Client http_client);

// Runs the installation; returns the launcher profile unchanged, or the first error:
// - the versions document or the profile cannot be fetched or is not JSON: LauncherError::Http (a cancelled
//   request: Aborted);
// - the Minecraft version is not listed: Loader "<display_name> doesn't support Minecraft <version>";
// - no build matches: Loader "<display_name> Loader <requested> not found, Available builds: <a, b, ...>";
// - the profile cannot be stored: the error of `write_version_json`;
// - the library downloads are cancelled: Aborted.
// Libraries that cannot be fetched are left out without failing the installation. `context` must outlive the
// task.
core::Task<std::expected<Json, LauncherError>> install_fabric_like(FabricLikeInstaller installer,
                                                                   const LoaderContext& context);

// The text of the element's "version" member, when the element is given and that member is a string.
std::optional<std::string> json_version_string(const Json* element);
// The first element whose "version" does not contain "beta" (an element without a string "version" counts as
// having an empty one, so it qualifies); nullptr when none does.
const Json* first_stable_loader_version(const Json& loaders);
// The first element whose "version" is a string equal, byte for byte, to `build`; nullptr otherwise.
const Json* find_loader_version(const Json& loaders, std::string_view build);
// The string "version" members in list order; elements without one are left out.
std::vector<std::string> collect_loader_versions(const Json& loaders);

// The build chosen for `requested` from the service's loader list (an array): "recommended" is the first
// stable build with `skip_beta`, else the first one; "latest" is the first one; any other text is looked up
// exactly. nullopt when the chosen element has no string "version", or nothing matches.
std::optional<std::string> choose_loader_build(const Json& loaders, std::string_view requested, bool skip_beta);

}  // namespace mcl
