/*
 * Runs the notification-area icon and decides what closing the main window does. build_tray
 * creates the icon and gives it handlers that bring menu ids and double clicks back here; a status
 * report later replaces its whole menu. A close request is first held back, then the stored close
 * behaviour selects quitting, hiding or asking the page, whose answer arrives through
 * respond_to_close. Every way of quitting here ends in quit_app, which sets the flag that lets
 * later close requests through. The icon and the connection status each have their own lock in
 * TrayState; the close behaviour sits under the store's lock.
 */
#include "src/tray/tray.hpp"

#include "platform/autostart/xdg_dirs.hpp"
#include "platform/shell/image.hpp"
#include "platform/shell/open_default.hpp"
#include "platform/shell/ui_queue.hpp"
#include "src/store/operations.hpp"

namespace app {

namespace {

using core::json::Json;
using platform::tray::MenuEntry;

// Hooks belong to other parts of the launcher: whatever they throw stays here, and the next step still runs.
template <class F>
void run_hook(const F& hook, AppHandle& app) noexcept {
  if (!hook) return;
  try {
    // This function is noexcept, so an exception that got past the catch-all would terminate the
    // process before quit_app reaches app.exit.
    hook(app);
  } catch (...) {
  }
}

void set_close_behavior(StoreState& store, std::string value) {
  auto guard = core::lock_or_recover(store);
  store::set_config_value(*guard, kCloseBehaviorKey, std::move(value), std::nullopt);
}

bool tray_hosted(TrayState& tray) {
  // The pointer is copied under the lock, which ends with this statement. hosted() then runs
  // unlocked, and the copy keeps the icon alive even if the module's stop() empties the slot
  // meanwhile.
  std::shared_ptr<platform::tray::TrayIcon> icon = *core::lock_or_recover(tray.tray);
  return icon && icon->hosted();
}

void hide_main_window(AppHandle& app) {
  if (auto main = app.get_window(kMainWindowLabel)) (void)main->hide();
}

void open_roaming_folder(TrayState& tray) {
  // The hook decides the folder when one is set; its error is final and does not fall back to
  // data_home().
  std::expected<std::filesystem::path, std::string> folder =
      tray.hooks.roaming_folder ? tray.hooks.roaming_folder() : platform::xdg::data_home();
  if (!folder) return;
  if (tray.hooks.open_folder) {
    (void)tray.hooks.open_folder(*folder);
  } else {
    (void)platform::shell::open_path(*folder);
  }
}

}  // namespace

TrayState::TrayState(std::shared_ptr<platform::tray::TrayFacility> facility_, std::span<const std::uint8_t> icon_png_,
                     TrayHooks hooks_)
    : facility(std::move(facility_)), icon_png(icon_png_), hooks(std::move(hooks_)) {}

platform::tray::Menu build_tray_menu(bool connected) {
  platform::tray::Menu menu;
  auto& e = menu.entries;
  // The ids are a contract with on_tray_menu_event, which compares them as text: an id changed
  // here alone makes its entry do nothing. "connection-status" has no branch there, as it only
  // displays the state.
  e.push_back(MenuEntry::item("open", "Ouvrir " + std::string(kProductName)));
  e.push_back(MenuEntry::submenu("Statut de connexion",
                                 {MenuEntry::item("connection-status", connected ? "Connecté" : "Déconnecté", false)}));
  e.push_back(MenuEntry::separator());
  e.push_back(MenuEntry::item("check-updates", "Vérifier les mises à jour"));
  e.push_back(MenuEntry::separator());
  e.push_back(MenuEntry::item("open-appdata", "Ouvrir le dossier AppData"));
  e.push_back(MenuEntry::submenu("Paramètres de fermeture",
                                 {MenuEntry::item("reset-close-behavior", "Réinitialiser le comportement de fermeture")}));
  e.push_back(MenuEntry::separator());
  e.push_back(MenuEntry::item("quit", "Quitter"));
  return menu;
}

std::expected<void, TrayError> build_tray(AppHandle& app, TrayState& tray, StoreState& store) {
  CORV_DCHECK_ON_UI_THREAD();
  if (!tray.facility) return std::unexpected(TrayError{TrayError::Kind::NoFacility, "no notification-area facility"});

  // Matches the initial false of TrayState::connected: the menu says "Déconnecté" until the page
  // reports otherwise.
  platform::tray::Menu menu = build_tray_menu(false);
  auto image = platform::shell::decode_image(tray.icon_png);
  if (!image) return std::unexpected(TrayError{TrayError::Kind::Image, std::move(image.error())});

  platform::tray::TrayOptions options;
  options.id = std::string(kTrayId);
  options.image = std::move(*image);
  options.tooltip = std::string(kProductName);
  options.menu = std::move(menu);
  // Leaves the left button to on_tray_icon_event, where a double click shows the window.
  options.menu_on_left_click = false;
  // The application, the tray state and the store live longer than the icon, which the tray's module lets go of
  // first at shutdown.
  options.on_menu = [&app, &tray, &store](std::string_view id) { on_tray_menu_event(app, tray, store, id); };
  options.on_icon = [&app](const platform::tray::IconEvent& event) { on_tray_icon_event(app, event); };
  // tray.tray is filled only after this succeeds, so after a failed build the other functions
  // still see no icon.
  auto icon = tray.facility->create(std::move(options));
  if (!icon) return std::unexpected(TrayError{TrayError::Kind::Refused, std::move(icon.error())});

  *core::lock_or_recover(tray.tray) = std::move(*icon);
  return {};
}

void on_tray_menu_event(AppHandle& app, TrayState& tray, StoreState& store, std::string_view id) {
  CORV_DCHECK_ON_UI_THREAD();
  if (id == "open") {
    show_main_window(app);
  } else if (id == "quit") {
    quit_app(app, tray);
  } else if (id == "open-appdata") {
    open_roaming_folder(tray);
  } else if (id == "check-updates") {
    show_main_window(app);
    // The window is looked up again because show_main_window returns nothing and silently accepts
    // a missing window. The event carries a null payload.
    if (auto main = app.get_window(kMainWindowLabel)) (void)emit_to(*main, "check-updates", core::json::OrderedJson(nullptr));
  } else if (id == "reset-close-behavior") {
    // The empty text stays stored: it means "ask the page", like no entry at all.
    set_close_behavior(store, "");
  }
}

void on_tray_icon_event(AppHandle& app, const platform::tray::IconEvent& event) {
  if (event.kind == platform::tray::IconEventKind::DoubleClick && event.button == platform::tray::MouseButton::Left) {
    show_main_window(app);
  }
}

void show_main_window(AppHandle& app) {
  CORV_DCHECK_ON_UI_THREAD();
  auto main = app.get_window(kMainWindowLabel);
  if (!main) return;
  (void)main->unminimize();
  (void)main->show();
  (void)main->focus();
}

// Stores the reported status and rebuilds the menu from it. {"isConnected": true} shows
// "Connecté"; a missing payload, a non-object or a non-boolean such as "true" in quotes counts as
// disconnected. The status is kept even when no icon exists yet.
Json update_tray_status(TrayState& tray, const std::optional<Json>& payload) {
  bool connected = false;
  if (payload && payload->is_object()) {
    const auto it = payload->find("isConnected");
    if (it != payload->end() && it->is_boolean()) connected = it->get<bool>();
  }
  *core::lock_or_recover(tray.connected) = connected;
  const bool shown = *core::lock_or_recover(tray.connected);
  const platform::tray::Menu menu = build_tray_menu(shown);
  // The guards on `connected` have already ended, so the two locks are not nested. This one stays
  // held through set_menu, which keeps stop() from taking the icon away midway.
  auto icon = core::lock_or_recover(tray.tray);
  if (*icon) (void)(*icon)->set_menu(menu);
  return Json{{"success", true}};
}

void on_main_close_requested(AppHandle& app, TrayState& tray, StoreState& store, Window& window,
                             const std::function<void()>& prevent_close) {
  CORV_DCHECK_ON_UI_THREAD();
  if (tray.quitting.load()) return;
  // Comes before the behaviour is known, since all three outcomes below need the window to stay:
  // even quitting ends through app.exit and not through this close.
  if (prevent_close) prevent_close();

  std::optional<std::string> behavior;
  {
    // The block ends the store lock before quit_app runs its hooks or the page is sent an event,
    // so neither runs with the store locked.
    auto guard = core::lock_or_recover(store);
    behavior = store::get_config_value(*guard, kCloseBehaviorKey);
  }
  // An absent entry is an empty optional, which equals neither text and so falls through to asking
  // the page.
  if (behavior == "quit") {
    quit_app(app, tray);
  } else if (behavior == "minimize") {
    (void)window.hide();
  } else {
    // The page offers to keep running in the notification area only when one shows the icon (a Linux desktop
    // may have none, and a hidden window could then be found again only by starting the program again).
    (void)emit_to(window, "close-requested", core::json::OrderedJson{{"trayAvailable", tray_hosted(tray)}});
  }
}

void on_main_close_requested(AppHandle& app, TrayState& tray, StoreState& store, Window& window,
                             platform::shell::CloseRequest& request) {
  // Capturing `request` by reference is enough because the other overload calls the function
  // before returning and does not keep it.
  on_main_close_requested(app, tray, store, window, [&request] { request.prevent(); });
}

std::optional<std::expected<void, std::string>> set_tray_image(TrayState& tray, const platform::shell::RgbaImage& image) {
  auto icon = core::lock_or_recover(tray.tray);
  if (!*icon) return std::nullopt;
  return (*icon)->set_image(image);
}

// `tray` and `payload` are taken by value so that they live in the coroutine across its
// suspension; `app` and `store` are references and must outlive the task.
core::Task<Json> respond_to_close(AppHandle& app, std::shared_ptr<TrayState> tray, StoreState& store,
                                  std::optional<Json> payload) {
  // An absent or wrongly typed member keeps its default, so a malformed answer changes nothing and
  // leaves the window open.
  std::string action = "cancel";
  bool remember = false;
  if (payload && payload->is_object()) {
    if (const auto it = payload->find("action"); it != payload->end() && it->is_string()) {
      action = it->get<std::string>();
    }
    if (const auto it = payload->find("remember"); it != payload->end() && it->is_boolean()) {
      remember = it->get<bool>();
    }
  }
  if (remember && action != "cancel") {
    auto save = [&store, behavior = std::string(action == "minimize" ? "minimize" : "quit")]() mutable {
      set_close_behavior(store, std::move(behavior));
    };
    // Awaited before anything is queued below, so a remembered choice is saved before quitting can
    // end the event loop. {"action":"minimize","remember":true} stores "minimize", then hides the
    // window.
    co_await core::run_blocking(std::move(save));
  }

  // quit_app checks that it is on the UI thread, so the work is posted there. The posted job holds
  // its own share of the state.
  if (action == "quit") {
    (void)app.run_on_ui_thread([tray](AppHandle& ui) { quit_app(ui, *tray); });
  } else if (action == "minimize") {
    (void)app.run_on_ui_thread([](AppHandle& ui) { hide_main_window(ui); });
  }
  co_return Json{{"success", true}};
}

void quit_app(AppHandle& app, TrayState& tray) {
  CORV_DCHECK_ON_UI_THREAD();
  // Set before the hooks and the exit, so a close request arriving during either is let through
  // instead of starting the close logic again.
  tray.quitting.exchange(true);
  run_hook(tray.hooks.stop_active_launch, app);
  run_hook(tray.hooks.release_presence, app);
  app.exit(0);
}

void add_tray_bodies(TrayBodies& bodies, std::shared_ptr<TrayState> tray) {
  // Each body holds a share of the state, so the commands stay usable independently of the
  // module's own pointer.
  bodies.update_tray_status = [tray](AppHandle&, std::optional<Json> payload) {
    return update_tray_status(*tray, payload);
  };
  bodies.respond_to_close = [tray](AppHandle& app, StoreState& store, std::optional<Json> payload) {
    return respond_to_close(app, tray, store, std::move(payload));
  };
}

}  // namespace app
