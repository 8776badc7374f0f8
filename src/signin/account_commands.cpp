/*
 * Answers the page's account commands by joining three sources: the page's payload, the accounts
 * and session token in the local store, and the backend. Most of the commands check their local
 * preconditions first, send one request and turn the result into a reply, so a failure reaches the
 * page as a JSON value. Commands that link an account take the Microsoft access token from the
 * store, with the page naming the account by its uuid. The sync command works on the store and the
 * session alone.
 */
#include "src/signin/account_commands.hpp"

#include <utility>

#include "src/backend/replies.hpp"
#include "src/backend/session.hpp"
#include "src/store/operations.hpp"
#include "src/store/protected_values.hpp"

namespace app::signin {

namespace {

// The account commands' failure when no stored Microsoft account matches.
constexpr std::string_view kNoLocalMicrosoftAccount = "Compte Microsoft local absent";

using core::json::member_or_null;


// The local account of the page's "minecraftUuid" when that is a text.
core::Task<std::optional<LocalMicrosoftAccount>> local_account_of(StoreState& store, const Json& uuid) {
  // A missing or non-text uuid ends like an unknown account, so callers have one case to handle.
  if (!uuid.is_string()) co_return std::nullopt;
  // The closure owns a copy of the text, while the store is held by reference and must outlive the
  // load.
  auto load = [&store, text = uuid.get<std::string>()] { return load_local_microsoft_account(store, text); };
  co_return co_await core::run_blocking(std::move(load));
}

}  // namespace

core::Task<Json> get_user_microsoft_data(SigninServices& services, StoreState& store, SessionState& session) {
  // The session is checked before the stored token is read, so a refusal costs neither a store
  // read nor a request.
  if (auto refusal = backend::require_session_reply(session)) co_return std::move(*refusal);
  const auto token = co_await read_session_token(store);
  // An empty token is treated like a missing one, and no request is sent with it.
  if (!token || token->empty()) co_return failure_text("Token d'authentification manquant");
  auto answer = co_await services.backend.request("GET", "/api/auth/get-user-microsoft", *token, std::nullopt,
                                                  services.cancel);
  if (!answer) co_return failure_text(answer.error().message);
  co_return backend::ok_reply(std::move(*answer));
}

core::Task<Json> link_microsoft_account(SigninServices& services, StoreState& store, Json payload) {
  // The payload is taken by value and lives in the coroutine's frame, so uuid stays valid across
  // the awaits below.
  const Json& uuid = member_or_null(payload, "minecraftUuid");
  const auto local = co_await local_account_of(store, uuid);
  if (!local) co_return failure_text(std::string(kNoLocalMicrosoftAccount));
  const auto token = co_await read_session_token(store);
  if (!token) co_return failure_text("Session launcher absente");
  // The profile fields come from the stored account, not from the page; a field that is absent
  // there is sent as null.
  Json body{{"minecraftUuid", uuid},
            {"accessToken", local->access_token},
            {"microsoftEmail", member_or_null(local->microsoft_data, "email")},
            {"name", member_or_null(local->microsoft_data, "name")},
            {"gamertag", member_or_null(local->microsoft_data, "gamertag")},
            {"xuid", member_or_null(local->microsoft_data, "xuid")}};
  auto answer = co_await services.backend.request("POST", "/api/auth/link-microsoft", *token, std::move(body),
                                                  services.cancel);
  if (!answer) co_return backend_error_reply(answer.error());
  // The backend's answer goes to the page as it came, not through ok_reply as in the other
  // commands.
  co_return std::move(*answer);
}

core::Task<Json> link_existing_account(SigninServices& services, StoreState& store, Json payload) {
  const Json& uuid = member_or_null(payload, "minecraftUuid");
  const auto local = co_await local_account_of(store, uuid);
  if (!local) co_return failure_text(std::string(kNoLocalMicrosoftAccount));
  // The user name and password come from the page and the Microsoft fields from the store. The
  // request carries no session token, as the credentials in the body name the account to link.
  Json body{{"username", member_or_null(payload, "username")},
            {"password", member_or_null(payload, "password")},
            {"microsoftEmail", member_or_null(local->microsoft_data, "email")},
            {"minecraftUuid", uuid},
            {"microsoftUsername", member_or_null(local->microsoft_data, "name")},
            {"accessToken", local->access_token}};
  auto answer = co_await services.backend.request("POST", "/api/auth/link-existing-account", std::nullopt,
                                                  std::move(body), services.cancel);
  if (answer) co_return backend::ok_reply(std::move(*answer));
  Json reply = failure_text(answer.error().message);
  // The code and the status are added when the error has them, so the page must expect replies
  // without either.
  if (answer.error().code) reply["code"] = *answer.error().code;
  if (answer.error().status) reply["status"] = *answer.error().status;
  co_return reply;
}

core::Task<Json> check_username(SigninServices& services, Json payload) {
  Json body{{"username", member_or_null(payload, "username")}};
  auto answer = co_await services.backend.request("POST", "/api/auth/check-username", std::nullopt, std::move(body),
                                                  services.cancel);
  if (!answer) co_return failure_text(answer.error().message);
  co_return backend::ok_reply(std::move(*answer));
}

core::Task<Json> check_microsoft_account(SigninServices& services, Json payload) {
  // Waits on the same bucket that get_rate_limit_info counts, then pauses, before the request is
  // handed to with_retry. The wait receives the cancel handle too, not just the request.
  co_await services.backend.rate_limiter().rate_limit_wait(std::string(backend::kMicrosoftAuthBucket), services.cancel);
  co_await jitter_pause(services);
  Json body{{"email", member_or_null(payload, "email")}, {"minecraftUuid", member_or_null(payload, "minecraftUuid")}};
  BackendCall call{"POST", "/api/auth/check-microsoft", std::nullopt, std::move(body)};
  auto answer = co_await with_retry(services, kMicrosoftCheckPolicy, std::move(call));
  if (!answer) co_return backend_error_reply(answer.error());
  co_return backend::ok_reply(std::move(*answer));
}

// With n one below the limit, one request remains and canMakeRequest is true; with n at the limit,
// the values are 0 and false. The numbers are unsigned, so a count above the limit is answered
// with 0 instead of wrapping round to a huge value.
Json rate_limit_info(std::size_t n) {
  const std::size_t limit = backend::RateLimiter::kLimit;
  return backend::ok_reply(Json{{"remainingRequests", n <= limit ? limit - n : 0},
                                {"maxRequests", limit},
                                {"timeWindow", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   backend::RateLimiter::kWindow)
                                                   .count()},
                                {"canMakeRequest", n < limit}});
}

