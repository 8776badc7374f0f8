/*
 * Turns a version JSON into the flat list of files it needs on disk, and evaluates library rules
 * on request. A resolver is filled once from a platform profile and then only read. Each library
 * takes one of two roads, natives or artifact, and both end in one helper that checks the path
 * before adding an entry. Look-ups give null for a missing or mistyped member, so incomplete
 * metadata shortens the list instead of stopping it. Resolution doesn't call the full rule
 * evaluation; a caller that wants its verdict asks for it per library.
 */
#include "mc-launcher/minecraft/libraries.hpp"

#include <spdlog/spdlog.h>

#include "core/fs/fs.hpp"
#include "core/text/text.hpp"

namespace mcl {
namespace {

using core::text::replace_all;
using meta::array_member;
using meta::object_member;
using meta::string_member;

// A missing or mistyped hash, size or address leaves that field at its default. This has an effect
// later: needs_recheck passes over entries without a SHA-1.
BundleFile entry_from_download(std::string path, const Json& download, const char* label) {
  BundleFile f;
  f.path = std::move(path);
  f.label = label;
  if (const auto* sha1 = string_member(download, "sha1")) f.sha1 = *sha1;
  f.size = meta::unsigned_member(download, "size");
  if (const auto* url = string_member(download, "url")) f.url = *url;
  return f;
}

// Adds the entry for a download object found below "libraries/", unless its path would escape.
void add_library_entry(std::vector<BundleFile>& out, const Json& download, const char* label) {
  const std::string* rel = string_member(download, "path");
  std::string path = "libraries/" + (rel ? *rel : std::string());
  if (!is_contained_relative_path(path)) {
    spdlog::warn("[libraries] Bibliothèque ignorée, chemin refusé");
    return;
  }
  out.push_back(entry_from_download(std::move(path), download, label));
}

}  // namespace

// The folder name "base" is arbitrary: only the success of the join counts, and the joined path is
// dropped.
bool is_contained_relative_path(std::string_view relative) {
  return core::fs::safe_join(std::filesystem::path("base"), relative).has_value();
}

// Any other name gives an empty text.
std::string natives_os_alias(std::string_view os_name) {
  if (os_name == "windows") return "win32";
  if (os_name == "linux") return "linux";
  if (os_name == "osx") return "darwin";
  return {};
}

// The resolver's os_name comes from rules_os_name, not from the profile's own os_name: on Windows
// that is "windows" rather than "win32", the spelling used in library rules.
LibraryResolver new_library_resolver(std::string_view game_root, std::optional<std::string> instance_id,
                                     const TargetPlatform& platform) {
  return LibraryResolver{
      .game_root = std::string(game_root),
      .instance_id = std::move(instance_id),
      .os_name = platform.rules_os_name,
      .natives_alias = platform.natives_alias,
      .arch = platform.natives_arch,
  };
}

std::vector<BundleFile> resolve_libraries(const LibraryResolver& resolver, const Json& version_json) {
  std::vector<BundleFile> out;
  if (const Json* libraries = array_member(version_json, "libraries")) {
    for (const Json& library : *libraries) {
      if (const Json* natives = object_member(library, "natives")) {
        // Natives road: the rules and the artifact are not consulted.
        const Json* classifier_template = meta::member(*natives, resolver.os_name);
        if (!classifier_template) classifier_template = meta::member(*natives, resolver.natives_alias);
        // A library with "natives" but no text for this system adds nothing, not even its
        // artifact.
        if (!classifier_template || !classifier_template->is_string()) continue;
        // With arch "64", "natives-windows-${arch}" becomes "natives-windows-64", which must then
        // match a key of "classifiers" exactly.
        const std::string classifier =
            replace_all(classifier_template->get<std::string>(), "${arch}", resolver.arch);
        const Json* downloads = object_member(library, "downloads");
        const Json* classifiers = downloads ? object_member(*downloads, "classifiers") : nullptr;
        const Json* download = classifiers ? meta::member(*classifiers, classifier) : nullptr;
        if (!download) continue;
        add_library_entry(out, *download, "Native");
        continue;
      }
      // Artifact road: only the first rule's "os" -> "name" is looked at.
      if (const Json* rules = array_member(library, "rules"); rules && !rules->empty()) {
        // Index 0 is valid because empty arrays were ruled out above. A first rule without an OS
        // name keeps the library.
        const Json* os = object_member((*rules)[0], "os");
        const std::string* name = os ? string_member(*os, "name") : nullptr;
        if (name && *name != resolver.os_name) continue;
      }
      const Json* downloads = meta::member(library, "downloads");
      const Json* artifact = downloads ? meta::member(*downloads, "artifact") : nullptr;
      if (!artifact) continue;
      add_library_entry(out, *artifact, "Libraries");
    }
  }

  // The id serves as folder and file name: "1.20.1" gives versions/1.20.1/1.20.1.json. Checking
  // the .json path also covers the jar, which sits in the same folder. A refused id drops both
  // files but keeps the library entries already gathered.
  const std::string id = meta::string_or_empty(version_json, "id");
  const std::string folder = "versions/" + id + "/" + id;
  if (!is_contained_relative_path(folder + ".json")) {
    spdlog::warn("[libraries] Identifiant de version refusé");
    return out;
  }
  const Json* downloads = meta::member(version_json, "downloads");
  if (const Json* client = downloads ? meta::member(*downloads, "client") : nullptr) {
    out.push_back(entry_from_download(folder + ".jar", *client, "Libraries"));
  }
  BundleFile copy;
  copy.path = folder + ".json";
  copy.label = "CFILE";
  // The text travels inside the entry, so no address is set. The replace handler turns invalid
  // UTF-8 into U+FFFD where the default one would throw.
  copy.content = version_json.dump(-1, ' ', false, Json::error_handler_t::replace);
  out.push_back(std::move(copy));
  return out;
}

// The slash is inserted unconditionally, so `base` should come without a trailing separator.
// Backslashes in `base` are converted too: "C:\Games" and "libraries/a.jar" give
// "C:/Games/libraries/a.jar".
std::vector<BundleFile> rebase_entries(const std::vector<BundleFile>& entries, std::string_view base) {
  std::vector<BundleFile> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    BundleFile copy = e;
    std::string path = std::string(base) + "/" + e.path;
    for (auto& c : path) {
      if (c == '\\') c = '/';
    }
    copy.path = std::move(path);
    out.push_back(std::move(copy));
  }
  return out;
}

bool is_excluded_by_rules(const Json& library, std::string_view os_name) {
  const Json* rules = array_member(library, "rules");
  if (!rules) return false;
  // An empty array, or one whose rules all name "features", therefore leaves the library excluded.
  // With an "allow" for all systems followed by a "disallow" for "osx", "linux" ends included and
  // "osx" excluded.
  bool excluded = true;
  for (const Json& rule : *rules) {
    if (meta::member(rule, "features")) continue;
    const Json* os = meta::member(rule, "os");
    const std::string* name = os ? string_member(*os, "name") : nullptr;
    const bool applies = !name || *name == os_name;
    if (!applies) continue;
    const std::string* action = string_member(rule, "action");
    if (!action) continue;
    if (*action == "allow") excluded = false;
    if (*action == "disallow") excluded = true;
  }
  return excluded;
}

}  // namespace mcl

