/*
 * Installs a Fabric-family loader from its metadata service. install_fabric_like fetches the
 * versions document, checks the Minecraft version, chooses a build, fetches and stores that
 * build's profile, then downloads the libraries missing on disk and returns the profile. The
 * selection helpers return pointers into the parsed JSON, so the document must outlive them;
 * choose_loader_build copies the version string out for that reason. Failed metadata requests end
 * the installation, whereas a failed size probe only leaves a size unknown.
 */
#include "mc-launcher/loaders/fabric_like.hpp"

#include <set>
#include <utility>

#include <asio/this_coro.hpp>

#include "mc-launcher/download/download.hpp"

namespace mcl {
namespace {

constexpr std::uint64_t kProbeTimeoutMs = 10'000;
constexpr std::uint64_t kDownloadTimeoutMs = 10'000;
constexpr std::string_view kLibrariesLabel = "libraries";

const std::string* version_member(const Json& element) { return string_member(element, "version"); }

// A document that is not an object, or has no "game" array, supports no version at all, so a
// malformed answer ends in the "doesn't support" error.
bool supports(const Json& versions, std::string_view minecraft_version) {
  const auto game = versions.is_object() ? versions.find("game") : versions.end();
  if (game == versions.end() || !game->is_array()) return false;
  for (const auto& element : *game) {
    const std::string* version = version_member(element);
    if (version && *version == minecraft_version) return true;
  }
  return false;
}

// Replaces the first occurrence only and leaves the text alone when there is none.
void replace_first(std::string& text, std::string_view what, std::string_view with) {
  if (const auto at = text.find(what); at != std::string::npos) text.replace(at, what.size(), with);
}

// The download list of the profile's libraries (step by step, one size probe at a time), with one progress
// event per library whatever happens to it.
struct LibraryPlan {
  std::vector<DownloadItem> items;
  // Sum of the sizes the probes could tell, so it can be lower than what is really downloaded.
  std::uint64_t total_bytes = 0;
};

core::Task<LibraryPlan> plan_libraries(const Json& libraries, const FabricLikeInstaller& installer,
                                       const Downloader& downloader) {
  LibraryPlan plan;
  std::set<std::string> queued;  // a library listed twice is probed and fetched once
  const std::size_t count = libraries.is_array() ? libraries.size() : 0;
  for (std::size_t index = 0; index < count; ++index) {
    const Json& library = libraries[index];
    const bool has_rules = library.is_object() && library.contains("rules");
    // A library with a "rules" member is not planned for download, whatever the rules say, but it
    // still gets its progress event.
    if (!has_rules) {
      const std::string name = string_or_empty(library, "name");
      // No probe is made for a name that locate_library cannot place, a file already queued or a
      // file already on disk. Only the presence of the file counts here, not its content.
      if (auto location = locate_library(installer.root, name);
          location && !queued.contains(location->file) && !exists_no_follow(location->file)) {
        // Must come before the item is built, as that moves the path out of location.
        queued.insert(location->file);
        // Nothing is put between the library's url and the Maven directory, so the url has to
        // bring its own trailing slash: "BASE/" with "org/x/1.0" and "x-1.0.jar" gives
        // "BASE/org/x/1.0/x-1.0.jar".
        std::string url = string_or_empty(library, "url") + location->maven_dir + "/" + location->maven_file;
        // A probe without a result does not drop the library. Three probes giving 300, nothing and
        // 200 leave three items, the second with size 0, and a total of 500.
        const auto size = co_await fetch_url(downloader, url, kProbeTimeoutMs);
        if (size) plan.total_bytes += *size;
        plan.items.push_back(DownloadItem{
            .size = size.value_or(0),
            .url = std::move(url),
            .path = std::move(location->file),
            .parent = std::move(location->dir),
            .label = std::string(kLibrariesLabel),
            .executable = std::nullopt,
            .sha1 = std::nullopt,
            .root = installer.root,
        });
      }
    }
    // The index counts from zero, so three libraries report 0, 1 and 2 of 3.
    installer.events.send(LauncherEvent::VerifyProgress{std::string(kLibrariesLabel), index, count});
  }
  co_return plan;
}

}  // namespace

FabricLikeInstaller new_fabric_like_installer(const LoaderContext& context, std::string meta_versions_url,
                                              std::string profile_url_template, std::string display_name,
                                              bool skip_beta, EventSender events, core::CancellationToken cancel,
                                              core::http::Client http_client) {
  // Takes copies of the root and both versions from the context. The concurrency of 5 is a default
  // that the dispatch may overwrite before the installation starts.
  return FabricLikeInstaller{
      .root = context.root,
      .minecraft_version = context.minecraft_version,
      .loader_version = context.loader_version,
      .meta_versions_url = std::move(meta_versions_url),
      .profile_url_template = std::move(profile_url_template),
      .display_name = std::move(display_name),
      .http_client = std::move(http_client),
      .events = std::move(events),
      .cancel = std::move(cancel),
      .concurrency = 5,
      .skip_beta = skip_beta,
  };
}

// Accepts null so that the result of a search can be passed on directly; a null element and one
// without a version both give nullopt.
std::optional<std::string> json_version_string(const Json* element) {
  if (element == nullptr) return std::nullopt;
  const std::string* version = version_member(*element);
  if (version == nullptr) return std::nullopt;
  return *version;
}

const Json* first_stable_loader_version(const Json& loaders) {
  if (!loaders.is_array()) return nullptr;
  for (const auto& element : loaders) {
    const std::string* version = version_member(element);
    // A plain substring test: "0.20.0-beta.1" is passed over and "0.19.2" taken. An element
    // without a version is accepted too, and json_version_string then yields nullopt for it.
    if (version == nullptr || version->find("beta") == std::string::npos) return &element;
  }
  return nullptr;
}

const Json* find_loader_version(const Json& loaders, std::string_view build) {
  if (!loaders.is_array()) return nullptr;
  for (const auto& element : loaders) {
    const std::string* version = version_member(element);
    if (version != nullptr && *version == build) return &element;
  }
  return nullptr;
}

std::vector<std::string> collect_loader_versions(const Json& loaders) {
  std::vector<std::string> out;
  if (!loaders.is_array()) return out;
  for (const auto& element : loaders) {
    if (const std::string* version = version_member(element)) out.push_back(*version);
  }
  return out;
}

// Relies on the order of the document and compares no version numbers. For the list
// "0.20.0-beta.1", "0.19.2", "recommended" gives "0.19.2" with skip_beta and "0.20.0-beta.1"
// without, while "latest" gives "0.20.0-beta.1" in both cases. Any other request must equal a
// listed version exactly, and an empty list gives nullopt.
std::optional<std::string> choose_loader_build(const Json& loaders, std::string_view requested, bool skip_beta) {
  const Json* first = loaders.is_array() && !loaders.empty() ? &loaders.front() : nullptr;
  if (requested == "recommended") {
    return json_version_string(skip_beta ? first_stable_loader_version(loaders) : first);
  }
  if (requested == "latest") return json_version_string(first);
  return json_version_string(find_loader_version(loaders, requested));
}

core::Task<std::expected<Json, LauncherError>> install_fabric_like(FabricLikeInstaller installer,
                                                                   const LoaderContext& context) {
  // The versions document: is the Minecraft version supported, and which build is wanted.
  auto versions = co_await fetch_json(installer.http_client, installer.meta_versions_url, installer.cancel);
  if (!versions) co_return std::unexpected(std::move(versions.error()));
  if (!supports(*versions, installer.minecraft_version)) {
    co_return std::unexpected(
        LauncherError::loader(installer.display_name + " doesn't support Minecraft " + installer.minecraft_version));
  }
  Json loaders = Json::array();
  // The array is moved out of the document, which is not read again. If "loader" is missing or no
  // array, the list stays empty and every request ends in the "not found" error below.
  if (const auto it = versions->find("loader"); it != versions->end() && it->is_array()) loaders = std::move(*it);
  const auto build = choose_loader_build(loaders, installer.loader_version, installer.skip_beta);
  if (!build) {
    co_return std::unexpected(LauncherError::loader(installer.display_name + " Loader " + installer.loader_version +
                                                    " not found, Available builds: " +
                                                    join(collect_loader_versions(loaders), ", ")));
  }

  // The build's launcher profile, stored beside a copy of the client jar.
  std::string profile_url = installer.profile_url_template;
  // With Minecraft 1.20.1 and build 0.15.0, "loader/${version}/${build}/profile/json" becomes
  // "loader/1.20.1/0.15.0/profile/json".
  replace_first(profile_url, "${build}", *build);
  replace_first(profile_url, "${version}", installer.minecraft_version);
  auto profile = co_await fetch_json(installer.http_client, std::move(profile_url), installer.cancel);
  if (!profile) co_return std::unexpected(std::move(profile.error()));

  // Captures locals by reference, which holds because the job is awaited before this coroutine
  // goes on, and its frame keeps them alive meanwhile.
  auto store = [&installer, &context, &profile] {
    return write_version_json(installer.root, *profile, context.client_jar_path);
  };
  auto stored = co_await run_blocking_job(store);
  // The profile is stored before any library is fetched, so a batch cancelled later leaves it on
  // disk although the installation reports an error.
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  // Its libraries: those not on disk are probed one after the other, then fetched together.
  if (!profile->is_object() || !profile->contains("libraries")) co_return std::move(*profile);
  auto executor = co_await asio::this_coro::executor;
  const Downloader downloader = new_installer_downloader(executor, installer.events, installer.cancel);
  // The libraries are read in place inside the profile, so the profile may be moved into the
  // result only after this await.
  LibraryPlan plan = co_await plan_libraries(profile->at("libraries"), installer, downloader);
  // Empty when each library is on disk, has rules or could not be located; the profile is then
  // returned without a download batch.
  if (!plan.items.empty()) {
    auto fetched = co_await download_library_files(downloader, std::move(plan.items), plan.total_bytes,
                                                   installer.concurrency, kDownloadTimeoutMs);
    // Libraries that could not be fetched do not fail the installation; a cancelled batch does.
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  }
  co_return std::move(*profile);
}

}  // namespace mcl
