// Files of an instance that the server's pack manages.
//
// The pack may declare relative paths of the game directory as its own ("pack" files, overwritten whenever
// they differ from the pack) or as shared with the player ("mixed" files, provided by the pack but left as
// the player has them). Three operations of the instance preparation keep those files in order:
//
//   - backup_changed_pack_files: before the download replaces pack files that failed verification, copies
//     the ones the player changed into ".corv-managed-backup" (an earlier backup is never overwritten);
//   - purge_stale_files: deletes what the current bundle no longer contains from the folders the bundle
//     owns, never touching personal or protected paths and never following a link;
//   - reconcile_managed_files: keeps the registry ".corv-managed-state.json" (the SHA-1 of every pack file
//     as the launcher installed it) and, for files that left the pack, deletes the untouched ones and keeps
//     the ones the player changed.
//
// None of them fails: file-system problems become decisions (skip it, keep it, try again next time).
// Paths are '/'-separated texts compared byte for byte; every relative path that comes from outside (the
// registry file, the pack's declaration, the download list) is joined with core::fs::safe_join.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "mc-launcher/minecraft/bundle_file.hpp"
#include "mc-launcher/minecraft/path_policy.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

inline constexpr std::string_view kManagedStateFileName = ".corv-managed-state.json";
inline constexpr std::string_view kManagedBackupDirName = ".corv-managed-backup";
inline constexpr std::uint32_t kManagedStateVersion = 1;

// The instance as the three operations see it; built once per preparation by `new_pack_scope`.
struct PackScope {
  std::string root;                        // game data folder, '/'-separated, without trailing '/'
  std::optional<std::string> instance_id;
  std::string game_dir;                    // `root`, or "<root>/instances/<id>"
  PathPolicy policy;                       // ignored + personal names, and the pack's declaration when present

  // Whether the pack declared managed files (the policy then holds both sets).
  bool has_declaration() const { return policy.pack_paths.has_value() && policy.mixed_paths.has_value(); }
  const std::set<std::string>& pack_paths() const;   // empty set without a declaration
  const std::set<std::string>& mixed_paths() const;  // empty set without a declaration
};

// `data_dir` may use '\' and end with '/'; both are normalised away. `policy` is the instance's path policy
// with the pack's declaration attached (the verifier's refreshed policy).
PackScope new_pack_scope(std::string_view data_dir, std::optional<std::string> instance_id, PathPolicy policy);

// ---- registry ---------------------------------------------------------------------------------------------

// The registry of one game directory: relative path -> SHA-1 the file had when the launcher installed it.
struct ManagedState {
  std::uint32_t version = kManagedStateVersion;
  std::map<std::string, std::string> files;  // ascending byte order of the paths
  friend bool operator==(const ManagedState&, const ManagedState&) = default;
};

// "<game dir>/.corv-managed-state.json".
std::string managed_state_path(std::string_view game_dir);

// Reads one registry document: an object with "version" (required, unsigned) and "files" (optional object of
// texts), other members ignored, a repeated member refused; or the array [version] / [version, files]. Only
// blanks may follow. A version other than 1 is refused as well.
std::optional<ManagedState> parse_managed_state(std::string_view text);

// Pretty-printed, two spaces per level, "version" before "files", no final newline; an empty map is "{}".
std::string serialize_managed_state(const ManagedState& state);

// The registry of `game_dir`: an empty one (version 1) when the file is missing; nullopt when it exists but
// cannot be read or parsed (the caller then starts from nothing and rewrites it).
std::optional<ManagedState> load_managed_state(std::string_view game_dir);

// Creates `game_dir` when missing and replaces the registry file atomically (through "<registry>.tmp").
std::expected<void, std::error_code> save_managed_state(const ManagedState& state, std::string_view game_dir);

// Relative path below `folder` -> expected SHA-1, for the entries of `entries` (full paths) that are not
// "CFILE", have an expected SHA-1 and lie in or below `folder`. A later entry replaces an earlier one.
std::map<std::string, std::string> collect_entries_under_dir(const std::vector<BundleFile>& entries,
                                                             std::string_view folder);

