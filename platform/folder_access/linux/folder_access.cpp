#include "platform/folder_access/folder_access.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/posix/unique_fd.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxDepth = 512;

// One entry met by a walk: the folder that holds it, its name and what lstat says about it.
using Step = std::function<bool(int parent, const char* name, const struct stat& st)>;

std::vector<std::string> list_names(int folder) {
  std::vector<std::string> names;
  const int listing = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listing < 0) return names;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return names;
  }
  ::rewinddir(dir);  // the copy shares its position with `folder`
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Runs `step` on the entry, then on everything below it when it is a real folder. Links are given to `step`
// (which leaves them alone) and never entered. False when a step failed or a folder could not be listed.
bool walk(int parent, const char* name, const Step& step, int depth) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  bool ok = step(parent, name, st);
  if (!S_ISDIR(st.st_mode)) return ok;
  if (depth >= kMaxDepth) return false;
  UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return false;
  for (const auto& child : list_names(folder.get())) ok = walk(folder.get(), child.c_str(), step, depth + 1) && ok;
  return ok;
}

// Runs a walk from `path`, which must not be a link.
bool walk_from(const fs::path& path, const Step& step) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  if (name.empty()) return false;
  UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return false;
  return walk(folder.get(), name.c_str(), step, 0);
}

// Adds `bits` to the mode of the entry, through a descriptor of the entry itself so that a link swapped in
// meanwhile is never followed. The entry must still be `expected` (same inode, not a link, ours).
bool add_mode_bits(int parent, const char* name, const struct stat& expected, mode_t bits) {
  if ((expected.st_mode & bits) == bits) return true;
  UniqueFd fd(::openat(parent, name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || st.st_ino != expected.st_ino || st.st_dev != expected.st_dev ||
      S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  return ::chmod(self.c_str(), (st.st_mode | bits) & 07777) == 0;
}

// What the owner needs on an entry: read and write, and search for a folder.
mode_t owner_bits(const struct stat& st) { return S_ISDIR(st.st_mode) ? S_IRWXU : (S_IRUSR | S_IWUSR); }

class LinuxFolderAccess final : public FolderAccess {
 public:
  std::optional<std::string> account_name() override {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    while (::getpwuid_r(::geteuid(), &pw, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_name == nullptr) return std::nullopt;
    std::string name(found->pw_name);
    for (const char c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;  // user names are portable ASCII
    }
    return name;
  }

  // Ownership cannot be taken without privilege: the take-over holds when everything is ours already. Our own
  // folders that we could not list get read and search for the owner, so that what is below them can be seen.
  bool take_over(const fs::path& path, bool recursive, std::string_view) override {
    const uid_t me = ::geteuid();
    if (!recursive) {
      struct stat st {};
      return ::lstat(path.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && st.st_uid == me;
    }
    return walk_from(path, [me](int parent, const char* name, const struct stat& st) {
      if (S_ISLNK(st.st_mode)) return true;
      if (st.st_uid != me) return false;
      return !S_ISDIR(st.st_mode) || add_mode_bits(parent, name, st, S_IRUSR | S_IXUSR);
    });
  }

  bool reset(const fs::path& path) override { return open_for_owner(path); }

  bool grant(const fs::path& path, std::string_view account) override {
    const auto me = account_name();
    if (!me || *me != account) return false;
    return open_for_owner(path);
  }

 private:
  static bool open_for_owner(const fs::path& path) {
    const uid_t me = ::geteuid();
    return walk_from(path, [me](int parent, const char* name, const struct stat& st) {
      if (S_ISLNK(st.st_mode)) return true;
      if (st.st_uid != me) return false;
      return add_mode_bits(parent, name, st, owner_bits(st));
    });
  }
};

}  // namespace

std::unique_ptr<FolderAccess> make_folder_access() { return std::make_unique<LinuxFolderAccess>(); }

}  // namespace platform
