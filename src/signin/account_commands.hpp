#pragma once
// The page's commands for the player's account on the community backend, and the two small commands of the
// sign-in flow. Every one resolves with one JSON reply; none of their failures rejects the page's call, and none
// logs a token or a password.
//
//   get_user_microsoft_data  GET  /api/auth/get-user-microsoft     (a session and the backend token)
//   link_microsoft_account   POST /api/auth/link-microsoft         (the backend token; the local account)
//   link_existing_account    POST /api/auth/link-existing-account  (the local account; user name and password)
//   check_username           POST /api/auth/check-username
//   check_microsoft_account  POST /api/auth/check-microsoft        (rate gate, jitter, "microsoft-check" retries)
//   login_microsoft_account  backend_login_microsoft
//   get_rate_limit_info      what the launcher's own limit of "microsoft-auth" still allows
//   sync_microsoft_account   the pending player becomes the active one, its account the logged-in one

#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "src/dispatch/handles.hpp"
#include "src/signin/backend_login.hpp"

namespace app::signin {

core::Task<Json> get_user_microsoft_data(SigninServices& services, StoreState& store, SessionState& session);
core::Task<Json> link_microsoft_account(SigninServices& services, StoreState& store, Json payload);
core::Task<Json> link_existing_account(SigninServices& services, StoreState& store, Json payload);
core::Task<Json> check_username(SigninServices& services, Json payload);
core::Task<Json> check_microsoft_account(SigninServices& services, Json payload);

// {"success": true, "data": {"remainingRequests", "maxRequests": 5, "timeWindow": 60000, "canMakeRequest"}}.
Json rate_limit_info(std::size_t recent_requests);
Json get_rate_limit_info(SigninServices& services);

Json sync_microsoft_account(StoreState& store, SessionState& session, const Json& payload);

}  // namespace app::signin
