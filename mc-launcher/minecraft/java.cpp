/*
 * Decides which Java runtime a launch uses and, when it comes from the package service, installs
 * it on disk. The choice goes from the player's own Java to a requested version, then to the
 * runtime manifest, and falls back to the package service when the manifest has nothing usable for
 * the platform. The manifest route writes nothing here: it returns a list of files still to be
 * fetched. The package route downloads, checks and unpacks an archive, and returns only the path
 * of the java executable. State on disk carries over between runs, since an executable already in
 * its final place ends the package route before any download.
 */
#include "mc-launcher/minecraft/java.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "core/crypto/crypto.hpp"
#include "mc-launcher/minecraft/libraries.hpp"
#include "mc-launcher/util/archive_tasks.hpp"

namespace mcl {
namespace {

namespace fs = std::filesystem;

using JavaResult = std::expected<JavaRuntime, LauncherError>;

// Shared by two outcomes of the package lookup: an empty or non-array reply, and a first package
// whose name is refused.
constexpr std::string_view kNoJavaVersions = "No Java versions found for the specified parameters.";

// Erases in place and resumes the search at the erased position, so a match formed across the
// joint from earlier characters stays: removing "ab" from "aabb" leaves "ab".
std::string remove_all_occurrences(std::string text, std::string_view what) {
  // An empty needle is found at every position and erases nothing, so without this return the loop
  // would not end.
  if (what.empty()) return text;
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) text.erase(pos, what.size());
  return text;
}

// GET `url` and read the body as JSON; the client's or the reader's error text on failure.
core::Task<std::expected<Json, std::string>> get_json(core::http::Client client, std::string url) {
  core::http::Request request;
  request.url = std::move(url);
  // Caps the body held in memory; the archive download streams to disk instead and has its own
  // limit.
  request.max_body = core::http::kDocumentMaxBody;
  auto reply = co_await client.send(std::move(request));
  if (!reply) co_return std::unexpected(reply.error().to_string());
  auto value = core::json::parse(reply->body);
  if (!value) co_return std::unexpected(value.error().message);
  co_return std::move(*value);
}

// Closes the handle on every early return of the download, so the caller can remove the partial
// file afterwards.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};

// Falls back to EIO when errno is 0, because a zero code would read as success inside an error.
std::error_code last_errno() { return {errno ? errno : EIO, std::generic_category()}; }

// Streams the archive into `part`, hashing it on the way, and stops past `max_bytes`.
core::Task<std::expected<std::string, LauncherError>> download_archive(core::http::Client client, std::string url,
                                                                       fs::path part, std::uint64_t max_bytes) {
  core::http::Request request;
  // Copied rather than moved, since the error messages below still need the URL.
  request.url = url;
  auto stream = co_await client.open(std::move(request));
  if (!stream) co_return std::unexpected(LauncherError::http(stream.error().to_string()));
  if (stream->status() < 200 || stream->status() > 299) {
    co_return std::unexpected(LauncherError::http(fmt::format("HTTP {} for {}", stream->status(), url)));
  }
  // Cancels the rest of the transfer before building the error, so that an oversized body is not
  // read to its end.
  const auto too_large = [&] {
    stream->cancel();
    const core::http::Error error{core::http::ErrorKind::TooLarge, "reponse trop volumineuse",
                                  fmt::format("plus de {} octets", max_bytes), url};
    return std::unexpected(LauncherError::http(error.to_string()));
  };
  // An announced length over the limit is refused before the file is opened, so nothing is created
  // on disk. The header may be absent, so the loop below counts the received bytes as well.
  if (const auto announced = stream->head().header("content-length")) {
    if (parse_content_length(announced) > max_bytes) co_return too_large();
  }
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(part.c_str(), "wb"));
  if (!file) co_return std::unexpected(LauncherError::io(last_errno()));
  core::crypto::Sha256 digest;
  std::uint64_t received = 0;
  while (true) {
    auto piece = co_await stream->next();
    if (!piece) co_return std::unexpected(LauncherError::http(piece.error().to_string()));
    if (!*piece) break;
    const std::string& bytes = **piece;
    // Written as a subtraction to avoid overflow: received never exceeds max_bytes, so the
    // difference cannot wrap. With a limit of 100 and 90 bytes received, a piece of 10 is accepted
    // and one of 11 is refused before any of it is written.
    if (bytes.size() > max_bytes - received) co_return too_large();
    received += bytes.size();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file.get()) != bytes.size()) {
      co_return std::unexpected(LauncherError::io(last_errno()));
    }
    digest.update(bytes);
  }
  // Writes are buffered, so a full disk may only show up at the flush or the close; both are
  // checked before the hash is returned.
  if (std::fflush(file.get()) != 0) co_return std::unexpected(LauncherError::io(last_errno()));
  // release() takes the handle away from the smart pointer, which would otherwise close it a
  // second time.
  if (std::fclose(file.release()) != 0) co_return std::unexpected(LauncherError::io(last_errno()));
  const auto sum = digest.finish();
  co_return core::crypto::to_hex(sum);
}

