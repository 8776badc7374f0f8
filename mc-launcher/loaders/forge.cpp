/*
 * Turns a requested Forge build into an installer jar on disk, then passes the jar to the
 * install-profile procedure. The choosing functions work on parsed JSON alone, while
 * fetch_forge_installer makes the requests in a fixed order, because each answer supplies what the
 * next step needs: the build list, the promotions, the build's meta document, then the jar. The
 * first error ends the sequence and is returned as a value. Hashing and moving files go through
 * run_blocking_job, which keeps disk work out of the coroutine itself.
 */
#include "mc-launcher/loaders/forge.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <asio/this_coro.hpp>

#include "mc-launcher/download/download.hpp"
#include "mc-launcher/util/hash.hpp"

namespace mcl {
namespace {

// Begins and ends with a slash, so the service bases are joined without one and document names are
// appended directly.
constexpr std::string_view kForgePath = "/net/minecraftforge/forge/";

// The promoted version text for "latest" or "recommended"; nullopt when there is none that is a text.
std::optional<std::string> promoted_version(const Json& promotions, std::string_view requested,
                                            std::string_view minecraft_version) {
  const Json* promos = json_member(promotions, "promos");
  if (promos == nullptr) return std::nullopt;
  const std::string prefix(minecraft_version);
  const Json* value = json_member(*promos, prefix + "-" + std::string(requested));
  // The fallback goes one way: without "1.20.1-recommended" the key "1.20.1-latest" is tried, but
  // "latest" never turns to "recommended". A key that is present with a value other than text does
  // not fall back; it gives nullopt.
  if (value == nullptr && requested == "recommended") value = json_member(*promos, prefix + "-latest");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

ForgeUrls forge_urls(const LoaderServices& services) {
  const std::string files = services.forge_files_base + std::string(kForgePath);
  const std::string artifact =
      services.forge_maven_base + std::string(kForgePath) + "${version}/forge-${version}-";
  // The placeholders stay in the text until fetch_forge_installer puts the chosen build into both
  // kinds. Build "1.20.1-47.2.0" gives ".../1.20.1-47.2.0/forge-1.20.1-47.2.0-installer", to which
  // the extension is then added.
  return ForgeUrls{
      .maven_metadata_url = files + "maven-metadata.json",
      .promotions_url = files + "promotions_slim.json",
      .meta_url_template = files + "${build}/meta.json",
      .installer_url_template = artifact + "installer",
      .universal_url_template = artifact + "universal",
      .client_url_template = artifact + "client",
  };
}

ForgeInstaller new_forge_installer(const LoaderContext& context, const LoaderServices& services,
                                   core::http::Client http_client) {
  // Designated initializers have to follow the declaration order of ForgeInstaller, so a field
  // moved there must be moved here too.
  return ForgeInstaller{
      .installation = new_profile_installation(context, services),
      .loader_version = context.loader_version,
      .os_name = context.platform.os_name,
      .urls = forge_urls(services),
      .http_client = std::move(http_client),
  };
}

// Works in two passes: the first forms a candidate, the second accepts it only if it is listed.
// With "recommended", a promotion "47.2.0" and the builds "1.20.1-47.1.0" and "1.20.1-47.2.0", the
// candidate is the second build.
std::expected<std::string, LauncherError> choose_forge_build(const Json& builds, std::string_view requested,
                                                             std::string_view minecraft_version,
                                                             const Json& promotions) {
  const std::vector<std::string> listed = collect_json_strings(builds);
  std::optional<std::string> candidate;
  if (requested == "latest" || requested == "recommended") {
    if (const auto promoted = promoted_version(promotions, requested, minecraft_version)) {
      for (const auto& build : listed) {
        if (build.find(*promoted) != std::string::npos) {
          candidate = build;
          break;
        }
      }
    }
  } else {
    candidate = std::string(requested);
  }
  // An exact request becomes a candidate unchecked, so this pass is what refuses unknown names.
  // Without a usable promotion there is no candidate, nothing matches, and the message carries an
  // empty build name.
  for (const auto& build : listed) {
    if (candidate && build == *candidate) {
      // The name becomes part of addresses and, through them, of the jar's file name, so it must
      // be a single plain segment.
      if (!is_plain_name(build)) return std::unexpected(LauncherError::loader("invalid build name"));
      return build;
    }
  }
  return std::unexpected(LauncherError::loader("Build " + candidate.value_or("") +
                                               " not found, Available builds: " + join(listed, ", ")));
}

std::optional<ForgeArtifact> choose_forge_artifact(const Json& meta) {
  const Json* classifiers = json_member(meta, "classifiers");
  if (classifiers == nullptr) return std::nullopt;
  // The order is the preference: "client" is looked at only when "installer" is absent, is no
  // object or is empty.
  for (const char* classifier : {"installer", "client", "universal"}) {
    const Json* files = json_member(*classifiers, classifier);
    // The test for an empty object also protects the next step, which reads the first member
    // without checking for the end.
    if (files == nullptr || !files->is_object() || files->empty()) continue;
    const auto first = files->begin();  // members are held in key order
    return ForgeArtifact{
        .classifier = classifier,
        .extension = first.key(),
        .expected_hash = first->is_string() ? first->get<std::string>() : std::string(),
    };
  }
  return std::nullopt;
}

std::expected<void, LauncherError> check_installer_digest(const std::string& path, std::string_view expected) {
  // A text of any other length selects SHA-1 here only so that the file is still read; the length
  // test below refuses it whatever the digest is. An unreadable jar is therefore reported as Io
  // first.
  const HashAlgorithm algorithm = expected.size() == 32 ? HashAlgorithm::Md5 : HashAlgorithm::Sha1;
  const auto digest = hash_file(path, algorithm);
  if (!digest) return std::unexpected(LauncherError::io(digest.error(), digest.error().message() + " (" + path + ")"));
  if ((expected.size() == 32 || expected.size() == 40) && *digest == expected) return {};
  // fetch_forge_installer uses a jar it finds on disk, so a bad one left there would fail every
  // later attempt. A failed removal is ignored and "Invalid hash" is reported all the same.
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return std::unexpected(LauncherError::loader("Invalid hash"));
}

core::Task<std::expected<std::string, LauncherError>> fetch_forge_installer(const ForgeInstaller& installer) {
  // Both references point into `installer`, which must stay alive until this task ends;
  // install_forge keeps it in its own frame.
  const ProfileInstallation& target = installer.installation;
  const std::string& minecraft = target.minecraft_version;

  // The builds of the Minecraft version, and the one wanted.
  auto metadata = co_await fetch_json(installer.http_client, installer.urls.maven_metadata_url, target.cancel);
  if (!metadata) co_return std::unexpected(std::move(metadata.error()));
  const Json* builds = json_member(*metadata, minecraft);
  if (builds == nullptr || !builds->is_array()) {
    co_return std::unexpected(LauncherError::loader("Forge " + minecraft + " not supported"));
  }
  // Stays null for an exact build name; choose_forge_build reads the promotions only for the two
  // words, which saves a request.
  Json promotions;
  if (installer.loader_version == "latest" || installer.loader_version == "recommended") {
    auto fetched = co_await fetch_json(installer.http_client, installer.urls.promotions_url, target.cancel);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
    promotions = std::move(*fetched);
  }
  auto build = choose_forge_build(*builds, installer.loader_version, minecraft, promotions);
  if (!build) co_return std::unexpected(std::move(build.error()));

  // The build's installer artifact and its digest.
  std::string meta_url = installer.urls.meta_url_template;
  replace_all(meta_url, "${build}", *build);
  auto meta = co_await fetch_json(installer.http_client, std::move(meta_url), target.cancel);
  if (!meta) co_return std::unexpected(std::move(meta.error()));
  const auto artifact = choose_forge_artifact(*meta);
  if (!artifact) co_return std::unexpected(LauncherError::loader("Invalid forge installer"));
  std::string url = artifact->classifier == "installer" ? installer.urls.installer_url_template
                    : artifact->classifier == "client"  ? installer.urls.client_url_template
                                                        : installer.urls.universal_url_template;
  replace_all(url, "${version}", *build);
  url += "." + artifact->extension;

  const std::string folder = target.root + "/libraries/net/minecraftforge/installer";
  const std::string file_name = url.substr(url.rfind('/') + 1);
  // The extension comes from the meta document, so the finished name is checked before it becomes
  // part of a path.
  if (!is_plain_name(file_name)) co_return std::unexpected(LauncherError::loader("Invalid forge installer"));
  std::string path = folder + "/" + file_name;
  const std::string expected = artifact->expected_hash;

  // A jar on disk is hashed; a missing one is fetched beside its place, hashed, then moved into place.
  if (exists_no_follow(path)) {
    auto check = [&path, &expected] { return check_installer_digest(path, expected); };
    auto checked = co_await run_blocking_job(check);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return path;
  }
  auto executor = co_await asio::this_coro::executor;
  const Downloader downloader = new_installer_downloader(executor, target.events, target.cancel);
  // `url` is given away here; `file_name` and `path` were derived from it beforehand.
  auto part = co_await download_part(downloader, std::move(url), target.root, folder, file_name);
  if (!part) co_return std::unexpected(std::move(part.error()));
  // The digest is checked on the part file, so a downloaded jar reaches `path` only after it
  // matched. The check itself deletes the part on a wrong digest; remove_part also covers one that
  // could not be read.
  auto check_and_place = [&target, &part, &path, &expected]() -> std::expected<void, LauncherError> {
    if (auto checked = check_installer_digest(*part, expected); !checked) {
      remove_part(target.root, *part);
      return checked;
    }
    return place_part(target.root, *part, path);
  };
  auto placed = co_await run_blocking_job(check_and_place);
  if (!placed) co_return std::unexpected(std::move(placed.error()));
  co_return path;
}

core::Task<std::expected<Json, LauncherError>> install_forge(const LoaderContext& context,
                                                             const LoaderServices& services) {
  auto executor = co_await asio::this_coro::executor;
  const ForgeInstaller installer = new_forge_installer(context, services, new_installer_client(executor, services));
  auto jar = co_await fetch_forge_installer(installer);
  if (!jar) co_return std::unexpected(std::move(jar.error()));
  const InstallProfilePolicy policy = forge_policy();
  // The procedure takes the installation record and the policy by reference; both live in this
  // frame until it has finished.
  co_return co_await install_from_profile(installer.installation, std::move(*jar), policy);
}

}  // namespace mcl
