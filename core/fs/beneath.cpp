#include "core/fs/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "platform/files/files.hpp"
#include "platform/posix/errors.hpp"
#include "platform/posix/open_beneath.hpp"

namespace core::fs {
namespace {

using platform::last_error;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Enters the folder `name` below `parent`, creating it when missing; a link standing there is removed first.
std::expected<platform::UniqueFd, std::error_code> enter_or_make(int parent, const std::string& name) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    platform::UniqueFd fd(::openat(parent, name.c_str(), kFolderFlags));
    if (fd) return fd;
    if (errno == ENOENT) {
      if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(last_error());
      continue;
    }
    if (errno != ELOOP && errno != ENOTDIR) return std::unexpected(last_error());
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
    if (!S_ISLNK(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
  }
  // Something keeps putting an entry back in the way.
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

// Whether a walk first tries the whole way in one call (see set_one_call_walks).
std::atomic<bool> one_call_walks{true};

// The folders `components` names below `folder`, entered in one call where the kernel can refuse every link on
// the way itself; nothing when it cannot, or when a folder is missing or a link stands on the way (the walk then
// goes step by step, making folders and replacing links as it goes).
platform::UniqueFd enter_at_once(int folder, std::span<const std::string> components) {
  if (components.empty() || !one_call_walks.load(std::memory_order_relaxed)) return {};
  std::string joined;
  for (const auto& name : components) {
    if (!joined.empty()) joined += '/';
    joined += name;
  }
  platform::UniqueFd fd(platform::open_folder_beneath(folder, joined.c_str()));
  // No such call here: not asked again for the rest of the run.
  if (!fd && errno == ENOSYS) one_call_walks.store(false, std::memory_order_relaxed);
  return fd;
}

// Enters the folders `components` names below `folder`, one below the other; with `make`, a missing one is made
// and a link standing for one is replaced (enter_or_make), else either fails.
std::expected<platform::UniqueFd, std::error_code> walk_folders(int folder, std::span<const std::string> components,
                                                                bool make) {
  if (platform::UniqueFd at_once = enter_at_once(folder, components)) return at_once;
  platform::UniqueFd current(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(last_error());
  for (const auto& name : components) {
    if (make) {
      auto next = enter_or_make(current.get(), name);
      if (!next) return std::unexpected(next.error());
      current = std::move(*next);
    } else {
      platform::UniqueFd next(::openat(current.get(), name.c_str(), kFolderFlags));
      if (!next) return std::unexpected(last_error());
      current = std::move(next);
    }
  }
  return current;
}

std::error_code remove_below(int folder);

// Removes the entry `name` of the open folder `parent`, recursing into a real folder.
std::error_code remove_entry(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? std::error_code() : last_error();
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return last_error();
    return {};
  }
  std::error_code first;
  platform::UniqueFd child(::openat(parent, name, kFolderFlags));
  if (child) {
    first = remove_below(child.get());
  } else {
    first = last_error();
  }
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !first) first = last_error();
  return first;
}

// Removes everything inside the open folder.
std::error_code remove_below(int folder) {
  const int listing = ::dup(folder);
  if (listing < 0) return last_error();
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    const std::error_code ec = last_error();
    ::close(listing);
    return ec;
  }
  ::rewinddir(dir);  // the copy shares its position with `folder`
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::error_code first = errno != 0 ? last_error() : std::error_code();
  ::closedir(dir);
  for (const auto& name : names) {
    const std::error_code ec = remove_entry(folder, name.c_str());
    if (ec && !first) first = ec;
  }
  return first;
}

}  // namespace

std::expected<Beneath, std::error_code> Beneath::open(const std::filesystem::path& folder) {
  platform::UniqueFd fd(::open(folder.c_str(), kFolderFlags));
  if (!fd) return std::unexpected(last_error());
  return Beneath(std::move(fd));
}

