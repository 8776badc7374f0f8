/*
 * Makes folders and files below one root folder, which is held as an open descriptor, without
 * following links below it. A relative name is split into parts, and walk enters them one at a
 * time, each opened from the descriptor of the folder before it, so a path swapped meanwhile
 * cannot redirect the walk. The writing methods make missing folders and replace links standing in
 * for them, while exists changes nothing. Failures come back as error codes, except from exists,
 * which answers false.
 */
#include "core/fs/folder_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/fs/fs.hpp"

namespace core::fs {
namespace {

using platform::UniqueFd;

// Reads errno, so it has to run before any other call that may overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// O_NOFOLLOW guards only the last component of a path, which is why these flags are used with
// single names and not with joined paths.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::expected<std::vector<std::string_view>, std::error_code> components(std::string_view relative) {
  auto parts = safe_components(relative);
  if (!parts) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return std::move(*parts);
}

// A failed lookup counts as no link, so enter_folder then reports the error of its own openat.
bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// The folder `name` inside `dir`, made when missing; a link in its place is removed and a folder made instead.
std::expected<UniqueFd, std::error_code> enter_folder(int dir, const std::string& name, mode_t mode) {
  // Three rounds are just enough for one link: the first removes it, the second finds nothing and
  // makes the folder, the third opens it. A missing folder takes two.
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd(::openat(dir, name.c_str(), kFolderFlags));
    if (fd) return fd;
    // Saved because the lookup in is_link_at can change errno before this error is returned.
    const int err = errno;
    if (err == ENOENT) {
      // EEXIST means another process made the entry first; the next round opens it and judges what
      // it is.
      if (::mkdirat(dir, name.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(last_error());
      continue;
    }
    // O_NOFOLLOW reports a link as ELOOP (or ENOTDIR with O_DIRECTORY); anything else in the way stays an error.
    if ((err == ELOOP || err == ENOTDIR) && is_link_at(dir, name)) {
      if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
      continue;
    }
    return std::unexpected(std::error_code(err, std::generic_category()));
  }
  // Something keeps putting a link back; give up rather than race it.
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

// Walks (and with `create`, makes) the folders `parts[0 .. count)` below `root`. Without `create`, a missing
// folder or anything that is not a plain folder ends the walk with an error.
std::expected<UniqueFd, std::error_code> walk(int root, const std::vector<std::string_view>& parts, std::size_t count,
                                              bool create, mode_t mode) {
  // Works on a duplicate so that moving on never closes the caller's root. With a count of 0 the
  // duplicate itself is the result.
  UniqueFd current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(last_error());
  for (std::size_t i = 0; i < count; ++i) {
    // The copy supplies the terminating NUL that openat needs and a string_view does not promise.
    const std::string name(parts[i]);
    std::expected<UniqueFd, std::error_code> next;
    if (create) {
      next = enter_folder(current.get(), name, mode);
    } else {
      UniqueFd fd(::openat(current.get(), name.c_str(), kFolderFlags));
      if (!fd) return std::unexpected(last_error());
      next = std::move(fd);
    }
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  return current;
}

// write may take fewer bytes than asked: if 4096 of 65536 go out, the loop continues at offset
// 4096 with 61440 left.
std::expected<void, std::error_code> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // Without this check a write that makes no progress would loop forever.
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

// Only the leaf is guarded against links; the path leading to it belongs to the caller and is
// followed as given. With create, folder_mode applies to the leaf and to folders made later below
// it, while missing parents get the default permissions of create_directories.
std::expected<FolderWriter, std::error_code> FolderWriter::open(const std::filesystem::path& folder, bool create,
                                                                mode_t folder_mode) {
  if (folder.empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  // "a/b/" names the folder b, like "a/b".
  std::filesystem::path named = folder;
  while (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
  const std::filesystem::path parent = named.has_parent_path() ? named.parent_path() : std::filesystem::path(".");
  const std::filesystem::path leaf = named.filename();
  if (create) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(ec);
  }
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return std::unexpected(last_error());
  // Such a leaf is no name that could be made or replaced inside the parent. For "a/." with
  // create, the parent a has just been made, so the open below finds it.
  if (leaf.empty() || leaf == "." || leaf == "..") {
    // The root, or a name ending in "." or "..": the folder is taken as it is.
    UniqueFd self(::open(named.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!self) return std::unexpected(last_error());
    return FolderWriter(std::move(self), folder_mode);
  }
  if (create) {
    auto fd = enter_folder(parent_fd.get(), leaf.string(), folder_mode);
    if (!fd) return std::unexpected(fd.error());
    return FolderWriter(std::move(*fd), folder_mode);
  }
  UniqueFd fd(::openat(parent_fd.get(), leaf.c_str(), kFolderFlags));
  if (!fd) return std::unexpected(last_error());
  return FolderWriter(std::move(fd), folder_mode);
}

// Folders that already exist are entered and keep their mode. Those made before a failure stay.
std::expected<void, std::error_code> FolderWriter::make_folders(std::string_view relative) const {
  auto parts = components(relative);
  if (!parts) return std::unexpected(parts.error());
  auto folder = walk(fd_.get(), *parts, parts->size(), true, folder_mode_);
  if (!folder) return std::unexpected(folder.error());
  return {};
}

// An existing file is unlinked, not emptied, so other hard links to it and descriptors already
// open on it keep the old content.
std::expected<UniqueFd, std::error_code> FolderWriter::create_file(std::string_view relative, mode_t mode) const {
  auto parts = components(relative);
  if (!parts) return std::unexpected(parts.error());
  auto folder = walk(fd_.get(), *parts, parts->size() - 1, true, folder_mode_);
  if (!folder) return std::unexpected(folder.error());
  const std::string name(parts->back());
  struct stat st {};
  if (::fstatat(folder->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    // A file, a link or anything else: it goes, and the new file takes its name.
    if (::unlinkat(folder->get(), name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
  }
  // O_EXCL makes an entry that reappears after the unlink fail with EEXIST, so it is never opened
  // or written through.
  UniqueFd fd(::openat(folder->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

std::expected<void, std::error_code> FolderWriter::copy_file(std::string_view relative,
                                                             const std::filesystem::path& source, mode_t mode) const {
  // The source is opened and checked before create_file runs, so a missing source leaves the
  // destination untouched. Links on the source path are followed.
  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return std::unexpected(last_error());
  // A folder opens for reading without error and would fail only at the first read, after the
  // destination had been replaced.
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  auto out = create_file(relative, mode);
  if (!out) return std::unexpected(out.error());
  char buffer[64 * 1024];
  for (;;) {
    // A regular file of 150000 bytes normally arrives as 65536, 65536 and 18928 bytes, and then a
    // read of 0 ends the loop.
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    if (auto w = write_all(out->get(), buffer, static_cast<std::size_t>(n)); !w) return w;
  }
  // Closed by hand because some file systems report a failed write only at close, and a destructor
  // could not return that error.
  if (!out->close()) return std::unexpected(last_error());
  return {};
}

// A link at the last name counts as existing even when its target is gone, but a link in place of
// a folder on the way gives false.
bool FolderWriter::exists(std::string_view relative) const {
  auto parts = components(relative);
  if (!parts) return false;
  auto folder = walk(fd_.get(), *parts, parts->size() - 1, false, folder_mode_);
  if (!folder) return false;
  struct stat st {};
  return ::fstatat(folder->get(), std::string(parts->back()).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace core::fs
