#pragma once
// The notification-area icon with its menu, what happens when the user closes the main window (quit, hide to
// the tray, or ask the page), the page's answer to that question, and quitting the application.
//
// Wiring, done once by the tray's module (tray_module.hpp):
//  - setup step: make the TrayState (facility, embedded icon, hooks), then call build_tray(app, tray, store); an
//    error fails the start-up;
//  - the main window's event handler, for its close request:
//        if (e.kind == CloseRequested) app::on_main_close_requested(app, tray, store, main, *e.close_request);
//  - the single-instance callback brings the window back with show_main_window(app);
//  - the icons by theme go to the tray through set_tray_image(tray, image);
//  - the dispatcher's bodies: add_tray_bodies(bodies, tray) fills update_tray_status and respond_to_close.
// Everything here runs on the user-interface thread.
//
// On Linux desktops the icon is an AppIndicator: it has no tooltip and reports no clicks, so the icon
// handler's double click never comes; the menu's first entry ("open") brings the window back instead.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/lock/lock.hpp"
#include "core/runtime/runtime.hpp"
#include "platform/shell/types.hpp"
#include "platform/shell/window.hpp"
#include "platform/tray/tray.hpp"
#include "src/dispatch/commands/tray.hpp"
#include "src/dispatch/handles.hpp"

namespace app {

inline constexpr std::string_view kProductName = "AmbervaleMC";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayId = "main";
// The store's configuration key of the close behaviour: "quit", "minimize", anything else asks the page.
inline constexpr std::string_view kCloseBehaviorKey = "close_behavior";

// Steps of quitting and of the menu that belong to other parts of the launcher. An empty hook is skipped.
struct TrayHooks {
  // Stops the running game launch, if any, without waiting for it (the launch engine's quit_active_launch).
  std::function<void(AppHandle&)> stop_active_launch;
  // Clears the presence activity and closes the presence connection when connected, then marks it
  // disconnected (its own locks: the connected flag first, then the client).
  std::function<void(AppHandle&)> release_presence;
  // The user's roaming application-data folder itself (on Linux $XDG_DATA_HOME); empty: platform::xdg::data_home.
  std::function<std::expected<std::filesystem::path, std::string>()> roaming_folder;
  // Opens a folder with the system's default handler; empty: platform::shell::open_path.
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open_folder;
};

// Held by the tray's module for the whole run (created by the setup step).
struct TrayState {
  // `icon_png` must stay valid for the whole run (the application's embedded icon).
  TrayState(std::shared_ptr<platform::tray::TrayFacility> facility, std::span<const std::uint8_t> icon_png,
            TrayHooks hooks = {});

  const std::shared_ptr<platform::tray::TrayFacility> facility;
  const std::span<const std::uint8_t> icon_png;
  const TrayHooks hooks;

  // The icon made by build_tray; none before.
  core::Guarded<std::shared_ptr<platform::tray::TrayIcon>> tray;
  // The connection status last reported by the page, shown in the menu.
  core::Guarded<bool> connected{false};
  // Set once by quit_app and never cleared: from then on closing the main window is let through.
  std::atomic<bool> quitting{false};
};

// The menu, top to bottom, with the connection status shown as `connected` says.
platform::tray::Menu build_tray_menu(bool connected);

// Why the icon could not be built; `message` is the start-up's failure text.
struct TrayError {
  enum class Kind {
    NoFacility,  // there is no notification area to put an icon in
    Image,       // the embedded image does not decode (the decoder's text)
    Refused,     // the notification area refused the icon (its text)
  };
  Kind kind = Kind::Refused;
  std::string message;

  bool operator==(const TrayError&) const = default;
};

// Builds the icon (menu, decoded embedded image, handlers) and keeps it in `tray`. Called once by the setup
// step; fails when there is no facility, the image does not decode or the facility refuses. The icon's handlers
// use `app`, `tray` and `store`, which outlive it.
std::expected<void, TrayError> build_tray(AppHandle& app, TrayState& tray, StoreState& store);

void on_tray_menu_event(AppHandle& app, TrayState& tray, StoreState& store, std::string_view id);
void on_tray_icon_event(AppHandle& app, const platform::tray::IconEvent& event);

// Brings the "main" window back: un-minimise, show, focus (each failure ignored).
void show_main_window(AppHandle& app);

// Command bodies.
core::json::Json update_tray_status(TrayState& tray, const std::optional<core::json::Json>& payload);
// respond_to_close: a remembered choice is saved with the store on the blocking pool, then the window's thread
// quits or hides the window (`tray` is shared with that job).
core::Task<core::json::Json> respond_to_close(AppHandle& app, std::shared_ptr<TrayState> tray, StoreState& store,
                                              std::optional<core::json::Json> payload);

// The main window's close request. `prevent_close` stops the window from closing; it is not called while
// quitting, so the window then closes normally. With no stored behaviour the page is asked with the event
// "close-requested", payload {"trayAvailable": whether a notification area shows the icon}.
void on_main_close_requested(AppHandle& app, TrayState& tray, StoreState& store, Window& window,
                             const std::function<void()>& prevent_close);
// The same for the shell's own close request.
void on_main_close_requested(AppHandle& app, TrayState& tray, StoreState& store, Window& window,
                             platform::shell::CloseRequest& request);

// Sets the tray icon's image: nullopt when there is no icon yet, else the facility's outcome.
std::optional<std::expected<void, std::string>> set_tray_image(TrayState& tray, const platform::shell::RgbaImage& image);

// Marks the application as quitting, stops the running game, releases the presence connection and asks the
// event loop to end with exit code 0.
void quit_app(AppHandle& app, TrayState& tray);

// Fills the bodies of update_tray_status and respond_to_close, which act on `tray`.
void add_tray_bodies(TrayBodies& bodies, std::shared_ptr<TrayState> tray);

}  // namespace app
