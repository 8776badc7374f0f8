#pragma once
// The queue of jobs for the user-interface thread.
//
// Windows and web views may only be touched on the thread that runs the GTK main loop. Code running elsewhere
// (tasks of the async runtime, helper threads) hands its window work over with post_to_ui(): the job runs
// later, on that thread, in the order the jobs were posted. A job posted once the main loop has ended never
// runs; it is destroyed instead.

#include <functional>

namespace platform::shell {

// Safe from any thread, also from the user-interface thread itself (the job then runs on a later turn of
// the loop, never inside the call).
void post_to_ui(std::function<void()> job);

// True on the thread that initialised the shell (the one that runs the main loop).
bool on_ui_thread();

namespace detail {
// Ends the program with the place of the call when the caller is not on the user-interface thread. Before any
// shell was initialised in the process every thread passes (tests of code written for the UI thread run it on
// their own thread, with fakes).
void check_on_ui_thread(const char* file, int line) noexcept;
}  // namespace detail

}  // namespace platform::shell

// States in code that the calling function runs on the user-interface thread only. Checked in builds with
// LAUNCHER_DCHECK; compiled away otherwise.
//     void WindowImpl::show() { CORV_DCHECK_ON_UI_THREAD(); ... }
#if defined(CORV_DCHECK_IS_ON) && CORV_DCHECK_IS_ON
#define CORV_DCHECK_ON_UI_THREAD() ::platform::shell::detail::check_on_ui_thread(__FILE__, __LINE__)
#else
#define CORV_DCHECK_ON_UI_THREAD() static_cast<void>(0)
#endif
