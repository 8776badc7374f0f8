#pragma once
// The error of the last failed POSIX call, and the calls that are retried when a signal interrupts them.
//
//     if (::mkdir(path, 0700) != 0) return std::unexpected(platform::last_error());
//     if (platform::fsync_retrying(fd.get()) != 0) return platform::last_error();

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

// errno as an error code of the generic category (so it compares equal to std::errc values).
inline std::error_code last_error() { return {errno, std::generic_category()}; }

// fsync(), again after EINTR. 0, or -1 with errno set.
inline int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace platform
