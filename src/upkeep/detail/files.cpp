#include "src/upkeep/detail/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/archive/archive.hpp"
#include "core/fs/beneath.hpp"
#include "core/fs/fs.hpp"
#include "core/text/utf8.hpp"
#include "platform/posix/errors.hpp"
#include "platform/posix/unique_fd.hpp"

namespace app::upkeep::detail {
namespace {
using platform::last_error;
}  // namespace

std::string error_text(const std::error_code& ec) { return ec.message(); }

std::expected<struct stat, std::error_code> look(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return st;
}

std::expected<struct stat, std::error_code> look_through(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return st;
}

bool is_real_folder(const std::filesystem::path& path) {
  const auto st = look(path);
  return st && S_ISDIR(st->st_mode);
}

std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::error_code> rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      // A link where the file goes is removed, never written through.
      if (errno == ELOOP && ::unlink(path.c_str()) == 0) continue;
      return std::unexpected(last_error());
    }
    if (auto w = core::fs::write_all(fd.get(), bytes); !w) return w;
    if (!fd.close()) return std::unexpected(last_error());
    return {};
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

unsigned long long unix_nanos() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<unsigned long long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

std::string path_text(const std::filesystem::path& path) { return core::text::to_utf8_lossy(path.native()); }

std::expected<std::string, std::string> read_utf8(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = core::fs::read_file(path, limit);
  if (!bytes) return std::unexpected(error_text(bytes.error()));
  if (!core::text::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

std::expected<void, std::string> write_archive_entry(const core::fs::Beneath& folder,
                                                     std::span<const std::string> parts,
                                                     core::archive::Reader& reader, std::size_t index) {
  // Replaced, never written through: the file there may be hard-linked from outside the folder.
  auto file = folder.create_file(parts, core::fs::Beneath::Create::Replace, 0644);
  if (!file) return std::unexpected(error_text(file.error()));
  const int fd = file->get();
  auto copied = reader.stream(index, [fd](std::span<const char> piece) {
    return core::fs::write_all(fd, std::string_view(piece.data(), piece.size()));
  });
  if (!copied) return std::unexpected(copied.error().message);
  if (!file->close()) return std::unexpected(error_text(last_error()));
  return {};
}

}  // namespace app::upkeep::detail
