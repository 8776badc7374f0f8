/*
 * Turns a Minecraft version and a requested build name into an installed NeoForge profile. The
 * coroutine install_neoforge drives the work: it gathers context, addresses and HTTP client in one
 * record, fetches both version lists, has choose_neoforge_build pick a build, and gets the
 * installer jar in place before install_from_profile takes over. The legacy_line flag set with the
 * choice later selects both the download address and the profile policy, so build and flag must
 * travel together. The filtering and choosing functions work on JSON and text alone, without I/O.
 * A failed step ends the task with its error.
 */
#include "mc-launcher/loaders/neoforge.hpp"

#include <utility>

#include <asio/this_coro.hpp>

#include "mc-launcher/download/download.hpp"

namespace mcl {
namespace {


// A version list document's "versions" array (null when it has none).
Json versions_of(const Json& document) {
  // A "versions" member of another type counts as missing, so callers see either an array or null.
  const Json* versions = json_member(document, "versions");
  return versions != nullptr && versions->is_array() ? *versions : Json();
}

}  // namespace

NeoForgeUrls neoforge_urls(const LoaderServices& services) {
  const std::string& base = services.neoforge_maven_base;
  return NeoForgeUrls{
      .legacy_versions_url = base + "/api/maven/versions/releases/net/neoforged/forge",
      .versions_url = base + "/api/maven/versions/releases/net/neoforged/neoforge",
      .legacy_installer_url = base + "/releases/net/neoforged/forge/${version}/forge-${version}-installer.jar",
      .installer_url = base + "/releases/net/neoforged/neoforge/${version}/neoforge-${version}-installer.jar",
  };
}

NeoForgeInstaller new_neoforge_installer(const LoaderContext& context, const LoaderServices& services,
                                         core::http::Client http_client) {
  return NeoForgeInstaller{
      .installation = new_profile_installation(context, services),
      .loader_version = context.loader_version,
      .urls = neoforge_urls(services),
      .http_client = std::move(http_client),
  };
}

std::vector<std::string> filter_versions_matching(const Json& versions, std::string_view text) {
  std::vector<std::string> out;
  for (auto& version : collect_json_strings(versions)) {
    if (version.find(text) != std::string::npos) out.push_back(std::move(version));
  }
  return out;
}

std::vector<std::string> filter_versions_by_prefix(const Json& versions, std::string_view prefix) {
  std::vector<std::string> out;
  for (auto& version : collect_json_strings(versions)) {
    // The character after the prefix must be a dot: for "20.4", "20.4.80" stays while "20.40.1"
    // has '0' there and goes. The size test comes first so that a version equal to the prefix is
    // kept.
    const bool same_line = version.starts_with(prefix) && (version.size() == prefix.size() || version[prefix.size()] == '.');
    if (same_line) out.push_back(std::move(version));
  }
  return out;
}

std::string neoforge_version_prefix(std::string_view minecraft_version) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = minecraft_version.find('.', start);
    // The last part has no dot after it and takes the rest of the text. A trailing dot gives an
    // empty last part: "1.21." splits into "1", "21" and "", and the empty patch then becomes "0".
    parts.push_back(minecraft_version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const std::string_view minor = parts.size() > 1 ? parts[1] : std::string_view();
  const std::string_view patch = parts.size() > 2 && !parts[2].empty() ? parts[2] : std::string_view("0");
  return std::string(minor) + "." + std::string(patch);
}

std::expected<NeoForgeBuild, LauncherError> choose_neoforge_build(const Json& legacy_versions,
                                                                  const Json& current_versions,
                                                                  std::string_view minecraft_version,
                                                                  std::string_view requested) {
  bool legacy_line = true;
  // The dash ends the Minecraft version: "1.20-" is not found in "1.20.1-47.1.106", whereas a bare
  // "1.20" would be.
  std::vector<std::string> candidates = filter_versions_matching(legacy_versions, std::string(minecraft_version) + "-");
  if (candidates.empty()) {
    legacy_line = false;
    candidates = filter_versions_by_prefix(current_versions, neoforge_version_prefix(minecraft_version));
    if (candidates.empty()) {
      return std::unexpected(
          LauncherError::loader("NeoForge doesn't support Minecraft " + std::string(minecraft_version)));
    }
  }
  std::optional<std::string> build;
  if (requested == "latest" || requested == "recommended") {
    // The candidates keep the order of the fetched list and are not sorted here, so the newest
    // build is taken only if the list ends with it. The list is not empty at this point, which
    // back() needs.
    build = candidates.back();
  } else {
    for (const auto& candidate : candidates) {
      if (candidate == requested) {
        build = candidate;
        break;
      }
    }
  }
  if (!build) {
    return std::unexpected(LauncherError::loader("NeoForge Loader " + std::string(requested) +
                                                 " not found, Available builds: " + join(candidates, ", ")));
  }
  // The name comes from a fetched list and becomes part of a URL and of a file path, so it is
  // checked before it leaves this function.
  if (!is_plain_name(*build)) return std::unexpected(LauncherError::loader("invalid build name"));
  return NeoForgeBuild{std::move(*build), legacy_line};
}

core::Task<std::expected<Json, LauncherError>> install_neoforge(const LoaderContext& context,
                                                                const LoaderServices& services) {
  auto executor = co_await asio::this_coro::executor;
  // The record lives in the coroutine frame, so `target`, a reference into it, stays valid across
  // each co_await below.
  const NeoForgeInstaller installer =
      new_neoforge_installer(context, services, new_installer_client(executor, services));
  const ProfileInstallation& target = installer.installation;

  // Both lists, one after the other, before anything is chosen.
  auto legacy = co_await fetch_json(installer.http_client, installer.urls.legacy_versions_url, target.cancel);
  if (!legacy) co_return std::unexpected(std::move(legacy.error()));
  auto current = co_await fetch_json(installer.http_client, installer.urls.versions_url, target.cancel);
  if (!current) co_return std::unexpected(std::move(current.error()));
  auto chosen =
      choose_neoforge_build(versions_of(*legacy), versions_of(*current), target.minecraft_version, installer.loader_version);
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));

  // The installer jar: used as it is when present (its install profile is read next, and a jar the zip reader
  // refuses is deleted then), else fetched beside its place and moved in.
  std::string url = chosen->legacy_line ? installer.urls.legacy_installer_url : installer.urls.installer_url;
  // The version stands in both the folder and the file name of the address: build 21.1.77 gives
  // "/21.1.77/neoforge-21.1.77-installer.jar".
  replace_all(url, "${version}", chosen->build);
  const std::string folder = target.root + "/libraries/net/neoforged/installer";
  const std::string file_name = "neoForge-" + chosen->build + "-installer.jar";
  std::string path = folder + "/" + file_name;
  if (!exists_no_follow(path)) {
    const Downloader downloader = new_installer_downloader(executor, target.events, target.cancel);
    auto part = co_await download_part(downloader, std::move(url), target.root, folder, file_name);
    if (!part) co_return std::unexpected(std::move(part.error()));
    // The job borrows its captures by reference. They outlive it because the coroutine awaits the
    // job before leaving this block.
    auto place = [&target, &part, &path] { return place_part(target.root, *part, path); };
    if (auto placed = co_await run_blocking_job(place); !placed) co_return std::unexpected(std::move(placed.error()));
  }

  // The policy must match the line the build came from, since the two lines are published as
  // different artifacts.
  const InstallProfilePolicy policy = neoforge_policy(chosen->legacy_line);
  co_return co_await install_from_profile(target, std::move(path), policy);
}

}  // namespace mcl
