/*
 * Turns downloaded pieces into finished files on disk. file_step_now drives a DestinationFile
 * through its life: opened on the first call, fed pieces in order, then closed and checked on the
 * last; the coroutine wrappers run such steps on the blocking pool. An open file keeps its
 * folder's descriptor, so the hash check and the removal of a bad file work in the folder that was
 * written to. Failures come back as LauncherError values, except in file_length, where they read
 * as length 0.
 */
#include "mc-launcher/download/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>

#include "core/fs/beneath.hpp"
#include "mc-launcher/util/hash.hpp"

namespace mcl::detail {

// Every job handed to run_blocking below is a named local moved into the call: GCC 12 destroys a lambda
// passed as a prvalue argument to a coroutine twice.

namespace {

// Call it right after the failing system call, before anything else can overwrite errno.
std::error_code last_errno() { return {errno, std::generic_category()}; }

// The unsigned char parameter matters: std::tolower is undefined for negative values other than
// EOF, which a plain char can hold.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

LauncherError outside_its_folder(const std::string& path) {
  return LauncherError::io(std::make_error_code(std::errc::invalid_argument),
                           "destination outside its folder: " + path);
}

// Walks from where `spec` says (see DestinationSpec) to the file's folder; with `make`, missing folders are made
// where the spec has them made.
std::expected<core::fs::FileBelow, LauncherError> open_folder(const DestinationSpec& spec, bool make) {
  std::string start = !spec.root.empty() ? spec.root : spec.parent;
  std::string path = spec.path;
  if (start.empty()) {
    // The file's own folder, which must exist.
    make = false;
    // With neither `root` nor `parent`, "a/b/c.jar" starts at "a/b", "/c.jar" keeps its slash and
    // starts at "/", and a bare "c.jar" becomes "./c.jar" starting at ".", so the path begins with
    // its start folder in each case.
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) path.insert(0, "./");
    start = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  }
  auto where = core::fs::file_below(start, path, make);
  // The message names the caller's own path, not the local copy that may have gained "./".
  if (!where && where.error() == std::errc::invalid_argument) return std::unexpected(outside_its_folder(spec.path));
  if (!where) return std::unexpected(LauncherError::io(where.error()));
  return std::move(*where);
}

std::expected<std::shared_ptr<DestinationFile>, LauncherError> open_file(const DestinationSpec& spec) {
  auto where = open_folder(spec, true);
  if (!where) return std::unexpected(std::move(where.error()));
  platform::UniqueFd fd;
  if (spec.append) {
    // Only the plain file an earlier attempt wrote is continued: no link, nothing that blocks (a pipe), no file
    // with another name elsewhere.
    constexpr int kAppend = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // Without O_CREAT a missing file fails here instead of being made.
    fd.reset(::openat(where->folder.get(), where->name.c_str(), kAppend));
    if (!fd) return std::unexpected(LauncherError::io(last_errno()));
    struct stat st {};
    // Checked on the open descriptor rather than by name, so the file examined is the one written
    // to, even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(LauncherError::io(last_errno()));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      return std::unexpected(LauncherError::io(std::make_error_code(std::errc::operation_not_permitted)));
    }
  } else {
    using core::fs::Beneath;
    auto created = Beneath::create_in(where->folder.get(), where->name, Beneath::Create::Replace, 0644);
    if (!created) return std::unexpected(LauncherError::io(created.error()));
    fd = std::move(*created);
  }
  // Set on the descriptor, so the umask cannot narrow it and a file that existed keeps no stale mode.
  if (spec.executable && ::fchmod(fd.get(), 0755) != 0) return std::unexpected(LauncherError::io(last_errno()));
  return std::make_shared<DestinationFile>(std::move(fd), std::move(where->folder), std::move(where->name), spec);
}

}  // namespace

DestinationFile::DestinationFile(platform::UniqueFd fd, platform::UniqueFd folder, std::string name,
                                 DestinationSpec spec)
    : fd_(std::move(fd)), folder_(std::move(folder)), name_(std::move(name)), spec_(std::move(spec)) {
  // An appended file holds earlier bytes this object never sees, so no running digest is kept for
  // it and finish() reads the whole file back instead.
  if (spec_.expected_sha1 && !spec_.append) digest_.emplace();
}

std::expected<void, LauncherError> DestinationFile::write_all(const std::string& piece) {
  std::size_t done = 0;
  // One write may take only part of the piece: if 4096 of 10000 bytes are accepted, the next round
  // offers the remaining 5904 from offset 4096.
  while (done < piece.size()) {
    const ssize_t n = ::write(fd_.get(), piece.data() + done, piece.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(LauncherError::io(last_errno()));
    }
    // Trying again after zero accepted bytes could loop forever.
    if (n == 0) return std::unexpected(LauncherError::io(std::make_error_code(std::errc::io_error)));
    done += static_cast<std::size_t>(n);
  }
  // Reached only once the whole piece is on its way to the file, so the digest covers the same
  // bytes in the same order.
  if (digest_) digest_->update(std::string_view(piece));
  return {};
}

