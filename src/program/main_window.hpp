#pragma once
// The main window's place in the program: built hidden on a blank page with its two start-up scripts (step 17),
// its events attached (step 20), its icons and the tray's applied by theme (step 23); and what a second start of
// the program does in the running one.

#include <functional>

#include "platform/shell/single_instance.hpp"
#include "platform/shell/window.hpp"
#include "src/endpoints/endpoint_module.hpp"
#include "src/icons/icons.hpp"
#include "src/module/module.hpp"
#include "src/program/shell_app.hpp"
#include "src/splash/splash.hpp"
#include "src/tray/tray_module.hpp"

namespace app {

// What the main window's events call beyond the page.
struct MainWindowHandlers {
  // The close behaviour; none: the window simply closes (and the program ends).
  std::function<void(AppHandle&, Window& main, platform::shell::CloseRequest& request)> close_requested;
  // The tray icon by theme; none: only the window's icon changes.
  icons::TrayIconSetter set_tray_icon;
};

// Resized: "window-maximized-changed"; close requested: the close behaviour; theme changed: "theme-changed"
// and the icons again. UI thread.
void on_window_event(AppHandle& app, Window& main, const platform::shell::WindowEvent& event,
                     const MainWindowHandlers& handlers);
// The window and tray icons for `theme`.
void apply_icons(AppHandle& app, Theme theme, const MainWindowHandlers& handlers);
// Emits "window-maximized-changed" with whether `window` is maximised (nothing when that cannot be read).
void emit_maximized_changed(AppHandle& app, Window& window);
// Logs "[boot] instance deja ouverte : remontee de la fenetre existante" and brings the window forward
// (un-minimise, show and focus "main", each failure ignored; a window "splash" instead while the start-up
// gate is still closed). The arguments of the second start are not read. UI thread.
void on_second_instance(AppHandle& app, const SplashState& gate, const platform::shell::SecondLaunch& launch);

class MainWindowModule final : public Module {
 public:
  // `front_requires_token`: whether the front gate takes the window to the front end with its access token (the
  // front-end address script tells the pages).
  MainWindowModule(ShellApp& app, EndpointModule& endpoints, TrayModule& tray, bool front_requires_token);

  // Step 17: the hidden, frameless main window on "about:blank", with the front-end address script, then the
  // brand script. A failure fails the start-up.
  std::expected<void, std::string> start(Setup& setup) override;
  // Step 20: the main window's events (resizes, close requests, theme changes).
  void attach_events();
  // Step 23: the icons for the window's theme.
  void apply_theme_icons();

 private:
  ShellApp& app_;
  EndpointModule& endpoints_;
  TrayModule& tray_;
  const bool front_requires_token_;
  MainWindowHandlers handlers_;
  std::shared_ptr<Window> window_;
};

}  // namespace app
