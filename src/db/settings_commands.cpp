// Settings commands: read and patch the user settings record.

#include "core/lock/lock.hpp"
#include "src/db/db.hpp"
#include "src/store/app_store.hpp"
#include "src/store/operations.hpp"

namespace app::db {
namespace {

// The copy is made while the guard is held, so callers can read its fields after the lock is gone.
store::UserSettings current_settings(StoreState& store) {
  auto guard = core::lock_or_recover(store);
  return store::clone_user_settings(guard->data.userSettings);
}

// Applies a one-member patch (or the page's whole patch) and returns the record as it now stands.
store::UserSettings patch_settings(StoreState& store, const Json& patch) {
  // One hold of the lock covers both the change and the returned record, so a setter's reply
  // cannot show a change that another command made in between.
  auto guard = core::lock_or_recover(store);
  return store::update_user_settings(*guard, patch);
}

// Wraps a value as a patch that names one setting: "volume" with 40 gives {"volume":40}.
Json one_member(const char* name, Json value) {
  Json patch = Json::object();
  patch[name] = std::move(value);
  return patch;
}

}  // namespace

// When bool_member finds no value, the switch counts as on: {} gives true and {"enabled":false}
// gives false.
bool switch_flag(const Json& payload) {
  return core::json::bool_member(payload, "enabled").value_or(true);
}

DbReply db_get_settings(StoreState& store) { return DbReply::settings(current_settings(store)); }

DbReply db_update_settings(StoreState& store, const Json& payload) {
  // The page's payload is passed on as the patch, and the reply is the full record after it, not
  // just the members that were sent.
  return DbReply::settings(patch_settings(store, payload));
}

DbReply db_get_theme(StoreState& store) { return DbReply::text(current_settings(store).theme); }

DbReply db_set_theme(StoreState& store, std::string theme) {
  // The theme is read back from the patched record, so the reply is what the store now holds
  // rather than an echo of the argument.
  return DbReply::text(patch_settings(store, one_member("theme", std::move(theme))).theme);
}

DbReply db_get_language(StoreState& store) { return DbReply::text(current_settings(store).language); }

DbReply db_set_language(StoreState& store, std::string language) {
  return DbReply::text(patch_settings(store, one_member("language", std::move(language))).language);
}

DbReply db_get_volume(StoreState& store) { return DbReply::number(current_settings(store).volume); }

DbReply db_set_volume(StoreState& store, std::uint32_t volume) {
  // The volume is widened to 64 bits for the JSON patch, and the reply takes the record's own
  // 32-bit value after the update.
  return DbReply::number(patch_settings(store, one_member("volume", Json(static_cast<std::uint64_t>(volume)))).volume);
}

DbReply db_is_sound_enabled(StoreState& store) { return DbReply::flag(current_settings(store).soundEnabled); }

DbReply db_set_sound(StoreState& store, const Json& payload) {
  // The returned record is not used: the reply's true means the command ran, not that sound is on,
  // so switching sound off answers true as well.
  patch_settings(store, one_member("soundEnabled", switch_flag(payload)));
  return DbReply::flag(true);
}

DbReply db_are_notifications_enabled(StoreState& store) {
  return DbReply::flag(current_settings(store).notifications);
}

DbReply db_set_notifications(StoreState& store, const Json& payload) {
  patch_settings(store, one_member("notifications", switch_flag(payload)));
  return DbReply::flag(true);
}

DbReply db_is_auto_update_enabled(StoreState& store) { return DbReply::flag(current_settings(store).autoUpdate); }

DbReply db_set_auto_update(StoreState& store, const Json& payload) {
  patch_settings(store, one_member("autoUpdate", switch_flag(payload)));
  return DbReply::flag(true);
}

DbReply db_reset_to_defaults(StoreState& store) {
  {
    // The inner block drops the lock before the reply is built, which needs nothing from the
    // store.
    auto guard = core::lock_or_recover(store);
    store::reset_user_settings(*guard);
  }
  return DbReply::flag(true);
}

}  // namespace app::db
