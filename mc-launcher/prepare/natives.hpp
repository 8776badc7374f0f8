#pragma once
// The last steps of the preparation: the native libraries of the version are unpacked into the version's
// natives folder, and the oldest versions get their assets copied under their plain names.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "mc-launcher/download/download.hpp"
#include "mc-launcher/minecraft/bundle_file.hpp"
#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// Paths of the entries labelled exactly "Native", in list order (duplicates kept).
std::vector<std::string> collect_native_paths(const std::vector<BundleFile>& files);

// "<root>/versions/<version id>/natives" with every '\' turned into '/'; none when the version id would lead
// outside the versions folder.
std::optional<std::string> natives_folder(std::string_view root, std::string_view version_id);

// The "Extraction natives" step (category "extract"): unpacks every "Native" archive of `libraries` (full
// paths) into the natives folder on the blocking pool, in list order, skipping "META-INF" entries and unsafe
// names. Returns whether anything was extracted (false: no archive, nothing created). Failures end the step
// "error": the extraction's LauncherError::Io or ::Archive, LauncherError::Process when the blocking task
// itself failed, LauncherError::InvalidOption for a version id that would leave the versions folder.
core::Task<std::expected<bool, LauncherError>> extract_natives_step(EventSender events,
                                                                    const std::vector<BundleFile>& libraries,
                                                                    std::string root, std::string version_id);

// True when the version JSON's "assets" is the text "legacy" or "pre-1.6" (exact bytes).
bool uses_legacy_assets(const Json& version_json);

// Copies the asset objects of a legacy version into the game directory's "resources" folder (never replacing
// a file there), on the blocking pool. The copy's own errors; LauncherError::Process when the task failed.
core::Task<std::expected<void, LauncherError>> copy_legacy_assets(const FetchContext& context,
                                                                  const Json& version_json);

}  // namespace mcl
