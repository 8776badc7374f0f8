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

}  // namespace platform::shell
