#pragma once
// The program's file-creation mask (umask).
//
// The launcher keeps tokens, cookies and web storage under its data and cache folders, some of them written
// by the web engine's own helper processes, whose file modes nothing else controls. So at start the program
// narrows its mask: everything it and those helpers create is its user's alone (no bit for the group or
// others). Processes started for the user (the game, a browser, the program itself again) get the user's own
// mask back:
//
//     platform::make_created_files_private();                  // once, at start, before other threads
//     auto child = platform::with_user_file_mask([&] { return ::posix_spawn(...); });
//
// A process that never called make_created_files_private() is left alone by both.

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>

namespace platform {

namespace detail {
inline std::atomic<int> g_user_file_mask{-1};  // the mask the program started with; -1: never narrowed
inline std::mutex g_file_mask_swap;
}  // namespace detail

// Adds group and other bits to the mask, remembering the mask the program started with (first call only).
inline void make_created_files_private() {
  const mode_t started_with = ::umask(077);
  int unset = -1;
  detail::g_user_file_mask.compare_exchange_strong(unset, static_cast<int>(started_with));
  ::umask(started_with | 077);
}

// The mask the program started with, when it narrowed its own.
inline bool created_files_are_private() { return detail::g_user_file_mask.load() >= 0; }

// Runs `start` with the user's own mask in place, so that a child process started inside it inherits that mask
// instead of the program's. The mask is per process: other threads that create files during `start` get the
// user's mask too, so keep `start` to the spawn itself. Calls are serialised.
template <class Start>
decltype(auto) with_user_file_mask(Start&& start) {
  const int user = detail::g_user_file_mask.load();
  if (user < 0) return start();
  const std::lock_guard<std::mutex> lock(detail::g_file_mask_swap);
  struct Restore {
    mode_t mask;
    ~Restore() { ::umask(mask); }
  } restore{::umask(static_cast<mode_t>(user))};
  return start();
}

}  // namespace platform
