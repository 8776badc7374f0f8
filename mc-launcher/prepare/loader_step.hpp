#pragma once
// The mod-loader step of the preparation. The step itself (options, progress step, tagging the profile's
// libraries with the loader folder, the cancellation check after it) lives here; the installers are
// reached through `run_loader_install`, which dispatches by loader kind.

#include <expected>
#include <optional>
#include <string>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/minecraft/platform_profile.hpp"
#include "mc-launcher/types/launch_options.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// Installs the loader of `options.loader_kind` for Minecraft `version_id` and returns its profile (a
// document in the form of a version JSON). The installers of the Forge, NeoForge and Fabric families are not
// part of this build yet: every kind fails with LauncherError::Loader "loader installation not available yet:
// <kind name>", and an unknown kind with LauncherError::Loader "unsupported loader kind: <n>".
core::Task<std::expected<Json, LauncherError>> run_loader_install(const LoaderOptions& options, std::string version_id,
                                                                  std::string java_executable);

// The whole step: nothing when `install_loader` is false; otherwise resolve_loader_options (its error ends
// the preparation before any step record), the progress step "Install loader" (category "loader") around
// `run_loader_install`, and the profile with every object of its "libraries" tagged with the loader folder.
// Then the cancellation check (LauncherError::Aborted), also when no loader is configured.
// Yields the loader profile, or none without a loader.
core::Task<std::expected<std::optional<Json>, LauncherError>> run_loader_step(
    const LaunchOptions& options, EventSender events, core::CancellationToken cancel, std::string version_id,
    std::string java_executable, const TargetPlatform& platform);

}  // namespace mcl
