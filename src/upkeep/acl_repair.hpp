#pragma once
// Repair of an instance folder the player's account can no longer use, run before every launch: full rights on
// the instance's `mods` folder at every call, then, once per instance folder until it succeeds, removal of
// broken entries, take-over of the top-level folders that cannot be written, a check, and a heal marker that
// records the success (cache/acl-heal/<SHA-1 of the folder's path text> in the application data folder).
//
// The repair only ever works on a folder strictly inside the game data folder's `instances`; anything else is
// logged ("[vexl] reparation ignoree (hors instances) : <folder>") and left alone. It never follows a link and
// never reports an error: everything it could not do is logged, and the next launch tries again.

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/folder_access/folder_access.hpp"

namespace app::upkeep {

// See the file comment. `access` is the operating system's layer (the host's by default).
void repair_instance_acl(const std::filesystem::path& instance_folder, const std::filesystem::path& app_data_dir,
                         const std::filesystem::path& game_data_dir, platform::FolderAccess& access);
void repair_instance_acl(const std::filesystem::path& instance_folder, const std::filesystem::path& app_data_dir,
                         const std::filesystem::path& game_data_dir);

// The heal marker of an instance folder: <app data>/cache/acl-heal/<40 hex digits>.
std::filesystem::path acl_heal_marker_path(const std::filesystem::path& app_data_dir,
                                           const std::filesystem::path& instance_folder);

// Writes the heal marker (the folder's path text, a line feed and the UTC time in RFC 3339), creating its
// folder; every error is ignored.
void write_acl_heal_marker(const std::filesystem::path& marker_dir, const std::filesystem::path& marker,
                           const std::filesystem::path& instance_folder);

// True when an empty file ".corv-wprobe-<8 hex digits>" could be created in the folder (then removed). A link
// in place of the folder is not followed and reads as not writable.
bool probe_writable(const std::filesystem::path& folder);

// 2n lower-case hex digits of n random bytes.
std::string random_suffix(std::size_t n);

}  // namespace app::upkeep
