#pragma once
// Writing below a folder without ever following a link, and removing a tree the same way.
//
//     auto dest = core::fs::Beneath::open(folder);
//     if (!dest) return dest.error();
//     auto parts = core::fs::relative_components("textures/block/stone.png");   // checked names only
//     auto file = dest->create_file(*parts, core::fs::Beneath::Create::Exclusive, 0644);
//
// Every folder is entered from its parent's descriptor (openat with O_NOFOLLOW | O_DIRECTORY; where the kernel
// has openat2, first the whole way in one call that refuses any link), so a link planted anywhere below the
// folder, or swapped in while the walk runs, is never followed: a link standing where a folder or a file is to
// be made is removed and replaced, never written through. The folder itself must be a real folder. Names given
// here must already have been checked (no "..", no absolute path).

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/posix/unique_fd.hpp"

namespace core::fs {

class Beneath {
 public:
  enum class Create {
    Truncate,   // an existing file is emptied (a link in its place is removed first)
    Exclusive,  // any entry already there, a link included, fails with EEXIST
    Replace,    // whatever is there but a folder (a file, a link) is removed and a new file made: nothing that
                // was there is written, not even a file hard-linked from elsewhere
  };

  // Opens `folder`, which must be a real folder (a link there fails with ELOOP or ENOTDIR).
  static std::expected<Beneath, std::error_code> open(const std::filesystem::path& folder);

  // Opens `folder`, first making it and its missing parents; a link in the folder's own place is removed and
  // a folder made instead. Its parents are reached through their paths as given (they are the caller's).
  static std::expected<Beneath, std::error_code> make(const std::filesystem::path& folder);

  // Opens the caller's own folder `folder` (a game data folder, say), following any link on its path, itself
  // included: where it lies is the caller's choice, like a data folder moved elsewhere behind a link. With
  // `make`, a missing folder is made first, with its missing parents. Only what lies below it is guarded.
  static std::expected<Beneath, std::error_code> open_root(const std::filesystem::path& folder, bool make);

  // Enters or creates, one below the other, the folders `components` names, and returns the last one's
  // descriptor (the folder itself for no components). A file in the way fails with ENOTDIR.
  std::expected<platform::UniqueFd, std::error_code> make_folders(std::span<const std::string> components) const;

  // Enters, one below the other, the existing folders `components` names, and returns the last one's
  // descriptor; nothing is made or removed. A missing folder fails with ENOENT, a link or a file in the way
  // with ELOOP or ENOTDIR.
  std::expected<platform::UniqueFd, std::error_code> enter_folders(std::span<const std::string> components) const;

  // Creates the file named by the last component, in the folders the others name (made as make_folders
  // does), for writing, with `mode` for a new file. No components: EISDIR.
  std::expected<platform::UniqueFd, std::error_code> create_file(std::span<const std::string> components,
                                                                 Create how, mode_t mode) const;

  // Creates the file `name` in the open folder `folder` (a descriptor from make_folders or enter_folders) as
  // create_file does.
  static std::expected<platform::UniqueFd, std::error_code> create_in(int folder, const std::string& name, Create how,
                                                                      mode_t mode);

  int fd() const { return fd_.get(); }

 private:
  explicit Beneath(platform::UniqueFd fd) : fd_(std::move(fd)) {}
  platform::UniqueFd fd_;
};

// Whether the walks below a folder first try the whole way in one call (on by default; it goes off by itself for
// the rest of the run where the kernel lacks the call). Off, every walk goes folder by folder, as on such a
// kernel. Returns the previous value.
bool set_one_call_walks(bool on);

// The components of an untrusted relative path: split at '/' and '\\', empty and "." components dropped.
// nullopt for a ".." component, a NUL byte, or a leading separator or drive prefix; an empty list when nothing
// is left (for instance "./").
std::optional<std::vector<std::string>> relative_components(std::string_view relative);

// The components of `path` below `root`, both '/'-separated as the caller wrote them: `path` must continue
// `root` (compared byte for byte, trailing separators of `root` aside) with a separator, and what follows must
// pass relative_components. An empty list when `path` names `root` itself; nullopt otherwise.
std::optional<std::vector<std::string>> components_below(std::string_view root, std::string_view path);

// Where the file `path` lies below the caller's folder `root`: its folder, open, reached from `root` (opened as
// Beneath::open_root does, made when missing with `make`) through make_folders with `make`, else enter_folders,
// and the file's name in it. EINVAL when `path` names no file below `root` (see components_below).
struct FileBelow {
  platform::UniqueFd folder;
  std::string name;
};
std::expected<FileBelow, std::error_code> file_below(std::string_view root, std::string_view path, bool make);

// Replaces the file `path` below `root` (reached as file_below does with `make`: missing folders made, a link
// standing for one replaced by a real folder) with `bytes`: they go to "<name>.tmp" beside it (whatever stood
// there is replaced), flushed, which is then renamed over the file (a link there is replaced, never written
// through), and the folder is flushed. On failure the file keeps its previous content and the temporary is
// removed. Saves of one file must not run concurrently.
std::expected<void, std::error_code> replace_file_below(std::string_view root, std::string_view path,
                                                        std::string_view bytes);

// Whether anything (a link included) stands at `path` below `root`, reached as file_below does without `make`.
bool exists_below(std::string_view root, std::string_view path);

// Removes `path` with everything below it. A link, there or anywhere below, is removed as a link and never
// followed. Goes on past entries it cannot remove and returns the first error; a missing `path` is success.
std::expected<void, std::error_code> remove_tree(const std::filesystem::path& path);

}  // namespace core::fs
