#pragma once
// The mod-loader step of the preparation. The step itself (options, progress step, tagging the profile's
// libraries with the loader folder, the cancellation check after it) lives here; the installers are
// reached through `run_loader_install`, which builds their install context and dispatches by loader kind.

#include <expected>
#include <optional>
#include <string>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/loaders/loader_common.hpp"
#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/minecraft/platform_profile.hpp"
#include "mc-launcher/types/launch_options.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// Installs the loader of `options.loader_kind` for Minecraft `version_id` and returns its profile (a
// document in the form of a version JSON). The installer's context names the version's client jar and JSON
// under the data folder ("<data>/versions/<id>/<id>.jar|json"), never under the loader folder, and
// `java_executable` for install processors, and installs for `platform` (its OS name and class-path
// separator); see dispatch_loader_install for the installers. `services` must outlive the task.
core::Task<std::expected<Json, LauncherError>> run_loader_install(const LoaderOptions& options, std::string version_id,
                                                                  std::string java_executable,
                                                                  const LoaderServices& services,
                                                                  const TargetPlatform& platform = host_platform());

// The whole step: nothing when `install_loader` is false; otherwise resolve_loader_options (its error ends
// the preparation before any step record), the progress step "Install loader" (category "loader") around
// `run_loader_install`, and the profile with every object of its "libraries" tagged with the loader folder.
// Then the cancellation check (LauncherError::Aborted), also when no loader is configured.
// Yields the loader profile, or none without a loader.
core::Task<std::expected<std::optional<Json>, LauncherError>> run_loader_step(
    const LaunchOptions& options, EventSender events, core::CancellationToken cancel, std::string version_id,
    std::string java_executable, const TargetPlatform& platform, const LoaderServices& services);

}  // namespace mcl
