#pragma once
// The program's one shutdown order, run once the event loop has ended (run.hpp tells the whole story):
//   0. the exit event;  1. cancel;  2. drain;  3. flush the store;  4. destroy the shell.
// What comes next, exiting or starting the program again, comes after shut_down() has returned: never before the
// store is flushed.

#include <functional>

#include "src/dispatch/dispatcher.hpp"
#include "src/dispatch/handles.hpp"

namespace app {

// What the shutdown asks of the assembled areas.
class Areas {
 public:
  virtual ~Areas() = default;
  // The program's exit event: a running game is stopped.
  virtual void on_exit() = 0;
  // Every area's tasks and threads are told to end (reverse setup order); returns at once.
  virtual void cancel() = 0;
  // Every area waits for its tasks and threads and lets go of what it holds (reverse setup order; UI thread).
  virtual void stop() = 0;
  // No save of the store is left in progress.
  virtual void flush_store() = 0;
};

// UI thread, once the event loop has ended. `destroy_shell` lets go of the platform shell.
void shut_down(Areas& areas, Dispatcher& dispatcher, AppHandle& app, const std::function<void()>& destroy_shell);

}  // namespace app
