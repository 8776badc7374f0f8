// Library resolution: the files a version needs besides assets and Java (libraries, natives archives,
// the client jar and a stored copy of the version JSON), and the full rule evaluation of a library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mc-launcher/minecraft/bundle_file.hpp"
#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/minecraft/platform_profile.hpp"

namespace mcl {

struct LibraryResolver {
  std::string game_root;
  std::optional<std::string> instance_id;
  std::string os_name;        // compared with rules and looked up in "natives" ("windows")
  std::string natives_alias;  // second "natives" key ("win32")
  std::string arch;           // replaces "${arch}" ("64")
};

LibraryResolver new_library_resolver(std::string_view game_root, std::optional<std::string> instance_id,
                                     const TargetPlatform& platform = host_platform());

// Library entries in document order, then the client jar (when "downloads" -> "client" exists), then the
// "CFILE" copy of the version JSON. Paths are relative to the game root. An entry whose metadata path
// would leave its folder is skipped with a log line. Never fails.
std::vector<BundleFile> resolve_libraries(const LibraryResolver& resolver, const Json& version_json);

// Copies with `path` = base + "/" + path, every '\' turned into '/'.
std::vector<BundleFile> rebase_entries(const std::vector<BundleFile>& entries, std::string_view base);

// Full evaluation of a library's "rules" for `os_name`: no rules array means included; otherwise the
// last applying "allow"/"disallow" wins, starting from excluded; rules with "features" are skipped.
bool is_excluded_by_rules(const Json& library, std::string_view os_name);

// OS alias tried in a "natives" object: "windows" -> "win32", "linux" -> "linux", "osx" -> "darwin".
std::string natives_os_alias(std::string_view os_name);

// True when `relative` stays below the folder it is joined to (checked with core::fs::safe_join).
bool is_contained_relative_path(std::string_view relative);

}  // namespace mcl
