/*
 * Ties the tray functions to the program's modules and owns a share of the state they work on. The
 * constructor makes that state, with quit hooks that call the game and presence modules;
 * build_icon later puts the icon in it, and stop takes the icon out again. The remaining methods
 * pass the state and the store on to the tray functions.
 */
#include "src/tray/tray_module.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "platform/shell/ui_queue.hpp"
#include "platform/tray/indicator_tray.hpp"
#include "src/shell/config.hpp"
#include "src/shell/local_pages.hpp"

namespace app {

std::optional<std::filesystem::path> tray_image_folder() {
  // The first-character test turns down an empty value as well as a relative one: "/run/user/1000"
  // is used, "run/user" goes on to the cache folder.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return std::filesystem::path(runtime) / shell::kIdentifier / "tray";
  }
  if (auto cache = shell::app_cache_dir()) return *cache / "tray";
  return std::nullopt;
}

TrayModule::TrayModule(std::shared_ptr<platform::tray::TrayFacility> facility, StoreModule& store, GameModule& game,
                       DiscordModule& discord)
    : Module("tray"), store_(store) {
  if (!facility) {
    // Without a known folder the indicator is given an empty path.
    facility = platform::tray::make_indicator_tray_facility(
        {.application_id = std::string(shell::kIdentifier),
         .icon_dir = tray_image_folder().value_or(std::filesystem::path())});
  }
  TrayHooks hooks;
  // The hooks keep references to both modules, which must therefore outlive every use of the
  // state.
  hooks.stop_active_launch = [&game](AppHandle& app) { game.stop_active_launch(app); };
  hooks.release_presence = [&discord](AppHandle& app) { discord.release(app); };
  state_ = std::make_shared<TrayState>(std::move(facility), shell::icon_png(), std::move(hooks));
}

std::expected<void, std::string> TrayModule::start(Setup&) { return {}; }

std::expected<void, std::string> TrayModule::build_icon(Setup& setup) {
  auto built = build_tray(*setup.app, *state_, store_.state());
  // Start-up failures are plain text, so the error's kind is dropped here.
  if (!built) return std::unexpected(std::move(built.error().message));
  return {};
}

void TrayModule::stop() {
  CORV_DCHECK_ON_UI_THREAD();
  Module::stop();
  // The icon belongs to this thread's toolkit: it goes now, not with whichever holder lets go of it last.
  std::shared_ptr<platform::tray::TrayIcon> icon = std::move(*core::lock_or_recover(state_->tray));
  // The lock ended with the previous statement, so the icon is released without it. The moved-from
  // slot is now empty, and later status or image updates find no icon and skip it.
  icon.reset();
}

std::optional<std::expected<void, std::string>> TrayModule::set_icon(const RgbaImage& image) {
  return set_tray_image(*state_, image);
}

void TrayModule::on_close_requested(AppHandle& app, Window& main, platform::shell::CloseRequest& request) {
  on_main_close_requested(app, *state_, store_.state(), main, request);
}

void TrayModule::add_bodies(TrayBodies& bodies) { add_tray_bodies(bodies, state_); }

}  // namespace app
