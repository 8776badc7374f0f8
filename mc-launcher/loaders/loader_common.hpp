#pragma once
// What every mod-loader installer shares: the install context built once by the loader step of the
// preparation, the addresses of the loaders' public services, the installers' HTTP client, the readers of an
// installer jar, the writer of a loader's version JSON and the download of a loader's libraries.
//
// An installer puts everything it writes (version JSON, jar copy, libraries) below the context's `root`, the
// loader folder; the vanilla client jar and version JSON of the game data folder are only read.

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "core/http/http.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/download/download.hpp"
#include "mc-launcher/loaders/loader_settings.hpp"
#include "mc-launcher/minecraft/json.hpp"
#include "mc-launcher/minecraft/platform_profile.hpp"
#include "mc-launcher/types/launch_options.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// The loaders' public services, each a full base address with its scheme (the paths of each installer are
// appended to it), and the limits of the installers' own requests. Defaults: the build settings.
struct LoaderServices {
  std::string fabric_meta_base{build_settings::kFabricMetaBase};
  std::string legacyfabric_meta_base{build_settings::kLegacyFabricMetaBase};
  std::string quilt_meta_base{build_settings::kQuiltMetaBase};
  // Forge: the files service (maven metadata, promotions, build meta documents) and the maven repository
  // (installer artifacts). NeoForge: the maven repository (versions API, installers below "/releases").
  std::string forge_files_base{build_settings::kForgeFilesBase};
  std::string forge_maven_base{build_settings::kForgeMavenBase};
  std::string neoforge_maven_base{build_settings::kNeoForgeMavenBase};
  // The other repositories probed for a Forge or NeoForge library (maven_mirrors gives the order).
  std::string creeperhost_maven_base{build_settings::kCreeperHostMavenBase};
  std::string mojang_libraries_base{build_settings::kMojangLibrariesBase};
  std::string maven_central_base{build_settings::kMavenCentralBase};
  // An installer's metadata requests have no limit on a whole exchange, but fail when no connection is made
  // within `connect` or when the service sends nothing for `read` (and race the launch's cancellation).
  core::http::Timeouts request_timeouts{std::chrono::seconds(15), std::chrono::seconds(30), std::chrono::seconds(0)};
  // How long an install processor's output is still read once the processor has ended (a process it left
  // behind may hold its pipes open).
  std::chrono::milliseconds processor_drain_limit{2000};
};

// The repositories a Forge or NeoForge library is looked for in, in this order: the Forge maven repository,
// the NeoForge one below "/releases", the CreeperHost mirror, the game's libraries service and Maven Central
// below "/maven2".
std::vector<std::string> maven_mirrors(const LoaderServices& services);

// The values of the current preparation that an installer needs. Installers get it by reference for the time
// they run and copy what they keep.
struct LoaderContext {
  std::string root;               // the loader folder: "<data>/<loader folder>", as text, not normalised
  std::string minecraft_version;  // the resolved version id
  std::string loader_version;     // "latest", "recommended" or an exact build name
  std::string java_path;          // the Java executable for install processors
  std::string client_jar_path;    // "<data>/versions/<id>/<id>.jar": the vanilla client jar (read only)
  std::string version_json_path;  // "<data>/versions/<id>/<id>.json": the vanilla version JSON (read only)
  EventSender events;
  core::CancellationToken cancel;
  std::uint32_t concurrency = 1;  // parallel library downloads, at least 1
  LoaderKind kind = LoaderKind::None;
  // The platform the installation is for: its OS name decides library rules and natives, its class-path
  // separator the install processors' command lines. Set by the loader step (the host's by default).
  TargetPlatform platform = host_platform();
};

// Gathers the ten values; checks nothing.
LoaderContext new_loader_context(std::string root, std::string_view minecraft_version, std::string loader_version,
                                 std::string_view java_path, std::string client_jar_path,
                                 std::string version_json_path, EventSender events, core::CancellationToken cancel,
                                 std::uint32_t concurrency, LoaderKind kind);