Json get_rate_limit_info(SigninServices& services) {
  return rate_limit_info(services.backend.rate_limiter().count_recent_requests(backend::kMicrosoftAuthBucket));
}

// Confirms that the page's account exists locally, then turns a pending session into the current
// one and marks that account as logged in. Both uuid and username must be texts and must match the
// same stored account.
Json sync_microsoft_account(StoreState& store, SessionState& session, const Json& payload) {
  const Json uuid = member_or_null(payload, "uuid");
  const Json username = member_or_null(payload, "username");
  if (!uuid.is_string() || !username.is_string()) return failure_text("Données de compte Microsoft incomplètes");
  const auto& uuid_text = uuid.get_ref<const std::string&>();
  bool found = false;
  {
    // The lock ends with this block, so it is not held during promote_pending_session and is free
    // to be taken again below.
    auto held = core::lock_or_recover(store);
    for (const auto& account : held->data.userAccounts) {
      if (account.uuid && *account.uuid == uuid_text && account.username == username.get_ref<const std::string&>()) {
        found = true;
        break;
      }
    }
  }
  if (!found) return failure_text(std::string(kNoLocalMicrosoftAccount));
  // When no session is promoted, the logged-in account in the store stays as it was.
  if (backend::promote_pending_session(session, uuid_text)) {
    auto held = core::lock_or_recover(store);
    std::optional<std::uint32_t> id;
    // The id is looked up afresh because the store was unlocked in between and its accounts may
    // have changed.
    for (const auto& account : held->data.userAccounts) {
      if (account.uuid && *account.uuid == uuid_text) {
        id = account.id;
        break;
      }
    }
    // If the account has gone meanwhile, no login is recorded.
    if (id) (void)store::set_logged_in_account(*held, *id);
  }
  // Tells the page that the local account was found; the reply is the same whether or not a
  // session was promoted.
  return Json{{"success", true}};
}

}  // namespace app::signin
