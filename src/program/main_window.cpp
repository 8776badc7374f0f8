/*
 * Creates the main window and turns the shell's window events into page events, icon changes and
 * calls to the tray. start() has to succeed before attach_events() has a window to listen on; from
 * then on each event goes through on_window_event with the handlers the constructor filled. The
 * same handlers serve apply_theme_icons(), so the first icons and those after a theme change take
 * one path.
 */
#include "src/program/main_window.hpp"

#include <spdlog/spdlog.h>

#include "platform/shell/ui_queue.hpp"
#include "src/shell/access.hpp"
#include "src/shell/config.hpp"
#include "src/shell/local_pages.hpp"
#include "src/tray/tray.hpp"

namespace app {

void emit_maximized_changed(AppHandle& app, Window& window) {
  auto maximized = window.is_maximized();
  // Tests whether the state could be read, not the state itself: a window that is not maximised
  // still emits, with false.
  if (!maximized) return;
  (void)app.emit("window-maximized-changed", core::json::OrderedJson(*maximized));
}

void apply_icons(AppHandle& app, Theme theme, const MainWindowHandlers& handlers) {
  icons::apply_theme_icons(app, theme, handlers.set_tray_icon);
}

void on_window_event(AppHandle& app, Window& main, const platform::shell::WindowEvent& event,
                     const MainWindowHandlers& handlers) {
  CORV_DCHECK_ON_UI_THREAD();
  using Kind = platform::shell::WindowEventKind;
  switch (event.kind) {
    case Kind::Resized:
      emit_maximized_changed(app, main);
      break;
    case Kind::CloseRequested:
      // An empty std::function throws when called, so the handler is tested as well as the
      // request; without either, the event is left alone.
      if (handlers.close_requested && event.close_request != nullptr) {
        handlers.close_requested(app, main, *event.close_request);
      }
      break;
    case Kind::ThemeChanged:
      (void)app.emit("theme-changed", core::json::OrderedJson(std::string(platform::shell::theme_name(event.theme))));
      // Takes the theme the event carries rather than asking the window again, so the icons match
      // what the page was just told.
      apply_icons(app, event.theme, handlers);
      break;
    // Listed one by one without a default, so a compiler that checks enum switches can point out a
    // kind added later.
    case Kind::Moved:
    case Kind::Focused:
    case Kind::Unfocused:
    case Kind::ScaleFactorChanged:
    case Kind::Destroyed:
      break;
  }
}

void on_second_instance(AppHandle& app, const SplashState& gate, const platform::shell::SecondLaunch&) {
  CORV_DCHECK_ON_UI_THREAD();
  spdlog::info("[boot] instance deja ouverte : remontee de la fenetre existante");
  // While the gate is closed the splash window is the one to raise. If it cannot be found, control
  // falls through to the main window, so a second start still brings something forward.
  if (!gate.switched.load()) {
    if (auto splash = app.get_window(splash::kSplashWindow)) {
      (void)splash->unminimize();
      (void)splash->focus();
      return;
    }
  }
  show_main_window(app);
}

MainWindowModule::MainWindowModule(ShellApp& app, EndpointModule& endpoints, TrayModule& tray,
                                   bool front_requires_token)
    : Module("main-window"),
      app_(app),
      endpoints_(endpoints),
      tray_(tray),
      front_requires_token_(front_requires_token) {
  // Both handlers hold the tray module by reference, so it must outlive this module and the window
  // events that call them.
  handlers_.close_requested = [&tray](AppHandle& a, Window& main, platform::shell::CloseRequest& request) {
    tray.on_close_requested(a, main, request);
  };
  handlers_.set_tray_icon = [&tray](const RgbaImage& image) { return tray.set_icon(image); };
}

std::expected<void, std::string> MainWindowModule::start(Setup&) {
  platform::shell::WindowOptions window;
  window.label = std::string(shell::kMainWindowLabel);
  window.url = "about:blank";
  window.title = std::string(shell::kProductName);
  window.width = 1280;
  window.height = 800;
  window.visible = false;
  window.decorations = false;
  window.centered = true;
  window.background = platform::shell::Rgba{13, 15, 20, 255};
  // An address that cannot be loaded is not handed to the pages either: the offline page then knows that
  // retrying cannot help.
  const std::string frontend_url = endpoints_.frontend_loadable() ? endpoints_.frontend_url() : std::string();
  window.init_scripts = {icons::build_frontend_url_script(frontend_url, front_requires_token_),
                         icons::build_brand_script(shell::logo_data_url(), std::nullopt)};
  auto created = app_.platform().create_window(std::move(window));
  if (!created) return std::unexpected(created.error().message);
  // Stored only after a successful creation: after a failure window_ stays null and
  // attach_events() returns at once.
  window_ = std::move(*created);
  return {};
}

void MainWindowModule::attach_events() {
  if (!window_) return;
  // The window's handlers run on the UI thread while the shell exists; this module and the application outlive it.
  window_->on_event([this](const platform::shell::WindowEvent& event) {
    on_window_event(app_, *window_, event, handlers_);
  });
}

// No event supplies a theme at this step, so it is looked up through the application handle.
void MainWindowModule::apply_theme_icons() { apply_icons(app_, icons::main_window_theme(app_), handlers_); }

}  // namespace app
