/*
 * Wipes the local game data in one coroutine: check the session, resolve the folders, stop
 * launches, then delete on a blocking worker. Each refusal returns before the worker starts, so a
 * failed reply means nothing was deleted, and all replies carry "deletedPaths". The store's lock
 * is taken twice, briefly, and is never held across a suspension.
 */
#include "src/cleanup/cleanup.hpp"

#include <memory>
#include <system_error>
#include <vector>

#include "core/text/utf8.hpp"
#include "platform/autostart/xdg_dirs.hpp"
#include "src/store/app_store.hpp"

namespace app {

namespace {

namespace fs = std::filesystem;
using core::json::Json;

bool present(const fs::path& path) {
  // symlink_status looks at the link itself, so a dangling link still counts as present and gets
  // removed.
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// A path as text for the page: its bytes when they are UTF-8, with U+FFFD for every byte that is not.
std::string path_text(const fs::path& path) {
  return core::text::to_utf8_lossy(path.native(), core::text::Replacement::per_byte);
}

Json failed(std::string error) {
  return Json{{"success", false}, {"error", std::move(error)}, {"deletedPaths", Json::array()}};
}

}  // namespace

core::Task<Json> cleanup_data(AppHandle& app, StoreState& store, std::shared_ptr<const CleanupDeps> deps) {
  const std::optional<CommandError> refusal = deps->require_session ? deps->require_session(app) : session_required();
  if (refusal) {
    Json reply = failure_reply(*refusal);
    reply["deletedPaths"] = Json::array();
    co_return reply;
  }

  auto roaming = deps->roaming_folder ? deps->roaming_folder() : platform::xdg::data_home();
  if (!roaming) co_return failed(roaming.error());
  // This initial error is only a placeholder; both branches below overwrite it.
  std::expected<fs::path, std::string> app_data = std::unexpected(std::string());
  if (deps->app_data_folder) {
    app_data = deps->app_data_folder();
  } else {
    // The guard ends with this block, before the co_await below, because the worker locks the same
    // store.
    auto guard = core::lock_or_recover(store);
    app_data = guard->path.parent_path();
  }
  if (!app_data) co_return failed(app_data.error());

  std::vector<fs::path> targets = {*roaming / kHiddenGameDataFolder, *roaming / kGameDataFolder,
                                   *app_data / kCacheFolder};

  // The game's files must not be in use, nor still being written, while they go.
  if (deps->stop_launches) {
    const bool stopped = co_await deps->stop_launches(app);
    if (!stopped) co_return failed(std::string(kLaunchStillRunning));
  }

  auto wipe = [&store, targets = std::move(targets)] {
    Json deleted = Json::array();
    for (const auto& target : targets) {
      if (!present(target)) continue;
      std::error_code ec;
      fs::remove_all(target, ec);  // links are removed, never followed
      // Looks at the disk again instead of at ec, so a folder that was only partly removed is not
      // listed.
      if (!present(target)) deleted.push_back(path_text(target));
    }
    // Locked only after the slow deletion, so other users of the store do not wait for it.
    auto guard = core::lock_or_recover(store);
    guard->data.userAccounts.clear();
    store::store_save(*guard);
    return deleted;
  };
  Json deleted = co_await core::run_blocking(std::move(wipe));
  co_return Json{{"success", true}, {"deletedPaths", std::move(deleted)}};
}

void add_cleanup_bodies(CleanupBodies& bodies, CleanupDeps deps) {
  // Each call's coroutine takes its own shared_ptr copy, which keeps the callbacks alive while it
  // is suspended.
  auto shared = std::make_shared<const CleanupDeps>(std::move(deps));
  bodies.cleanup_data = [shared](AppHandle& app, StoreState& store) { return cleanup_data(app, store, shared); };
}

}  // namespace app
