/*
 * Decides in one pass whether the stored player may go on, leaving at the first step that settles
 * the answer. It copies what it needs from the store, refreshes the Minecraft tokens if needed,
 * then checks the backend token and renews it with the uuid of the account as it now stands. An
 * "unreachable" answer leaves the session as it was, while an "expired" one clears it;
 * is_transient_auth_error draws that line for Microsoft failures. Store writes run on the blocking
 * pool, each under its own short lock.
 */
#include "src/backend/session_restore.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "mc-launcher/auth/client.hpp"
#include "mc-launcher/auth/refresh.hpp"
#include "src/backend/front_gate.hpp"
#include "src/backend/jwt.hpp"
#include "src/game/stored_account.hpp"
#include "src/store/operations.hpp"

namespace app::backend {

namespace {

using core::json::Json;

// An expiry of 86400 lies below this floor and cannot be compared with the clock, so it leads to a
// refresh.
constexpr std::int64_t kAbsoluteTimeFloor = 1'000'000'000'000;  // below: a duration, not a time
constexpr std::int64_t kMinecraftMargin = 300'000;              // five minutes
// Used with a strict comparison: a token with exactly 86400000 ms left is kept, one with 86399999
// ms left is renewed.
constexpr std::int64_t kBackendMargin = 86'399'999;             // a day, less a millisecond

// What the restore reads of the store, under one hold of its lock.
struct Stored {
  std::optional<store::UserAccount> account;
  bool stay_connected = false;
  std::optional<std::string> backend_token;
};

std::string_view kind_name(bool transient) { return transient ? "Injoignable" : "Invalide"; }

// "MINECRAFT_LOGIN_HTTP_<status>", the status an unsigned 16-bit decimal with one optional "+".
std::optional<std::uint16_t> minecraft_login_status(std::string_view text) {
  constexpr std::string_view kPrefix = "MINECRAFT_LOGIN_HTTP_";
  if (!text.starts_with(kPrefix)) return std::nullopt;
  std::string_view digits = text.substr(kPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value never passes 655359 and cannot overflow 32 bits: 65535 is
    // accepted, 65536 is not.
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Tells a code from free text: capitals, digits and underscores only, and empty text is not a
// code.
bool is_code(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// An account without the entry, or with one that is not a string, gives no client id; the refresh
// is then called without one.
std::optional<std::string> client_id_of(const store::UserAccount& account) {
  const auto found = account.extra.find("msClientId");
  if (found == account.extra.end() || !found->second.is_string()) return std::nullopt;
  return found->second.get<std::string>();
}

}  // namespace

Json session_status_reply(std::string_view status, std::optional<std::string> message) {
  Json reply{{"success", true}, {"status", std::string(status)}};
  if (message) reply["message"] = std::move(*message);
  return reply;
}

bool is_transient_auth_error(const mcl::AuthError& error) {
  using Kind = mcl::AuthError::Kind;
  const std::string& text = error.text();
  switch (error.kind()) {
    case Kind::OAuth2:
      return text == "slow_down" || text == "server_error" || text == "temporarily_unavailable";
    case Kind::Network:
    case Kind::Cancelled:
      return true;
    case Kind::McLogin: {
      const auto status = minecraft_login_status(text);
      // MINECRAFT_LOGIN_HTTP_503 and MINECRAFT_LOGIN_HTTP_429 may pass later,
      // MINECRAFT_LOGIN_HTTP_401 is final, and so is a text with no readable status.
      return status && (*status == 429 || (*status >= 500 && *status <= 599));
    }
    case Kind::McProfile:
      // A code such as NOT_FOUND is a refusal; any other text, empty included, counts as
      // temporary.
      return !is_code(text);
    case Kind::Xbl:
    case Kind::Xsts:
    case Kind::McStore:
    case Kind::XboxAccount:
      return false;
  }
  return false;
}

core::Task<Json> session_restore(AppHandle& app, StoreState& store, SessionState& session,
                                 const SessionRestoreDeps& deps) {
  const core::Clock& clock = deps.clock != nullptr ? *deps.clock : core::real_clock();
  auto now = [&clock] { return unix_millis(clock.wall_now()); };

  // 1. What the store holds.
  Stored stored;
  {
    // The three values are copied under one hold, so they belong to the same state of the store;
    // the block ends that hold before the first co_await.
    auto guard = core::lock_or_recover(store);
    stored.account = store::get_current_account(*guard);
    stored.stay_connected = store::get_auth_value(*guard, "stay_connected") == "true";
    stored.backend_token = store::get_auth_value(*guard, "corv_token");
  }
  // 2-3. A signed-in player who asked to stay connected, or who is the active player of this run.
  if (!stored.account) co_return session_status_reply("signed_out");
  // The uuid must be present: session_allows called without one would accept whichever player is
  // active.
  const bool active_here = stored.account->uuid && session_allows(session, *stored.account->uuid);
  if (!stored.stay_connected && !active_here) {
    if (stored.backend_token) {
      auto forget = [&store] {
        auto guard = core::lock_or_recover(store);
        // Empties all the auth data, not just the backend token.
        guard->data.authData.clear();
        store::store_save(*guard);
      };
      co_await core::run_blocking(std::move(forget));
    }
    co_return session_status_reply("signed_out");
  }

  // 4. The stored Minecraft account.
  auto read = read_stored_microsoft_account(*stored.account);
  if (!read) {
    spdlog::warn("[session] compte stocke inutilisable: {}", read.error());
    clear_session(session);
    co_return session_status_reply("expired", std::string(kSessionExpiredMessage));
  }
  mcl::AuthResponse auth = std::move(*read);

  // 5-6. Its tokens refreshed when the Minecraft token has five minutes or less left.
  const std::int64_t minecraft_expiry = auth.meta.access_token_expires_in;
  // With exactly 300000 ms left the strict comparison fails, so the tokens are refreshed.
  if (!(minecraft_expiry > kAbsoluteTimeFloor && now() < minecraft_expiry - kMinecraftMargin)) {
    std::optional<std::string> client_id = client_id_of(*stored.account);
    auto refreshing = deps.ensure_fresh_auth ? deps.ensure_fresh_auth(auth, std::move(client_id))
                                             : mcl::ensure_fresh_auth(auth, std::move(client_id));
    std::expected<mcl::AuthResponse, mcl::AuthError> fresh = co_await std::move(refreshing);
    if (!fresh) {
      const bool transient = is_transient_auth_error(fresh.error());
      spdlog::warn("[session] rafraichissement Microsoft echoue ({}): {}", kind_name(transient),
                   fresh.error().display());
      // Leaves before clear_session, so a player already active in this run stays active and can
      // try again.
      if (transient) co_return session_status_reply("unreachable", std::string(kSessionUnreachableMessage));
      clear_session(session);
      co_return session_status_reply("expired", std::string(kSessionExpiredMessage));
    }
    auth = std::move(*fresh);
    // The record is built here, before the job is handed to the pool, so the job itself only takes
    // the lock and writes. Its result is discarded: the restore goes on with the refreshed account
    // whatever the write returns.
    auto write = [&store, record = build_stored_microsoft_account(auth, clock)] {
      auto guard = core::lock_or_recover(store);
      (void)store::upsert_account(*guard, record);
    };
    co_await core::run_blocking(std::move(write));
  }

  // 7-8. The backend token renewed when it has less than a day left.
  const bool has_token = stored.backend_token && !stored.backend_token->empty();
  // An absent, empty or unreadable token has no expiry and therefore always goes to renewal.
  const std::optional<std::int64_t> backend_expiry = has_token ? jwt_expiry(*stored.backend_token) : std::nullopt;
  if (!(backend_expiry && *backend_expiry > now() + kBackendMargin)) {
    // Without a backend login, the backend counts as out of reach.
    std::expected<RenewedBackendSession, BackendLoginFailure> renewal =
        std::unexpected(BackendLoginFailure{std::nullopt, std::nullopt, true});
    if (deps.backend_login) {
      auto logging_in = deps.backend_login(app, auth.uuid);
      renewal = co_await std::move(logging_in);
    }
    if (renewal) {
      auto write = [&store, new_token = std::move(renewal->token), user_record = renewal->user.dump()] {
        auto guard = core::lock_or_recover(store);
        store::set_auth_value(*guard, "corv_token", new_token, "token", std::nullopt);
        store::set_auth_value(*guard, "vexil_user", user_record, "user_data", std::nullopt);
      };
      co_await core::run_blocking(std::move(write));
    } else {
      const BackendLoginFailure& failure = renewal.error();
      // Being rate limited counts as temporary even when the login did not flag it so; otherwise
      // the player would be sent to a new sign-in.
      const bool transient = failure.transient || failure.code == "TOO_MANY_REQUESTS";
      spdlog::warn("[session] renouvellement du jeton backend echoue ({})", kind_name(transient));
      if (transient) {
        // With three hours left, a temporary failure is tolerated and the player goes on with the
        // old token; with an expired or unreadable one the answer is "unreachable".
        if (!(backend_expiry && now() < *backend_expiry)) {
          co_return session_status_reply("unreachable", std::string(kSessionUnreachableMessage));
        }
      } else {
        clear_session(session);
        co_return session_status_reply("expired", failure.message.value_or(std::string(kSessionExpiredMessage)));
      }
    }
  }

  // 9. The player goes on.
  set_active_session(session, auth.uuid);
  Json reply = session_status_reply("valid");
  reply["account"] = Json{{"uuid", auth.uuid}, {"username", auth.name}};
  co_return reply;
}

}  // namespace app::backend
