// The Java runtime of a launch: the player's own executable, a runtime component of the runtime manifest
// (its files become bundle entries the preparation verifies and downloads), or a build installed from the
// Java package service.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core/http/http.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/download/download.hpp"
#include "mc-launcher/minecraft/bundle_file.hpp"
#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/minecraft/platform_profile.hpp"
#include "mc-launcher/minecraft/services.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

struct JavaRuntimeProvider {
  std::string root;                       // game data folder; runtimes are shared by its instances
  std::string package_type;               // "jre"
  std::string os_name;                    // "win32", "linux", "darwin"
  std::string arch;                       // "x64", "ia32", "arm64", "arm"
  std::string java_executable;            // "javaw.exe" on win32, "java" elsewhere
  std::string runtime_manifest_url;
  std::string package_service_url;
  std::optional<std::string> java_version;  // a requested version; the application leaves it unset
  bool intel_runtime = true;                // take the Intel runtime on arm64 macOS
  core::http::Client client;
  // The largest package archive a download writes: a longer one, announced or received, fails the download
  // ("reponse trop volumineuse").
  std::uint64_t max_package_bytes = kMaxDownloadBytes;
};

struct JavaRuntime {
  std::vector<BundleFile> files;
  std::string java_executable;  // empty when nothing is provided
};

JavaRuntimeProvider new_java_runtime_provider(asio::any_io_executor executor, std::string root,
                                              std::string package_type, std::optional<std::string> java_version,
                                              bool intel_runtime, const TargetPlatform& platform = host_platform(),
                                              const MetadataServices& services = {});

// Key of the runtime manifest for a platform: win32/x64 -> "windows-x64", linux/x64 -> "linux", ... ; none
// for a pair the manifest does not serve.
std::optional<std::string> java_runtime_platform_key(std::string_view os_name, std::string_view arch,
                                                     bool intel_runtime);

// The package service's words for an OS and an architecture: win32 -> windows, darwin -> macos, ia32 -> x32,
// arm64 -> aarch64 (x64 for the Intel runtime on darwin); other names unchanged.
std::pair<std::string, std::string> java_package_os_arch(std::string_view os_name, std::string_view arch,
                                                         bool intel_runtime);

// The progress step "Runtime Java". With the player's own Java nothing is fetched (no files, empty path).
// Otherwise the version JSON's "javaVersion" decides between the runtime manifest and the package service.
// `provider` and `version_json` must outlive the task.
core::Task<std::expected<JavaRuntime, LauncherError>> provide_java_runtime(EventSender events, bool user_java_path,
                                                                           const JavaRuntimeProvider& provider,
                                                                           const Json& version_json);

// Files of one component manifest under "runtime/jre-<name>-<key>" and its java executable; nullopt when the
// manifest has no "files" object or no java executable among them. Files whose path would leave the
// runtime folder are skipped with a log line.
std::optional<JavaRuntime> runtime_from_component_manifest(const JavaRuntimeProvider& provider,
                                                           std::string_view runtime_name, std::string_view key,
                                                           const Json& component_manifest);

// Installs a Java build from the package service into "<root>/runtime/jre-<version>" and returns its java
// executable (no files). The archive is unpacked into a temporary folder beside its target and moved into
// place once complete, so an interrupted install is never mistaken for a runtime; a SHA-256 given by the
// service for the package is checked before unpacking.
core::Task<std::expected<JavaRuntime, LauncherError>> provide_java_from_packages(
    std::optional<std::string> java_version, const JavaRuntimeProvider& provider, const Json& version_json);

}  // namespace mcl
