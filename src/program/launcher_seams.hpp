#pragma once
// The launcher's own subsystems put into the start-up seams: the notification-area icon and the main window's
// close behaviour, the bodies of the tray, window, application, start-at-login and cleanup commands, and
// starting the program again.
//
//     app::RunOptions options;
//     options.seams = app::launcher_seams();   // test programs hand over a fake notification area instead
//     return app::run(std::move(options), argc, argv);

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "core/json/json.hpp"
#include "platform/tray/tray.hpp"
#include "src/dispatch/command_error.hpp"
#include "src/dispatch/handles.hpp"
#include "src/program/run.hpp"

namespace app {

struct LauncherWiring {
  // The notification area; null: the desktop's indicator, its images in tray_image_folder().
  std::shared_ptr<platform::tray::TrayFacility> tray_facility;

  // Services of other subsystems that quitting, the tray menu and the commands call. Each empty one is
  // skipped with the outcome its user documents (TrayHooks, CleanupDeps, AppCommandDeps).
  // Stops the running game launch, if any, without waiting: when the user quits, before a cleanup, and when
  // the event loop has ended.
  std::function<void(AppHandle&)> stop_active_launch;
  // Clears the presence activity and closes its connection, when quitting.
  std::function<void(AppHandle&)> release_presence;
  // Nullopt while a signed-in session is active, else the failure of a command that needs one (cleanup).
  std::function<std::optional<CommandError>(AppHandle&)> require_session;
  // The front access expiry, milliseconds since the Unix epoch (0: not granted).
  std::function<std::int64_t()> front_access_expiry;
};

StartupSeams launcher_seams(LauncherWiring wiring = {});

// The private folder for the tray icon's images: $XDG_RUNTIME_DIR/<identifier>/tray when that variable holds
// an absolute path, else "tray" in the application's cache folder; nullopt when neither is known.
std::optional<std::filesystem::path> tray_image_folder();

}  // namespace app
