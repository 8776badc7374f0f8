// Maven coordinates and the small text-path helpers of the launcher library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace mcl {

// Layout of one maven coordinate below a "libraries" folder.
struct MavenPath {
  std::string dir;      // group with '.' -> '/', then "/<artifact>/<version directory>"
  std::string file;     // "<artifact>-<tail>"
  std::string version;  // third ':'-separated part, unchanged (may hold "@ext"); empty when missing
  bool operator==(const MavenPath&) const = default;
};

// group:artifact:version[:classifier][@extension]. `suffix` goes between the version text and the
// extension (".jar" when absent); both are ignored when the coordinate names its own extension.
// Never fails: a malformed coordinate gives a malformed path, callers pass well-formed ones.
MavenPath maven_path(std::string_view coordinate, std::optional<std::string_view> suffix = std::nullopt,
                     std::optional<std::string_view> extension = std::nullopt);

// Walks a JSON array of coordinates: returns "<root>/libraries/<dir>/<file>" for the next string item
// (non-string items are skipped) and advances `it` past it; nullopt at the end.
std::optional<std::string> next_classpath_library_path(core::json::Json::const_iterator& it,
                                                       core::json::Json::const_iterator end, std::string_view root);

std::string to_forward_slashes(std::string_view text);

// Joins with Windows path rules on every host (a drive or network prefix replaces the base, a leading
// separator keeps only the base's drive, otherwise one separator is inserted when needed), then turns
// every '\' into '/'. C:\Games\Data + libraries/a/b.jar gives C:/Games/Data/libraries/a/b.jar.
std::string join_normalized(std::string_view base, std::string_view path);
// The same join written into `out` (its previous content replaced): a caller joining thousands of paths
// reuses one buffer.
void join_normalized_into(std::string& out, std::string_view base, std::string_view path);

// True when `path` equals `prefix` or continues it with '/'. Byte comparison, no normalisation.
bool path_is_within(std::string_view path, std::string_view prefix);

// After `removed_file` was deleted below `base` ('/'-separated), removes its now-empty parent folders up
// to, but never including, the first-level folders of `base`. Stops at the first folder that cannot be
// removed (for example because it is not empty); errors are dropped.
void prune_empty_dirs(std::string_view base, std::string_view removed_file);

}  // namespace mcl
