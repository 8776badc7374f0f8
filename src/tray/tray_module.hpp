#pragma once
// The notification area's place in the program: `TrayState` (step 9), the icon built at step 22, the icons by
// theme, the main window's close behaviour and the tray commands. Quitting stops the game and releases the
// presence through their modules.

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/tray/tray.hpp"
#include "src/db/store_module.hpp"
#include "src/discord/discord_module.hpp"
#include "src/dispatch/commands/tray.hpp"
#include "src/game/game_module.hpp"
#include "src/module/module.hpp"
#include "src/tray/tray.hpp"

namespace app {

class TrayModule final : public Module {
 public:
  // `facility`: the notification area; null: the desktop's indicator, its images in tray_image_folder().
  TrayModule(std::shared_ptr<platform::tray::TrayFacility> facility, StoreModule& store, GameModule& game,
             DiscordModule& discord);

  // Step 9. The state is made with the module (the tray commands hold it from the start); nothing else happens
  // at this step.
  std::expected<void, std::string> start(Setup& setup) override;
  // Step 22: builds the icon; a failure fails the start-up.
  std::expected<void, std::string> build_icon(Setup& setup);
  // Lets go of the icon, on the UI thread, before the shell goes.
  void stop() override;

  // The icons by theme: nullopt when there is no icon yet, else the facility's outcome. UI thread.
  std::optional<std::expected<void, std::string>> set_icon(const RgbaImage& image);
  // The main window's close request. UI thread.
  void on_close_requested(AppHandle& app, Window& main, platform::shell::CloseRequest& request);

  TrayState& state() { return *state_; }

  void add_bodies(TrayBodies& bodies);

 private:
  StoreModule& store_;
  std::shared_ptr<TrayState> state_;
};

// The private folder for the tray icon's images: $XDG_RUNTIME_DIR/<identifier>/tray when that variable holds
// an absolute path, else "tray" in the application's cache folder; nullopt when neither is known.
std::optional<std::filesystem::path> tray_image_folder();

}  // namespace app
