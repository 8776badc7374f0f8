/*
 * Implements the application handle over one atomic pointer to the platform application, which
 * release_shell() sets to null. Methods that need the shell load the pointer once and work on that
 * copy. Work from other threads reaches the windows as jobs posted to the UI thread, and each job
 * looks at the pointer again when it runs.
 */
#include "src/program/shell_app.hpp"

#include "core/check/check.hpp"
#include "platform/shell/ui_queue.hpp"
#include "src/shell/config.hpp"

namespace app {

namespace {

std::string payload_text(const core::json::OrderedJson& payload) {
  // Indent -1 gives a single line, and false keeps non-ASCII characters as UTF-8. With the replace
  // handler, invalid UTF-8 becomes U+FFFD instead of making dump() throw.
  return payload.dump(-1, ' ', false, core::json::OrderedJson::error_handler_t::replace);
}

}  // namespace

std::shared_ptr<Window> ShellApp::get_window(std::string_view label) {
  CORV_DCHECK_ON_UI_THREAD();
  auto* shell = platform_.load();
  return shell != nullptr ? shell->window(label) : nullptr;
}

WindowResult<> ShellApp::emit(std::string_view event, const core::json::OrderedJson& payload) {
  // Checked before the thread split, so a caller on any thread gets this error directly.
  if (!platform::shell::is_valid_event_name(event)) {
    return std::unexpected(WindowError{WindowErrorKind::InvalidEvent, "invalid event name: " + std::string(event)});
  }
  if (on_ui_thread()) {
    auto* shell = platform_.load();
    if (shell == nullptr) return {};
    return shell->emit(event, payload_text(payload));
  }
  // The job may run after the caller's views are gone, so it owns copies of the name and the text.
  // Off the UI thread, success means the name was valid, not that the event was delivered.
  run_on_ui_thread([name = std::string(event), text = payload_text(payload)](AppHandle& ui) {
    if (auto* shell = static_cast<ShellApp&>(ui).platform_.load()) (void)shell->emit(name, text);
  });
  return {};
}

WindowResult<std::shared_ptr<Window>> ShellApp::create_window(platform::shell::WindowOptions options) {
  CORV_DCHECK_ON_UI_THREAD();
  auto* shell = platform_.load();
  if (shell == nullptr) return std::unexpected(platform::shell::window_closed());
  return shell->create_window(std::move(options));
}

bool ShellApp::run_on_ui_thread(std::function<void(AppHandle&)> job) {
  auto* shell = platform_.load();
  if (shell == nullptr || shell->exiting()) return false;
  // Holds the handle weakly, so a queued job does not keep it alive, and tests the shell again
  // because it may be released in between. weak_from_this() needs a handle owned by a shared_ptr;
  // otherwise the job is dropped. True therefore means queued, not done.
  platform::shell::post_to_ui([weak = weak_from_this(), job = std::move(job)] {
    if (auto app = weak.lock(); app && app->platform_.load() != nullptr) job(*app);
  });
  return true;
}

void ShellApp::exit(int code) {
  if (auto* shell = platform_.load()) shell->exit(code);
}

void ShellApp::restart() {
  // Set before the loop is asked to end, so the flag is in place when run() reads it afterwards.
  restart_requested_ = true;
  exit(0);
}

std::string ShellApp::version() const { return std::string(shell::kVersion); }

std::string ShellApp::local_url(std::string_view path) const {
  // The path brings its own leading slash: "/a.html" gives the scheme followed by
  // "://localhost/a.html".
  return std::string(shell::kLocalScheme) + "://localhost" + std::string(path);
}

bool ShellApp::on_ui_thread() const { return platform::shell::on_ui_thread(); }

platform::shell::Application& ShellApp::platform() {
  CORV_DCHECK_ON_UI_THREAD();
  auto* shell = platform_.load();
  CORV_DCHECK(shell != nullptr);
  return *shell;
}

void ShellApp::release_shell() {
  CORV_DCHECK_ON_UI_THREAD();
  platform_.store(nullptr);
}

}  // namespace app
