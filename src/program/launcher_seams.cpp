/*
 * Packs the launcher's tray, window, command and quit behaviour into the callbacks of a
 * StartupSeams. launcher_seams() does little itself: the command bodies, the login start and the
 * tray facility are made when their callback runs. The callbacks that need outside services share
 * one read-only copy of the wiring.
 */
#include "src/program/launcher_seams.hpp"

#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "platform/autostart/autostart.hpp"
#include "platform/tray/indicator_tray.hpp"
#include "src/app_cmds/app_commands.hpp"
#include "src/autostart/startup_commands.hpp"
#include "src/cleanup/cleanup.hpp"
#include "src/shell/config.hpp"
#include "src/shell/local_pages.hpp"
#include "src/tray/tray.hpp"
#include "src/window_cmds/window_commands.hpp"

namespace app {

namespace {

// The file this process runs; empty when it cannot be read (the login start then fails to register).
std::filesystem::path running_executable() {
  std::error_code ec;
  // With the error_code form a failed read sets ec and does not throw.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

std::unique_ptr<platform::autostart::LoginStart> login_start() {
  return platform::autostart::make_xdg_autostart({.file_id = std::string(shell::kIdentifier),
                                                  .name = std::string(shell::kProductName),
                                                  .executable = running_executable(),
                                                  .arguments = {"--hidden"},
                                                  .config_home = {}});
}

}  // namespace

std::optional<std::filesystem::path> tray_image_folder() {
  // An unset, empty or relative value falls through to the cache folder. With /run/user/1000 the
  // result is /run/user/1000/<identifier>/tray.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return std::filesystem::path(runtime) / shell::kIdentifier / "tray";
  }
  if (auto cache = shell::app_cache_dir()) return *cache / "tray";
  return std::nullopt;
}

StartupSeams launcher_seams(LauncherWiring wiring) {
  // Shared because several callbacks outlive this function and std::function needs copyable
  // captures; the wiring is freed with the last callback that holds it.
  auto services = std::make_shared<const LauncherWiring>(std::move(wiring));
  StartupSeams seams;

  seams.fill_command_bodies = [services](CommandBodies& bodies) {
    add_tray_bodies(bodies.tray);
    add_window_bodies(bodies.window);

    AppCommandDeps app_deps;
    app_deps.front_access_expiry = services->front_access_expiry;
    add_app_bodies(bodies.app, std::move(app_deps));

    add_startup_bodies(bodies.startup, login_start());

    CleanupDeps cleanup;
    cleanup.require_session = services->require_session;
    // Copies the function as it is, so an empty service stays empty and the cleanup can tell that
    // it is absent.
    cleanup.stop_active_launch = services->stop_active_launch;
    add_cleanup_bodies(bodies.cleanup, std::move(cleanup));
  };

  seams.manage_tray_state = [services](AppHandle& app) {
    std::shared_ptr<platform::tray::TrayFacility> facility = services->tray_facility;
    // The default is made only when no facility was supplied, so a replacement keeps the desktop
    // indicator from being created. If no image folder is known, the indicator receives an empty
    // path.
    if (!facility) {
      facility = platform::tray::make_indicator_tray_facility(
          {.application_id = std::string(shell::kIdentifier),
           .icon_dir = tray_image_folder().value_or(std::filesystem::path())});
    }
    TrayHooks hooks;
    hooks.stop_active_launch = services->stop_active_launch;
    hooks.release_presence = services->release_presence;
    app.states().manage(std::make_shared<TrayState>(std::move(facility), shell::icon_png(), std::move(hooks)));
  };

  seams.build_tray = [](AppHandle& app) { return app::build_tray(app); };
  seams.set_tray_icon = [](AppHandle& app, const RgbaImage& image) { return app::set_tray_image(app, image); };
  seams.on_main_close_requested = [](AppHandle& app, Window& main, platform::shell::CloseRequest& request) {
    app::on_main_close_requested(app, main, request);
  };
  // The seam stays empty when the service is. A wrapper set regardless would look usable, and
  // calling the empty function inside it would throw std::bad_function_call.
  if (services->stop_active_launch) {
    seams.quit_active_launch = [services](AppHandle& app) { services->stop_active_launch(app); };
  }
  return seams;
}

}  // namespace app