// ---- backup -----------------------------------------------------------------------------------------------

// Copies "<game dir>/<relative>" to "<game dir>/.corv-managed-backup/<relative>". Returns false, copying
// nothing, when anything (a link included) already exists at the destination or when the source is not a
// regular file (links followed). A failed folder creation or copy is returned as the error; a partial copy
// is removed so that it never stands for a backup.
std::expected<bool, std::error_code> backup_managed_file(std::string_view game_dir, std::string_view relative);

// For each entry of `download_list` (full '/'-separated paths, as the verification produced them), in order:
// a pack file of the game directory that exists and that the player changed (its SHA-1 differs from the
// registry's record, or there is no usable record) is backed up. Sends at most one log line and returns the
// relative paths copied. Does nothing without a declaration.
core::Task<std::vector<std::string>> backup_changed_pack_files(const PackScope& scope,
                                                               const std::vector<BundleFile>& download_list,
                                                               const EventSender& events);

// ---- registry reconciliation ------------------------------------------------------------------------------

struct ManagedFilesReport {
  std::vector<std::string> removed;        // left the pack unchanged, deleted
  std::vector<std::string> modified_kept;  // left the pack but changed by the player (or unreadable), kept
  std::vector<std::string> mixed_differs;  // mixed files whose content differs from the pack's
  bool registry_unreadable = false;        // the registry file existed but could not be used
  friend bool operator==(const ManagedFilesReport&, const ManagedFilesReport&) = default;
};

// Records the pack files found intact, reports differing mixed files and settles the registry entries of
// files that are no longer pack files (deleting the unchanged ones only when `verify` is set). `custom_assets`
// are the custom-asset entries as fetched, relative to the data folder. Does nothing without a declaration.
core::Task<ManagedFilesReport> reconcile_managed_files(const PackScope& scope, bool verify,
                                                       const std::vector<BundleFile>& custom_assets);

// The report's log lines, in the order they are sent.
std::vector<std::string> managed_files_report_lines(const ManagedFilesReport& report);

// Sends `managed_files_report_lines` as log events.
void send_managed_files_report(const EventSender& events, const ManagedFilesReport& report);

// ---- purge ------------------------------------------------------------------------------------------------

// Adds the path of every entry, '\' turned into '/', to `out`.
void insert_normalized_entry_paths(std::set<std::string>& out, const std::vector<BundleFile>& entries);

// The purge's view of the game directory for `bundle` (full paths, already rebased onto the root): the
// first-level folders the bundle owns ("mods" always; never "config", "resourcepacks", "shaderpacks"), the
// folders never entered (loader, runtime, the backup folder) and the policy.
PurgeScope purge_scope_for(const PackScope& scope, const std::set<std::string>& known_paths);

// Appends to `out` the files below `folder` and the empty folders, depth first in listing order. Folders
// that `scope` keeps are neither entered nor listed. A link is never entered: it is listed as a path of its
// own (a dangling one is skipped), so nothing outside the game directory is ever reached through it.
void list_files_recursive(const std::string& folder, const PurgeScope& scope, std::vector<std::string>& out);

// The purge's work without the progress step: deletes every listed path of the purge folders that `bundle`
// (relative to the data folder) does not contain and that the scope does not keep, then removes the folders
// it emptied, up to the data folder. Links are removed as links. Errors are ignored.
void remove_stale_files(const PackScope& scope, const std::vector<BundleFile>& bundle);

// The "Purge fichiers" step: opens it (category "verify"), runs `remove_stale_files` on the blocking pool and
// closes it with "ok". `bundle` is the full file list of the preparation, relative to the data folder.
core::Task<void> purge_stale_files(const PackScope& scope, const std::vector<BundleFile>& bundle,
                                   const EventSender& events);

}  // namespace mcl
