// Account commands: list, read, create, change, delete, log in and log out the stored accounts. Every account
// that leaves here is in page form: its token members are removed while the store lock is held.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/lock/lock.hpp"
#include "src/db/db.hpp"
#include "src/store/app_store.hpp"
#include "src/store/operations.hpp"
#include "src/store/protected_values.hpp"

namespace app::db {
namespace {

// Takes the account by value, so the token members are removed from this copy and not from a
// record in the store. An empty optional passes through and becomes an empty reply value.
std::optional<store::UserAccount> page_form(std::optional<store::UserAccount> copy) {
  if (!copy) return std::nullopt;
  return store::strip_account_secrets(std::move(*copy));
}

}  // namespace

std::uint32_t update_request_id(const Json& payload) {
  if (!payload.is_object()) return 0;
  const auto& members = payload.get_ref<const Json::object_t&>();
  const auto it = members.find("id");
  if (it == members.end()) return 0;
  const Json& id = it->second;
  // Tested before the signed case because is_number_integer is also true for unsigned values, and
  // one above the signed range must not be read as int64. The cast keeps the low 32 bits:
  // 4294967297 becomes 1.
  if (id.is_number_unsigned()) return static_cast<std::uint32_t>(id.get<std::uint64_t>());
  // A negative id falls through to 0 instead of wrapping to a large number.
  if (id.is_number_integer() && id.get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(id.get<std::int64_t>()));
  }
  return 0;
}

DbReply db_get_accounts(StoreState& store) {
  std::vector<store::UserAccount> accounts;
  {
    auto guard = core::lock_or_recover(store);
    if (guard->protector) {
      accounts = store::clone_accounts_unprotected(*guard->protector, guard->data.userAccounts);
    } else {
      // Nothing could be opened without a protector; the token members go below in any case.
      accounts = guard->data.userAccounts;
    }
    // `accounts` is a local list here, so the stored accounts keep their tokens. Stripping runs
    // after both branches, so no path out of the lock skips it.
    for (auto& account : accounts) account = store::strip_account_secrets(std::move(account));
  }
  return DbReply::accounts(std::move(accounts));
}

DbReply db_get_current_account(StoreState& store) {
  std::optional<store::UserAccount> account;
  {
    auto guard = core::lock_or_recover(store);
    account = page_form(store::get_current_account(*guard));
  }
  return DbReply::optional_account(std::move(account));
}

DbReply db_create_account(StoreState& store, const Json& payload) {
  std::uint32_t id = 0;
  {
    auto guard = core::lock_or_recover(store);
    // Only the new id leaves the locked block; the reply is built once the lock is released.
    id = store::create_account(*guard, payload);
  }
  return DbReply::number(id);
}

DbReply db_update_account(StoreState& store, const Json& payload) {
  const std::uint32_t id = update_request_id(payload);
  Json patch;  // null when the payload has no `patch`
  if (payload.is_object()) {
    const auto& members = payload.get_ref<const Json::object_t&>();
    // The patch is copied out before the lock is taken, which keeps payload handling out of the
    // locked section. Without a `patch` member, update_account receives JSON null.
    if (const auto it = members.find("patch"); it != members.end()) patch = it->second;
  }
  std::optional<store::UserAccount> account;
  {
    auto guard = core::lock_or_recover(store);
    account = page_form(store::update_account(*guard, id, patch));
  }
  return DbReply::optional_account(std::move(account));
}

DbReply db_delete_account(StoreState& store, std::uint32_t id) {
  {
    auto guard = core::lock_or_recover(store);
    // An id that no account has removes nothing; the store is still saved and the reply is still
    // true, so repeating a delete is harmless to the caller.
    std::erase_if(guard->data.userAccounts, [id](const store::UserAccount& a) { return a.id == id; });
    store::store_save(*guard);
  }
  return DbReply::flag(true);
}

DbReply db_delete_all_accounts(StoreState& store) {
  {
    auto guard = core::lock_or_recover(store);
    guard->data.userAccounts.clear();
    store::store_save(*guard);
  }
  return DbReply::flag(true);
}

DbReply db_login_user(StoreState& store, std::uint32_t id) {
  std::optional<store::UserAccount> account;
  {
    auto guard = core::lock_or_recover(store);
    // The account returned by the login goes through page_form while the guard is held, like the
    // other single-account replies.
    account = page_form(store::set_logged_in_account(*guard, id));
  }
  return DbReply::optional_account(std::move(account));
}

DbReply db_logout_user(StoreState& store) {
  {
    auto guard = core::lock_or_recover(store);
    // Clears the mark on every account instead of looking for the current one, so none stays
    // logged in even if several carry it. The accounts themselves remain.
    for (auto& account : guard->data.userAccounts) account.isLoggedIn = false;
    store::store_save(*guard);
  }
  return DbReply::flag(true);
}

}  // namespace app::db
