/*
 * Decides which files are the player's and which may be checked again or purged. Policy creation
 * cleans the ignored names and adds the personal paths; is_path_protected then judges paths
 * relative to the game folder. The re-check and purge tests take full paths, cut the game folder
 * off and ask that same function. The two declaration sets stay unset at creation, and until both
 * are filled in, the protected names alone decide.
 */
#include "mc-launcher/minecraft/path_policy.hpp"

#include <algorithm>
#include <cstdint>

#include "mc-launcher/minecraft/maven.hpp"

namespace mcl {
namespace {

// These are the code points of Unicode's White_Space property; the zero width space U+200B is not
// among them and stays in a name.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the UTF-8 sequence starting at `i`; sets `len`. Invalid bytes decode as U+FFFD of length 1.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The bounds test comes first, so a sequence cut off at the end of the text counts as invalid
  // instead of being read past the end.
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    len = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
  }
  // Example: E3 80 80 gives 3 << 12 with zero low bits, which is U+3000, a space for the trimming
  // below.
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    len = 3;
    return (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    len = 4;
    return (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
  }
  // Length 1 keeps the callers' loops moving and lets the next byte start a new sequence. U+FFFD
  // is no space, so invalid bytes are not trimmed.
  len = 1;
  return 0xFFFD;
}

std::string_view trim_unicode_space(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t len = 1;
    if (!is_unicode_space(decode_at(s, start, len))) break;
    start += len;
  }
  // Walk forward to find the end of the last non-space character.
  std::size_t end = start;
  // Going forward avoids finding character starts from the back. `end` moves only past non-spaces,
  // so inner spaces survive and an all-space text gives an empty view.
  for (std::size_t i = start; i < s.size();) {
    std::size_t len = 1;
    const bool space = is_unicode_space(decode_at(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return s.substr(start, end - start);
}

bool equals_or_below(std::string_view path, std::string_view base) { return path_is_within(path, base); }

}  // namespace

std::optional<std::string> normalize_protected_name(std::string_view name) {
  // `text` owns the bytes that `view` and `kept` point into, so it must stay unchanged until `out`
  // is built.
  std::string text = to_forward_slashes(trim_unicode_space(name));
  std::string_view view = text;
  while (view.starts_with("./")) view.remove_prefix(2);
  while (!view.empty() && view.front() == '/') view.remove_prefix(1);
  while (!view.empty() && view.back() == '/') view.remove_suffix(1);
  if (view.empty()) return std::nullopt;
  if (view.find_first_of("*?[") != std::string_view::npos) return std::nullopt;

  std::vector<std::string_view> kept;
  std::size_t start = 0;
  while (start <= view.size()) {
    auto slash = view.find('/', start);
    if (slash == std::string_view::npos) slash = view.size();
    const auto component = view.substr(start, slash - start);
    // Only a whole ".." component is refused; a name such as "a..b" passes.
    if (component == "..") return std::nullopt;
    if (!component.empty() && component != ".") kept.push_back(component);
    start = slash + 1;
  }
  // Reached for a name such as ".", which survives the stripping above but leaves no component.
  if (kept.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out;
}

// Names that normalise to nothing are dropped silently. {"mods/", "./saves"} gives "mods" and
// "saves", then the 11 personal paths other than "saves": 13 entries.
PathPolicy new_path_policy(const std::vector<std::string>& names) {
  PathPolicy policy;
  auto add = [&](std::string_view name) {
    auto normalized = normalize_protected_name(name);
    if (!normalized) return;
    if (std::find(policy.protected_names.begin(), policy.protected_names.end(), *normalized) !=
        policy.protected_names.end()) {
      return;
    }
    policy.protected_names.push_back(std::move(*normalized));
  };
  for (const auto& name : names) add(name);
  for (const auto name : PERSONAL_PATHS) add(name);
  return policy;
}

bool is_personal_path(const PathPolicy& policy, std::string_view relative) {
  if (std::find(policy.protected_names.begin(), policy.protected_names.end(), relative) !=
      policy.protected_names.end()) {
    return true;
  }
  return std::any_of(PERSONAL_PATHS.begin(), PERSONAL_PATHS.end(),
                     [&](std::string_view personal) { return equals_or_below(relative, personal); });
}

// Order matters: a mixed path is protected even if the pack lists it too, and a pack path is
// judged by the narrower personal test. With "mods" ignored, a listed "mods/a.jar" is unprotected,
// while an unlisted "mods/b.jar" is protected through its folder.
bool is_path_protected(const PathPolicy& policy, std::string_view relative) {
  if (policy.pack_paths && policy.mixed_paths) {
    const std::string key(relative);
    if (policy.mixed_paths->contains(key)) return true;
    if (policy.pack_paths->contains(key)) return is_personal_path(policy, relative);
  }
  return std::any_of(policy.protected_names.begin(), policy.protected_names.end(),
                     [&](const std::string& name) { return equals_or_below(relative, name); });
}

bool needs_recheck(const PathPolicy& policy, std::string_view game_dir, const BundleFile& file) {
  if (file.path.empty() || !file.sha1 || file.label == "CFILE") return false;
  const std::string path = to_forward_slashes(file.path);
  if (path == game_dir) return !is_path_protected(policy, "");
  // The size test makes the index valid, and the slash test keeps "/g/data2" out of "/g/data".
  if (path.size() > game_dir.size() && path.starts_with(game_dir) && path[game_dir.size()] == '/') {
    return !is_path_protected(policy, std::string_view(path).substr(game_dir.size() + 1));
  }
  return true;
}

// A path may be deleted only after passing every test here; each early return means keep.
bool purge_keeps_path(const PurgeScope& scope, std::string_view path) {
  if (std::find(scope.never_purged.begin(), scope.never_purged.end(), path) != scope.never_purged.end()) return true;
  const std::string_view dir = scope.game_dir;
  if (!equals_or_below(path, dir)) return true;
  // Keeps the game folder itself. Past this point the path goes on with '/', so skipping one more
  // character below is valid.
  if (path.size() == dir.size()) return true;
  if (scope.purge_folders.empty()) return true;
  const std::string_view relative = path.substr(dir.size() + 1);
  // "mods/sub/a.jar" gives "mods". A file directly in the game folder gives its own name, so it is
  // kept unless that name is in the set.
  const std::string first(relative.substr(0, relative.find('/')));
  if (!scope.purge_folders.contains(first)) return true;
  return is_path_protected(scope.policy, relative);
}

}  // namespace mcl
