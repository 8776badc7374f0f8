/*
 * Keeps the system's start-at-login entry in step with the wish held in the user settings. The
 * stored wish is the authority: syncing reads it and corrects the entry, setting writes it and
 * then applies it. Replies report the wish, not whether the system accepted the change.
 */
#include "src/autostart/startup_commands.hpp"

#include "core/runtime/runtime.hpp"
#include "src/store/operations.hpp"

namespace app {

namespace {

using core::json::Json;

bool stored_wish(StoreState& store) {
  auto guard = core::lock_or_recover(store);
  return store::clone_user_settings(guard->data.userSettings).startAtBoot;
}

// The result of the facility is discarded, so a failed registration does not reach the page; a
// later startup_sync_state compares again and retries.
void apply(platform::autostart::LoginStart* facility, bool enabled) {
  if (facility == nullptr) return;
  (void)(enabled ? facility->enable() : facility->disable());
}

Json reply(bool enabled) { return Json{{"success", true}, {"enabled", enabled}}; }

}  // namespace

Json startup_sync_state(AppHandle&, StoreState& store, platform::autostart::LoginStart* facility) {
  const bool wish = stored_wish(store);
  // A null facility is turned into an error value, so it takes the same path as a query that
  // failed.
  const std::expected<bool, std::string> registered =
      facility != nullptr ? facility->is_enabled() : std::unexpected(std::string("no start-at-login facility"));
  // The value is read only when the query succeeded. An unreadable state also leads to an attempt,
  // while a wish that already matches leaves the entry untouched.
  if (!registered || *registered != wish) apply(facility, wish);
  return reply(wish);
}

Json startup_get_enabled(StoreState& store) { return reply(stored_wish(store)); }

Json startup_set_enabled(AppHandle&, StoreState& store, const std::optional<Json>& payload,
                         platform::autostart::LoginStart* facility) {
  // A missing payload, or an "enabled" that is not a boolean, therefore switches the start at
  // login off.
  bool enabled = false;
  if (payload && payload->is_object()) {
    if (const auto it = payload->find("enabled"); it != payload->end() && it->is_boolean()) enabled = it->get<bool>();
  }
  {
    // The scope releases the store before apply touches the system.
    auto guard = core::lock_or_recover(store);
    (void)store::update_user_settings(*guard, Json{{"startAtBoot", enabled}});
  }
  apply(facility, enabled);
  return reply(enabled);
}

void add_startup_bodies(StartupBodies& bodies, std::shared_ptr<platform::autostart::LoginStart> facility) {
  bodies.startup_sync_state = [facility](AppHandle& app, StoreState& store) {
    return startup_sync_state(app, store, facility.get());
  };
  bodies.startup_get_enabled = [](StoreState& store) { return startup_get_enabled(store); };
  // The wish is saved with the store and the login entry written: on the blocking pool, never on the window's
  // thread.
  bodies.startup_set_enabled = [facility](AppHandle& app, StoreState& store, std::optional<Json> payload) {
    // The job holds its own share of the facility, but app and store are references and must
    // outlive it.
    return core::run_blocking([&app, &store, facility, payload = std::move(payload)] {
      return startup_set_enabled(app, store, payload, facility.get());
    });
  };
}

}  // namespace app