// Moves every top-level entry of `staging` into `install`, replacing what is there (a previous, incomplete
// copy), the package's top folder last, then removes `staging`.
std::expected<void, LauncherError> move_into_place(const fs::path& staging, const fs::path& install,
                                                   const std::string& top_folder) {
  // Entries are collected before anything is moved, so the renames do not change the directory
  // while it is being iterated.
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return std::unexpected(LauncherError::io(ec));
  // The top folder holds the java executable whose presence marks an install as done. Moving it
  // last means that an interruption between two renames leaves no such executable, and the next
  // run installs again.
  std::stable_partition(entries.begin(), entries.end(),
                        [&](const fs::path& p) { return p.filename().string() != top_folder; });
  for (const auto& entry : entries) {
    const fs::path target = install / entry.filename();
    // The old entry is removed first because a rename cannot replace a non-empty directory.
    fs::remove_all(target, ec);
    if (ec) return std::unexpected(LauncherError::io(ec));
    fs::rename(entry, target, ec);
    if (ec) return std::unexpected(LauncherError::io(ec));
  }
  // A failure to remove the emptied staging folder is ignored: the runtime is already in place,
  // and the next install clears the folder before unpacking.
  fs::remove_all(staging, ec);
  return {};
}

}  // namespace

// Leaves max_package_bytes at its default; a caller wanting another limit sets it on the returned
// provider.
JavaRuntimeProvider new_java_runtime_provider(asio::any_io_executor executor, std::string root,
                                              std::string package_type, std::optional<std::string> java_version,
                                              bool intel_runtime, const TargetPlatform& platform,
                                              const MetadataServices& services) {
  return JavaRuntimeProvider{
      .root = std::move(root),
      .package_type = std::move(package_type),
      .os_name = platform.os_name,
      .arch = platform.runtime_arch,
      .java_executable = platform.java_executable,
      .runtime_manifest_url = services.runtime_manifest_url,
      .package_service_url = services.package_service_url,
      .java_version = std::move(java_version),
      .intel_runtime = intel_runtime,
      .client = core::http::Client(std::move(executor)),
  };
}

// A pair without a key, such as linux with arm64, sends the runtime choice to the package service.
// The Intel flag matters only for darwin with arm64, where it selects "mac-os" instead of
// "mac-os-arm64".
std::optional<std::string> java_runtime_platform_key(std::string_view os_name, std::string_view arch,
                                                     bool intel_runtime) {
  if (os_name == "win32") {
    if (arch == "x64") return "windows-x64";
    if (arch == "ia32") return "windows-x86";
    if (arch == "arm64") return "windows-arm64";
  } else if (os_name == "linux") {
    if (arch == "x64") return "linux";
    if (arch == "ia32") return "linux-i386";
  } else if (os_name == "darwin") {
    if (arch == "x64") return "mac-os";
    if (arch == "arm64") return intel_runtime ? "mac-os" : "mac-os-arm64";
  }
  return std::nullopt;
}

// Unlike the manifest key, this mapping has no failure case: linux with arm gives "linux" and
// "arm", and it is left to the service to have a package or not.
std::pair<std::string, std::string> java_package_os_arch(std::string_view os_name, std::string_view arch,
                                                         bool intel_runtime) {
  std::string os(os_name);
  if (os_name == "darwin") {
    os = "macos";
  } else if (os_name == "win32") {
    os = "windows";
  }
  std::string word(arch);
  if (arch == "ia32") {
    word = "x32";
  } else if (arch == "arm64") {
    word = os_name == "darwin" && intel_runtime ? "x64" : "aarch64";
  }
  return {std::move(os), std::move(word)};
}

