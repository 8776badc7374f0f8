/*
 * Carries out the reads and changes on the store document held in memory. A change is applied to
 * the data, stamped with the store's clock where the record carries a time, and written out by
 * store_save before the call returns. Auth values and account tokens are sealed on the way in, and
 * callers get opened copies, so the document itself keeps the sealed form. Nothing here takes a
 * lock: the caller holds it for the whole call, since several functions keep pointers into the
 * account list.
 */
#include "src/store/operations.hpp"

#include <algorithm>
#include <array>

#include "src/store/protected_values.hpp"

namespace app::store {
namespace {

using core::json::Json;

// Stands in when a store was made without a protector: nothing can be sealed or opened.
class NoProtector final : public platform::DataProtector {
 public:
  std::expected<std::vector<std::uint8_t>, platform::ProtectError> protect(
      std::span<const std::uint8_t>) const override {
    return std::unexpected(platform::ProtectError::KeyUnavailable);
  }
  std::expected<std::vector<std::uint8_t>, platform::ProtectError> unprotect(
      std::span<const std::uint8_t>) const override {
    return std::unexpected(platform::ProtectError::KeyUnavailable);
  }
};

const platform::DataProtector& protector_of(const AppStore& store) {
  static const NoProtector none;
  return store.protector ? *store.protector : none;
}

std::string now_text(const AppStore& store) { return timestamp_text(store_clock(store).wall_now()); }

// Members of an account's JSON form that are fields of their own, never `extra` entries.
constexpr std::array<std::string_view, 8> kNamedAccountMembers = {"id", "username", "email", "uuid", "type",
                                                                  "isLoggedIn", "createdAt", "updatedAt"};

bool is_named_account_member(std::string_view name) {
  return std::find(kNamedAccountMembers.begin(), kNamedAccountMembers.end(), name) != kNamedAccountMembers.end();
}

using core::json::bool_member;
using core::json::member;
using core::json::text_member;

// A JSON integer that is not negative (stored signed or unsigned); fractions and other kinds give nullopt.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  // The unsigned test comes first because is_number_integer() is also true for unsigned values:
  // one above the int64_t maximum, read as signed, would turn negative and be refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// The pointer goes into the vector itself, so it holds only until an account is added or removed.
// Null when no account has the id.
UserAccount* find_account(AppStore& store, std::uint32_t id) {
  auto& accounts = store.data.userAccounts;
  const auto it = std::find_if(accounts.begin(), accounts.end(), [id](const UserAccount& a) { return a.id == id; });
  return it == accounts.end() ? nullptr : &*it;
}

// Keys that are absent are skipped, so it can run again on members already cleared.
void remove_tokens(Json::object_t& members, std::span<const std::string_view> keys) {
  for (const std::string_view key : keys) {
    const auto it = members.find(key);
    if (it != members.end()) members.erase(it);
  }
}

}  // namespace

// ---- configuration values ----

std::optional<std::string> get_config_value(const AppStore& store, std::string_view key) {
  // An entry holding an empty text gives an empty string, not nullopt; only a missing key gives
  // nullopt.
  const auto it = store.data.appConfig.find(key);
  if (it == store.data.appConfig.end()) return std::nullopt;
  return it->second.value;
}

void set_config_value(AppStore& store, std::string_view key, std::string value,
                      std::optional<std::string> description) {
  const std::string now = now_text(store);
  auto& config = store.data.appConfig;
  // An existing entry keeps its createdAt, and also its description when none is passed. A new one
  // gets the same time for both dates.
  if (const auto it = config.find(key); it != config.end()) {
    it->second.value = std::move(value);
    if (description) it->second.description = std::move(description);
    it->second.updatedAt = now;
  } else {
    config.emplace(std::string(key), ConfigEntry{std::move(value), std::move(description), now, now});
  }
  store_save(store);
}

// ---- auth data values ----

std::optional<std::string> get_auth_value(const AppStore& store, std::string_view key) {
  const auto it = store.data.authData.find(key);
  if (it == store.data.authData.end()) return std::nullopt;
  // A value that cannot be opened gives nullopt, just as a missing key does, so the caller cannot
  // tell the two apart.
  return unprotect_value(protector_of(store), it->second.value);
}

void set_auth_value(AppStore& store, std::string_view key, std::string_view value, std::string type,
                    std::optional<std::int64_t> expires_at) {
  const std::string now = now_text(store);
  AuthDataEntry entry{protect_value(protector_of(store), value), std::move(type), expires_at, now, now};
  // The whole entry is replaced: unlike a configuration value, a rewritten key gets a new
  // createdAt, and its old type and expiry are gone.
  store.data.authData.insert_or_assign(std::string(key), std::move(entry));
  store_save(store);
}

void remove_auth_value(AppStore& store, std::string_view key) {
  if (const auto it = store.data.authData.find(key); it != store.data.authData.end()) {
    store.data.authData.erase(it);
  }
  // The save runs even when the key was not there.
  store_save(store);
}

std::vector<std::pair<std::string, std::string>> collect_auth_values_by_type(const AppStore& store,
                                                                             std::string_view type) {
  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& [key, entry] : store.data.authData) {
    if (entry.type != type) continue;
    // Values that cannot be opened are left out, so the result can be shorter than the number of
    // entries of this type.
    if (auto plain = unprotect_value(protector_of(store), entry.value)) found.emplace_back(key, std::move(*plain));
  }
  return found;
}

