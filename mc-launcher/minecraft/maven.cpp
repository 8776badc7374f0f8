/*
 * Maps maven coordinates to paths below a libraries folder and handles paths as plain text. A
 * coordinate is cut into views, from which folder, file name and version are assembled; the
 * classpath walk puts a root in front of the result. The joining helpers settle on '/' as
 * separator, and the prefix test relies on that because it compares bytes. Only the pruning of
 * empty folders touches the disk.
 */
#include "mc-launcher/minecraft/maven.hpp"

#include <filesystem>
#include <system_error>
#include <vector>

namespace mcl {
namespace {

// Empty parts are kept, so "a::b" gives three, and even an empty text gives one, which makes
// parts[0] valid in maven_path. The views point into `text` and must not outlive it.
std::vector<std::string_view> split_colons(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto pos = text.find(':', start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Length of a "X:" drive prefix, or of a "\\server\share" / "//server/share" network prefix; 0 when none.
std::size_t windows_prefix_length(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) return 2;
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    std::size_t i = 2;
    while (i < p.size() && !is_separator(p[i])) ++i;  // server
    // Steps over the separator between server and share. "//srv/share/x" gives 11, leaving "/x" as
    // the rest.
    if (i < p.size()) ++i;
    while (i < p.size() && !is_separator(p[i])) ++i;  // share
    return i;
  }
  return 0;
}

}  // namespace

// "net.sample:lib:1.2:natives" gives dir "net/sample/lib/1.2", file "lib-1.2-natives.jar" and
// version "1.2". A fifth part and later ones are ignored.
MavenPath maven_path(std::string_view coordinate, std::optional<std::string_view> suffix,
                     std::optional<std::string_view> extension) {
  const auto parts = split_colons(coordinate);
  const std::string_view group = parts[0];
  const std::string_view artifact = parts.size() > 1 ? parts[1] : std::string_view{};

  std::string version_text;
  if (parts.size() == 3) {
    version_text = parts[2];
  } else if (parts.size() >= 4) {
    version_text = std::string(parts[2]) + "-" + std::string(parts[3]);
  }

  std::string tail;
  // Searched after the classifier is attached, so either part may carry the extension:
  // "1.2:sources@zip" becomes "1.2-sources.zip".
  if (const auto at = version_text.find('@'); at != std::string::npos) {
    tail = version_text;
    tail[at] = '.';
  } else {
    tail = version_text;
    tail += suffix.value_or("");
    tail += extension.value_or(".jar");
  }

  std::string version_dir;
  std::string version;
  if (parts.size() >= 3) {
    version = parts[2];
    // The extension stays out of the folder name: "1.2@zip" lies in "1.2". Without '@', find gives
    // npos and substr takes the whole text.
    version_dir = version.substr(0, version.find('@'));
  }

  MavenPath out;
  out.dir = std::string(group);
  // Must run before artifact and version are appended, as their dots have to stay.
  for (auto& c : out.dir) {
    if (c == '.') c = '/';
  }
  out.dir += "/";
  out.dir += artifact;
  out.dir += "/";
  out.dir += version_dir;
  out.file = std::string(artifact) + "-" + tail;
  out.version = std::move(version);
  return out;
}

// Call it repeatedly with the same iterator until it gives nullopt; `end` must belong to the same
// array.
std::optional<std::string> next_classpath_library_path(core::json::Json::const_iterator& it,
                                                       core::json::Json::const_iterator end, std::string_view root) {
  for (; it != end; ++it) {
    if (!it->is_string()) continue;
    const auto mp = maven_path(it->get_ref<const std::string&>());
    ++it;
    return std::string(root) + "/libraries/" + mp.dir + "/" + mp.file;
  }
  return std::nullopt;
}

std::string to_forward_slashes(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// `base` and `path` must not point into `out`, which is cleared before they are read.
void join_normalized_into(std::string& out, std::string_view base, std::string_view path) {
  out.clear();
  if (windows_prefix_length(path) > 0) {
    out.append(path);  // a drive or network prefix replaces the base
  } else if (!path.empty() && is_separator(path[0])) {
    // "C:/Games" and "/x" give "C:/x"; a base without a prefix adds nothing.
    out.append(base.substr(0, windows_prefix_length(base))).append(path);  // keeps only the base's drive
  } else if (base.empty() || is_separator(base.back()) || path.empty()) {
    out.append(base).append(path);
  } else {
    out.append(base).append(1, '/').append(path);
  }
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
}

std::string join_normalized(std::string_view base, std::string_view path) {
  std::string joined;
  joined.reserve(base.size() + 1 + path.size());
  join_normalized_into(joined, base, path);
  return joined;
}

// The '/' test keeps "saves2" from counting as part of "saves".
bool path_is_within(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

void prune_empty_dirs(std::string_view base, std::string_view removed_file) {
  namespace fs = std::filesystem;
  std::string current = to_forward_slashes(removed_file);
  auto parent_of = [](std::string& text) {
    const auto slash = text.rfind('/');
    if (slash == std::string::npos) return false;
    text.resize(slash == 0 ? 1 : slash);
    return true;
  };
  if (!parent_of(current)) return;
  // `base` is compared as given, while the file path was converted, so it needs '/' separators and
  // no trailing one; otherwise nothing is pruned.
  while (current.size() > base.size() && current.starts_with(base) && current[base.size()] == '/') {
    const std::string_view below = std::string_view(current).substr(base.size() + 1);
    // With base "/g" and "/g/mods/a/b.jar" removed, "/g/mods/a" may go, but then "mods" has no
    // slash left and the walk ends.
    if (below.find('/') == std::string_view::npos) return;  // first-level folders are never removed
    std::error_code ec;
    const fs::path folder(current);
    // symlink_status doesn't follow links, so a link to a folder stops the walk instead of being
    // deleted.
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return;
    if (!fs::remove(folder, ec) || ec) return;  // fails on a folder that still holds something
    if (!parent_of(current)) return;
  }
}

}  // namespace mcl
