// What the mod loaders' services and installer jars describe: one JSON document read as an install profile
// (its libraries, main artifact, client data and processors), as the version profile it carries, and as the
// build lists a loader is chosen from. Every library, client-data, class-path and bracketed argument path stays
// below "<loader>/libraries"; a library named twice is kept once; a chosen build is one the list offers, a plain
// name where it names a file; the version JSON is written below the loader folder only (a link planted at its
// "versions" folder included) and reads back to the profile.
//
// The document's members used: "install" and "versionInfo" (the old installer layout; without them the document
// is both), "libraries", "path", "processors", "data", and for the build choice "loader", "builds",
// "promotions", "legacy", "versions", "minecraft" and "build".

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "mc-launcher/loaders/fabric_like.hpp"
#include "mc-launcher/loaders/forge.hpp"
#include "mc-launcher/loaders/install_profile.hpp"
#include "mc-launcher/loaders/loader_common.hpp"
#include "mc-launcher/loaders/neoforge.hpp"
#include "mc-launcher/loaders/patcher.hpp"
#include "tests/fuzz/fuzz_target.hpp"
#include "tests/fuzz/scratch.hpp"

namespace fuzz {
namespace {

namespace fs = std::filesystem;
using mcl::Json;

constexpr std::string_view kRoot = "/nonexistent/fuzz/loader";

// A path below "<root>/libraries" that climbs nowhere.
void check_library_path(std::string_view path) {
  const std::string libraries = std::string(kRoot) + "/libraries/";
  if (!path.starts_with(libraries)) broken("a library path is not below the libraries folder");
  if (path.find('\0') != std::string_view::npos) broken("a library path holds a NUL");
  std::string_view rest = path.substr(libraries.size());
  while (true) {
    const auto end = rest.find_first_of("/\\");
    if (rest.substr(0, end) == "..") broken("a library path climbs out with ..");
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

const Json& member_or(const Json& document, const char* key, const Json& fallback) {
  const Json* found = mcl::json_member(document, key);
  return found != nullptr ? *found : fallback;
}

std::string text_or(const Json& document, const char* key, std::string_view fallback) {
  const std::string* found = mcl::string_member(document, key);
  return found != nullptr ? *found : std::string(fallback);
}

void check_libraries(const Json& version, const Json& profile) {
  std::vector<Json> libraries;
  for (const Json* list : {mcl::array_member(version, "libraries"), mcl::array_member(profile, "libraries")}) {
    if (list != nullptr) libraries.insert(libraries.end(), list->begin(), list->end());
  }
  const std::vector<Json> listed = libraries;
  std::set<std::string> seen;
  mcl::dedup_libraries_by_name(libraries, seen);

  // The first of each name stays, in order, and so does every library without a name.
  std::set<std::string> names;
  std::vector<Json> expected;
  for (const auto& library : listed) {
    const std::string* name = mcl::string_member(library, "name");
    if (name == nullptr || names.insert(*name).second) expected.push_back(library);
  }
  if (libraries != expected) broken("libraries named twice were not kept once, in order");

  for (const auto& library : libraries) {
    const std::string name = mcl::string_or_empty(library, "name");
    std::vector<std::optional<std::string>> suffixes{std::nullopt};
    if (const Json* natives = mcl::json_member(library, "natives")) {
      for (const char* os : {"linux", "windows", "osx"}) {
        if (const std::string* classifier = mcl::string_member(*natives, os)) suffixes.push_back("-" + *classifier);
      }
    }
    for (const auto& suffix : suffixes) {
      const auto location = mcl::library_location(kRoot, name, suffix);
      if (!location) continue;
      check_library_path(location->file);
      if (location->file != location->dir + "/" + location->maven_file) broken("a library file is not in its folder");
    }
  }
}

void check_profile_paths(const Json& profile) {
  if (const std::string* path = mcl::string_member(profile, "path")) {
    if (const auto location = mcl::library_location(kRoot, *path)) check_library_path(location->file);
  }
  using Line = std::pair<const char*, bool>;
  for (const auto& [loader, legacy] : {Line{"forge", true}, Line{"neoforge", true}, Line{"neoforge", false}}) {
    const std::string coordinate = mcl::client_data_coordinate(profile, mcl::main_artifact_prefix(loader, legacy));
    if (const auto path = mcl::client_data_path(kRoot, coordinate)) check_library_path(*path);
  }

  const Json* processors = mcl::array_member(profile, "processors");
  if (processors == nullptr) return;
  mcl::ProcessorContext context = mcl::new_processor_context(kRoot, "forge", mcl::EventSender());
  const mcl::ProcessorParams params{.java_path = "/usr/bin/java",
                                    .client_jar_path = "/data/versions/1.20.1/1.20.1.jar",
                                    .version_json_path = "/data/versions/1.20.1/1.20.1.json",
                                    .minecraft_version = "1.20.1",
                                    .installer_path = "/data/installer.jar"};
  (void)mcl::processors_already_applied(context, profile);
  const Json* data = mcl::json_member(profile, "data");
  const bool has_binpatch = data != nullptr && data->is_object() && data->contains("BINPATCH");
  for (const auto& processor : *processors) {
    if (const auto location = mcl::library_location(kRoot, mcl::string_or_empty(processor, "jar"))) {
      check_library_path(location->file);
    }
    if (const auto classpath = mcl::map_processor_classpath(member_or(processor, "classpath", Json()), kRoot)) {
      for (const auto& path : *classpath) check_library_path(path);
    }
    const Json* args = mcl::array_member(processor, "args");
    if (args == nullptr) continue;
    const auto mapped = mcl::map_processor_args(*args, context, profile, params, true);
    if (!mapped) continue;
    std::size_t at = 0;
    for (const auto& arg : *args) {
      if (!arg.is_string()) continue;
      if (at >= mapped->size()) broken("an argument was lost");
      const auto substituted = mcl::substitute_processor_tokens(context, arg.get<std::string>(), profile, params, true);
      if (!substituted) broken("an argument mapped once failed the second time");
      std::string key = arg.get<std::string>();
      std::erase_if(key, [](char c) { return c == '{' || c == '}'; });
      if (substituted->starts_with('[') || (has_binpatch && key == "BINPATCH")) {
        check_library_path((*mapped)[at]);
      }
      ++at;
    }
    if (at != mapped->size()) broken("an argument was added");
  }
}

void check_build_choice(const Json& document) {
  const Json none;
  const std::string minecraft = text_or(document, "minecraft", "1.20.1");
  const std::string exact = text_or(document, "build", "");
  for (const std::string& requested : {std::string("latest"), std::string("recommended"), exact}) {
    const Json& loaders = document.is_array() ? document : member_or(document, "loader", none);
    const auto offered = mcl::collect_loader_versions(loaders);
    for (const bool skip_beta : {false, true}) {
      const auto chosen = mcl::choose_loader_build(loaders, requested, skip_beta);
      if (!chosen) continue;
      if (std::find(offered.begin(), offered.end(), *chosen) == offered.end()) broken("a build the list lacks");
      if (requested == exact && requested != "latest" && requested != "recommended" && *chosen != exact) {
        broken("an exact build request gave another build");
      }
      if (requested == "recommended" && skip_beta && chosen->find("beta") != std::string::npos) {
        broken("a beta build was recommended");
      }
    }

    const Json& builds = member_or(document, "builds", none);
    if (const auto forge = mcl::choose_forge_build(builds, requested, minecraft, member_or(document, "promotions", none))) {
      const auto listed = mcl::collect_json_strings(builds);
      if (!mcl::is_plain_name(*forge)) broken("a Forge build that is no plain name");
      if (std::find(listed.begin(), listed.end(), *forge) == listed.end()) broken("a Forge build the list lacks");
    }

    const Json& legacy = member_or(document, "legacy", none);
    const Json& current = member_or(document, "versions", none);
    if (const auto neoforge = mcl::choose_neoforge_build(legacy, current, minecraft, requested)) {
      if (!mcl::is_plain_name(neoforge->build)) broken("a NeoForge build that is no plain name");
      const auto listed = mcl::collect_json_strings(neoforge->legacy_line ? legacy : current);
      if (std::find(listed.begin(), listed.end(), neoforge->build) == listed.end()) {
        broken("a NeoForge build its line lacks");
      }
    }
  }
}

// The game's jar that a version JSON comes with, made once.
const fs::path& client_jar() {
  static const fs::path jar = [] {
    const fs::path path = scratch_folder() / "client.jar";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fputs("client jar", file) < 0 || std::fclose(file) != 0) broken("no client jar");
    return path;
  }();
  return jar;
}

// Writes the version JSON below a scratch loader folder whose "versions" is, for odd-sized inputs, a link to a
// folder beside it.
void check_version_json(const Json& version, bool planted_link) {
  const std::string* id = mcl::string_member(version, "id");
  if (id == nullptr) return;
  const fs::path& jar = client_jar();
  const InputFolder loader("loader");
  const InputFolder beside("outside");
  const fs::path& root = loader.path();
  const fs::path& outside = beside.path();
  if (planted_link) fs::create_directory_symlink("../outside", root / "versions");

  const auto written = mcl::write_version_json(root.string(), version, jar.string());
  if (!fs::is_empty(outside)) broken("the version JSON was written through a link");
  if (!written) {
    // A safe id fails only where the file system does (a name too long for it, say).
    if (mcl::is_safe_version_id(*id) && written.error().kind() != mcl::LauncherError::Io) {
      broken("a safe version id was refused");
    }
    return;
  }
  if (!mcl::is_safe_version_id(*id)) broken("an unsafe version id was written");
  const fs::path folder = root / "versions" / *id;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path& path = entry.path();
    if (path != root / "versions" && path != folder && path != folder / (*id + ".json") &&
        path != folder / (*id + ".jar")) {
      broken("the version JSON left another file");
    }
    if (entry.is_symlink()) broken("a link is left in the loader folder");
  }
  const auto text = core::fs::read_file(folder / (*id + ".json"), std::size_t{1} << 26);
  if (!text || *text != mcl::version_json_text(version)) broken("the version JSON was not written as it reads");
  const auto again = core::json::parse(*text);
  if (!again || *again != version) broken("the version JSON does not read back to the profile");
  const auto copy = core::fs::read_file(folder / (*id + ".jar"), 64);
  if (!copy || *copy != "client jar") broken("the client jar was not copied");
}

}  // namespace

void fuzz_one(std::string_view input) {
  (void)client_jar();  // made before anything depends on the input (see fuzz_target.hpp)
  const auto document = core::json::parse(input);
  if (!document) return;
  const Json none;
  const bool old_layout = document->is_object() && document->contains("install");
  const Json& profile = old_layout ? (*document)["install"] : *document;
  const Json& version = old_layout ? member_or(*document, "versionInfo", none) : *document;

  check_libraries(version, profile);
  check_profile_paths(profile);
  check_build_choice(*document);
  check_version_json(version, input.size() % 2 == 1);
}

}  // namespace fuzz
