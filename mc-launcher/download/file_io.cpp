#include "mc-launcher/download/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "mc-launcher/util/hash.hpp"

namespace mcl::detail {

// Every job handed to run_blocking below is a named local moved into the call: GCC 12 destroys a lambda
// passed as a prvalue argument to a coroutine twice.

namespace {

std::error_code last_errno() { return {errno, std::generic_category()}; }

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::expected<std::shared_ptr<DestinationFile>, LauncherError> open_file(const DestinationSpec& spec) {
  if (!spec.parent.empty()) {
    std::error_code ignored;  // a folder that cannot be made shows up as the failure to open the file
    std::filesystem::create_directories(spec.parent, ignored);
  }
  const int flags = spec.append ? (O_WRONLY | O_APPEND | O_CLOEXEC) : (O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  const int fd = ::open(spec.path.c_str(), flags, 0644);
  if (fd < 0) return std::unexpected(LauncherError::io(last_errno()));
  auto file = std::make_shared<DestinationFile>(fd, spec);
  // Set on the descriptor, so the umask cannot narrow it and a file that existed keeps no stale mode.
  if (spec.executable && ::fchmod(fd, 0755) != 0) return std::unexpected(LauncherError::io(last_errno()));
  return file;
}

}  // namespace

DestinationFile::DestinationFile(int fd, DestinationSpec spec) : fd_(fd), spec_(std::move(spec)) {
  if (spec_.expected_sha1 && !spec_.append) digest_.emplace();
}

DestinationFile::~DestinationFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<void, LauncherError> DestinationFile::write_all(const std::string& piece) {
  std::size_t done = 0;
  while (done < piece.size()) {
    const ssize_t n = ::write(fd_, piece.data() + done, piece.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(LauncherError::io(last_errno()));
    }
    if (n == 0) return std::unexpected(LauncherError::io(std::make_error_code(std::errc::io_error)));
    done += static_cast<std::size_t>(n);
  }
  if (digest_) digest_->update(std::string_view(piece));
  return {};
}

std::expected<void, LauncherError> DestinationFile::finish() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(LauncherError::io(last_errno()));
  if (!spec_.expected_sha1) return {};
  std::optional<std::string> actual;
  if (digest_) {
    const auto bytes = digest_->finish();
    actual = core::crypto::to_hex(bytes);
  } else if (auto hashed = sha1_file(spec_.path)) {  // appended to an earlier part: hash the whole file
    actual = std::move(*hashed);
  }
  if (actual && *actual == lower(*spec_.expected_sha1)) return {};
  std::error_code ignored;
  std::filesystem::remove(spec_.path, ignored);  // the retry starts over instead of resuming a bad file
  return std::unexpected(LauncherError::integrity({spec_.path}));
}

LauncherError background_task_failed() {
  return LauncherError::io(std::make_error_code(std::errc::io_error), "background task failed");
}

core::Task<std::expected<void, LauncherError>> create_folder(std::string path) {
  try {
    auto job = [p = std::move(path)]() -> std::expected<void, LauncherError> {
      std::error_code ec;
      std::filesystem::create_directories(p, ec);
      if (ec) return std::unexpected(LauncherError::io(ec));
      return {};
    };
    co_return co_await core::run_blocking(std::move(job));
  } catch (...) {
  }
  co_return std::unexpected(background_task_failed());
}

std::expected<std::shared_ptr<DestinationFile>, LauncherError> file_step_now(std::shared_ptr<DestinationFile> file,
                                                                           const DestinationSpec& spec,
                                                                           const std::string& piece, bool finish) {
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
    return std::shared_ptr<DestinationFile>();
  }
  return file;
}

core::Task<std::expected<std::shared_ptr<DestinationFile>, LauncherError>> file_step(
    std::shared_ptr<DestinationFile> file, DestinationSpec spec, std::string piece, bool finish) {
  using Result = std::expected<std::shared_ptr<DestinationFile>, LauncherError>;
  try {
    auto job = [f = std::move(file), s = std::move(spec), p = std::move(piece), finish]() mutable -> Result {
      return file_step_now(std::move(f), s, p, finish);
    };
    co_return co_await core::run_blocking(std::move(job));
  } catch (...) {
  }
  co_return std::unexpected(background_task_failed());
}

core::Task<std::uint64_t> file_length(std::string path) {
  try {
    auto job = [p = std::move(path)]() -> std::uint64_t {
      struct stat st {};
      if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
      return static_cast<std::uint64_t>(st.st_size);
    };
    co_return co_await core::run_blocking(std::move(job));
  } catch (...) {
  }
  co_return 0;
}

}  // namespace mcl::detail
