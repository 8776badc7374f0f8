#include "mc-launcher/loaders/loader_common.hpp"

#include <exception>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/archive/archive.hpp"
#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "mc-launcher/minecraft/maven.hpp"
#include "mc-launcher/util/archive_tasks.hpp"

namespace mcl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kPartSuffix = ".part";

LauncherError io_error(const std::error_code& code, const fs::path& path) {
  return LauncherError::io(code, code.message() + " (" + path.string() + ")");
}

std::expected<std::optional<std::string>, LauncherError> read_entry_now(const std::string& jar,
                                                                        const std::string& entry) {
  auto reader = core::archive::Reader::open(jar);
  if (!reader) return std::unexpected(to_launcher_error(reader.error()));
  auto bytes = reader->read(std::string_view(entry));
  if (!bytes) return std::unexpected(to_launcher_error(bytes.error()));
  return std::move(*bytes);
}

// Replaces `target` with `bytes` through a temporary file beside it.
std::expected<void, LauncherError> replace_file(const fs::path& target, std::string_view bytes) {
  auto replaced = core::fs::atomic_replace(target, bytes);
  if (!replaced) return std::unexpected(io_error(replaced.error().code, target));
  return {};
}

std::string part_path(std::string_view path) { return std::string(path) + std::string(kPartSuffix); }

void remove_quietly(const std::string& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// After a batch over "<path>.part" files: renames the delivered ones into place and removes the others (all of
// them when the batch was aborted). `failures` name ".part" paths on entry and final paths on return; a file
// that cannot be renamed joins them.
void settle_part_files(const std::vector<DownloadItem>& items, std::vector<DownloadFailure>& failures, bool aborted) {
  std::set<std::string> failed;
  for (auto& failure : failures) {
    if (failure.path.ends_with(kPartSuffix)) failure.path.resize(failure.path.size() - kPartSuffix.size());
    failed.insert(failure.path);
  }
  for (const auto& item : items) {
    const std::string part = part_path(item.path);
    if (aborted || failed.contains(item.path)) {
      remove_quietly(part);
      continue;
    }
    std::error_code ec;
    fs::rename(part, item.path, ec);
    if (ec) {
      remove_quietly(part);
      spdlog::warn("[loader] bibliotheque non mise en place ({}) : {}", ec.message(), item.path);
      failures.push_back(
          DownloadFailure{.url = item.url, .path = item.path, .message = io_error(ec, item.path).display()});
    }
  }
}

}  // namespace

LoaderContext new_loader_context(std::string root, std::string_view minecraft_version, std::string loader_version,
                                 std::string_view java_path, std::string client_jar_path,
                                 std::string version_json_path, EventSender events, core::CancellationToken cancel,
                                 std::uint32_t concurrency, LoaderKind kind) {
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

core::http::Client new_installer_client(asio::any_io_executor executor, const LoaderServices& services) {
  core::http::ClientOptions options;
  options.timeouts = services.request_timeouts;
  return core::http::Client(std::move(executor), std::move(options));
}

core::Task<std::expected<Json, LauncherError>> fetch_json(core::http::Client client, std::string url,
                                                          core::CancellationToken cancel) {
  core::http::Request request;
  request.url = std::move(url);
  auto reply = co_await client.send(std::move(request), cancel);
  if (!reply) {
    if (reply.error().kind == core::http::ErrorKind::Aborted && cancel.is_cancelled()) {
      co_return std::unexpected(LauncherError::aborted());
    }
    co_return std::unexpected(LauncherError::http(reply.error().to_string()));
  }
  auto document = core::json::parse(reply->body);
  if (!document) co_return std::unexpected(LauncherError::http(document.error().message));
  co_return std::move(*document);
}

// ---- Installer jars -------------------------------------------------------------------------------------

core::Task<std::expected<std::optional<std::string>, LauncherError>> read_jar_entry(std::string jar,
                                                                                    std::string entry) {
  auto job = [jar = std::move(jar), entry = std::move(entry)] { return read_entry_now(jar, entry); };
  co_return co_await run_blocking_job(std::move(job));
}

core::Task<std::expected<std::optional<Json>, LauncherError>> read_jar_json_entry(std::string jar, std::string entry) {
  auto bytes = co_await read_jar_entry(std::move(jar), std::move(entry));
  if (!bytes) co_return std::unexpected(std::move(bytes.error()));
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

bool is_safe_version_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

std::string version_json_text(const Json& version) { return core::json::dump_sorted(version, 4); }

std::expected<void, LauncherError> write_version_json(std::string_view root, const Json& version,
                                                      std::string_view client_jar_path) {
  if (!version.is_object()) return {};
  const auto id_member = version.find("id");
  if (id_member == version.end() || !id_member->is_string()) return {};
  const std::string& id = id_member->get_ref<const std::string&>();
  if (!is_safe_version_id(id)) return std::unexpected(LauncherError::loader("unsafe version id in loader profile"));

  const fs::path folder = std::string(root) + "/versions/" + id;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(io_error(ec, folder));

  if (auto written = replace_file(folder / (id + ".json"), version_json_text(version)); !written) return written;

  // The jar goes through memory and the same replace, so a crash leaves either the old jar or the new one.
  const fs::path jar = folder / (id + ".jar");
  auto bytes = core::fs::read_file(std::string(client_jar_path));
  std::expected<void, LauncherError> copied =
      bytes ? replace_file(jar, *bytes) : std::unexpected(io_error(bytes.error(), std::string(client_jar_path)));
  if (!copied) {
    // A jar from an earlier installation stays in use.
    if (fs::exists(fs::symlink_status(jar, ec))) return {};
    return copied;
  }
  return {};
}

// ---- Libraries ------------------------------------------------------------------------------------------

std::optional<LibraryLocation> locate_library(std::string_view root, std::string_view coordinate) {
  const MavenPath maven = maven_path(coordinate);
  const std::string libraries = std::string(root) + "/libraries";
  if (!core::fs::safe_join(libraries, maven.dir + "/" + maven.file)) {
    spdlog::warn("[loader] coordonnee maven refusee : {}", coordinate);
    return std::nullopt;
  }
  LibraryLocation out;
  out.dir = libraries + "/" + maven.dir;
  out.file = out.dir + "/" + maven.file;
  out.maven_dir = maven.dir;
  out.maven_file = maven.file;
  return out;
}

core::Task<std::expected<std::vector<DownloadFailure>, LauncherError>> download_library_files(
    const Downloader& downloader, std::vector<DownloadItem> items, std::uint64_t total_bytes,
    std::uint32_t concurrency, std::uint64_t timeout_ms) {
  std::vector<DownloadItem> finals = items;
  for (auto& item : items) item.path = part_path(item.path);

  auto outcome = co_await download_files(downloader, std::move(items), total_bytes, concurrency, timeout_ms);
  // Nothing of the batch runs any more: its ".part" files are settled on the blocking pool.
  const bool aborted = !outcome;
  std::vector<DownloadFailure> failures = outcome ? std::move(*outcome) : std::vector<DownloadFailure>{};
  auto settle = [&finals, &failures, aborted] {
    settle_part_files(finals, failures, aborted);
    return std::expected<void, LauncherError>{};
  };
  auto settled = co_await run_blocking_job(settle);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  if (!settled) co_return std::unexpected(std::move(settled.error()));
  co_return failures;
}

}  // namespace mcl
