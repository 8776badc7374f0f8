#include "core/fs/fs.hpp"

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/posix/unique_fd.hpp"

namespace core::fs {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Writes the temporary file completely and durably. The caller removes it when this fails.
std::expected<void, std::error_code> write_temporary(const std::filesystem::path& tmp, std::string_view bytes,
                                                     mode_t mode, StaleTemporary stale) {
  // A stale temporary from an interrupted earlier save is discarded or refused, never reused: reusing it
  // would follow a link planted in its place or keep its old permissions.
  if (stale == StaleTemporary::Discard && ::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(last_error());
  }
  platform::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(last_error());
  // The umask must not narrow or alter the permissions the file is meant to have.
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(last_error());
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (fsync_retrying(fd.get()) != 0) return std::unexpected(last_error());
  if (!fd.close()) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(last_error());
  if (fsync_retrying(fd.get()) != 0) {
    // Some file systems cannot flush a folder; the rename is then as durable as they allow.
    if (errno == EINVAL || errno == ENOTSUP) return {};
    return std::unexpected(last_error());
  }
  return {};
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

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
                                                 StaleTemporary stale) {
  const std::filesystem::path tmp_path = tmp ? *tmp : std::filesystem::path(target.native() + ".tmp");

  // An existing file keeps its permissions unless asked otherwise; a new one gets the requested mode.
  mode_t file_mode = mode ? static_cast<mode_t>(*mode) & 07777 : 0644;
  if (struct stat st{}; existing == ExistingMode::Keep && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    file_mode = st.st_mode & 07777;
  }

  if (auto written = write_temporary(tmp_path, bytes, file_mode, stale); !written) {
    const std::error_code ec = written.error();
    ::unlink(tmp_path.c_str());
    return std::unexpected(ReplaceError{ReplaceStage::WriteTemporary, ec});
  }
  if (::rename(tmp_path.c_str(), target.c_str()) != 0) {
    const std::error_code ec = last_error();
    ::unlink(tmp_path.c_str());
    return std::unexpected(ReplaceError{ReplaceStage::Rename, ec});
  }
  // The new content is in place now; a failure here means the rename may not survive a power cut.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  if (auto synced = sync_folder(folder); !synced) {
    return std::unexpected(ReplaceError{ReplaceStage::SyncFolder, synced.error()});
  }
  return {};
}

std::expected<std::filesystem::path, JoinError> safe_join(const std::filesystem::path& base,
                                                          std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return std::unexpected(JoinError::NulByte);
  if (relative.empty()) return std::unexpected(JoinError::Empty);
  if (is_separator(relative.front())) return std::unexpected(JoinError::Absolute);
  if (relative.size() >= 2 && is_ascii_letter(relative[0]) && relative[1] == ':') {
    return std::unexpected(JoinError::DrivePrefix);
  }

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = start;
    while (end < relative.size() && !is_separator(relative[end])) ++end;
    const std::string_view part = relative.substr(start, end - start);
    if (part == "..") return std::unexpected(JoinError::ParentComponent);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) return std::unexpected(JoinError::Empty);

  std::filesystem::path joined = base;
  for (const std::string_view part : parts) joined /= std::filesystem::path(std::string(part));
  return joined;
}

std::string_view to_string(JoinError error) {
  switch (error) {
    case JoinError::Empty:
      return "empty path";
    case JoinError::Absolute:
      return "absolute path";
    case JoinError::DrivePrefix:
      return "drive prefix";
    case JoinError::ParentComponent:
      return "parent component";
    case JoinError::NulByte:
      return "NUL byte";
  }
  return "unknown join error";
}

std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  if (errno != ENOENT) return std::unexpected(last_error());
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto parent = create_private_directories(folder.parent_path()); !parent) return parent;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  if (::stat(folder.c_str(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return {};
}

std::size_t restrict_to_owner(const std::filesystem::path& folder) {
  std::size_t changed = 0;
  const auto narrow = [&changed](const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 07700) == 0) ++changed;
  };
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) return 0;
  narrow(folder);
  std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied,
                                                  ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) narrow(it->path());
  return changed;
}

std::expected<void, std::error_code> read_in_pieces(const std::filesystem::path& path, const PieceSink& sink) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  std::string content;
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    content.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), limit)));
  }
  auto read = read_in_pieces(path, [&content, limit](std::string_view piece) -> std::expected<void, std::error_code> {
    if (piece.size() > limit - content.size()) return std::unexpected(std::make_error_code(std::errc::file_too_large));
    content.append(piece);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return content;
}

}  // namespace core::fs
