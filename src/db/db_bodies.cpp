// The bodies of the store's db_ commands. Their work is one short piece under the store lock (the file save
// included), run on the command's own task.

#include "src/db/db_bodies.hpp"

#include "src/db/db.hpp"

namespace app {

void add_store_bodies(StoreBodies& b) {
  using core::json::Json;
  using db::DbReply;

  // settings
  b.db_get_settings = [](StoreState& s) -> core::Task<DbReply> { co_return db::db_get_settings(s); };
  b.db_update_settings = [](StoreState& s, Json p) -> core::Task<DbReply> { co_return db::db_update_settings(s, p); };
  b.db_get_theme = [](StoreState& s) -> core::Task<DbReply> { co_return db::db_get_theme(s); };
  b.db_set_theme = [](StoreState& s, std::string p) -> core::Task<DbReply> {
    co_return db::db_set_theme(s, std::move(p));
  };
  b.db_get_language = [](StoreState& s) -> core::Task<DbReply> { co_return db::db_get_language(s); };
  b.db_set_language = [](StoreState& s, std::string p) -> core::Task<DbReply> {
    co_return db::db_set_language(s, std::move(p));
  };
  b.db_get_volume = [](StoreState& s) -> core::Task<DbReply> { co_return db::db_get_volume(s); };
  b.db_set_volume = [](StoreState& s, std::uint32_t p) -> core::Task<DbReply> { co_return db::db_set_volume(s, p); };
  b.db_is_sound_enabled = [](StoreState& s) -> core::Task<DbReply> { co_return db::db_is_sound_enabled(s); };
  b.db_set_sound = [](StoreState& s, Json p) -> core::Task<DbReply> { co_return db::db_set_sound(s, p); };
  b.db_are_notifications_enabled = [](StoreState& s) -> core::Task<DbReply> {
    co_return db::db_are_notifications_enabled(s);
  };
  b.db_set_notifications = [](StoreState& s, Json p) -> core::Task<DbReply> {
    co_return db::db_set_notifications(s, p);
  };
  b.db_is_auto_update_enabled = [](StoreState& s) -> core::Task<DbReply> {
    co_return db::db_is_auto_update_enabled(s);
  };
  b.db_set_auto_update = [](StoreState& s, Json p) -> core::Task<DbReply> { co_return db::db_set_auto_update(s, p); };
  b.db_reset_to_defaults = [](StoreState& s) -> core::Task<DbReply> { co_return db::db_reset_to_defaults(s); };

  // auth data
  b.db_set_auth_data = [](StoreState& s, Json p) -> core::Task<DbReply> { co_return db::db_set_auth_data(s, p); };
  b.db_get_auth_data = [](StoreState& s, std::string p) -> core::Task<DbReply> { co_return db::db_get_auth_data(s, p); };
  b.db_get_auth_data_by_type = [](StoreState& s, std::string p) -> core::Task<DbReply> {
    co_return db::db_get_auth_data_by_type(s, p);
  };
  b.db_remove_auth_data = [](StoreState& s, std::string p) -> core::Task<DbReply> {
    co_return db::db_remove_auth_data(s, p);
  };
  b.db_clear_auth_data_by_type = [](StoreState& s, std::string p) -> core::Task<DbReply> {
    co_return db::db_clear_auth_data_by_type(s, p);
  };
  b.db_clear_all_auth_data = [](StoreState& s) -> core::Task<DbReply> { co_return db::db_clear_all_auth_data(s); };
  b.db_clean_expired_auth_data = [](StoreState& s) -> core::Task<DbReply> {
    co_return db::db_clean_expired_auth_data(s);
  };

  // accounts
  b.db_create_account = [](StoreState& s, Json p) -> core::Task<DbReply> { co_return db::db_create_account(s, p); };
  b.db_update_account = [](StoreState& s, Json p) -> core::Task<DbReply> { co_return db::db_update_account(s, p); };
  b.db_delete_account = [](StoreState& s, std::uint32_t p) -> core::Task<DbReply> {
    co_return db::db_delete_account(s, p);
  };
  b.db_delete_all_accounts = [](StoreState& s) -> core::Task<DbReply> { co_return db::db_delete_all_accounts(s); };
  b.db_get_accounts = [](StoreState& s) -> core::Task<DbReply> { co_return db::db_get_accounts(s); };
  b.db_get_current_account = [](StoreState& s) -> core::Task<DbReply> { co_return db::db_get_current_account(s); };
  b.db_login_user = [](StoreState& s, std::uint32_t p) -> core::Task<DbReply> { co_return db::db_login_user(s, p); };
  b.db_logout_user = [](StoreState& s) -> core::Task<DbReply> { co_return db::db_logout_user(s); };

  // configuration and application
  b.db_set_config_value = [](StoreState& s, Json p) -> core::Task<DbReply> {
    co_return db::db_set_config_value(s, p);
  };
  b.db_get_config_value = [](StoreState& s, std::string p) -> core::Task<DbReply> {
    co_return db::db_get_config_value(s, p);
  };
  b.db_get_app_version = [](AppHandle& a) -> core::Task<DbReply> { co_return db::db_get_app_version(a); };
  b.db_is_first_run = [](StoreState& s) -> core::Task<DbReply> { co_return db::db_is_first_run(s); };
  b.db_mark_first_run_complete = [](StoreState& s) -> core::Task<DbReply> {
    co_return db::db_mark_first_run_complete(s);
  };
  b.db_check_integrity = []() -> core::Task<DbReply> { co_return db::db_check_integrity(); };
  b.db_backup = []() -> core::Task<DbReply> { co_return db::db_backup(); };
}

}  // namespace app
