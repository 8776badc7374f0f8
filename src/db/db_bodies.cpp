// The bodies of the store's db_ commands. Each one's work is one short piece under the store lock, the file save
// included: it runs on the blocking pool, never on the shared runtime's threads, and the command's task resumes
// with its reply. Once started, that work is not interrupted.

#include "src/db/db_bodies.hpp"

#include <utility>

#include "core/runtime/runtime.hpp"
#include "src/db/db.hpp"

namespace app {

namespace {

using core::json::Json;
using db::DbReply;

// The body of a db_ command: `Op(store, argument)` on the blocking pool. The job is named before it is awaited
// (see the GCC note in runtime.hpp); the store outlives the body, which its command's task holds.
template <auto Op, class... Args>
core::Task<DbReply> on_pool(StoreState& store, Args... args) {
  auto job = [&store, ... args = std::move(args)]() mutable { return Op(store, std::move(args)...); };
  co_return co_await core::run_blocking(std::move(job));
}

}  // namespace

void add_store_bodies(StoreBodies& b) {
  // settings
  b.db_get_settings = [](StoreState& s) { return on_pool<&db::db_get_settings>(s); };
  b.db_update_settings = [](StoreState& s, Json p) { return on_pool<&db::db_update_settings>(s, std::move(p)); };
  b.db_get_theme = [](StoreState& s) { return on_pool<&db::db_get_theme>(s); };
  b.db_set_theme = [](StoreState& s, std::string p) { return on_pool<&db::db_set_theme>(s, std::move(p)); };
  b.db_get_language = [](StoreState& s) { return on_pool<&db::db_get_language>(s); };
  b.db_set_language = [](StoreState& s, std::string p) { return on_pool<&db::db_set_language>(s, std::move(p)); };
  b.db_get_volume = [](StoreState& s) { return on_pool<&db::db_get_volume>(s); };
  b.db_set_volume = [](StoreState& s, std::uint32_t p) { return on_pool<&db::db_set_volume>(s, std::move(p)); };
  b.db_is_sound_enabled = [](StoreState& s) { return on_pool<&db::db_is_sound_enabled>(s); };
  b.db_set_sound = [](StoreState& s, Json p) { return on_pool<&db::db_set_sound>(s, std::move(p)); };
  b.db_are_notifications_enabled = [](StoreState& s) { return on_pool<&db::db_are_notifications_enabled>(s); };
  b.db_set_notifications = [](StoreState& s, Json p) { return on_pool<&db::db_set_notifications>(s, std::move(p)); };
  b.db_is_auto_update_enabled = [](StoreState& s) { return on_pool<&db::db_is_auto_update_enabled>(s); };
  b.db_set_auto_update = [](StoreState& s, Json p) { return on_pool<&db::db_set_auto_update>(s, std::move(p)); };
  b.db_reset_to_defaults = [](StoreState& s) { return on_pool<&db::db_reset_to_defaults>(s); };

  // auth data
  b.db_set_auth_data = [](StoreState& s, Json p) { return on_pool<&db::db_set_auth_data>(s, std::move(p)); };
  b.db_get_auth_data = [](StoreState& s, std::string p) { return on_pool<&db::db_get_auth_data>(s, std::move(p)); };
  b.db_get_auth_data_by_type = [](StoreState& s, std::string p) {
    return on_pool<&db::db_get_auth_data_by_type>(s, std::move(p));
  };
  b.db_remove_auth_data = [](StoreState& s, std::string p) {
    return on_pool<&db::db_remove_auth_data>(s, std::move(p));
  };
  b.db_clear_auth_data_by_type = [](StoreState& s, std::string p) {
    return on_pool<&db::db_clear_auth_data_by_type>(s, std::move(p));
  };
  b.db_clear_all_auth_data = [](StoreState& s) { return on_pool<&db::db_clear_all_auth_data>(s); };
  b.db_clean_expired_auth_data = [](StoreState& s) { return on_pool<&db::db_clean_expired_auth_data>(s); };

  // accounts
  b.db_create_account = [](StoreState& s, Json p) { return on_pool<&db::db_create_account>(s, std::move(p)); };
  b.db_update_account = [](StoreState& s, Json p) { return on_pool<&db::db_update_account>(s, std::move(p)); };
  b.db_delete_account = [](StoreState& s, std::uint32_t p) { return on_pool<&db::db_delete_account>(s, std::move(p)); };
  b.db_delete_all_accounts = [](StoreState& s) { return on_pool<&db::db_delete_all_accounts>(s); };
  b.db_get_accounts = [](StoreState& s) { return on_pool<&db::db_get_accounts>(s); };
  b.db_get_current_account = [](StoreState& s) { return on_pool<&db::db_get_current_account>(s); };
  b.db_login_user = [](StoreState& s, std::uint32_t p) { return on_pool<&db::db_login_user>(s, std::move(p)); };
  b.db_logout_user = [](StoreState& s) { return on_pool<&db::db_logout_user>(s); };

  // configuration and application (the last three touch no store)
  b.db_set_config_value = [](StoreState& s, Json p) { return on_pool<&db::db_set_config_value>(s, std::move(p)); };
  b.db_get_config_value = [](StoreState& s, std::string p) {
    return on_pool<&db::db_get_config_value>(s, std::move(p));
  };
  b.db_is_first_run = [](StoreState& s) { return on_pool<&db::db_is_first_run>(s); };
  b.db_mark_first_run_complete = [](StoreState& s) { return on_pool<&db::db_mark_first_run_complete>(s); };
  b.db_get_app_version = [](AppHandle& a) -> core::Task<DbReply> { co_return db::db_get_app_version(a); };
  b.db_check_integrity = []() -> core::Task<DbReply> { co_return db::db_check_integrity(); };
  b.db_backup = []() -> core::Task<DbReply> { co_return db::db_backup(); };
}

}  // namespace app
