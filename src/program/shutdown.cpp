#include "src/program/shutdown.hpp"

#include "platform/shell/ui_queue.hpp"

namespace app {

void shut_down(Areas& areas, Dispatcher& dispatcher, AppHandle& app, const std::function<void()>& destroy_shell) {
  CORV_DCHECK_ON_UI_THREAD();
  // 0. The exit event.
  areas.on_exit();
  // 1. Cancel: no new call; every task and thread is told to end.
  dispatcher.close();
  app.tasks().cancel();
  areas.cancel();
  // 2. Drain: the calls still running end (a change the page asked for is made), then the application's own
  // tasks, then every area, from the last to the first.
  dispatcher.wait();
  app.tasks().wait();
  areas.stop();
  // 3. Flush the store.
  areas.flush_store();
  // 4. Destroy the shell.
  if (destroy_shell) destroy_shell();
}

}  // namespace app
