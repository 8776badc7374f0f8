// Whole files on Linux: write a temporary beside the target, flush it, rename it over the target, flush the
// folder; reads through one descriptor.

#include "platform/files/files.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "platform/posix/errors.hpp"
#include "platform/posix/unique_fd.hpp"

namespace platform {
namespace {

// Writes the temporary file completely (and durably unless asked not to). The caller removes it when this
// fails.
std::expected<void, std::error_code> write_temporary(const std::filesystem::path& tmp, std::string_view bytes,
                                                     mode_t mode, StaleTemporary stale, Durability durability) {
  // A stale temporary from an interrupted earlier save is discarded or refused, never reused: reusing it
  // would follow a link planted in its place or keep its old permissions.
  if (stale == StaleTemporary::Discard && ::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(last_error());
  }
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(last_error());
  // The umask must not narrow or alter the permissions the file is meant to have.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(last_error());
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (durability == Durability::Flushed && fsync_retrying(fd.get()) != 0) return std::unexpected(last_error());
  if (!fd.close()) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (fsync_retrying(fd.get()) != 0) {
    // Some file systems cannot flush a folder; the rename is then as durable as they allow.
    if (errno == EINVAL || errno == ENOTSUP) return {};
    return std::unexpected(last_error());
  }
  return {};
}

}  // namespace

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, ReplaceError> atomic_replace(const std::filesystem::path& target, std::string_view bytes,
                                                 const std::optional<std::filesystem::path>& tmp,
                                                 std::optional<std::filesystem::perms> mode, ExistingMode existing,
                                                 StaleTemporary stale, Durability durability) {
  const std::filesystem::path tmp_path = tmp ? *tmp : std::filesystem::path(target.native() + ".tmp");

  // An existing file keeps its permissions unless asked otherwise; a new one gets the requested mode.
  mode_t file_mode = mode ? static_cast<mode_t>(*mode) & 07777 : 0644;
  if (struct stat st{}; existing == ExistingMode::Keep && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    file_mode = st.st_mode & 07777;
  }

  if (auto written = write_temporary(tmp_path, bytes, file_mode, stale, durability); !written) {
    const std::error_code ec = written.error();
    ::unlink(tmp_path.c_str());
    return std::unexpected(ReplaceError{ReplaceStage::WriteTemporary, ec});
  }
  if (::rename(tmp_path.c_str(), target.c_str()) != 0) {
    const std::error_code ec = last_error();
    ::unlink(tmp_path.c_str());
    return std::unexpected(ReplaceError{ReplaceStage::Rename, ec});
  }
  if (durability == Durability::Unflushed) return {};
  // The new content is in place now; a failure here means the rename may not survive a power cut.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  if (auto synced = sync_folder(folder); !synced) {
    return std::unexpected(ReplaceError{ReplaceStage::SyncFolder, synced.error()});
  }
  return {};
}

std::expected<void, std::error_code> rename_no_replace(const std::filesystem::path& from,
                                                       const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::error_code> read_in_pieces(const std::filesystem::path& path, const PieceSink& sink) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) return {};
    if (auto taken = sink(std::string_view(buffer, static_cast<std::size_t>(n))); !taken) return taken;
  }
}

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  // The bytes are read straight into the text, which is given the file's size and one byte more at once (that
  // byte sees the end, or a file that grew). Past that, it grows by pieces of 64 KiB.
  const std::size_t expected =
      S_ISREG(st.st_mode) && st.st_size > 0
          ? static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit))
          : 0;
  std::string content;
  for (;;) {
    const std::size_t have = content.size();
    std::size_t room = have <= expected ? expected + 1 - have : 64 * 1024;
    if (limit - have < room - 1) room = limit - have + 1;  // one byte past the limit tells that it is passed
    ssize_t n = 0;
    int read_error = 0;
    content.resize_and_overwrite(have + room, [&](char* data, std::size_t) {
      n = ::read(fd.get(), data + have, room);
      if (n < 0) read_error = errno;
      return have + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
    });
    if (n < 0) {
      if (read_error == EINTR) continue;
      return std::unexpected(std::error_code(read_error, std::generic_category()));
    }
    if (n == 0) return content;
    if (content.size() > limit) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  }
}

}  // namespace platform
