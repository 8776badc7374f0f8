#pragma once
// Opening a path below an open folder in one call, refusing every link on the way.
//
//     platform::UniqueFd sub(platform::open_folder_beneath(folder, "assets/objects/ab"));
//     if (!sub) ... walk the folders one by one instead (errno says why; ENOSYS: no such call here)
//
// On Linux 5.6 and later this is openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS: the whole walk is done by
// the kernel, which fails (ELOOP, EXDEV) rather than cross a link or leave the folder. Elsewhere, or on an older
// kernel, it fails with ENOSYS, so callers always keep a step-by-step walk to fall back on.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

namespace platform {

// A descriptor of the folder `relative` below the open folder `folder`, or -1 with errno set.
inline int open_folder_beneath(int folder, const char* relative) {
#if defined(__linux__) && defined(SYS_openat2)
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, folder, relative, &how, sizeof how));
#else
  (void)folder;
  (void)relative;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace platform
