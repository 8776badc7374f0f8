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

namespace mcl::detail {

// Where and how a body is written.
struct DestinationSpec {
  std::string path;
  std::string parent;  // created (with its ancestors) before the file is opened; empty = none; failure ignored
  bool append = false; // open an existing file for appending (a missing file is an error); else create/truncate
  std::optional<std::string> expected_sha1;  // checked when the file is finished
  bool executable = false;  // the file gets mode 0755 (runtime launchers and tools), whatever it had before
};

// An open destination file; closed when the last reference goes.
class DestinationFile {
 public:
  DestinationFile(int fd, DestinationSpec spec);
  DestinationFile(const DestinationFile&) = delete;
  DestinationFile& operator=(const DestinationFile&) = delete;
  ~DestinationFile();

  const DestinationSpec& spec() const { return spec_; }
  // Writes the whole piece; a write that accepts no bytes is an error.
  std::expected<void, LauncherError> write_all(const std::string& piece);
  // Closes the file, then checks the expected SHA-1 (a mismatch removes the file: Integrity error).
  std::expected<void, LauncherError> finish();

 private:
  int fd_;
  DestinationSpec spec_;
  std::optional<core::crypto::Sha1> digest_;  // of everything written, when the file was written from its start
};

LauncherError background_task_failed();

// Creates the folder and its missing ancestors.
core::Task<std::expected<void, LauncherError>> create_folder(std::string path);

// Opens the destination when `file` is null, writes `piece` (may be empty), and finishes the file when
// `finish` is set. Returns the open file (null once finished). Blocking.
std::expected<std::shared_ptr<DestinationFile>, LauncherError> file_step_now(std::shared_ptr<DestinationFile> file,
                                                                           const DestinationSpec& spec,
                                                                           const std::string& piece, bool finish);

// `file_step_now` in one trip to the blocking pool.
core::Task<std::expected<std::shared_ptr<DestinationFile>, LauncherError>> file_step(
    std::shared_ptr<DestinationFile> file, DestinationSpec spec, std::string piece, bool finish);

// Current length of the file; 0 on any error.
core::Task<std::uint64_t> file_length(std::string path);

}  // namespace mcl::detail
