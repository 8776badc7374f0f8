/*
 * Turns untrusted relative names into paths below a base and keeps folders private to their owner.
 * Joining works on text alone and never touches the disk, so links already below the base are not
 * detected. The folder helpers do touch it: one creates missing ancestors from the top down, the
 * other strips permissions from a tree. They share no state, and failures come back as values or,
 * when narrowing, as entries left uncounted.
 */
#include "core/fs/fs.hpp"

#include <cerrno>
#include <cstddef>
#include <sys/stat.h>

#include <vector>

#include "platform/posix/errors.hpp"

namespace core::fs {
namespace {

using platform::last_error;

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

std::expected<std::filesystem::path, JoinError> safe_join(const std::filesystem::path& base,
                                                          std::string_view relative) {
  // Checked first because C path calls stop at a NUL and would see a shorter name than the one
  // checked here.
  if (relative.find('\0') != std::string_view::npos) return std::unexpected(JoinError::NulByte);
  if (relative.empty()) return std::unexpected(JoinError::Empty);
  if (is_separator(relative.front())) return std::unexpected(JoinError::Absolute);
  if (relative.size() >= 2 && is_ascii_letter(relative[0]) && relative[1] == ':') {
    return std::unexpected(JoinError::DrivePrefix);
  }

  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // `<=` admits one last empty part after a trailing separator, and `end + 1` then ends the loop.
  // "a\./b/" yields "a", ".", "b" and "", of which "a" and "b" are kept.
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
  // No part holds a separator, so none is absolute and `/=` can only append, never replace `base`.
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
  // The recursion stops at a bare relative name, which has no parent, and at "/", which is its own
  // parent.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto parent = create_private_directories(folder.parent_path()); !parent) return parent;
  }
  // EEXIST is tolerated because someone else may have created the entry since the first stat; the
  // stat below decides whether it is a folder.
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
    // Owner and special bits stay: 0755 becomes 0700, 04755 becomes 04700. Entries already narrow
    // are not counted, so a repeated run over an unchanged tree returns 0.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 07700) == 0) ++changed;
  };
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(folder, ec))) return 0;
  narrow(folder);
  std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::skip_permission_denied,
                                                  ec);
  // The iterator does not descend into linked folders by default; the first error that it reports
  // ends the walk, keeping the count so far.
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) narrow(it->path());
  return changed;
}

}  // namespace core::fs
