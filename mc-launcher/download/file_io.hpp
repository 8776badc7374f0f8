#pragma once
// File-system steps of the downloads. Each runs on the blocking pool so the async threads never wait on the
// disk; the steps of one piece (create the folder, open, write, close, check) are grouped into one trip to the
// pool, so a small file costs a single trip. A step whose blocking task itself fails ends in
// LauncherError::Io "background task failed".

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/crypto/crypto.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/types/types.hpp"
#include "platform/posix/unique_fd.hpp"

namespace mcl::detail {

// Where and how a body is written.
//
// The walk to the file starts at `root`, else at `parent`, else at the file's own folder: that folder is the
// caller's and is opened as the caller names it. Every folder below it is entered from its parent's descriptor
// without following a link (a link standing where a folder belongs is removed and a real folder made in its
// place), and the file is opened relative to its folder without following one: a link planted anywhere below
// that folder, or at the file itself, is never written through. A fresh file replaces whatever stood at its
// place (a file, a link, a file hard-linked from elsewhere) instead of writing into it.
struct DestinationSpec {
  std::string path;
  std::string parent;  // without `root`: where the walk starts, made first (with the folders below); empty = none
  bool append = false; // open an existing file for appending (a missing file is an error); else create/replace
  std::optional<std::string> expected_sha1;  // checked when the file is finished
  bool executable = false;  // the file gets mode 0755 (runtime launchers and tools), whatever it had before
  std::string root;    // the folder `path` lies below; made when missing, and so is every folder below it
};

// An open destination file; closed when the last reference goes.
class DestinationFile {
 public:
  DestinationFile(platform::UniqueFd fd, platform::UniqueFd folder, std::string name, DestinationSpec spec);
  DestinationFile(const DestinationFile&) = delete;
  DestinationFile& operator=(const DestinationFile&) = delete;

  const DestinationSpec& spec() const { return spec_; }
  // Writes the whole piece; a write that accepts no bytes is an error.
  std::expected<void, LauncherError> write_all(const std::string& piece);
  // Closes the file, then checks the expected SHA-1 (a mismatch removes the file: Integrity error).
  std::expected<void, LauncherError> finish();

 private:
  platform::UniqueFd fd_;
  platform::UniqueFd folder_;  // the file's folder: the check and the removal never go through a path again
  std::string name_;
  DestinationSpec spec_;
  std::optional<core::crypto::Sha1> digest_;  // of everything written, when the file was written from its start
};

LauncherError background_task_failed();

// Makes the folder `path` and the folders between it and `root` as the destination walk does (empty `root`:
// `path` is the caller's own folder, made as given). Blocking.
std::expected<void, LauncherError> make_folder(const std::string& root, const std::string& path);

// `make_folder` as a blocking task.
core::Task<std::expected<void, LauncherError>> create_folder(std::string root, std::string path);

// Opens the destination when `file` is null, writes `piece` (may be empty), and finishes the file when
// `finish` is set. Returns the open file (null once finished). Blocking.
std::expected<std::shared_ptr<DestinationFile>, LauncherError> file_step_now(std::shared_ptr<DestinationFile> file,
                                                                           const DestinationSpec& spec,
                                                                           const std::string& piece, bool finish);

// `file_step_now` in one trip to the blocking pool.
core::Task<std::expected<std::shared_ptr<DestinationFile>, LauncherError>> file_step(
    std::shared_ptr<DestinationFile> file, DestinationSpec spec, std::string piece, bool finish);

// Current length of the destination file, reached as the walk reaches it (nothing is made); 0 on any error, and
// for anything but a plain file with a single name (a link, a file hard-linked from elsewhere), so that the
// next attempt starts over and replaces it.
core::Task<std::uint64_t> file_length(DestinationSpec spec);

}  // namespace mcl::detail
