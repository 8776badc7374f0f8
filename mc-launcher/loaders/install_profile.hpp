#pragma once
// The install-profile procedure that the Forge and NeoForge installers share once their installer jar is on
// disk. Given the jar, it
//   1. reads "install_profile.json" (old layout: the profile under "install", the version JSON under
//      "versionInfo"; current layout: the whole document, the version JSON in the entry its "json" names);
//   2. stores the version JSON under "<root>/versions/<id>" beside a copy of the vanilla client jar;
//   3. copies the main artifact ("filePath", or the "maven/<dir>" entries of "path") and, when the profile has
//      processors, the client patch data ("data/client.lzma") into "<root>/libraries";
//   4. downloads the libraries of the version JSON and of the profile that are not on disk, each looked for on
//      the maven mirrors in order, else at its own "downloads" -> "artifact" address;
//   5. runs the profile's client processors unless their outputs are all on disk;
// and returns the version JSON. Where Forge and NeoForge differ (messages, library rules, natives, what a
// library without a source does, the main artifact's name) is the loader's `InstallProfilePolicy`.
//
// Every path the profile names (main artifact, client data, libraries, processors) is checked to stay below
// "<root>/libraries"; files are written there without following a link.

#include <chrono>
#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/loaders/loader_common.hpp"
#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// What sets one loader apart in the procedure.
struct InstallProfilePolicy {
  std::string loader_name;                 // "forge" or "neoforge": processors and the main artifact's name
  std::string missing_profile_error;       // no "install_profile.json" in the jar
  std::string missing_version_json_error;  // no entry where "json" points
  // A library whose name contains the first of these it contains is left out when the main artifact came from
  // the jar, unless its "downloads" -> "artifact" -> "url" is a non-empty text.
  std::vector<std::string> skip_prefixes;
  bool evaluate_rules = true;   // true: "rules" decide for the platform; false: any "rules" leaves a library out
  bool natives = true;          // a "natives" classifier for the platform names the library's file
  // No source for a library: true fails the installation with "Impossible to download <file>"; false sends
  // an Error event "Library <file> not found" (after its progress event) and goes on.
  bool missing_library_fails = false;
  bool legacy_line = true;  // handed to the processors (the main artifact's name on NeoForge)
  // A jar whose "install_profile.json" the zip reader refuses is deleted before the error is returned, so that
  // the next attempt fetches it again.
  bool delete_unreadable_installer = false;
};

// Forge: "Invalid forge installer", "Invalid additional JSON in forge installer", the skip prefixes
// "net.minecraftforge:forge:" and "net.minecraftforge:minecraftforge:", rules and natives for the platform,
// missing libraries reported, the legacy flag set.
InstallProfilePolicy forge_policy();
// NeoForge: "Invalid neoForge installer", "Unable to read additional JSON from neoForge installer", the skip
// prefixes "net.minecraftforge:neoforged:" and "net.minecraftforge:minecraftforge:", any "rules" leaves a
// library out, no natives, a library without a source fails the installation, an unreadable jar is deleted.
InstallProfilePolicy neoforge_policy(bool legacy_line);

// The installation the procedure works for, taken from the installer record and the install context.
struct ProfileInstallation {
  std::string root;          // the loader folder with '/' separators: every path starts with it
  std::string context_root;  // the context's own root text, where the version JSON is stored
  std::string minecraft_version;
  std::string java_path;          // processors
  std::string client_jar_path;    // the vanilla client jar
  std::string version_json_path;  // the vanilla version JSON
  std::string rule_os_name;         // library rules and natives ("windows", "linux", "osx")
  std::string classpath_separator;  // processors' class path
  std::vector<std::string> maven_mirrors;
  EventSender events;
  core::CancellationToken cancel;
  std::uint32_t concurrency = 5;  // parallel library downloads
  std::chrono::nanoseconds processor_drain_limit = std::chrono::seconds(2);
};

// The fields above from the install context and the services: `root` turned to '/', the platform's rule OS
// name (from its OS name) and class-path separator, the mirrors, concurrency 5 or the context's.
ProfileInstallation new_profile_installation(const LoaderContext& context, const LoaderServices& services);

// The rule OS name of an OS name: "darwin" -> "osx", "win32" -> "windows", "linux" -> "linux", else empty.
std::string rule_os_name(std::string_view os_name);

// Runs the procedure on the installer jar at `installer_path` and returns the version JSON (JSON null for an
// old-layout profile without "versionInfo"). The first error ends it:
// - no "install_profile.json" / no version JSON entry: LauncherError::Loader with the policy's texts;
// - the jar cannot be read or an entry is not JSON: the jar services' error;
// - the main artifact or the client data coordinate leaves the libraries folder: `unsafe_coordinate`;
// - an extracted file cannot be written: LauncherError::Io;
// - a library without a source when the policy says so: Loader "Impossible to download <file>";
// - the library downloads or the processors are cancelled: Aborted; a processor cannot be started: Process.
// Libraries that fail to download and processors that fail are not errors of the installation.
// `installation` and `policy` must outlive the task.
core::Task<std::expected<Json, LauncherError>> install_from_profile(const ProfileInstallation& installation,
                                                                    std::string installer_path,
                                                                    const InstallProfilePolicy& policy);

// Removes, in place, every library whose text "name" is in `seen` (the first of each name stays), adding the
// others' names as it goes; libraries without a text "name" always stay. The order is kept.
void dedup_libraries_by_name(std::vector<Json>& libraries, std::set<std::string>& seen);

}  // namespace mcl