// The downloader of an installer's files: a client with default settings, the launch's events and
// cancellation, retries from 500 ms.
Downloader new_installer_downloader(asio::any_io_executor executor, EventSender events,
                                    core::CancellationToken cancel);

// An HTTP client for an installer's metadata requests, with the services' request limits.
core::http::Client new_installer_client(asio::any_io_executor executor, const LoaderServices& services);

// Runs `job`, which returns a std::expected<..., LauncherError>, on the blocking pool and resumes with its
// result; a job that throws there is LauncherError::Process with the failure's text.
template <class Job, class Result = std::invoke_result_t<Job>>
core::Task<Result> run_blocking_job(Job job) {
  try {
    co_return co_await core::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(LauncherError::process(e.what()));
  } catch (...) {
    co_return std::unexpected(LauncherError::process("background task failed"));
  }
}

// GETs `url` and reads the body as one JSON document; the status is not looked at. A request that cannot be
// sent, or a body that is not JSON, is LauncherError::Http with the client's or the reader's text; a
// cancellation of `cancel` is LauncherError::Aborted.
core::Task<std::expected<Json, LauncherError>> fetch_json(core::http::Client client, std::string url,
                                                          core::CancellationToken cancel);

// ---- Small helpers shared by the installers ---------------------------------------------------------------

// The member readers of core/json: nullptr when `value` is no object, lacks the member or holds another type.
inline const Json* json_member(const Json& value, std::string_view key) { return core::json::member(value, key); }
using core::json::array_member;
using core::json::string_member;
// The same text, or the empty text.
std::string string_or_empty(const Json& value, std::string_view key);
// The string elements of an array, in order; others are left out (nothing for a value that is no array).
inline std::vector<std::string> collect_json_strings(const Json& values) { return core::json::string_elements(values); }
std::string join(const std::vector<std::string>& items, std::string_view separator);
// Replaces every occurrence of `what` (not empty) in `text`, left to right; a replacement is not searched again.
void replace_all(std::string& text, std::string_view what, std::string_view with);
// True when anything (a link included, followed or not) stands at `path`.
bool exists_no_follow(const std::string& path);

// ---- Installer jars -------------------------------------------------------------------------------------
// Each call is one job on the blocking pool that opens the archive, reads what it needs and closes it. A file
// that cannot be opened is LauncherError::Io, anything the zip reader refuses LauncherError::Archive, a job
// that fails on the pool LauncherError::Process.

// The decompressed bytes of the entry named exactly `entry`; nullopt when there is none.
core::Task<std::expected<std::optional<std::string>, LauncherError>> read_jar_entry(std::string jar,
                                                                                    std::string entry);

// The entry parsed as one JSON document (blanks around it allowed); nullopt when there is none. Bytes that are
// not JSON are LauncherError::Json with the reader's text.
core::Task<std::expected<std::optional<Json>, LauncherError>> read_jar_json_entry(std::string jar, std::string entry);

// The names of the archive's file entries (folders left out) that contain `text`, in archive order; an empty
// text keeps them all.
core::Task<std::expected<std::vector<std::string>, LauncherError>> list_jar_entries_containing(std::string jar,
                                                                                              std::string text);

// ---- Version JSON ---------------------------------------------------------------------------------------

// True when `name` can name a folder or a file by itself: not empty, not "." or "..", and free of '/', '\',
// NUL and control characters.
bool is_plain_name(std::string_view name);
// A version id from a profile must be a plain name.
inline bool is_safe_version_id(std::string_view id) { return is_plain_name(id); }

// The version JSON as written: four spaces per level, one member or element per line, keys in ascending byte
// order, "{}" and "[]" for empty containers, other characters than JSON's escapes as they are, no final line
// break.
std::string version_json_text(const Json& version);