// Only the two account keys are rewritten: their JSON is parsed, stripped of its secret members
// and dumped with sorted keys. Text under any other key comes back unchanged. Nullopt means that
// an account value was not valid JSON; nothing is stored here.
std::optional<std::string> normalize_auth_value(std::string_view key, std::string_view value) {
  if (key != "microsoft_account" && key != "ms_account") return std::string(value);
  auto parsed = core::json::parse(value);
  if (!parsed) return std::nullopt;
  strip_secret_members(*parsed);
  return core::json::dump_sorted(*parsed);
}

// ---- user settings ----

UserSettings default_user_settings(const core::Clock& clock) {
  UserSettings settings;
  settings.createdAt = timestamp_text(clock.wall_now());
  // Copied rather than read from the clock again, so that a fresh record has two equal dates.
  settings.updatedAt = settings.createdAt;
  return settings;
}

UserSettings clone_user_settings(const UserSettings& settings) { return settings; }

UserSettings reset_user_settings(AppStore& store) {
  store.data.userSettings = default_user_settings(store_clock(store));
  store_save(store);
  return store.data.userSettings;
}

UserSettings update_user_settings(AppStore& store, const Json& patch) {
  UserSettings& s = store.data.userSettings;
  // Each setting is taken only when its member is present with the right kind, so a partial patch
  // leaves the others as they were. A patch that is not an object changes no setting, yet
  // updatedAt still moves and the store is saved.
  if (patch.is_object()) {
    if (auto v = text_member(patch, "language")) s.language = std::move(*v);
    if (auto v = text_member(patch, "theme")) s.theme = std::move(*v);
    if (auto v = bool_member(patch, "autoUpdate")) s.autoUpdate = *v;
    if (auto v = bool_member(patch, "notifications")) s.notifications = *v;
    if (auto v = bool_member(patch, "soundEnabled")) s.soundEnabled = *v;
    if (const Json* volume = member(patch, "volume")) {
      if (auto v = non_negative_integer(*volume)) {
        // The limit is applied in 64 bits before narrowing: 250 gives 100, and so does 4294967297,
        // which would become 1 if narrowed first. A negative or fractional volume never gets here
        // and keeps the old one.
        s.volume = static_cast<std::uint32_t>(std::min<std::uint64_t>(*v, 100));
      }
    }
    if (auto v = bool_member(patch, "startAtBoot")) s.startAtBoot = *v;
  }
  s.updatedAt = now_text(store);
  store_save(store);
  return s;
}

// ---- accounts ----

std::uint32_t create_account(AppStore& store, const Json& data) {
  UserAccount account;
  // The id comes from the counter, never from the data: with the counter at 7, the account gets 7
  // and the counter moves to 8.
  account.id = store.data.metadata.nextUserAccountId;
  store.data.metadata.nextUserAccountId = account.id + 1;  // wraps to 0 past the largest id
  if (data.is_object()) {
    account.username = text_member(data, "username").value_or("");
    account.email = text_member(data, "email").value_or("");
    account.uuid = text_member(data, "uuid");
    account.type = text_member(data, "type");
    account.isLoggedIn = bool_member(data, "isLoggedIn").value_or(false);
    for (const auto& [name, value] : data.get_ref<const Json::object_t&>()) {
      // Unknown members are kept in `extra`, which is also where tokens arrive. An id or date in
      // the data is dropped here, being a named member.
      if (!is_named_account_member(name)) account.extra.insert_or_assign(name, value);
    }
  }
  account.createdAt = now_text(store);
  account.updatedAt = account.createdAt;
  // Must follow the filling of `extra` and precede the save, or the tokens would reach the file in
  // plain text.
  protect_account_tokens(protector_of(store), account);
  store.data.userAccounts.push_back(std::move(account));
  store_save(store);
  // Read back from the list because `account` has been moved from.
  return store.data.userAccounts.back().id;
}

