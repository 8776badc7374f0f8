#pragma once
// Archive work of the launcher library: reading entries of zips and jars, the jar manifest, and unpacking
// native jars and downloaded archives. Every function here blocks: run it on the blocking pool
// (`core::run_blocking`), handing it owned copies of its arguments.
//
// Errors: an open or file-system failure is `LauncherError::Io`; anything the zip reader refuses (bad central
// directory, unsupported method, corrupt or encrypted entry) is `LauncherError::Archive` with its text.
//
// Extraction keeps the archive's own folder structure below the target folder, skips entries whose name
// begins with "META-INF", and never writes outside the target: names that are absolute, carry a drive prefix
// or a ".." component are skipped, and link entries are never created. Existing files are overwritten; a link
// already in the target folder (or in its place) is replaced, never followed.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/archive.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// The entry named exactly `name` as UTF-8 text; nullopt when absent. Content that is not valid UTF-8, or that
// cannot be read back, is an Io error.
std::expected<std::optional<std::string>, LauncherError> read_zip_entry_text(core::archive::Reader& archive,
                                                                             std::string_view name);

// Names of the entries that are not folders, in archive order.
std::expected<std::vector<std::string>, LauncherError> list_zip_file_names(core::archive::Reader& archive);

// The text of "META-INF/MANIFEST.MF"; nullopt on any failure (missing jar, not a zip, no manifest, not UTF-8).
std::optional<std::string> read_jar_manifest(const std::filesystem::path& jar);

// One named entry of the archive at `path` as text; nullopt when absent.
std::expected<std::optional<std::string>, LauncherError> read_archive_entry(const std::filesystem::path& path,
                                                                           std::string_view name);

// Names of the non-folder entries that contain `text` (case-sensitive; an empty text keeps all), in order.
std::expected<std::vector<std::string>, LauncherError> find_archive_entries(const std::filesystem::path& path,
                                                                           std::string_view text);

// Creates `natives_dir` and unpacks every jar of `jars` into it, in list order. Stops at the first error.
std::expected<void, LauncherError> extract_native_jars(const std::filesystem::path& natives_dir,
                                                       const std::vector<std::filesystem::path>& jars);
// The same job under the name some callers use.
inline std::expected<void, LauncherError> extract_natives(const std::filesystem::path& natives_dir,
                                                          const std::vector<std::filesystem::path>& jars) {
  return extract_native_jars(natives_dir, jars);
}

// Unpacks one archive into `destination` (parents of each file are created; the destination itself only as
// one of them). Stops at the first error.
std::expected<void, LauncherError> extract_zip_archive(const std::filesystem::path& archive,
                                                       const std::filesystem::path& destination);

// The LauncherError of an archive-reader error (Io or Archive).
LauncherError to_launcher_error(const core::archive::Error& error);

}  // namespace mcl
