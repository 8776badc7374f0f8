// Which files of a game directory belong to the player (left as they are) and which the launcher or the
// server's pack may overwrite, check again before launch, or purge.
#pragma once

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mc-launcher/minecraft/bundle_file.hpp"

namespace mcl {

// Player-owned paths: each one and everything below it is personal.
inline constexpr std::array<std::string_view, 12> PERSONAL_PATHS{
    "options.txt", "optionsof.txt", "optionsshaders.txt", "servers.dat", "servers.dat_old", "hotbar.nbt",
    "saves", "screenshots", "logs", "crash-reports", "config/iris.properties", "config/sodium-options.json"};

struct PathPolicy {
  // The pack's managed-files declaration: present together or absent together.
  std::optional<std::set<std::string>> pack_paths;
  std::optional<std::set<std::string>> mixed_paths;
  // Normalised ignored names, then the personal paths, each once.
  std::vector<std::string> protected_names;
};

// Normalises one ignored name: trims Unicode white space, '\' -> '/', strips leading "./" and outer '/',
// drops "." and empty components. Patterns ('*', '?', '['), ".." components and empty results give none.
std::optional<std::string> normalize_protected_name(std::string_view name);

PathPolicy new_path_policy(const std::vector<std::string>& names);

// Exactly an ignored name, or a personal path or something below one.
bool is_personal_path(const PathPolicy& policy, std::string_view relative);

// Whether the launcher must leave the file as the player has it (see the declaration sets above).
bool is_path_protected(const PathPolicy& policy, std::string_view relative);

// Whether the pre-launch re-check hashes the file again: never for entries without path or SHA-1 or for
// "CFILE" entries; always outside `game_dir`; inside it, unless the path is protected.
bool needs_recheck(const PathPolicy& policy, std::string_view game_dir, const BundleFile& file);

struct PurgeScope {
  PathPolicy policy;
  std::string game_dir;                    // full path, '/'-separated
  std::vector<std::string> never_purged;   // full paths left alone whatever they are
  std::set<std::string> purge_folders;     // first-level folders in which the purge may delete
};

// Whether the purge must leave `path` (a full '/'-separated path) alone.
bool purge_keeps_path(const PurgeScope& scope, std::string_view path);

}  // namespace mcl