std::expected<void, LauncherError> DestinationFile::finish() {
  // Closed first because some file systems report a delayed write error only at close; that
  // failure returns before the hash check and leaves the file in place.
  if (fd_ && !fd_.close()) return std::unexpected(LauncherError::io(last_errno()));
  if (!spec_.expected_sha1) return {};
  std::optional<std::string> actual;
  if (digest_) {
    const auto bytes = digest_->finish();
    actual = core::crypto::to_hex(bytes);
  } else {
    // Appended to an earlier part: the whole file is hashed, read from the same folder without following a link.
    constexpr int kRead = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    platform::UniqueFd written(::openat(folder_.get(), name_.c_str(), kRead));
    // If the file cannot be reopened or hashed, `actual` stays empty and the outcome is that of a
    // mismatch: the file is removed and an integrity error returned.
    if (written) {
      if (auto hashed = hash_fd(written.get(), HashAlgorithm::Sha1)) actual = std::move(*hashed);
    }
  }
  // Only the expected side is lower-cased, so the comparison relies on the computed hex being
  // lower case.
  if (actual && *actual == lower(*spec_.expected_sha1)) return {};
  (void)::unlinkat(folder_.get(), name_.c_str(), 0);  // the retry starts over instead of resuming a bad file
  return std::unexpected(LauncherError::integrity({spec_.path}));
}

LauncherError background_task_failed() {
  return LauncherError::io(std::make_error_code(std::errc::io_error), "background task failed");
}

std::expected<void, LauncherError> make_folder(const std::string& root, const std::string& path) {
  // With an empty `root` the walk starts at `path` itself, and open_root is what makes it.
  const std::string& start = root.empty() ? path : root;
  const auto parts = core::fs::components_below(start, path);
  if (!parts) return std::unexpected(outside_its_folder(path));
  auto below = core::fs::Beneath::open_root(start, true);
  if (!below) return std::unexpected(LauncherError::io(below.error()));
  if (auto made = below->make_folders(*parts); !made) return std::unexpected(LauncherError::io(made.error()));
  return {};
}

core::Task<std::expected<void, LauncherError>> create_folder(std::string root, std::string path) {
  try {
    auto job = [r = std::move(root), p = std::move(path)]() { return make_folder(r, p); };
    // An exception from the pool or the job is swallowed below and becomes the "background task
    // failed" error, so callers have one error channel to handle.
    co_return co_await core::run_blocking(std::move(job));
  } catch (...) {
  }
  co_return std::unexpected(background_task_failed());
}

std::expected<std::shared_ptr<DestinationFile>, LauncherError> file_step_now(std::shared_ptr<DestinationFile> file,
                                                                           const DestinationSpec& spec,
                                                                           const std::string& piece, bool finish) {
  // This happens even for an empty piece, so a body without bytes still leaves an empty file once
  // `finish` is set.
  if (!file) {
    auto opened = open_file(spec);
    if (!opened) return opened;
    file = std::move(*opened);
  }
  if (!piece.empty()) {
    if (auto w = file->write_all(piece); !w) return std::unexpected(std::move(w.error()));
  }
  if (finish) {
    if (auto c = file->finish(); !c) return std::unexpected(std::move(c.error()));
    // Passing this null back opens the destination again, and with `append` unset that would
    // replace the finished file; write_body therefore sets spec.append before writing bytes beyond
    // the announced length.
    return std::shared_ptr<DestinationFile>();
  }
  return file;
}

core::Task<std::expected<std::shared_ptr<DestinationFile>, LauncherError>> file_step(
    std::shared_ptr<DestinationFile> file, DestinationSpec spec, std::string piece, bool finish) {
  using Result = std::expected<std::shared_ptr<DestinationFile>, LauncherError>;
  try {
    // The job owns its file reference, spec and piece, so nothing it uses depends on the caller's
    // variables while it runs on another thread.
    auto job = [f = std::move(file), s = std::move(spec), p = std::move(piece), finish]() mutable -> Result {
      return file_step_now(std::move(f), s, p, finish);
    };
    co_return co_await core::run_blocking(std::move(job));
  } catch (...) {
  }
  co_return std::unexpected(background_task_failed());
}

core::Task<std::uint64_t> file_length(DestinationSpec spec) {
  try {
    auto job = [s = std::move(spec)]() -> std::uint64_t {
      const auto where = open_folder(s, false);
      if (!where) return 0;
      struct stat st {};
      // A link is measured as itself, so it fails the plain-file test below instead of lending its
      // target's size.
      if (::fstatat(where->folder.get(), where->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
      if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return 0;
      // download_one uses this as its resume offset: 4096 asks the server for the bytes from 4096
      // on, while 0 sends no range at all.
      return static_cast<std::uint64_t>(st.st_size);
    };
    co_return co_await core::run_blocking(std::move(job));
  } catch (...) {
  }
  co_return 0;
}

}  // namespace mcl::detail
