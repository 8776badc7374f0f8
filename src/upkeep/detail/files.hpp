#pragma once
// Small file-system steps shared by the upkeep modules: looking at a path without following a link, renames
// that never replace, whole-file reads and the error texts handed back to callers.

#include <dirent.h>
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <span>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace core::archive {
class Reader;
}
namespace core::fs {
class Beneath;
}

namespace app::upkeep::detail {

// An open directory listing, closed when it goes away.
struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The platform's own description of the error.
std::string error_text(const std::error_code& ec);

// lstat(): the entry itself, never what a link points to.
std::expected<struct stat, std::error_code> look(const std::filesystem::path& path);
// stat(): links followed.
std::expected<struct stat, std::error_code> look_through(const std::filesystem::path& path);

// A real folder: a folder that is not a link.
bool is_real_folder(const std::filesystem::path& path);

// rename() that fails with EEXIST instead of replacing whatever stands at `to`.
std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to);
// rename() replacing `to`.
std::expected<void, std::error_code> rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

// Creates or truncates `path` (a link there is replaced, never written through) and writes `bytes`.
std::expected<void, std::error_code> write_whole(const std::filesystem::path& path, std::string_view bytes);

// Nanoseconds since the Unix epoch (0 before it).
unsigned long long unix_nanos();

// The UTF-8 rendering of a path, with invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The text of a whole file, which must be valid UTF-8: the error reads "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_utf8(const std::filesystem::path& path, std::size_t limit);

// Writes the content of entry `index` to the file `parts` names below `folder` (a file there is replaced, a
// link there removed first). The error is the system's or the archive reader's text.
std::expected<void, std::string> write_archive_entry(const core::fs::Beneath& folder,
                                                     std::span<const std::string> parts,
                                                     core::archive::Reader& reader, std::size_t index);

}  // namespace app::upkeep::detail