std::optional<UserAccount> update_account(AppStore& store, std::uint32_t id, const Json& patch) {
  UserAccount* account = find_account(store, id);
  // An unknown id returns before anything is changed or saved.
  if (account == nullptr) return std::nullopt;
  if (patch.is_object()) {
    for (const auto& [name, value] : patch.get_ref<const Json::object_t&>()) {
      // The identity and the dates belong to the store; a patch that names them is ignored for
      // those members only.
      if (name == "id" || name == "createdAt" || name == "updatedAt") continue;
      if (name == "uuid") {
        // uuid and type are optional, so a null or any other non-text value clears them. For
        // email, username and isLoggedIn below, a value of the wrong kind leaves the old one in
        // place.
        account->uuid = value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
      } else if (name == "type") {
        account->type = value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
      } else if (name == "email") {
        if (value.is_string()) account->email = value.get<std::string>();
      } else if (name == "username") {
        if (value.is_string()) account->username = value.get<std::string>();
      } else if (name == "isLoggedIn") {
        if (value.is_boolean()) account->isLoggedIn = value.get<bool>();
      } else {
        account->extra.insert_or_assign(name, value);
      }
    }
  }
  account->updatedAt = now_text(store);
  // The patch may have put plain tokens in `extra`, so sealing comes after the merge. The whole
  // account is passed, including tokens sealed by an earlier call.
  protect_account_tokens(protector_of(store), *account);
  store_save(store);
  // The caller gets an opened copy; the stored account stays sealed.
  return unprotected_account_copy(protector_of(store), *account);
}

std::optional<UserAccount> upsert_account(AppStore& store, const Json& data) {
  const std::optional<std::string> uuid = text_member(data, "uuid");
  const std::optional<std::string> username = text_member(data, "username");
  // The first account in list order that matches by either uuid or name is updated. With "x" (no
  // uuid) before "y" (uuid "u1"), data holding uuid "u1" and username "x" updates the first.
  for (const UserAccount& account : store.data.userAccounts) {
    // Two missing uuids do not count as equal, so accounts without one can match by name only.
    const bool same_uuid = uuid && account.uuid && *account.uuid == *uuid;
    const bool same_name = username && account.username == *username;
    if (same_uuid || same_name) return update_account(store, account.id, data);
  }
  const std::uint32_t id = create_account(store, data);
  // create_account returns just the id, so the stored record is looked up again to make the opened
  // copy.
  const UserAccount* created = find_account(store, id);
  if (created == nullptr) return std::nullopt;
  return unprotected_account_copy(protector_of(store), *created);
}

std::optional<UserAccount> set_logged_in_account(AppStore& store, std::uint32_t id) {
  const UserAccount* chosen = nullptr;
  for (UserAccount& account : store.data.userAccounts) {
    // Setting the flag on each account keeps at most one signed in when ids are unique. An unknown
    // id therefore signs everybody out, and that is saved before nullopt is returned.
    account.isLoggedIn = account.id == id;
    if (account.isLoggedIn) chosen = &account;
  }
  store_save(store);
  if (chosen == nullptr) return std::nullopt;
  return unprotected_account_copy(protector_of(store), *chosen);
}

std::optional<UserAccount> get_current_account(const AppStore& store) {
  // The first signed-in account in list order wins if the loaded file marks several.
  for (const UserAccount& account : store.data.userAccounts) {
    if (account.isLoggedIn) return unprotected_account_copy(protector_of(store), account);
  }
  return std::nullopt;
}

void sign_out_all_accounts(AppStore& store) {
  for (UserAccount& account : store.data.userAccounts) {
    account.isLoggedIn = false;
    // Tokens sit at two levels, directly in `extra` and inside its "meta" object, each with its
    // own key list. The accounts and their other members remain, so they can be signed in again.
    remove_tokens(account.extra, kAccountTokenKeys);
    const auto meta = account.extra.find("meta");
    // The kind is checked first because get_ref throws when "meta" is not an object.
    if (meta != account.extra.end() && meta->second.is_object()) {
      remove_tokens(meta->second.get_ref<Json::object_t&>(), kMetaTokenKeys);
    }
  }
  store_save(store);
}

std::optional<PlayerCredentials> current_player_credentials(const AppStore& store) {
  // Works on the opened copy, so the access token read below is not the sealed text.
  const std::optional<UserAccount> account = get_current_account(store);
  if (!account) return std::nullopt;
  PlayerCredentials credentials;
  const auto name = account->extra.find("name");
  // A text "name" in `extra` takes precedence over username, even when it is empty. A missing uuid
  // becomes an empty string, and a missing or non-text token leaves the field at its default, so a
  // result does not prove that a token is present.
  credentials.name = name != account->extra.end() && name->second.is_string() ? name->second.get<std::string>()
                                                                               : account->username;
  credentials.uuid = account->uuid.value_or("");
  const auto token = account->extra.find("access_token");
  if (token != account->extra.end() && token->second.is_string()) {
    credentials.access_token = token->second.get<std::string>();
  }
  return credentials;
}

}  // namespace app::store
