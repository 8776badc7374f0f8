#pragma once
// The application handle of a running launcher, over the desktop shell of the platform layer.
//
// run() creates it with the platform application and lets go of the platform application through
// release_shell() in its shutdown order, after every task has ended. From then on the handle stays valid
// but has no windows: window look-ups find none, events go nowhere, queued jobs are dropped.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell/application.hpp"
#include "src/dispatch/handles.hpp"

namespace app {

class ShellApp final : public AppHandle, public std::enable_shared_from_this<ShellApp> {
 public:
  explicit ShellApp(platform::shell::Application& platform) : platform_(&platform) {}

  std::shared_ptr<Window> get_window(std::string_view label) override;
  WindowResult<std::shared_ptr<Window>> create_window(platform::shell::WindowOptions options) override;
  WindowResult<> emit(std::string_view event, const core::json::OrderedJson& payload) override;
  // Refused once the event loop was asked to end, or the shell is released.
  bool run_on_ui_thread(std::function<void(AppHandle&)> job) override;
  void exit(int code) override;
  // Ends the event loop; the program then starts itself again with the same arguments.
  void restart() override;
  std::string version() const override;
  ManagedStates& states() override { return states_; }
  std::string local_url(std::string_view path) const override;
  bool on_ui_thread() const override;

  // The platform application, until release_shell(). UI thread.
  platform::shell::Application& platform();
  bool restart_requested() const { return restart_requested_.load(); }
  // The shutdown's "destroy the shell" step begins: the handle lets go of the platform application, which run()
  // destroys next. UI thread, once every task has ended.
  void release_shell();

 private:
  std::atomic<platform::shell::Application*> platform_;
  ManagedStates states_;
  std::atomic<bool> restart_requested_{false};
};

}  // namespace app
