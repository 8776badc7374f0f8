// Configuration values, the first-run mark and the application commands of the store.

#include <optional>
#include <string>
#include <utility>

#include "core/lock/lock.hpp"
#include "src/db/db.hpp"
#include "src/store/app_store.hpp"
#include "src/store/operations.hpp"

namespace app::db {
namespace {

using core::json::text_member;

}  // namespace

DbReply db_set_config_value(StoreState& store, const Json& payload) {
  // A missing key or value becomes empty text, whereas a missing description stays none, so
  // set_config_value can tell it from an empty one.
  const std::string key = text_member(payload, "key").value_or(std::string());
  std::string value = text_member(payload, "value").value_or(std::string());
  std::optional<std::string> description = text_member(payload, "description");
  std::optional<std::string> stored;
  {
    // The write, its save and the read-back form one unit: the reply is what this call stored.
    auto guard = core::lock_or_recover(store);
    store::set_config_value(*guard, key, std::move(value), std::move(description));
    stored = store::get_config_value(*guard, key);
  }
  return DbReply::optional_text(std::move(stored));
}

DbReply db_get_config_value(StoreState& store, const std::string& key) {
  std::optional<std::string> value;
  {
    auto guard = core::lock_or_recover(store);
    value = store::get_config_value(*guard, key);
  }
  return DbReply::optional_text(std::move(value));
}

DbReply db_is_first_run(StoreState& store) {
  std::optional<std::string> mark;
  {
    auto guard = core::lock_or_recover(store);
    mark = store::get_config_value(*guard, kFirstRunKey);
  }
  // Only the exact value kFirstRunDone ends the first run. A missing mark or any other text still
  // answers true.
  return DbReply::flag(!(mark && *mark == kFirstRunDone));
}

DbReply db_mark_first_run_complete(StoreState& store) {
  {
    auto guard = core::lock_or_recover(store);
    // Writes the same constant that db_is_first_run compares with, under the same key; the two
    // must change together. Calling it again writes the same value.
    store::set_config_value(*guard, kFirstRunKey, std::string(kFirstRunDone), std::nullopt);
  }
  return DbReply::flag(true);
}

// Answers from the application handle alone, so it takes no store lock.
DbReply db_get_app_version(const AppHandle& app) { return DbReply::text(app.version()); }

DbReply db_check_integrity() { return DbReply::flag(true); }

DbReply db_backup() { return DbReply::flag(true); }

}  // namespace app::db