// Works in two passes over the same "files" object: the first finds the java executable and learns
// the layout from it, the second turns the downloadable entries into bundle files.
std::optional<JavaRuntime> runtime_from_component_manifest(const JavaRuntimeProvider& provider,
                                                           std::string_view runtime_name, std::string_view key,
                                                           const Json& component_manifest) {
  const Json* files = meta::object_member(component_manifest, "files");
  if (!files) return std::nullopt;
  const std::string suffix = "bin/" + provider.java_executable;
  std::optional<std::string> executable_member;
  for (const auto& [name, entry] : files->items()) {
    if (name.ends_with(suffix)) {
      executable_member = name;
      break;
    }
  }
  if (!executable_member) return std::nullopt;
  // What precedes "bin/java" is the part to strip from the other names.
  // "jre.bundle/Contents/Home/bin/java" gives "jre.bundle/Contents/Home/", while a plain
  // "bin/java" gives an empty prefix and names are kept as they are.
  const std::string prefix = remove_all_occurrences(*executable_member, suffix);
  const std::string folder = "runtime/jre-" + std::string(runtime_name) + "-" + std::string(key);

  JavaRuntime runtime;
  for (const auto& [name, entry] : files->items()) {
    // Directories have no content to download.
    if (const std::string* type = meta::string_member(entry, "type"); type && *type == "directory") continue;
    const Json* downloads = meta::member(entry, "downloads");
    const Json* raw = downloads ? meta::member(*downloads, "raw") : nullptr;
    // Entries without a raw download, links for example, are left out of the list.
    if (!raw) continue;
    std::string relative = name;
    if (!prefix.empty()) {
      // With the prefix above, "jre.bundle/Contents/Home/lib/a" becomes "lib/a". A name without
      // the prefix, such as "jre.bundle/Contents/Info", keeps its full path under the runtime
      // folder.
      if (const auto pos = relative.find(prefix); pos != std::string::npos) relative.erase(pos, prefix.size());
    }
    std::string path = folder + "/" + relative;
    // File names come from the downloaded manifest, so the joined path is checked before it can
    // become a place to write to. One refused name drops that file only, not the whole runtime.
    if (!is_contained_relative_path(path)) {
      spdlog::warn("[java] Fichier du runtime ignoré, chemin refusé");
      continue;
    }
    BundleFile file;
    file.path = std::move(path);
    file.label = "Java";
    if (const std::string* sha1 = meta::string_member(*raw, "sha1")) file.sha1 = *sha1;
    file.size = meta::unsigned_member(*raw, "size");
    if (const std::string* url = meta::string_member(*raw, "url")) file.url = *url;
    // A missing or non-boolean value leaves the field unset, which stays distinct from an explicit
    // false.
    if (const Json* executable = meta::member(entry, "executable"); executable && executable->is_boolean()) {
      file.executable = executable->get<bool>();
    }
    runtime.files.push_back(std::move(file));
  }
  // Matches the layout produced above: once the prefix is stripped, the executable sits directly
  // under the runtime folder as "bin/" plus its name.
  runtime.java_executable = provider.root + "/" + folder + "/" + suffix;
  return runtime;
}

