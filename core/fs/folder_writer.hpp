#pragma once
// Writing below a folder whose content names come from outside (archive entries, asset names, pack files)
// without ever following a link found there.
//
//     auto out = core::fs::FolderWriter::open(natives_dir);         // created when missing
//     if (!out) return fail(out.error());
//     auto fd = out->create_file("sub/liblwjgl.so", 0644);          // std::expected<platform::UniqueFd, ...>
//
// The destination folder itself is reached through its path as the caller gives it (links among its
// ancestors are the caller's business), but not through a link in its own place. Every name below it is
// walked one component at a time from the folder's descriptor, each component opened with O_NOFOLLOW: a
// symbolic link met on the way, where a folder or the new file belongs, is removed and replaced, never
// followed. A file that is replaced is unlinked and created anew, so a hard link planted in its place is not
// written through either.
//
// Names are untrusted relative paths: '/' and '\\' both separate components, "." and empty components are
// dropped, and a name that safe_join would refuse (absolute, drive prefix, "..", NUL, empty) fails with
// std::errc::invalid_argument. Every call blocks.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/posix/unique_fd.hpp"

namespace core::fs {

class FolderWriter {
 public:
  // Opens `folder` for writing below it. With `create`, the folder and its missing parents are made first
  // (new ones with `folder_mode`, narrowed by the umask), and a link in the folder's own place is replaced by
  // a folder; without it a missing folder or a link there is an error.
  static std::expected<FolderWriter, std::error_code> open(const std::filesystem::path& folder, bool create = true,
                                                           mode_t folder_mode = 0777);

  FolderWriter(FolderWriter&&) noexcept = default;
  FolderWriter& operator=(FolderWriter&&) noexcept = default;

  // The folder's descriptor.
  int fd() const { return fd_.get(); }

  // Creates the folders of `relative` (every component a folder) below the destination.
  std::expected<void, std::error_code> make_folders(std::string_view relative) const;

  // Creates the file `relative` with `mode` (narrowed by the umask) after its folders, replacing whatever
  // file or link was there; a folder in its place is an error (std::errc::is_a_directory). Returns the new
  // file open for writing, close-on-exec.
  std::expected<platform::UniqueFd, std::error_code> create_file(std::string_view relative, mode_t mode) const;

  // create_file, then the bytes of `source` (read through its path) copied in.
  std::expected<void, std::error_code> copy_file(std::string_view relative, const std::filesystem::path& source,
                                                 mode_t mode) const;

  // Whether anything (a link included) is at `relative`, looked up without following links: a link or a
  // file among its folders means nothing is there.
  bool exists(std::string_view relative) const;

 private:
  explicit FolderWriter(platform::UniqueFd fd, mode_t folder_mode) : fd_(std::move(fd)), folder_mode_(folder_mode) {}

  platform::UniqueFd fd_;
  mode_t folder_mode_ = 0777;
};

}  // namespace core::fs
