// Publishing a new file on Linux: write and fsync a temporary (O_EXCL | O_NOFOLLOW), link(2) it at the target's
// name (renameat2 with RENAME_NOREPLACE where the file system has no hard links), unlink the temporary, fsync the
// folder.

#include "platform/files/publish.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/files/files.hpp"
#include "platform/posix/errors.hpp"
#include "platform/posix/unique_fd.hpp"

namespace platform {
namespace {

// A name of its own for the temporary: ".<target name>.<16 hex digits>.part".
std::filesystem::path temporary_for(const std::filesystem::path& target) {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<std::uint64_t>(::getpid()) << 32 ^ static_cast<std::uint64_t>(::time(nullptr));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (int i = 0; i < 16; ++i) suffix += kHex[(bits >> (i * 4)) & 0xF];
  return target.parent_path() / ("." + target.filename().string() + "." + suffix + ".part");
}

bool no_hard_links(int error) { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS || error == EMLINK; }

}  // namespace

std::expected<void, std::error_code> publish_new_file(const std::filesystem::path& target, std::string_view bytes,
                                                      std::filesystem::perms mode) {
  const std::filesystem::path tmp = temporary_for(target);
  const auto mode_bits = static_cast<mode_t>(mode);
  {
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_bits));
    if (!fd) return std::unexpected(last_error());
    std::error_code failure;
    if (::fchmod(fd.get(), mode_bits) != 0) {
      failure = last_error();
    } else if (auto written = write_all(fd.get(), bytes); !written) {
      failure = written.error();
    } else if (fsync_retrying(fd.get()) != 0) {
      failure = last_error();
    } else if (!fd.close()) {
      failure = last_error();
    }
    if (failure) {
      ::unlink(tmp.c_str());
      return std::unexpected(failure);
    }
  }
  int rc = ::link(tmp.c_str(), target.c_str());
  if (rc != 0 && no_hard_links(errno)) {
    rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  }
  const std::error_code linked = rc == 0 ? std::error_code() : last_error();
  ::unlink(tmp.c_str());  // gone already when it was renamed
  if (linked) return std::unexpected(linked);
  UniqueFd folder(::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder) (void)fsync_retrying(folder.get());
  return {};
}

}  // namespace platform