namespace {

// Steps 3 to 14 of the runtime choice; the caller wraps them in the progress step.
core::Task<JavaResult> choose_runtime(bool user_java_path, const JavaRuntimeProvider& provider,
                                      const Json& version_json) {
  if (user_java_path) co_return JavaRuntime{};
  // A requested version bypasses the manifest entirely, whatever the version JSON asks for.
  if (provider.java_version) co_return co_await provide_java_from_packages(provider.java_version, provider, version_json);

  const Json* java_version = meta::member(version_json, "javaVersion");
  const auto major = java_version ? meta::unsigned_member(*java_version, "majorVersion") : std::nullopt;
  // An absent majorVersion compares unequal to 25, so only an explicit 25 on win32 takes this
  // fixed version. The install folder is then "runtime/jre-25.0.3", not "runtime/jre-25".
  if (provider.os_name == "win32" && major == 25u) {
    co_return co_await provide_java_from_packages(std::string("25.0.3"), provider, version_json);
  }

  const std::string* component_text = java_version ? meta::string_member(*java_version, "component") : nullptr;
  // Version JSONs that name no component get the legacy runtime.
  const std::string component = component_text ? *component_text : std::string("jre-legacy");
  const auto key = java_runtime_platform_key(provider.os_name, provider.arch, provider.intel_runtime);
  if (!key) co_return co_await provide_java_from_packages(std::nullopt, provider, version_json);

  auto manifest = co_await get_json(provider.client, provider.runtime_manifest_url);
  // A failed request ends the choice with an error. Only a manifest that was read but lacks a
  // usable entry leads to the package service.
  if (!manifest) co_return std::unexpected(LauncherError::http(manifest.error()));

  const Json* platform = meta::member(*manifest, *key);
  const Json* entries = platform ? meta::array_member(*platform, component) : nullptr;
  // Only the first build listed for the component is considered.
  const Json* first = entries && !entries->empty() ? &(*entries)[0] : nullptr;
  const auto name = first ? core::json::get_string(*first, "/version/name") : std::nullopt;
  const auto url = first ? core::json::get_string(*first, "/manifest/url") : std::nullopt;
  if (!name || !url) co_return co_await provide_java_from_packages(std::nullopt, provider, version_json);
  // The name becomes part of a folder name, so it is checked before the component manifest is even
  // requested.
  if (!is_contained_relative_path("runtime/jre-" + *name + "-" + *key)) {
    spdlog::warn("[java] Runtime du manifeste ignoré, nom refusé");
    co_return co_await provide_java_from_packages(std::nullopt, provider, version_json);
  }

  auto component_manifest = co_await get_json(provider.client, *url);
  if (!component_manifest) co_return std::unexpected(LauncherError::http(component_manifest.error()));
  auto runtime = runtime_from_component_manifest(provider, *name, *key, *component_manifest);
  if (!runtime) co_return co_await provide_java_from_packages(std::nullopt, provider, version_json);
  co_return std::move(*runtime);
}

}  // namespace

// Wraps the choice so that the step is closed with or without an error, then returns the result
// unchanged. The package service used as a fallback is reported under this same step.
core::Task<JavaResult> provide_java_runtime(EventSender events, bool user_java_path,
                                            const JavaRuntimeProvider& provider, const Json& version_json) {
  std::string step = emit_step_start(events, "Runtime Java", "network");
  JavaResult result = co_await choose_runtime(user_java_path, provider, version_json);
  if (result) {
    emit_step_end(events, std::move(step));
  } else {
    emit_step_end(events, std::move(step), "error", std::nullopt, result.error().display());
  }
  co_return result;
}