// Stores a loader's version JSON under "<root>/versions/<id>": "<id>.json" and a copy of the vanilla client jar
// as "<id>.jar", each written beside its target and renamed over it, both reached from `root` without following
// a link below it (one standing for a folder on the way is replaced by a real folder, one at a file's place is
// replaced, never written through). Without a string "id" nothing is written
// and the call succeeds. An unsafe id is LauncherError::Loader "unsafe version id in loader profile". A folder
// or JSON file that cannot be written is LauncherError::Io; so is a failed jar copy, unless a jar is already in
// place (it is then kept). Blocking.
std::expected<void, LauncherError> write_version_json(std::string_view root, const Json& version,
                                                      std::string_view client_jar_path);

// ---- Libraries ------------------------------------------------------------------------------------------

// Where the library `coordinate` lies below "<root>/libraries": its maven folder and file name (`suffix` and
// `extension` as maven_path takes them), once the relative path has passed the safe join. nullopt (after the
// warning "[loader] coordonnee maven refusee : <coordinate>") when it would leave the folder.
struct LibraryLocation {
  std::string dir;   // "<root>/libraries/<maven dir>"
  std::string file;  // "<dir>/<maven file>"
  std::string maven_dir;
  std::string maven_file;
};
std::optional<LibraryLocation> locate_library(std::string_view root, std::string_view coordinate,
                                              std::optional<std::string_view> suffix = std::nullopt,
                                              std::optional<std::string_view> extension = std::nullopt);
// The same without the warning, for callers that report the refusal their own way.
std::optional<LibraryLocation> library_location(std::string_view root, std::string_view coordinate,
                                                std::optional<std::string_view> suffix = std::nullopt,
                                                std::optional<std::string_view> extension = std::nullopt);

// LauncherError::Loader "unsafe maven coordinate" (the coordinate comes from a profile: it is not quoted).
LauncherError unsafe_coordinate();

// Writes `bytes` to the file `relative` ('/'-separated, already checked) below `folder`, making `folder` and the
// folders between. Whatever stood at the file's place (a file, a link) is replaced, and no link below `folder`
// is ever followed. Blocking. A failure is LauncherError::Io.
std::expected<void, LauncherError> write_file_below(const std::string& folder, std::string_view relative,
                                                    std::string_view bytes);

// Downloads library files through "<path>.part": each item is fetched to its path plus ".part" and renamed into
// place once the batch reports it fetched; the ".part" of a failed item is removed, and so is every ".part" of
// the batch when it ends with LauncherError::Aborted. Each item names its `root` (the loader's data folder):
// every step (removal, download, rename) reaches the files from it without following a link, so whatever stood
// at a ".part" path (a leftover, a link) is replaced, never written through, and the rename replaces a link at
// the final path instead of following it. An existing file is never truncated by a failing download. Items are
// fetched once per path: a later item for a path already listed is dropped (and its size taken off
// `total_bytes`). Returns the failed items (with their final paths) or the batch's error.
core::Task<std::expected<std::vector<DownloadFailure>, LauncherError>> download_library_files(
    const Downloader& downloader, std::vector<DownloadItem> items, std::uint64_t total_bytes,
    std::uint32_t concurrency, std::uint64_t timeout_ms);

// One installer jar fetched through "<folder>/<file_name>.part" with `download_to_file` (one attempt), `folder`
// lying below `root` (reached from it as `download_library_files` does): whatever stood at the ".part" path is
// removed first; on any failure the ".part" is removed again. Returns the ".part" path, which the caller checks
// and then moves into place with `place_part`.
core::Task<std::expected<std::string, LauncherError>> download_part(const Downloader& downloader, std::string url,
                                                                    std::string root, std::string folder,
                                                                    std::string file_name);

// Renames the ".part" file `part` to `target`, both below `root` (a link at `target` is replaced, not followed,
// and so is none standing for a folder on the way); on failure the ".part" is removed and the error is
// LauncherError::Io.
std::expected<void, LauncherError> place_part(const std::string& root, const std::string& part,
                                              const std::string& target);

// Removes the ".part" file `part` below `root` (a link there is removed, never followed); errors are ignored.
// Blocking.
void remove_part(const std::string& root, const std::string& part);

}  // namespace mcl
