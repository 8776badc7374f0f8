#pragma once
// The server's own managed resource pack (the Nexo pack) between launches: the instance's pack cache folder,
// the managed entry of the instance configuration, the archive parked in the cache after installation and put
// back before the next launch, superseded pack folders parked beside it, and the marker files that tell the
// launcher's pack folders from the player's.
//
// Layout, for an instance id <id> accepted by `is_managed_pack_id`:
//   <instance>/resourcepacks/nexo-<id>.zip   the archive, from the start of a launch until its folder is made
//   <instance>/.corvan-nexo/<id>/pack.zip    the archive, from then until the next launch
//   <instance>/.corvan-nexo/<id>/previous-<n> pack folders replaced or superseded (never removed)
//   <pack folder>/.corvan-nexo.sha1          40 hex digits: the SHA-1 of the archive the folder was made from
//   <pack folder>/.corvan-nexo.owner         the instance id
// Every operation is blocking and fails with a PackError: InvalidCache with one of the fixed texts below, or
// System with the file system's own description.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "src/upkeep/pack_error.hpp"

namespace app::upkeep {

using core::json::Json;

inline constexpr std::string_view kInvalidCacheText = "Cache du pack Nexo invalide.";
inline constexpr std::string_view kInvalidArchiveText = "Archive du pack Nexo invalide.";
inline constexpr std::string_view kOwnerMarker = ".corvan-nexo.owner";
inline constexpr std::string_view kSha1Marker = ".corvan-nexo.sha1";

// 1 to 80 bytes, each an ASCII letter, digit, '-' or '_'.
bool is_managed_pack_id(std::string_view instance_id);

// "nexo-<id>.zip".
std::string nexo_archive_name(std::string_view instance_id);

// What a launch needs of the instance's managed Nexo entry.
struct ManagedNexoPack {
  std::optional<std::string> sha1;  // the entry's "sha1" when it is a string
  friend bool operator==(const ManagedNexoPack&, const ManagedNexoPack&) = default;
};

// The first element of `resource_packs` (an array) whose "managed_by" is "nexo", "name" is "nexo-<id>.zip" and
// "forced" is true; nullopt for an id `is_managed_pack_id` refuses, a value that is not an array, or no match.
std::optional<ManagedNexoPack> find_managed_nexo_pack(std::string_view instance_id, const Json& resource_packs);

// <instance>/.corvan-nexo/<id>, each level a real folder (a link is refused with kInvalidCacheText) and created
// when missing (the level alone, not its parents).
std::expected<std::filesystem::path, PackError> nexo_cache_folder(const std::filesystem::path& instance_dir,
                                                                  std::string_view instance_id);

// Before preparation: puts a parked archive back as resourcepacks/nexo-<id>.zip when nothing stands there.
// Instances without a managed entry (`pack`) are untouched. kInvalidArchiveText when pack.zip is not a regular
// file.
std::expected<void, PackError> check_cached_pack_archive(const std::filesystem::path& instance_dir,
                                                         std::string_view instance_id,
                                                         const std::optional<ManagedNexoPack>& pack);

// After installation: moves resourcepacks/nexo-<id>.zip to the cache's pack.zip (replacing it), then every
// other server pack folder of the instance in resourcepacks to the cache as "previous-<n>" (n: Unix time in
// ns). The folder named `kept_folder` stays. A folder that cannot be moved is logged ("Ancien pack Nexo
// conserve : <error>") and left where it is.
std::expected<void, PackError> park_nexo_archive(const std::filesystem::path& instance_dir,
                                                 std::string_view instance_id, std::string_view kept_folder);

// True when `folder` is a real folder whose SHA-1 marker holds exactly 40 hex digits (either case) and whose
// owner marker holds exactly `instance_id`, or, without that, whose own name is "nexo-<id>-<those digits>".
bool is_nexo_pack_folder(const std::filesystem::path& folder, std::string_view instance_id);

}  // namespace app::upkeep
