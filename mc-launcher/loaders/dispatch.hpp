#pragma once
// The one place that maps a loader kind to its installer: the Fabric family's parameter sets, and the dispatch
// that awaits exactly one installer (Forge, NeoForge or the Fabric family's) for a context.

#include <expected>
#include <optional>
#include <string>

#include "core/runtime/runtime.hpp"
#include "mc-launcher/loaders/loader_common.hpp"
#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/types/launch_options.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// What sets one Fabric-family loader apart from the others.
struct FabricLikeParams {
  std::string meta_versions_url;     // base + "/v2/versions" (Quilt: "/v3/versions")
  std::string profile_url_template;  // base + "/v2|v3/versions/loader/${version}/${build}/profile/json"
  std::string display_name;          // "FabricMC" (LegacyFabric too) or "QuiltMC"
  bool skip_beta = false;            // Quilt only
  friend bool operator==(const FabricLikeParams&, const FabricLikeParams&) = default;
};

// The parameter set of Fabric, LegacyFabric or Quilt on `services`; nullopt for the other kinds.
std::optional<FabricLikeParams> fabric_like_params(LoaderKind kind, const LoaderServices& services);

// Awaits the installer of `context.kind` and returns the loader's profile (a version JSON) or its error:
// `install_forge`, `install_neoforge`, or for Fabric, LegacyFabric and Quilt the Fabric-family installer,
// built from the kind's parameter set with the context's concurrency. Any other kind fails with
// LauncherError::Loader "unsupported loader kind: <n>". `context` and `services` must outlive the task.
core::Task<std::expected<Json, LauncherError>> dispatch_loader_install(const LoaderContext& context,
                                                                       const LoaderServices& services);

}  // namespace mcl
