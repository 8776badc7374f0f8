/*
 * Settles which player a launch runs as and which access token it carries. The stored account is
 * read first, then held against the active session, and only then is the token's expiry looked at,
 * so a refused player never causes a renewal. A renewed account replaces the local copy and goes
 * back to the store before the result is built. The small functions hold the rules of that path:
 * when a token is kept, which failures end the session and which values reach the launcher.
 */
#include "src/game/account_check.hpp"

#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "src/game/stored_account.hpp"
#include "src/store/operations.hpp"

namespace app::game {
namespace {

// A wall clock set before 1970 counts as 0, so the expiry comparison never gets a negative time.
std::int64_t now_millis(const core::Clock& clock) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::string without_dashes(std::string_view uuid) {
  std::string out;
  for (const char c : uuid) {
    if (c != '-') out += c;
  }
  return out;
}

// The client id the account's refresh token belongs to, when the account names one.
std::optional<std::string> client_id_of(const store::UserAccount& account) {
  const auto it = account.extra.find("msClientId");
  // An entry that is absent or not a string gives nullopt; the type test comes before get, which
  // would throw on another type.
  if (it == account.extra.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

}  // namespace

// With the 300000 ms margin, a token expiring at 1700000300000 is renewed at 1700000000000
// (exactly five minutes left) and kept one millisecond earlier. An expiry of 0, or one in seconds
// such as 1700000000, fails the first test and leads to a renewal.
bool token_still_fresh(std::int64_t expires_at, std::int64_t now) {
  return expires_at > 1'000'000'000'000 && now < expires_at - kFreshTokenMargin;
}

mcl::LaunchAccount launch_account_of(const mcl::AuthResponse& auth) {
  mcl::LaunchAccount out;
  out.access_token = auth.access_token;
  out.client_token = auth.client_token;
  out.uuid = auth.uuid;
  out.name = auth.name;
  out.user_properties = auth.user_properties;
  out.meta.type = auth.meta.type;
  out.xboxAccount.xuid = auth.xboxAccount.xuid;
  return out;
}

// The codes are found anywhere in the text, in this exact lower-case spelling; one match is
// enough.
bool refresh_token_refused(std::string_view failure) {
  for (const std::string_view code : {"invalid_grant", "invalid_request", "expired_token"}) {
    if (failure.find(code) != std::string_view::npos) return true;
  }
  return false;
}

core::Task<std::expected<CheckedAccount, CommandError>> check_launch_account(StoreState& store, SessionState& session,
                                                                             mcl::AuthOptions auth_options) {
  // 1-3. The backend token and the signed-in account.
  std::optional<std::string> backend_token;
  std::optional<std::expected<mcl::AuthResponse, std::string>> stored;
  std::optional<std::string> client_id;
  {
    // The lock ends with this block, so it is not held across the co_await of the renewal below.
    auto guard = core::lock_or_recover(store);
    backend_token = store::get_auth_value(*guard, "corv_token");
    if (std::optional<store::UserAccount> current = store::get_current_account(*guard)) {
      stored = read_stored_microsoft_account(*current);
      client_id = client_id_of(*current);
    }
  }
  // `stored` has two levels: empty outside means no current account, an error inside means the
  // account's record could not be read.
  if (!stored) co_return std::unexpected(no_account_for_launch());
  if (!*stored) co_return std::unexpected(CommandError::text(stored->error()));
  mcl::AuthResponse auth = std::move(**stored);

  // 4. The session must be this player's.
  if (!backend::session_allows(session, auth.uuid)) {
    spdlog::warn("[game_launch] refuse : session Microsoft non validee");
    co_return std::unexpected(session_required());
  }

  // 5-7. The Minecraft token.
  const core::Clock& clock = auth_options.clock != nullptr ? *auth_options.clock : core::real_clock();
  if (token_still_fresh(auth.meta.access_token_expires_in, now_millis(clock))) {
    spdlog::info("[game_launch] token Microsoft encore valide, aucun refresh necessaire");
  } else {
    // `clock` refers to the clock object itself and not to a field of auth_options, so it stays
    // usable for the store write after this move.
    std::expected<mcl::AuthResponse, mcl::AuthError> fresh =
        co_await mcl::ensure_fresh_auth(auth, std::move(client_id), std::move(auth_options));
    if (!fresh) {
      const std::string text = fresh.error().display();
      const bool invalid = refresh_token_refused(text);
      CommandError refusal = invalid ? refresh_token_invalid() : refresh_error();
      spdlog::warn("[game_launch] refresh Microsoft echoue [{}]: {}", refusal.code, text);
      // Only a refused refresh token ends the session; after any other failure the session stays
      // and the player can launch again.
      if (invalid) backend::clear_session(session);
      co_return std::unexpected(std::move(refusal));
    }
    auth = std::move(*fresh);
    // The lock is taken anew for the write. Its result is dropped: the launch goes on with the
    // renewed token held in `auth`.
    auto guard = core::lock_or_recover(store);
    (void)store::upsert_account(*guard, build_stored_microsoft_account(auth, clock));
  }

  // 8.
  CheckedAccount out;
  out.player_uuid = without_dashes(auth.uuid);
  out.player_name = auth.name;
  out.account = launch_account_of(auth);
  out.backend_token = std::move(backend_token);
  co_return out;
}

}  // namespace app::game
