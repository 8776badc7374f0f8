#pragma once
// The two safeguards between a resource-pack archive and the instance's resourcepacks folder:
//  - validate_pack_archive installs the server pack (always read as zip) as a folder under limits, in a fresh
//    staging folder, rewrites its pack.mcmeta description, writes the two marker files and swaps the staging
//    folder into place, keeping a folder it replaces in the pack cache;
//  - extract_7z_pack unpacks a 7z pack into a folder, writing folders and regular files only and skipping
//    every entry whose name is not a safe relative path (and every link), with one warning each, under the same
//    limits as the server pack (worded for any pack: "Trop de fichiers dans le pack.", ...).
// Entry names are checked as the zip stores them: "dir\\file" is refused, never read as "dir/file".
// Nothing is ever written through a link, and no link is ever created.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/upkeep/pack_error.hpp"

namespace app::upkeep {

inline constexpr std::uint64_t kMaxPackEntries = 100'000;
inline constexpr std::uint64_t kMaxPackBytes = 4'294'967'296;  // 4 GiB of declared sizes
inline constexpr std::uint64_t kMaxPackMcmetaBytes = 65'536;

struct PackInstallRequest {
  std::filesystem::path archive;          // resourcepacks/nexo-<id>.zip
  std::filesystem::path staging;          // empty folder resourcepacks/.nexo-<id>-<stamp>.partial
  std::string display_name;               // the instance's name ("Pack du serveur" when it has none)
  std::string instance_id;                // already checked by the caller
  std::string sha1_hex;                   // the archive's SHA-1, 40 lower-case hex digits
  std::filesystem::path target;           // the final pack folder in resourcepacks
  std::filesystem::path instance_folder;  // the instance (game) folder
  unsigned __int128 stamp = 0;            // Unix ns when the installation started
};

// Decimal text of the stamp.
std::string stamp_text(unsigned __int128 stamp);

// Installs the pack: success leaves the new pack at `target` and no staging folder. A failure (Archive, Limit,
// UnsafeEntry, BadMcmeta, InvalidCache or System) carries the fixed French text of the limit or check, or the
// system's, the zip reader's or the JSON reader's own; the staging folder may then hold a partial extraction,
// which the caller deletes, and `target` is untouched (or back in place when the final swap failed).
std::expected<void, PackError> validate_pack_archive(const PackInstallRequest& request);

// False for an empty name, a name starting with '/' or '\\', a name whose second character is ':', or one with
// a ".." component (split at '/' and '\\').
bool is_safe_archive_path(std::string_view name);

// Unpacks the 7z archive into `destination` (created when missing), entry by entry in archive order. Unsafe
// names and links are skipped with the warning "[VEXL] entree d'archive .7z ignoree (chemin non sur) : <name>".
// The first failure of the reader (Archive), of the limits (Limit) or of writing an entry (System) ends the
// extraction; entries already written stay.
std::expected<void, PackError> extract_7z_pack(const std::filesystem::path& archive,
                                               const std::filesystem::path& destination);

}  // namespace app::upkeep
