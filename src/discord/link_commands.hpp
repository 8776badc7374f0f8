#pragma once
// The Discord link as the backend keeps it: discord_link makes it (after the browser leg of link.hpp),
// discord_unlink removes it, discord_get_status reports it, and discord_resync works out again which server ranks
// the player holds and has the backend grant the matching Discord roles (sync_discord_roles, also the last step of
// discord_link).
//
//     app::discord::LinkDeps deps{...};                          // the session, the backend, the rank checks
//     Json reply = co_await app::discord::discord_resync(store, deps);
//
// Every outcome is the command's JSON reply: {"success": true, ...}, the session-required reply (with its `code`),
// or {"success": false, "error": <text>} with the text of the failing step. The store is only read, under its lock
// and never across a wait; nothing is logged, and neither the authorization code nor a token ever appears in an
// error text. The backend requests go on the shared backend client with "Authorization: Bearer <token>" only when
// the stored token is not empty.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.hpp"
#include "core/json/json.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "src/discord/settings.hpp"
#include "src/dispatch/command_error.hpp"
#include "src/dispatch/handles.hpp"
#include "src/store/operations.hpp"

namespace app::discord {

using core::json::Json;

// What the link commands need of the rest of the launcher.
struct LinkDeps {
  // Nullopt while a player session is active, else the failure to answer.
  std::function<std::optional<CommandError>()> require_session;
  // The backend address of a path.
  std::function<std::string(std::string_view path)> backend_url;
  // Sends a request with the shared backend client (its default headers, 15 s).
  std::function<core::Task<core::http::Result<core::http::Response>>(core::http::Request, core::CancellationToken)>
      backend_send;
  // The held ones of the managed ranks, checked one after another; fails only when every check failed.
  std::function<core::Task<std::expected<std::vector<std::string>, std::string>>(
      store::PlayerCredentials, std::vector<std::string>, core::CancellationToken)>
      check_managed_ranks;
};

// The backend token (empty when the store holds none) and the signed-in local account's credentials.
struct BackendCredentials {
  std::string token;
  std::optional<store::PlayerCredentials> player;
};

// Reads both under one hold of the store's lock.
BackendCredentials read_backend_credentials(StoreState& store);

// What a roles' sync settled: the ranks the player holds, and the Discord roles the backend granted (its answer's
// "/result/roles" when an array, else empty).
struct SyncedRoles {
  std::vector<std::string> held_ranks;
  Json roles;
};

// The ranks' check, then POST /api/discord/sync {heldRanks}. Fails with "BETA_VERIFY_UNAVAILABLE" when every check
// failed (no sync is sent), or with the request's failure text.
core::Task<std::expected<SyncedRoles, std::string>> sync_discord_roles(const LinkDeps& deps, std::string token,
                                                                        store::PlayerCredentials player,
                                                                        std::vector<std::string> managed_ranks,
                                                                        core::CancellationToken cancel = {});

core::Task<Json> discord_unlink(StoreState& store, const LinkDeps& deps, core::CancellationToken cancel = {});
core::Task<Json> discord_get_status(StoreState& store, const LinkDeps& deps, core::CancellationToken cancel = {});
// The roles' sync with the managed ranks the backend names: {"success": true, "data": {"heldRanks", "roles"}}, or
// the failing step's text.
core::Task<Json> discord_resync(StoreState& store, const LinkDeps& deps, core::CancellationToken cancel = {});
// The whole link: the browser leg (link.hpp), POST /api/discord/link {code, redirectUri}, then the roles when the
// backend names managed ranks and a local account is signed in: {"success": true, "data": {"discordUsername",
// "roles"}}. A failure of the roles' step only leaves `roles` empty.
core::Task<Json> discord_link(StoreState& store, const LinkDeps& deps, LinkSettings settings, core::Clock& clock,
                              core::CancellationToken cancel = {});

}  // namespace app::discord
