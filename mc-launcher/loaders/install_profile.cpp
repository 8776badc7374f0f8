/*
 * Installs a loader from its installer jar. The profile and the version JSON are read out of the
 * jar and the version JSON is stored; then the jar's own files are copied into the libraries
 * folder, missing libraries are downloaded and the profile's processors are run.
 * install_from_profile fixes this order and stops at the first error, and files written by earlier
 * steps stay in place. The steps share a read-only ProfileInstallation, and what differs between
 * Forge and NeoForge is mostly asked of an InstallProfilePolicy.
 */
#include "mc-launcher/loaders/install_profile.hpp"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include <asio/this_coro.hpp>
#include <spdlog/spdlog.h>

#include "core/json/json.hpp"
#include "mc-launcher/download/download.hpp"
#include "mc-launcher/loaders/patcher.hpp"
#include "mc-launcher/minecraft/libraries.hpp"
#include "mc-launcher/minecraft/maven.hpp"

namespace mcl {
namespace {

constexpr std::string_view kProfileEntry = "install_profile.json";
constexpr std::string_view kClientDataEntry = "data/client.lzma";
// Used both for the progress events and for the download items, so a receiver sees the two phases
// under one label.
constexpr std::string_view kLibrariesLabel = "libraries";
constexpr std::uint64_t kProbeTimeoutMs = 10'000;
constexpr std::uint64_t kDownloadTimeoutMs = 10'000;

using Void = std::expected<void, LauncherError>;

// Decides both whether the client data is extracted and whether processors run, so the two steps
// cannot disagree. An absent list counts as an empty one.
bool has_processors(const Json& profile) {
  const Json* processors = array_member(profile, "processors");
  return processors != nullptr && !processors->empty();
}

// "/version.json" gives "version.json"; a text without a slash comes back whole, and one that ends
// in a slash gives an empty text.
std::string after_last_slash(const std::string& text) {
  const auto slash = text.rfind('/');
  return slash == std::string::npos ? text : text.substr(slash + 1);
}

void send_status(const ProfileInstallation& installation, std::string text) {
  installation.events.send(LauncherEvent::Status{std::move(text)});
}

void send_progress(const ProfileInstallation& installation, std::uint64_t done, std::uint64_t total) {
  installation.events.send(LauncherEvent::VerifyProgress{std::string(kLibrariesLabel), done, total});
}

// Writes `bytes` to "<root>/libraries/<relative>" on the blocking pool.
core::Task<Void> write_library_file(const ProfileInstallation& installation, std::string relative, std::string bytes) {
  // The job owns the folder, the relative path and the bytes, so it reads nothing from the
  // caller's frame while it runs on the pool.
  auto job = [folder = installation.root + "/libraries", relative = std::move(relative), bytes = std::move(bytes)] {
    return write_file_below(folder, relative, bytes);
  };
  co_return co_await run_blocking_job(std::move(job));
}

// ---- Install profile and version JSON --------------------------------------------------------------------

struct ProfileDocuments {
  Json profile;
  // The document that install_from_profile returns in the end; null when an old profile has
  // "install" but no "versionInfo".
  Json version;
};

// Handles two layouts. The old one holds both documents in a single entry, as "install" and
// "versionInfo"; the current one is itself the profile and names the entry of the version JSON in
// "json". Either way the version JSON is stored before this returns, so before any library is
// written.
core::Task<std::expected<ProfileDocuments, LauncherError>> read_profile(const ProfileInstallation& installation,
                                                                        const std::string& jar,
                                                                        const InstallProfilePolicy& policy) {
  auto document = co_await read_jar_json_entry(jar, std::string(kProfileEntry));
  if (!document) {
    // Only an Archive error removes the jar, and only when the policy asks for it; after any other
    // kind of error the file stays.
    if (policy.delete_unreadable_installer && document.error().kind() == LauncherError::Archive) {
      // A damaged jar would be used as it is on every later attempt: it goes, and the next one fetches it again.
      auto remove = [&jar] {
        // A failed removal is ignored, because the archive error is the one the caller needs to
        // see.
        std::error_code ignored;
        std::filesystem::remove(jar, ignored);
        return Void{};
      };
      auto removed = co_await run_blocking_job(remove);
      (void)removed;
    }
    co_return std::unexpected(std::move(document.error()));
  }
  // An error above means the entry could not be read; an empty result means the jar has no such
  // entry, which gets the loader's own message.
  if (!document->has_value()) co_return std::unexpected(LauncherError::loader(policy.missing_profile_error));

  ProfileDocuments out;
  Json& whole = **document;
  if (whole.is_object() && whole.contains("install")) {
    out.profile = std::move(whole["install"]);
    out.version = whole.contains("versionInfo") ? std::move(whole["versionInfo"]) : Json();
  } else {
    // The name has to be taken before `whole` is moved away on the next line. Only its last
    // segment is used, so "/version.json" is looked up as "version.json".
    const std::string entry = after_last_slash(string_or_empty(whole, "json"));
    out.profile = std::move(whole);
    auto version = co_await read_jar_json_entry(jar, entry);
    if (!version) co_return std::unexpected(std::move(version.error()));
    if (!version->has_value()) co_return std::unexpected(LauncherError::loader(policy.missing_version_json_error));
    out.version = std::move(**version);
  }

  // Takes the root exactly as the context gave it, unlike the library paths, which are built on
  // the form with forward slashes.
  auto store = [&installation, &out] {
    return write_version_json(installation.context_root, out.version, installation.client_jar_path);
  };
  if (auto stored = co_await run_blocking_job(store); !stored) co_return std::unexpected(std::move(stored.error()));
  co_return out;
}

// ---- Files copied out of the jar -------------------------------------------------------------------------

// The main artifact; true when the profile names one ("filePath", or a text "path").
core::Task<std::expected<bool, LauncherError>> extract_main_artifact(const ProfileInstallation& installation,
                                                                     const std::string& jar, const Json& profile) {
  // Without either member the answer is false, and install_libraries then treats the loader's own
  // libraries like the others.
  const std::string* file_path = string_member(profile, "filePath");
  const std::string* path = string_member(profile, "path");
  if (file_path == nullptr && path == nullptr) co_return false;
  // The coordinate decides where the file goes in the libraries folder; "filePath" only says which
  // entry of the jar holds it.
  const std::string coordinate = path != nullptr ? *path : std::string();
  const auto location = library_location(installation.root, coordinate);
  if (!location) co_return std::unexpected(unsafe_coordinate());

  if (file_path != nullptr) {
    // Old layout: one named entry.
    send_status(installation, "Extracting " + location->maven_file + "...");
    auto bytes = co_await read_jar_entry(jar, *file_path);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    // An entry that the jar lacks is passed over and the answer is still true, since the result
    // tells whether the profile names an artifact, not whether a file was written.
    if (bytes->has_value()) {
      auto written =
          co_await write_library_file(installation, location->maven_dir + "/" + location->maven_file, **bytes);
      if (!written) co_return std::unexpected(std::move(written.error()));
    }
    co_return true;
  }

  // Current layout: every entry below "maven/<dir>".
  auto names = co_await list_jar_entries_containing(jar, "maven/" + location->maven_dir);
  if (!names) co_return std::unexpected(std::move(names.error()));
  for (const auto& name : *names) {
    // Only the last segment is kept, so each file lands directly in the artifact's folder, however
    // deep its entry lies in the jar.
    const std::string base = after_last_slash(name);
    // The name comes out of the jar and becomes part of a path; a refused one is skipped with a
    // warning and the other entries are still copied.
    if (!is_plain_name(base)) {
      spdlog::warn("[loader] entree ignoree de l'installeur (nom refuse)");
      continue;
    }
    send_status(installation, "Extracting " + base + "...");
    auto bytes = co_await read_jar_entry(jar, name);
    if (!bytes) co_return std::unexpected(std::move(bytes.error()));
    if (!bytes->has_value()) continue;
    auto written = co_await write_library_file(installation, location->maven_dir + "/" + base, **bytes);
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  co_return true;
}

// The client patch data, which the processors' "{BINPATCH}" names.
core::Task<Void> extract_client_data(const ProfileInstallation& installation, const std::string& jar,
                                     const Json& profile, const InstallProfilePolicy& policy) {
  // The patch data is input for the processors, so a profile without processors needs none of it.
  if (!has_processors(profile)) co_return Void{};
  auto bytes = co_await read_jar_entry(jar, std::string(kClientDataEntry));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // A jar without the entry is no error here; the installation goes on without the file.
  if (!bytes->has_value()) co_return Void{};
  const std::string coordinate =
      client_data_coordinate(profile, main_artifact_prefix(policy.loader_name, policy.legacy_line));
  // The suffix and the extension set this file apart from the main artifact, whose coordinate may
  // lead to the same folder.
  const auto location = library_location(installation.root, coordinate, "-clientdata", ".lzma");
  if (!location) co_return std::unexpected(unsafe_coordinate());
  auto written = co_await write_library_file(installation, location->maven_dir + "/" + location->maven_file, **bytes);
  if (!written) co_return std::unexpected(std::move(written.error()));
  send_status(installation, "Extracting " + location->maven_file + "...");
  co_return Void{};
}

// ---- Libraries -------------------------------------------------------------------------------------------

std::vector<Json> library_list(const Json& version, const Json& profile) {
  std::vector<Json> libraries;
  // The version's list goes first and the filter below keeps the first of equal names, so its
  // entry wins. Version [A, B] and profile [A, C] give A and B from the version, then C.
  for (const Json* list : {array_member(version, "libraries"), array_member(profile, "libraries")}) {
    if (list != nullptr) libraries.insert(libraries.end(), list->begin(), list->end());
  }
  std::set<std::string> seen;
  // Names are compared whole, version included, so "g:a:1" and "g:a:2" both stay.
  dedup_libraries_by_name(libraries, seen);
  return libraries;
}

// With the main artifact taken from the jar, the loader's own libraries are only fetched when they name an
// address of their own.
bool left_to_the_jar(const Json& library, const std::string& name, const InstallProfilePolicy& policy) {
  // The text is searched for anywhere in the name, and the first one found decides.
  // "net.minecraftforge:forge:1.20.1-47.2.0" with an empty or absent address is left to the jar;
  // with an address it is downloaded.
  for (const auto& prefix : policy.skip_prefixes) {
    if (name.find(prefix) == std::string::npos) continue;
    const auto url = core::json::get_string(library, "/downloads/artifact/url");
    return !url || url->empty();
  }
  return false;
}

bool left_out_by_rules(const Json& library, const ProfileInstallation& installation,
                       const InstallProfilePolicy& policy) {
  // With evaluation on, the rules are judged for the target system. With it off, a library that
  // has "rules" at all is left out, whatever they say.
  if (policy.evaluate_rules) return is_excluded_by_rules(library, installation.rule_os_name);
  return library.is_object() && library.contains("rules");
}

// Gives the file-name suffix of a native library: on "linux", a "natives" member {"linux":
// "natives-linux"} becomes "-natives-linux". In all other cases the result is nullopt and the
// library is located without a suffix.
std::optional<std::string> natives_suffix(const Json& library, const ProfileInstallation& installation,
                                          const InstallProfilePolicy& policy) {
  if (!policy.natives || !library.is_object()) return std::nullopt;
  const auto natives = library.find("natives");
  if (natives == library.end()) return std::nullopt;
  const std::string* classifier = string_member(*natives, installation.rule_os_name);
  if (classifier == nullptr) return std::nullopt;
  return "-" + *classifier;
}

// The source of a library's file: the first mirror that has it, else the address it names itself.
struct Source {
  std::string url;
  // In bytes; stays 0 when the library's own entry gives no unsigned size, so the batch total can
  // be lower than what is really transferred.
  std::uint64_t size = 0;
};

core::Task<std::optional<Source>> find_source(const Downloader& downloader, const ProfileInstallation& installation,
                                              const Json& library, const LibraryLocation& location) {
  // Mirrors are tried in list order, one after another, and the probe also supplies the size. A
  // library that every mirror lacks costs one probe per mirror before its own address is
  // considered.
  for (const auto& base : installation.maven_mirrors) {
    std::string url = base + "/" + location.maven_dir + "/" + location.maven_file;
    if (const auto size = co_await fetch_url(downloader, url, kProbeTimeoutMs)) co_return Source{std::move(url), *size};
  }
  const Json* artifact = core::json::find(library, "/downloads/artifact");
  if (artifact == nullptr || !artifact->is_object()) co_return std::nullopt;
  const std::string* url = string_member(*artifact, "url");
  if (url == nullptr) co_return std::nullopt;
  // This address is not probed, so a source returned from here does not prove that the file
  // exists; that only shows during the download.
  Source source{*url, 0};
  if (const auto size = artifact->find("size"); size != artifact->end() && size->is_number_unsigned()) {
    source.size = size->get<std::uint64_t>();
  }
  co_return source;
}

// Works in two phases: the loop finds a source for each missing library one at a time, then a
// single batch downloads them with the installation's concurrency. Nothing is downloaded if the
// loop ends with an error.
core::Task<Void> install_libraries(const ProfileInstallation& installation, const Json& version, const Json& profile,
                                   bool has_main_artifact, const InstallProfilePolicy& policy) {
  const std::vector<Json> libraries = library_list(version, profile);
  const std::uint64_t total = libraries.size();
  auto executor = co_await asio::this_coro::executor;
  const Downloader downloader = new_installer_downloader(executor, installation.events, installation.cancel);

  std::vector<DownloadItem> items;
  std::uint64_t total_bytes = 0;
  for (std::uint64_t done = 0; done < total; ++done) {
    const Json& library = libraries[done];
    const std::string name = string_or_empty(library, "name");
    // The jar takes precedence over a download only when it supplied the main artifact; the rules
    // apply in either case.
    const bool wanted = !(has_main_artifact && left_to_the_jar(library, name, policy)) &&
                        !left_out_by_rules(library, installation, policy);
    // Stays empty for a library that is not wanted and for a name that gives no location; both are
    // only counted in the progress.
    std::optional<LibraryLocation> location;
    if (wanted) location = locate_library(installation.root, name, natives_suffix(library, installation, policy));
    // A file already in place counts as installed, so a repeated run fetches only what is missing.
    if (location && !exists_no_follow(location->file)) {
      auto source = co_await find_source(downloader, installation, library, *location);
      // Must come before the tests of `source`: a probe cut short by cancellation looks like a
      // library found nowhere, and would be reported as missing instead of Aborted.
      if (installation.cancel.is_cancelled()) co_return std::unexpected(LauncherError::aborted());
      // Under the NeoForge policy one library without a source ends the installation; under the
      // Forge policy it is reported as a part error and the loop goes on.
      if (!source && policy.missing_library_fails) {
        co_return std::unexpected(LauncherError::loader("Impossible to download " + location->maven_file));
      }
      if (!source) {
        send_progress(installation, done, total);
        installation.events.send(
            LauncherEvent::part_error(LauncherError::loader("Library " + location->maven_file + " not found")));
        continue;
      }
      // Only files that will be fetched are counted, so the total matches the batch and not the
      // whole library list.
      total_bytes += source->size;
      items.push_back(DownloadItem{
          .size = source->size,
          .url = std::move(source->url),
          .path = location->file,
          .parent = location->dir,
          .label = std::string(kLibrariesLabel),
          .executable = std::nullopt,
          .sha1 = std::nullopt,
          .root = installation.root,
      });
    }
    send_progress(installation, done, total);
  }
  if (items.empty()) co_return Void{};
  // Libraries that could not be fetched do not fail the installation; a cancelled batch does.
  auto fetched = co_await download_library_files(downloader, std::move(items), total_bytes, installation.concurrency,
                                                 kDownloadTimeoutMs);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  co_return Void{};
}

// ---- Processors ------------------------------------------------------------------------------------------

core::Task<Void> run_processors(const ProfileInstallation& installation, const std::string& jar, const Json& profile,
                                const InstallProfilePolicy& policy) {
  if (!has_processors(profile)) co_return Void{};
  // The context holds the surroundings of the run, while the parameters below hold the paths and
  // the version given to the processors.
  ProcessorContext context = new_processor_context(installation.root, policy.loader_name, installation.events);
  context.classpath_separator = installation.classpath_separator;
  context.cancel = installation.cancel;
  context.drain_limit = installation.processor_drain_limit;
  // The context is filled in before this test because the test receives it. When the results are
  // already there, a repeated installation skips the processors.
  if (processors_already_applied(context, profile)) co_return Void{};
  const ProcessorParams params{
      .java_path = installation.java_path,
      .client_jar_path = installation.client_jar_path,
      .version_json_path = installation.version_json_path,
      .minecraft_version = installation.minecraft_version,
      .installer_path = jar,
  };
  co_return co_await run_install_processors(context, profile, params, policy.legacy_line);
}

}  // namespace

// The tolerant policy: rules are evaluated, native libraries are located by their classifier, and
// a library without a source does not stop the installation. An unreadable jar is not deleted
// here; forge.cpp has compared it with its digest before handing it over.
InstallProfilePolicy forge_policy() {
  return InstallProfilePolicy{
      .loader_name = "forge",
      .missing_profile_error = "Invalid forge installer",
      .missing_version_json_error = "Invalid additional JSON in forge installer",
      .skip_prefixes = {"net.minecraftforge:forge:", "net.minecraftforge:minecraftforge:"},
      .evaluate_rules = true,
      .natives = true,
      .missing_library_fails = false,
      .legacy_line = true,
      .delete_unreadable_installer = false,
  };
}

// The stricter policy: libraries with rules are left out unevaluated, natives are ignored, a
// library without a source is fatal and a damaged jar is deleted. The caller's `legacy_line` goes
// on to the coordinate of the client data and to the processor run.
InstallProfilePolicy neoforge_policy(bool legacy_line) {
  return InstallProfilePolicy{
      .loader_name = "neoforge",
      .missing_profile_error = "Invalid neoForge installer",
      .missing_version_json_error = "Unable to read additional JSON from neoForge installer",
      .skip_prefixes = {"net.minecraftforge:neoforged:", "net.minecraftforge:minecraftforge:"},
      .evaluate_rules = false,
      .natives = false,
      .missing_library_fails = true,
      .legacy_line = legacy_line,
      .delete_unreadable_installer = true,
  };
}

// Translates the platform's name into the one that library rules and "natives" members use, for
// example "darwin" into "osx". Any other name gives an empty text.
std::string rule_os_name(std::string_view os_name) {
  if (os_name == "darwin") return "osx";
  if (os_name == "win32") return "windows";
  if (os_name == "linux") return "linux";
  return {};
}

ProfileInstallation new_profile_installation(const LoaderContext& context, const LoaderServices& services) {
  // The root is kept in two forms: one with forward slashes for the library paths joined here with
  // "/", and one unchanged for storing the version JSON. A concurrency of 0 means that none was
  // set and becomes 5; 8 stays 8.
  return ProfileInstallation{
      .root = to_forward_slashes(context.root),
      .context_root = context.root,
      .minecraft_version = context.minecraft_version,
      .java_path = context.java_path,
      .client_jar_path = context.client_jar_path,
      .version_json_path = context.version_json_path,
      .rule_os_name = rule_os_name(context.platform.os_name),
      .classpath_separator = context.platform.classpath_separator,
      .maven_mirrors = maven_mirrors(services),
      .events = context.events,
      .cancel = context.cancel,
      .concurrency = context.concurrency != 0 ? context.concurrency : 5,
      .processor_drain_limit = services.processor_drain_limit,
  };
}

void dedup_libraries_by_name(std::vector<Json>& libraries, std::set<std::string>& seen) {
  // The test also records the name: insert reports false for a name already in `seen`, so the
  // first holder stays and later ones go. Libraries without a text name are all kept. As `seen`
  // belongs to the caller, one set can span several lists.
  std::erase_if(libraries, [&seen](const Json& library) {
    const std::string* name = string_member(library, "name");
    return name != nullptr && !seen.insert(*name).second;
  });
}

core::Task<std::expected<Json, LauncherError>> install_from_profile(const ProfileInstallation& installation,
                                                                    std::string installer_path,
                                                                    const InstallProfilePolicy& policy) {
  auto documents = co_await read_profile(installation, installer_path, policy);
  if (!documents) co_return std::unexpected(std::move(documents.error()));
  // Refers into `documents`, which must therefore stay in place until the last step; only its
  // other member is moved out at the end.
  const Json& profile = documents->profile;

  auto has_main_artifact = co_await extract_main_artifact(installation, installer_path, profile);
  if (!has_main_artifact) co_return std::unexpected(std::move(has_main_artifact.error()));
  if (auto extracted = co_await extract_client_data(installation, installer_path, profile, policy); !extracted) {
    co_return std::unexpected(std::move(extracted.error()));
  }
  // Needs the answer of the main artifact step, which decides whether the loader's own libraries
  // may be skipped.
  auto installed = co_await install_libraries(installation, documents->version, profile, *has_main_artifact, policy);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // Runs last because the processors rely on the files that the steps before have put in the
  // libraries folder.
  if (auto ran = co_await run_processors(installation, installer_path, profile, policy); !ran) {
    co_return std::unexpected(std::move(ran.error()));
  }
  // Returns the version JSON as it was read from the jar; the processors were given only the path
  // of a version JSON, not this copy.
  co_return std::move(documents->version);
}

}  // namespace mcl
