/*
 * Reads entries out of installer jars, fetches JSON documents, and puts version files and
 * libraries below a loader's folder. The coroutines hand their file work to the blocking pool
 * through run_blocking_job, while write_version_json, write_file_below and place_part block the
 * thread that calls them. Downloads land in a ".part" file beside their target: leftovers are
 * removed, the transfer runs, and a rename puts the result in place. For a library batch one call
 * covers that whole path; for a single jar the caller runs download_part, checks the file, then
 * calls place_part. Failures travel as LauncherError values, and nothing is remembered between
 * calls.
 */
#include "mc-launcher/loaders/loader_common.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/archive/archive.hpp"
#include "core/fs/beneath.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "mc-launcher/minecraft/maven.hpp"
#include "mc-launcher/util/archive_tasks.hpp"

namespace mcl {
namespace {

namespace fs = std::filesystem;

// settle_part_files cuts this suffix off by its length, so the paths handed to a batch and the
// paths it reports must both end with exactly this text.
constexpr std::string_view kPartSuffix = ".part";

// Keeps the code itself for callers that branch on it and adds the path to the text, since a
// system message alone does not say which file failed.
LauncherError io_error(const std::error_code& code, const fs::path& path) {
  return LauncherError::io(code, code.message() + " (" + path.string() + ")");
}

// Runs on the pool for read_jar_entry. A missing entry is a success holding nullopt, so callers
// can tell "not in the jar" from a jar that could not be read.
std::expected<std::optional<std::string>, LauncherError> read_entry_now(const std::string& jar,
                                                                        const std::string& entry) {
  // The reader lives only for this call, so the jar is not held open between two reads and may be
  // replaced or deleted afterwards.
  auto reader = core::archive::Reader::open(jar);
  if (!reader) return std::unexpected(to_launcher_error(reader.error()));
  auto bytes = reader->read(std::string_view(entry));
  if (!bytes) return std::unexpected(to_launcher_error(bytes.error()));
  return std::move(*bytes);
}

// Replaces the file `target` below `root` with `bytes` through a temporary file beside it; nothing on the way
// below `root` is followed if it is a link.
std::expected<void, LauncherError> replace_file(const std::string& root, const std::string& target,
                                                std::string_view bytes) {
  auto replaced = core::fs::replace_file_below(root, target, bytes);
  if (!replaced) return std::unexpected(io_error(replaced.error(), target));
  return {};
}

// The suffix follows the whole file name ("a.jar" gives "a.jar.part"), which keeps the temporary
// file in its target's folder and the later rename within one folder.
std::string part_path(std::string_view path) { return std::string(path) + std::string(kPartSuffix); }

// Renames the file `from` to `to`, both below `root`, from their folders' descriptors: a link at `to` is
// replaced, and no link standing for a folder on either way is followed.
std::expected<void, std::error_code> rename_below(const std::string& root, const std::string& from,
                                                  const std::string& to) {
  // Both folders are opened before anything is moved, so a failure on either side leaves the
  // source file where it was.
  auto source = core::fs::file_below(root, from, false);
  if (!source) return std::unexpected(source.error());
  auto target = core::fs::file_below(root, to, false);
  if (!target) return std::unexpected(target.error());
  if (::renameat(source->folder.get(), source->name.c_str(), target->folder.get(), target->name.c_str()) != 0) {
    // errno is read while the return value is built, before the two folder descriptors are closed
    // on the way out and could change it.
    return std::unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

// After a batch over "<path>.part" files: renames the delivered ones into place and removes the others (all of
// them when the batch was aborted). `failures` name ".part" paths on entry and final paths on return; a file
// that cannot be renamed joins them.
void settle_part_files(const std::vector<DownloadItem>& items, std::vector<DownloadFailure>& failures, bool aborted) {
  // Holds final paths, because the items below carry final paths too; the suffix has to come off
  // each failure before the two can be compared.
  std::set<std::string> failed;
  for (auto& failure : failures) {
    // For example "libs/a.jar.part" (15 characters) is cut to 10 and becomes "libs/a.jar". A path
    // without the suffix is left as it is.
    if (failure.path.ends_with(kPartSuffix)) failure.path.resize(failure.path.size() - kPartSuffix.size());
    failed.insert(failure.path);
  }
  for (const auto& item : items) {
    const std::string part = part_path(item.path);
    // An aborted batch returns no list of failures, so nothing tells a finished file from a
    // partial one and none may be renamed.
    if (aborted || failed.contains(item.path)) {
      remove_part(item.root, part);
      continue;
    }
    // A failed rename counts as a failed download: the ".part" is dropped and the caller sees the
    // item in the same list. Appending to `failures` here is fine because this loop walks `items`.
    if (auto renamed = rename_below(item.root, part, item.path); !renamed) {
      remove_part(item.root, part);
      spdlog::warn("[loader] bibliotheque non mise en place ({}) : {}", renamed.error().message(), item.path);
      failures.push_back(DownloadFailure{
          .url = item.url, .path = item.path, .message = io_error(renamed.error(), item.path).display()});
    }
  }
}

}  // namespace

LoaderContext new_loader_context(std::string root, std::string_view minecraft_version, std::string loader_version,
                                 std::string_view java_path, std::string client_jar_path,
                                 std::string version_json_path, EventSender events, core::CancellationToken cancel,
                                 std::uint32_t concurrency, LoaderKind kind) {
  // `platform` is not among the arguments and keeps its default, the host's; a caller installing
  // for another platform must set it on the returned context.
  return LoaderContext{
      .root = std::move(root),
      .minecraft_version = std::string(minecraft_version),
      .loader_version = std::move(loader_version),
      .java_path = std::string(java_path),
      .client_jar_path = std::move(client_jar_path),
      .version_json_path = std::move(version_json_path),
      .events = std::move(events),
      .cancel = std::move(cancel),
      .concurrency = concurrency,
      .kind = kind,
  };
}

std::vector<std::string> maven_mirrors(const LoaderServices& services) {
  // The order matters to callers that try the mirrors one after the other. Two of the services
  // keep their repository below a sub-path, which is added here so that callers can append a Maven
  // path to each element alike.
  return {services.forge_maven_base, services.neoforge_maven_base + "/releases", services.creeperhost_maven_base,
          services.mojang_libraries_base, services.maven_central_base + "/maven2"};
}

Downloader new_installer_downloader(asio::any_io_executor executor, EventSender events,
                                    core::CancellationToken cancel) {
  return Downloader{
      .client = new_default_client(std::move(executor)),
      .event_sender = std::move(events),
      .cancel_token = std::move(cancel),
      .retry_base_ms = 500,
  };
}

core::http::Client new_installer_client(asio::any_io_executor executor, const LoaderServices& services) {
  // Unlike the client inside new_installer_downloader, which uses default settings, this one takes
  // its time limits from the services.
  core::http::ClientOptions options;
  options.timeouts = services.request_timeouts;
  return core::http::Client(std::move(executor), std::move(options));
}

core::Task<std::expected<Json, LauncherError>> fetch_json(core::http::Client client, std::string url,
                                                          core::CancellationToken cancel) {
  core::http::Request request;
  request.url = std::move(url);
  // Caps how much of a reply is held in memory, since the whole body is kept until it is parsed.
  request.max_body = core::http::kDocumentMaxBody;
  auto reply = co_await client.send(std::move(request), cancel);
  if (!reply) {
    // Both tests are needed: an exchange that ended as Aborted while this token was not cancelled
    // is reported as an Http error, so callers do not mistake it for the user's cancellation.
    if (reply.error().kind == core::http::ErrorKind::Aborted && cancel.is_cancelled()) {
      co_return std::unexpected(LauncherError::aborted());
    }
    co_return std::unexpected(LauncherError::http(reply.error().to_string()));
  }
  // The status plays no part here, so an error reply whose body happens to be JSON comes back as a
  // success; callers must check for the members they need.
  auto document = core::json::parse(reply->body);
  if (!document) co_return std::unexpected(LauncherError::http(document.error().message));
  co_return std::move(*document);
}

// ---- Small helpers shared by the installers ---------------------------------------------------------------

std::string string_or_empty(const Json& value, std::string_view key) {
  const std::string* text = string_member(value, key);
  return text ? *text : std::string();
}

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a replacement containing `what` cannot loop:
  // "a" to "aa" in "aba" gives "aaba", resumes at 2, finds the "a" at 3, gives "aabaa" and stops.
  // An empty `what` would match at every position, which is why it is excluded.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The separator goes before every item but the first, so no items give an empty text and one
    // item stands alone. Empty items still count: "a", "" and "b" joined with ":" give "a::b".
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

bool exists_no_follow(const std::string& path) {
  std::error_code ec;
  // symlink_status examines the link itself, so a link whose target is gone still counts as
  // present. The error_code overload reports failures without throwing.
  return fs::exists(fs::symlink_status(path, ec));
}

// ---- Installer jars -------------------------------------------------------------------------------------

core::Task<std::expected<std::optional<std::string>, LauncherError>> read_jar_entry(std::string jar,
                                                                                    std::string entry) {
  // The job owns both strings, so the pool thread does not depend on the caller's copies.
  auto job = [jar = std::move(jar), entry = std::move(entry)] { return read_entry_now(jar, entry); };
  co_return co_await run_blocking_job(std::move(job));
}

core::Task<std::expected<std::optional<Json>, LauncherError>> read_jar_json_entry(std::string jar, std::string entry) {
  auto bytes = co_await read_jar_entry(std::move(jar), std::move(entry));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
  // Must come before the parse: the first `*` opens the expected, the second the optional, which
  // is empty when the jar lacks the entry.
  if (!bytes->has_value()) co_return std::optional<Json>();
  auto document = core::json::parse(**bytes);
  if (!document) co_return std::unexpected(LauncherError::json(document.error().message));
  co_return std::optional<Json>(std::move(*document));
}

core::Task<std::expected<std::vector<std::string>, LauncherError>> list_jar_entries_containing(std::string jar,
                                                                                              std::string text) {
  auto job = [jar = std::move(jar), text = std::move(text)] { return find_archive_entries(jar, text); };
  co_return co_await run_blocking_job(std::move(job));
}

// ---- Version JSON ---------------------------------------------------------------------------------------

bool is_plain_name(std::string_view name) {
  // "." and ".." contain no forbidden character, yet as a folder name they would point at the
  // parent path itself or above it, so they are refused by name.
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    // Where char is signed, the bytes of a non-ASCII name are negative and would pass for control
    // characters: 0xC3, the first byte of a UTF-8 "é", would read as -61, below 0x20. Going
    // through unsigned char keeps such names valid.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

std::string version_json_text(const Json& version) { return core::json::dump_sorted(version, 4); }

std::expected<void, LauncherError> write_version_json(std::string_view root, const Json& version,
                                                      std::string_view client_jar_path) {
  // This also covers the JSON null of a profile without version data. Success therefore does not
  // prove that files were written.
  if (!version.is_object()) return {};
  const auto id_member = version.find("id");
  if (id_member == version.end() || !id_member->is_string()) return {};
  const std::string& id = id_member->get_ref<const std::string&>();
  // The id becomes both a folder name and a file name below, so it has to be checked before any
  // path is built from it.
  if (!is_safe_version_id(id)) return std::unexpected(LauncherError::loader("unsafe version id in loader profile"));

  // Both files are reached from the loader folder without following a link below it (a link standing for
  // "versions" or the id's folder is replaced by a real folder), so nothing is written outside it.
  const std::string folder_root(root);
  const std::string folder = folder_root + "/versions/" + id;
  // The JSON goes first; if it cannot be written the jar is not touched.
  if (auto written = replace_file(folder_root, folder + "/" + id + ".json", version_json_text(version)); !written) {
    return written;
  }

  // The jar goes through memory and the same replace, so a crash leaves either the old jar or the new one.
  const std::string jar = folder + "/" + id + ".jar";
  auto bytes = core::fs::read_file(std::string(client_jar_path));
  std::expected<void, LauncherError> copied =
      bytes ? replace_file(folder_root, jar, *bytes)
            : std::unexpected(io_error(bytes.error(), std::string(client_jar_path)));
  if (!copied) {
    // A jar from an earlier installation stays in use.
    if (core::fs::exists_below(folder_root, jar)) return {};
    // Reached when the copy failed and no earlier jar exists. The JSON written above stays on disk
    // although the call fails.
    return copied;
  }
  return {};
}

// ---- Libraries ------------------------------------------------------------------------------------------

std::optional<LibraryLocation> locate_library(std::string_view root, std::string_view coordinate,
                                              std::optional<std::string_view> suffix,
                                              std::optional<std::string_view> extension) {
  auto location = library_location(root, coordinate, suffix, extension);
  if (!location) spdlog::warn("[loader] coordonnee maven refusee");
  return location;
}

std::optional<LibraryLocation> library_location(std::string_view root, std::string_view coordinate,
                                                std::optional<std::string_view> suffix,
                                                std::optional<std::string_view> extension) {
  // If maven_path gives the folder "a/b/1" and the file "b-1.jar", a root of "/r" leads to `dir`
  // "/r/libraries/a/b/1" and `file` "/r/libraries/a/b/1/b-1.jar".
  const MavenPath maven = maven_path(coordinate, suffix, extension);
  const std::string libraries = std::string(root) + "/libraries";
  // Only the verdict of safe_join is used. The paths returned are plain concatenations, so they
  // begin with `root` exactly as the caller wrote it.
  if (!core::fs::safe_join(libraries, maven.dir + "/" + maven.file)) return std::nullopt;
  LibraryLocation out;
  out.dir = libraries + "/" + maven.dir;
  out.file = out.dir + "/" + maven.file;
  out.maven_dir = maven.dir;
  out.maven_file = maven.file;
  return out;
}

LauncherError unsafe_coordinate() {
  return LauncherError::loader("unsafe maven coordinate");
}

std::expected<void, LauncherError> write_file_below(const std::string& folder, std::string_view relative,
                                                    std::string_view bytes) {
  // Every failure below goes through this, so the error names the full path whichever step failed.
  const auto fail = [&folder, relative](std::error_code ec) {
    return std::unexpected(io_error(ec, fs::path(folder) / std::string(relative)));
  };
  // Refused or empty paths end here, before `folder` is created.
  const auto parts = core::fs::relative_components(relative);
  if (!parts || parts->empty()) return fail(std::make_error_code(std::errc::invalid_argument));
  auto below = core::fs::Beneath::make(folder);
  if (!below) return fail(below.error());
  auto file = below->create_file(*parts, core::fs::Beneath::Create::Replace, 0644);
  if (!file) return fail(file.error());
  if (auto written = core::fs::write_all(file->get(), bytes); !written) return fail(written.error());
  // The system may report a delayed write error only when the file is closed, so success is not
  // announced until close has succeeded.
  if (!file->close()) return fail(std::error_code(errno, std::generic_category()));
  return {};
}

void remove_part(const std::string& root, const std::string& part) {
  // The name is removed from its opened folder, so a link there is deleted and its target left
  // alone. A missing folder or file is the normal case on a first run, hence no error.
  if (auto file = core::fs::file_below(root, part, false)) (void)::unlinkat(file->folder.get(), file->name.c_str(), 0);
}

// `downloader` is held by reference while the coroutine is suspended, so it must outlive the task.
core::Task<std::expected<std::vector<DownloadFailure>, LauncherError>> download_library_files(
    const Downloader& downloader, std::vector<DownloadItem> items, std::uint64_t total_bytes,
    std::uint32_t concurrency, std::uint64_t timeout_ms) {
  // One download per file: two items for one path would share its ".part", and the second rename would fail.
  std::set<std::string> queued;
  // The first item for a path wins. With sizes 10, 5 and 10 where the third repeats the first
  // path, a total of 25 drops to 15. The min keeps the unsigned total from wrapping when the sizes
  // exceed it, and an item of unknown size takes nothing off.
  std::erase_if(items, [&queued, &total_bytes](const DownloadItem& item) {
    if (queued.insert(item.path).second) return false;
    total_bytes -= std::min(total_bytes, item.size.value_or(0));
    return true;
  });
  // Copied before the suffix is added, since settling needs the final paths and `items` is moved
  // into the batch.
  std::vector<DownloadItem> finals = items;
  for (auto& item : items) item.path = part_path(item.path);
  // A ".part" left by an earlier run goes first (the download itself replaces whatever stands there, a link
  // included, and never writes through it).
  auto clear = [&items] {
    for (const auto& item : items) remove_part(item.root, item.path);
    return std::expected<void, LauncherError>{};
  };
  if (auto cleared = co_await run_blocking_job(clear); !cleared) co_return std::unexpected(std::move(cleared.error()));

  auto outcome = co_await download_files(downloader, std::move(items), total_bytes, concurrency, timeout_ms);
  // Nothing of the batch runs any more: its ".part" files are settled on the blocking pool.
  const bool aborted = !outcome;
  // A batch that ended in an error has no list to give; the list starts empty and `aborted` makes
  // settling remove every ".part".
  std::vector<DownloadFailure> failures = outcome ? std::move(*outcome) : std::vector<DownloadFailure>{};
  auto settle = [&finals, &failures, aborted] {
    settle_part_files(finals, failures, aborted);
    return std::expected<void, LauncherError>{};
  };
  auto settled = co_await run_blocking_job(settle);
  // Tested only after settling, so that the ".part" files are gone before the batch's error is
  // returned, and ahead of `settled` so that the original cause is the one reported.
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  // Includes files that were fetched but could not be renamed; an empty list means every item is
  // in place.
  co_return failures;
}

core::Task<std::expected<std::string, LauncherError>> download_part(const Downloader& downloader, std::string url,
                                                                    std::string root, std::string folder,
                                                                    std::string file_name) {
  // Built before `folder` is moved into the download below. It must match the file name passed
  // there, or the cleanup would miss the file.
  std::string part = folder + "/" + file_name + std::string(kPartSuffix);
  auto clear = [&root, &part] {
    remove_part(root, part);
    return std::expected<void, LauncherError>{};
  };
  if (auto cleared = co_await run_blocking_job(clear); !cleared) co_return std::unexpected(std::move(cleared.error()));
  // `root` is passed as a copy because `clear` refers to it again if the fetch fails.
  auto fetched = co_await download_to_file(downloader, std::move(url), std::move(folder),
                                           file_name + std::string(kPartSuffix), root);
  if (!fetched) {
    auto cleanup = co_await run_blocking_job(clear);
    (void)cleanup;
    // The result of the cleanup is dropped so that the caller gets the download's own error.
    co_return std::unexpected(std::move(fetched.error()));
  }
  // From here the file belongs to the caller, who either moves it with place_part or discards it
  // with remove_part.
  co_return part;
}

std::expected<void, LauncherError> place_part(const std::string& root, const std::string& part,
                                              const std::string& target) {
  // The rename error is kept in `renamed` until after the removal, so the caller learns why the
  // move failed, with the target's path.
  auto renamed = rename_below(root, part, target);
  if (renamed) return {};
  remove_part(root, part);
  return std::unexpected(io_error(renamed.error(), target));
}

}  // namespace mcl
