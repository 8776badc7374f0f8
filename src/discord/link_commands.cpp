#include "src/discord/link_commands.hpp"

#include <utility>

#include "core/lock/lock.hpp"
#include "src/backend/backend.hpp"
#include "src/discord/link.hpp"
#include "src/update/ranks.hpp"

namespace app::discord {

namespace {

Json failed(std::string text) { return failure_reply(CommandError::text(std::move(text))); }

// A request to the backend: the token as a bearer credential only when there is one, a JSON body when given.
core::http::Request backend_request(const LinkDeps& deps, std::string method, std::string_view path,
                                    const std::string& token, const std::optional<Json>& body = std::nullopt) {
  backend::BackendRequest call;
  call.method = std::move(method);
  if (!token.empty()) call.bearer = token;
  if (body) call.json_body = core::json::dump_sorted(*body);
  return backend::make_backend_request(deps.backend_url(path), std::move(call));
}

// Sends a request whose status must be 2xx: its body read as JSON when `read_body`, else null. The failure is the
// HTTP client's text, "HTTP <status>", or the JSON reader's text.
core::Task<std::expected<Json, std::string>> call_backend(const LinkDeps& deps, core::http::Request request,
                                                          bool read_body, core::CancellationToken cancel) {
  auto response = co_await deps.backend_send(std::move(request), std::move(cancel));
  if (!response) co_return std::unexpected(response.error().to_string());
  if (!response->ok()) co_return std::unexpected("HTTP " + std::to_string(response->status));
  if (!read_body) co_return Json();
  auto body = core::json::parse(response->body);
  if (!body) co_return std::unexpected(std::move(body.error().message));
  co_return std::move(*body);
}

// The start of the commands that make one call: the session guard, the token, the call. The call's body (null
// unless `read_body`), or the reply to answer instead.
core::Task<std::expected<Json, Json>> guarded_call(StoreState& store, const LinkDeps& deps, std::string method,
                                                   std::string_view path, bool read_body,
                                                   core::CancellationToken cancel) {
  if (auto refused = deps.require_session()) co_return std::unexpected(failure_reply(*refused));
  const BackendCredentials credentials = read_backend_credentials(store);
  auto request = backend_request(deps, std::move(method), path, credentials.token);
  auto body = co_await call_backend(deps, std::move(request), read_body, std::move(cancel));
  if (!body) co_return std::unexpected(failed(std::move(body.error())));
  co_return std::move(*body);
}

}  // namespace

BackendCredentials read_backend_credentials(StoreState& store) {
  auto guard = core::lock_or_recover(store);
  BackendCredentials credentials;
  credentials.token = store::get_auth_value(*guard, "corv_token").value_or(std::string());
  credentials.player = store::current_player_credentials(*guard);
  return credentials;
}

core::Task<std::expected<SyncedRoles, std::string>> sync_discord_roles(const LinkDeps& deps, std::string token,
                                                                        store::PlayerCredentials player,
                                                                        std::vector<std::string> managed_ranks,
                                                                        core::CancellationToken cancel) {
  auto held = co_await deps.check_managed_ranks(std::move(player), std::move(managed_ranks), cancel);
  if (!held) co_return std::unexpected("BETA_VERIFY_UNAVAILABLE");

  auto request = backend_request(deps, "POST", "/api/discord/sync", token, Json{{"heldRanks", *held}});
  auto response = co_await deps.backend_send(std::move(request), std::move(cancel));
  if (!response) co_return std::unexpected(response.error().to_string());
  // The status is not looked at: the answer's roles say what was granted.
  auto body = core::json::parse(response->body);
  if (!body) co_return std::unexpected(std::move(body.error().message));
  const Json* roles = core::json::find(*body, "/result/roles");
  co_return SyncedRoles{std::move(*held), roles != nullptr && roles->is_array() ? *roles : Json::array()};
}

core::Task<Json> discord_unlink(StoreState& store, const LinkDeps& deps, core::CancellationToken cancel) {
  auto done = co_await guarded_call(store, deps, "DELETE", "/api/discord/link", false, std::move(cancel));
  if (!done) co_return std::move(done.error());
  co_return Json{{"success", true}};
}

core::Task<Json> discord_get_status(StoreState& store, const LinkDeps& deps, core::CancellationToken cancel) {
  auto me = co_await guarded_call(store, deps, "GET", "/api/auth/me", true, std::move(cancel));
  if (!me) co_return std::move(me.error());
  const Json* discord = core::json::find(*me, "/user/discord");
  co_return Json{{"success", true}, {"data", discord != nullptr ? *discord : Json()}};
}

core::Task<Json> discord_resync(StoreState& store, const LinkDeps& deps, core::CancellationToken cancel) {
  if (auto refused = deps.require_session()) co_return failure_reply(*refused);
  BackendCredentials credentials = read_backend_credentials(store);
  auto request = backend_request(deps, "GET", "/api/discord/managed-ranks", credentials.token);
  auto managed = co_await call_backend(deps, std::move(request), true, cancel);
  if (!managed) co_return failed(std::move(managed.error()));
  // Asked even without a signed-in local account: the backend hears of the resync either way.
  if (!credentials.player) co_return failed(rejection_text(no_account()));  // the coded text as the error
  auto synced = co_await sync_discord_roles(deps, std::move(credentials.token), std::move(*credentials.player),
                                           ranks::read_rank_list(*managed, "ranks"), std::move(cancel));
  if (!synced) co_return failed(std::move(synced.error()));
  co_return Json{{"success", true}, {"data", {{"heldRanks", synced->held_ranks}, {"roles", synced->roles}}}};
}

core::Task<Json> discord_link(StoreState& store, const LinkDeps& deps, LinkSettings settings, core::Clock& clock,
                              core::CancellationToken cancel) {
  if (auto refused = deps.require_session()) co_return failure_reply(*refused);
  BackendCredentials credentials = read_backend_credentials(store);

  auto authorized = co_await await_authorization_code(std::move(settings), clock, cancel);
  if (!authorized) co_return failed(std::move(authorized.error().message));

  const Json link_body{{"code", authorized->code}, {"redirectUri", authorized->redirect_uri}};
  auto request = backend_request(deps, "POST", "/api/discord/link", credentials.token, link_body);
  auto response = co_await deps.backend_send(std::move(request), cancel);
  if (!response) co_return failed(response.error().to_string());
  if (!response->ok()) {
    // The backend's own `error` when its answer says one, else the status.
    const auto answer = core::json::parse(response->body);
    auto error = answer ? core::json::get_string(*answer, "/error") : std::nullopt;
    co_return failed(error ? std::move(*error) : "HTTP " + std::to_string(response->status));
  }
  auto answer = core::json::parse(response->body);
  if (!answer) co_return failed(std::move(answer.error().message));
  const Json* username = answer->is_object() ? core::json::find(*answer, "/discordUsername") : nullptr;
  const Json discord_username = username != nullptr ? *username : Json();

  // Roles only when the backend names ranks it manages and a local account can prove them; a failure of this step
  // leaves the roles empty and the link made.
  Json roles = Json::array();
  std::vector<std::string> managed = ranks::read_rank_list(*answer, "managedRanks");
  if (!managed.empty() && credentials.player) {
    auto synced = co_await sync_discord_roles(deps, std::move(credentials.token), std::move(*credentials.player),
                                              std::move(managed), std::move(cancel));
    if (synced) roles = std::move(synced->roles);
  }
  co_return Json{{"success", true}, {"data", {{"discordUsername", discord_username}, {"roles", roles}}}};
}

}  // namespace app::discord
