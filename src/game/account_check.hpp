#pragma once
// The launch account check, the first step of game_launch: the stored Microsoft account and backend token are
// read, the account must be the player whose session is active, and the Minecraft token is kept when more than
// five minutes remain, else renewed through the account authentication (and the renewed account stored).
//
// Refusals: no_account_for_launch() (no signed-in account), the stored account reader's text (no code),
// session_required(), refresh_token_invalid() (the refresh token is refused: the session is ended, the page must
// sign in again) and refresh_error() (any other failure of the renewal).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/auth/refresh.hpp"
#include "src/backend/session.hpp"
#include "src/game/game_launch.hpp"

namespace app::game {

inline constexpr std::int64_t kFreshTokenMargin = 300'000;  // ms left that spare a renewal

// Whether the Minecraft token expiring at `expires_at` (Unix ms) is kept at `now`: a millisecond timestamp
// (above 10^12) more than five minutes ahead.
bool token_still_fresh(std::int64_t expires_at, std::int64_t now);

// Whether a failed renewal means the refresh token itself is refused: the failure's text (an AuthError's display)
// holds one of the token endpoint's codes "invalid_grant", "invalid_request" or "expired_token". The account
// authentication hands these codes on only inside its text, so this is the one rule that reads it.
bool refresh_token_refused(std::string_view failure);

// The record the launch passes to the launcher: the account values the game's arguments name.
mcl::LaunchAccount launch_account_of(const mcl::AuthResponse& auth);

core::Task<std::expected<CheckedAccount, CommandError>> check_launch_account(StoreState& store, SessionState& session,
                                                                             mcl::AuthOptions auth_options);

}  // namespace app::game