// Needs the service's answer even when the runtime is already installed, because the name of the
// folder holding the executable comes from the package name.
core::Task<JavaResult> provide_java_from_packages(std::optional<std::string> java_version,
                                                  const JavaRuntimeProvider& provider, const Json& version_json) {
  const auto [os_word, arch_word] = java_package_os_arch(provider.os_name, provider.arch, provider.intel_runtime);
  std::string version;
  // An explicit version wins over the version JSON, and "8" is the last resort. A majorVersion of
  // 17 gives "17" and the folder "runtime/jre-17"; a negative or non-integer one counts as absent.
  if (java_version) {
    version = *java_version;
  } else if (const auto major = core::json::find(version_json, "/javaVersion/majorVersion");
             major && meta::as_unsigned(*major)) {
    version = std::to_string(*meta::as_unsigned(*major));
  } else {
    version = "8";
  }
  const std::string install_rel = "runtime/jre-" + version;
  // A requested version is free text that ends up in a path, so it is refused here before any
  // request or folder creation.
  if (!is_contained_relative_path(install_rel)) {
    spdlog::warn("[java] Version de Java refusée pour le dossier d'installation : {}", version);
    co_return std::unexpected(LauncherError::invalid_option("invalid Java version: " + version));
  }
  const fs::path install = provider.root + "/" + install_rel;

  const std::string query = fmt::format("{}?java_version={}&os={}&arch={}&archive_type=zip&java_package_type={}",
                                        provider.package_service_url, version, os_word, arch_word,
                                        provider.package_type);
  auto reply = co_await get_json(provider.client, query);
  if (!reply) co_return std::unexpected(LauncherError::http(reply.error()));
  if (!reply->is_array() || reply->empty()) co_return std::unexpected(LauncherError::loader(std::string(kNoJavaVersions)));

  // The first package of the reply is taken; the order is the service's.
  const Json& package = (*reply)[0];
  const std::string name = meta::string_or_empty(package, "name");
  const std::string url = meta::string_or_empty(package, "download_url");
  // The archive is expected to hold one folder named after itself: "jre17.zip" gives the top
  // folder "jre17" and the executable "jre17/bin/java" under the install folder.
  const std::string top_folder = name.ends_with(".zip") ? name.substr(0, name.size() - 4) : name;
  // The name serves as both a file and a folder name directly inside the install folder, so
  // separators are refused even where the path would stay contained.
  if (!is_contained_relative_path(name) || !is_contained_relative_path(top_folder) ||
      name.find_first_of("/\\") != std::string::npos) {
    spdlog::warn("[java] Paquet Java ignoré, nom refusé");
    co_return std::unexpected(LauncherError::loader(std::string(kNoJavaVersions)));
  }
  const fs::path java_path = install.string() + "/" + top_folder + "/bin/" + provider.java_executable;

  std::error_code ec;
  // An executable in its final place means a finished install. The error code is ignored because a
  // missing file is the normal first-run case.
  if (fs::exists(fs::status(java_path, ec))) co_return JavaRuntime{{}, java_path.string()};

  fs::create_directories(install, ec);
  if (ec) co_return std::unexpected(LauncherError::io(ec));

  // The archive is complete under its own name only once fully received (and checked).
  const fs::path archive = install / name;
  // Opened for writing from scratch, so a partial file left by an interrupted run is overwritten,
  // not resumed.
  const fs::path part = install / (name + ".part");
  auto sum = co_await download_archive(provider.client, url, part, provider.max_package_bytes);
  if (!sum) {
    // The result of the removal is ignored so that the download error is the one reported.
    fs::remove(part, ec);
    co_return std::unexpected(sum.error());
  }
  // A package listed without a hash is accepted unchecked; the hash computed while streaming is
  // then unused.
  if (const std::string* expected = meta::string_member(package, "sha256_hash")) {
    std::string lower = *expected;
    // The comparison is on text, so letter case must not matter. The cast to unsigned char is
    // required because tolower is undefined for negative char values.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != *sum) {
      spdlog::warn("[java] Empreinte SHA-256 inattendue pour le paquet Java");
      fs::remove(part, ec);
      co_return std::unexpected(LauncherError::integrity({archive.string()}));
    }
  }
  fs::rename(part, archive, ec);
  if (ec) co_return std::unexpected(LauncherError::io(ec));

  // Unpack beside the target and move the result into place, so a half-written runtime is never trusted.
  const fs::path staging = install / ".partial-extract";
  // Files left from an interrupted unpacking would otherwise be moved into place along with the
  // new ones.
  fs::remove_all(staging, ec);
  // Captures copies of both paths, so the background task depends on no local of this coroutine.
  auto unpack = [archive, staging]() -> std::expected<void, LauncherError> {
    try {
      return extract_zip_archive(archive, staging);
    } catch (const std::exception& e) {  // a failing background task is reported, never thrown
      return std::unexpected(LauncherError::process(e.what()));
    }
  };
  std::expected<void, LauncherError> unpacked = co_await core::run_blocking(std::move(unpack));
  if (!unpacked) {
    fs::remove_all(staging, ec);
    co_return std::unexpected(unpacked.error());
  }
  if (!fs::exists(staging, ec)) co_return JavaRuntime{{}, java_path.string()};  // an empty archive
  auto moved = move_into_place(staging, install, top_folder);
  if (!moved) {
    // Entries already moved stay in the install folder; the next attempt replaces those of the
    // same name.
    fs::remove_all(staging, ec);
    co_return std::unexpected(moved.error());
  }
  co_return JavaRuntime{{}, java_path.string()};
}

}  // namespace mcl
