#pragma once
// Instance preparation: makes one instance ready to start.
//
// `prepare_instance` resolves the requested Minecraft version, gathers every file the instance needs
// (libraries, natives, client jar, version JSON, custom assets, asset objects, Java runtime), checks them
// against the disk, downloads what is missing or broken, installs the mod loader, keeps the pack-managed
// files in order, extracts the natives and completes legacy assets. It reports only on the launch's event
// channel (progress steps and log lines) and fails with the first `LauncherError`. The steps, in order:
//
//   "Résolution version" (network)                      checkpoint 1
//   "Assets custom (backend)", "Asset index Mojang",
//   "Runtime Java" (network, run together)               checkpoint 2
//   "Vérification bundle" (verify) {"toDownload": n}     checkpoint 3
//   backup of changed pack files (no step), only with a managed-files declaration
//   "Téléchargement" (download), only with files to fetch checkpoint 4
//   "Install loader" (loader), only with a loader         checkpoint 5
//   "Purge fichiers" (verify), only with `verify_files`
//   managed-files registry (log lines only), only with a declaration, purge or not
//   "Extraction natives" (extract)
//   legacy assets (no step)
//
// At each checkpoint a cancelled token ends the run with LauncherError::Aborted; a running step is never
// interrupted by the pipeline itself (the download batch and the loader installers watch the token too).
//
// `recheck_prepared_instance` is the check the launch runs right before starting the game.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/loaders/loader_common.hpp"
#include "mc-launcher/minecraft/bundle_file.hpp"
#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/minecraft/platform_profile.hpp"
#include "mc-launcher/minecraft/services.hpp"
#include "mc-launcher/types/launch_options.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// What the preparation reads besides the launch options: the public services' addresses (production
// defaults; tests point them at a loopback mirror) and the platform the metadata is resolved for.
struct PrepareSettings {
  MetadataServices services;
  LoaderServices loaders;
  TargetPlatform platform = host_platform();
};

struct PreparedInstance {
  std::string version_id;              // the resolved id (an alias replaced by the id it names)
  std::string java_path;               // the options' java_path when set, else the provided runtime's
  std::vector<BundleFile> files;       // the version's files, then the custom assets; full paths
  Json version_json;                   // as fetched, with "nativesList" set when natives were extracted
  std::optional<Json> loader_profile;  // the installed loader's profile, libraries tagged with "loader"
};

// The game data folder as every step uses it: '\' turned into '/', trailing '/' removed.
std::string normalize_data_dir(std::string_view data_dir);

// Runs the whole preparation on the caller's executor. `options` must outlive the task. Never throws.
core::Task<std::expected<PreparedInstance, LauncherError>> prepare_instance(const LaunchOptions& options,
                                                                            EventSender events,
                                                                            core::CancellationToken cancel,
                                                                            PrepareSettings settings = {});

// The pre-launch re-check: after a cancellation check, sends "Vérification finale de l'intégrité des
// fichiers avant le lancement...", hashes again (no cache, no repair, 24 at a time) the prepared files that
// are not the player's protected files, inside the step "Re-vérif pré-launch" (category "verify", end detail
// {"files": all prepared files, "corrupted": failed ones}, status "error" when any failed), checks
// cancellation again, then either sends "Vérification de l'intégrité réussie" or fails with
// LauncherError::Integrity carrying the failed paths. `options` and `prepared` must outlive the task.
core::Task<std::expected<void, LauncherError>> recheck_prepared_instance(const LaunchOptions& options,
                                                                         EventSender events,
                                                                         core::CancellationToken cancel,
                                                                         const PreparedInstance& prepared);

}  // namespace mcl
