#pragma once
// The Forge installer. Given the install context it
//   1. reads the Forge maven metadata (the builds of each Minecraft version) and chooses a build: an exact
//      name, or for "latest" / "recommended" the first listed build that contains the promoted version;
//   2. reads the build's meta document, which names its installer (or client, or universal) artifact with a
//      digest, and makes sure that jar lies in "<root>/libraries/net/minecraftforge/installer" with that digest
//      (a jar on disk is hashed; a missing one is fetched through "<name>.part");
//   3. hands the jar to the install-profile procedure (install_profile.hpp), which returns the version JSON.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/loaders/install_profile.hpp"
#include "mc-launcher/loaders/loader_common.hpp"
#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// The Forge addresses: three documents on the files service, three artifact templates (no extension) on the
// maven repository.
struct ForgeUrls {
  std::string maven_metadata_url;      // "<files>/net/minecraftforge/forge/maven-metadata.json"
  std::string promotions_url;          // "<files>/net/minecraftforge/forge/promotions_slim.json"
  std::string meta_url_template;       // "<files>/net/minecraftforge/forge/${build}/meta.json"
  std::string installer_url_template;  // "<maven>/net/minecraftforge/forge/${version}/forge-${version}-installer"
  std::string universal_url_template;  // ... "-universal"
  std::string client_url_template;     // ... "-client"
};
ForgeUrls forge_urls(const LoaderServices& services);

// The working record of one installation.
struct ForgeInstaller {
  ProfileInstallation installation;  // root, paths, mirrors, events, cancellation, concurrency
  std::string loader_version;        // "latest", "recommended" or an exact build name
  std::string os_name;               // the target platform's ("win32" on Windows, "linux" here)
  ForgeUrls urls;
  core::http::Client http_client;  // the three documents
};
ForgeInstaller new_forge_installer(const LoaderContext& context, const LoaderServices& services,
                                   core::http::Client http_client);

// Installs Forge and returns its version JSON, or the first error (see fetch_forge_installer and
// install_from_profile). `context` and `services` must outlive the task.
core::Task<std::expected<Json, LauncherError>> install_forge(const LoaderContext& context,
                                                             const LoaderServices& services);

// Chooses the build, fetches or finds its installer jar and checks its digest; returns the jar's path.
// - a document cannot be fetched or is not JSON: LauncherError::Http (a cancelled request: Aborted);
// - the maven metadata has no array for the Minecraft version: Loader "Forge <minecraft> not supported";
// - no build: Loader "Build <candidate> not found, Available builds: <a, b, ...>";
// - a build that is not a plain file-name segment: Loader "invalid build name: <build>";
// - no usable artifact in the meta document: Loader "Invalid forge installer";
// - the download fails: its error; the jar cannot be read: Io; the digest differs: the jar is deleted and the
//   error is Loader "Invalid hash".
core::Task<std::expected<std::string, LauncherError>> fetch_forge_installer(const ForgeInstaller& installer);

// The build for `requested` among `builds` (the maven metadata's array for the Minecraft version). "latest" and
// "recommended" (exact words) take the promotion "<minecraft>-latest" / "<minecraft>-recommended" (which falls
// back to "-latest" when absent) of `promotions`, and the candidate is the first listed build containing it;
// any other text is itself the candidate. The build is the listed one equal to the candidate.
std::expected<std::string, LauncherError> choose_forge_build(const Json& builds, std::string_view requested,
                                                             std::string_view minecraft_version,
                                                             const Json& promotions);

// The artifact the meta document offers: the first of "installer", "client", "universal" whose classifier
// object has a member; its first member (in key order) gives the extension and the expected digest (empty when
// the value is no text).
struct ForgeArtifact {
  std::string classifier;
  std::string extension;
  std::string expected_hash;
  friend bool operator==(const ForgeArtifact&, const ForgeArtifact&) = default;
};
std::optional<ForgeArtifact> choose_forge_artifact(const Json& meta);

// Checks the installer jar at `path` against `expected`: 32 hexadecimal characters are an MD5 digest, 40 a
// SHA-1 one, compared exactly (lower case). A jar that cannot be read is LauncherError::Io; a digest that
// differs, or an expected text of another length, deletes the jar and is Loader "Invalid hash". Blocking.
std::expected<void, LauncherError> check_installer_digest(const std::string& path, std::string_view expected);

}  // namespace mcl