std::expected<Beneath, std::error_code> Beneath::make(const std::filesystem::path& folder) {
  // "a/b/" names the folder b, like "a/b".
  std::filesystem::path named = folder;
  while (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
  const std::string leaf = named.filename().string();
  if (leaf.empty() || leaf == "." || leaf == "..") {
    // The root, or a name ending in "." or "..": taken as it is.
    std::error_code ec;
    std::filesystem::create_directories(named, ec);
    if (ec) return std::unexpected(ec);
    platform::UniqueFd fd(::open(named.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(last_error());
    return Beneath(std::move(fd));
  }
  const std::filesystem::path parent = named.has_parent_path() ? named.parent_path() : std::filesystem::path(".");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(ec);
  platform::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return std::unexpected(last_error());
  auto fd = enter_or_make(parent_fd.get(), leaf);
  if (!fd) return std::unexpected(fd.error());
  return Beneath(std::move(*fd));
}

std::expected<Beneath, std::error_code> Beneath::open_root(const std::filesystem::path& folder, bool make) {
  constexpr int kRootFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  platform::UniqueFd fd(::open(folder.c_str(), kRootFlags));
  if (!fd && errno == ENOENT && make) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec);
    fd.reset(::open(folder.c_str(), kRootFlags));
  }
  if (!fd) return std::unexpected(last_error());
  return Beneath(std::move(fd));
}

std::expected<platform::UniqueFd, std::error_code> Beneath::make_folders(
    std::span<const std::string> components) const {
  return walk_folders(fd_.get(), components, true);
}

std::expected<platform::UniqueFd, std::error_code> Beneath::enter_folders(
    std::span<const std::string> components) const {
  return walk_folders(fd_.get(), components, false);
}

std::expected<platform::UniqueFd, std::error_code> Beneath::create_file(std::span<const std::string> components,
                                                                        Create how, mode_t mode) const {
  if (components.empty()) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  auto parent = make_folders(components.first(components.size() - 1));
  if (!parent) return std::unexpected(parent.error());
  return create_in(parent->get(), components.back(), how, mode);
}

std::expected<platform::UniqueFd, std::error_code> Beneath::create_in(int folder, const std::string& file_name,
                                                                      Create how, mode_t mode) {
  const char* name = file_name.c_str();
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (how == Create::Truncate ? O_TRUNC : O_EXCL);
  for (int attempt = 0; attempt < 3; ++attempt) {
    platform::UniqueFd fd(::openat(folder, name, flags, mode));
    if (fd) return fd;
    if (how == Create::Truncate && errno == ELOOP) {
      // A link where the file goes: remove the link, never write through it.
      if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
      continue;
    }
    if (how != Create::Replace || errno != EEXIST) return std::unexpected(last_error());
    // Something stands there (a file, a link, a folder): all but a folder is removed, and the new file is made
    // again, so a name that comes back between the two calls is removed in turn.
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    if (::unlinkat(folder, name, 0) != 0 && errno != ENOENT) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

bool set_one_call_walks(bool on) { return one_call_walks.exchange(on); }

std::optional<std::vector<std::string>> relative_components(std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  if (!relative.empty() && is_separator(relative.front())) return std::nullopt;
  if (relative.size() >= 2 && relative[1] == ':' &&
      ((relative[0] >= 'A' && relative[0] <= 'Z') || (relative[0] >= 'a' && relative[0] <= 'z'))) {
    return std::nullopt;
  }
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = start;
    while (end < relative.size() && !is_separator(relative[end])) ++end;
    const std::string_view part = relative.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

std::optional<std::vector<std::string>> components_below(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root.empty() || !path.starts_with(root)) return std::nullopt;
  std::string_view rest = path.substr(root.size());
  if (root != "/") {
    if (!rest.empty() && rest.front() != '/') return std::nullopt;  // "/data2" does not continue "/data"
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  }
  return relative_components(rest);
}

std::expected<FileBelow, std::error_code> file_below(std::string_view root, std::string_view path, bool make) {
  auto parts = components_below(root, path);
  if (!parts || parts->empty()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto below = Beneath::open_root(std::string(root), make);
  if (!below) return std::unexpected(below.error());
  const std::span<const std::string> folders(parts->data(), parts->size() - 1);
  auto folder = make ? below->make_folders(folders) : below->enter_folders(folders);
  if (!folder) return std::unexpected(folder.error());
  return FileBelow{std::move(*folder), std::move(parts->back())};
}

std::expected<void, std::error_code> replace_file_below(std::string_view root, std::string_view path,
                                                        std::string_view bytes) {
  auto where = file_below(root, path, true);
  if (!where) return std::unexpected(where.error());
  const int folder = where->folder.get();
  const std::string tmp = where->name + ".tmp";
  auto file = Beneath::create_in(folder, tmp, Beneath::Create::Replace, 0644);
  if (!file) return std::unexpected(file.error());
  std::error_code failed;
  if (auto written = platform::write_all(file->get(), bytes); !written) {
    failed = written.error();
  } else if (platform::fsync_retrying(file->get()) != 0 || !file->close()) {
    failed = last_error();
  } else if (::renameat(folder, tmp.c_str(), folder, where->name.c_str()) != 0) {
    failed = last_error();
  }
  if (failed) {
    ::unlinkat(folder, tmp.c_str(), 0);
    return std::unexpected(failed);
  }
  // Some file systems cannot flush a folder; the rename is then as durable as they allow.
  if (platform::fsync_retrying(folder) != 0 && errno != EINVAL && errno != ENOTSUP) return std::unexpected(last_error());
  return {};
}

bool exists_below(std::string_view root, std::string_view path) {
  auto where = file_below(root, path, false);
  struct stat st {};
  return where && ::fstatat(where->folder.get(), where->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::expected<void, std::error_code> remove_tree(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  platform::UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return errno == ENOENT ? std::expected<void, std::error_code>() : std::unexpected(last_error());
  if (const std::error_code ec = remove_entry(folder.get(), name.c_str())) return std::unexpected(ec);
  return {};
}

}  // namespace core::fs
