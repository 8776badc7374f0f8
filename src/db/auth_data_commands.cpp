// Auth data commands: a small keyed store of secrets for the page, kept protected in the store file.

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/lock/lock.hpp"
#include "src/db/db.hpp"
#include "src/store/app_store.hpp"
#include "src/store/operations.hpp"

namespace app::db {
namespace {

using core::json::member;
using core::json::text_member;

// A JSON integer within the signed 64-bit range; numbers with a fraction or an exponent are floats and give
// none, like every other kind.
std::optional<std::int64_t> expiry_member(const Json& payload) {
  const Json* value = member(payload, "expiresAt");
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    // A larger value would turn negative in the cast and look long expired. It counts as no expiry
    // instead, so 9223372036854775808 gives none.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  // Negative values pass unchanged. As unix_millis does not go below 0, such an entry counts as
  // expired at the next cleaning.
  if (value->is_number_integer()) return value->get<std::int64_t>();
  return std::nullopt;
}

// Whole milliseconds since 1970-01-01 UTC; 0 for a clock that reads earlier.
std::int64_t unix_millis(std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

}  // namespace

DbReply db_set_auth_data(StoreState& store, const Json& payload) {
  // The payload is read before the lock is taken. A missing key or value becomes empty text and a
  // missing type becomes "token", so the call goes on with defaults instead of failing.
  std::string key = text_member(payload, "key").value_or(std::string());
  std::string value = text_member(payload, "value").value_or(std::string());
  std::string type = text_member(payload, "type").value_or(std::string("token"));
  const std::optional<std::int64_t> expires_at = expiry_member(payload);
  {
    auto guard = core::lock_or_recover(store);
    store::set_auth_value(*guard, key, value, std::move(type), expires_at);
  }
  return DbReply::flag(true);
}

DbReply db_get_auth_data(StoreState& store, const std::string& key) {
  std::optional<std::string> plain;
  {
    auto guard = core::lock_or_recover(store);
    // A key without a stored value leaves `plain` empty, and the reply then carries no text.
    // Normalizing happens under the lock here, for a single value.
    if (auto stored = store::get_auth_value(*guard, key)) plain = store::normalize_auth_value(key, *stored);
  }
  return DbReply::optional_text(std::move(plain));
}

DbReply db_get_auth_data_by_type(StoreState& store, const std::string& type) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto guard = core::lock_or_recover(store);
    // The rows are collected into a local list under the lock; normalizing and building the reply
    // work on that list afterwards, so other commands need not wait for it.
    rows = store::collect_auth_values_by_type(*guard, type);
  }
  std::vector<AuthItem> items;
  items.reserve(rows.size());
  for (auto& [key, value] : rows) {
    // A row whose value normalizes to nothing is left out, so the reply can hold fewer items than
    // were collected. The key is moved only after normalize_auth_value has read it.
    if (auto normalized = store::normalize_auth_value(key, value)) {
      items.push_back(AuthItem{std::move(key), std::move(*normalized)});
    }
  }
  return DbReply::auth_items(std::move(items));
}

DbReply db_remove_auth_data(StoreState& store, const std::string& key) {
  {
    auto guard = core::lock_or_recover(store);
    store::remove_auth_value(*guard, key);
  }
  return DbReply::flag(true);
}

DbReply db_clear_auth_data_by_type(StoreState& store, const std::string& type) {
  {
    auto guard = core::lock_or_recover(store);
    // Compares the type exactly, letter case included. The save below runs even when no entry
    // matched.
    std::erase_if(guard->data.authData, [&](const auto& entry) { return entry.second.type == type; });
    store::store_save(*guard);
  }
  return DbReply::flag(true);
}

DbReply db_clear_all_auth_data(StoreState& store) {
  {
    auto guard = core::lock_or_recover(store);
    guard->data.authData.clear();
    store::store_save(*guard);
  }
  return DbReply::flag(true);
}

DbReply db_clean_expired_auth_data(StoreState& store) {
  std::uint64_t removed = 0;
  {
    auto guard = core::lock_or_recover(store);
    // The store's clock is fixed for the run; it is read once, before anything is removed.
    const std::int64_t now = unix_millis(store::store_clock(*guard).wall_now());
    removed = std::erase_if(guard->data.authData, [now](const auto& entry) {
      // An entry expires at its time, not after it: with `now` at 1000, an expiresAt of 1000 is
      // removed and 1001 stays. Entries without an expiry are kept; the has_value test must come
      // first, as it guards the dereference.
      return entry.second.expiresAt.has_value() && *entry.second.expiresAt <= now;
    });
    // With nothing removed the data is unchanged, so the file write is skipped.
    if (removed > 0) store::store_save(*guard);
  }
  return DbReply::count(removed);
}

}  // namespace app::db
