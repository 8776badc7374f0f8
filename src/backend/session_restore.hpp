#pragma once
// The session restore: whether the player of the stored account can go on without a new Microsoft sign-in. It
// reads the stored Minecraft account back, refreshes its tokens when the Minecraft token has five minutes or
// less left, renews the backend token when it has less than a day left, and answers one of four statuses:
// "signed_out" and "expired" ask for a new sign-in, "unreachable" lets the page try again later, "valid" makes
// the player the active one. Every outcome is a reply with "success" true.
//
//     backend::SessionRestoreDeps deps;
//     deps.backend_login = [&](app::AppHandle&, std::string uuid) { return signin.backend_login(store, uuid); };
//     Json reply = co_await backend::session_restore(app, store, session, deps);
//
// The store's lock is held only for its short reads and writes, never across a request. Nothing of the stored
// account (its tokens, the backend token) reaches the log or the reply.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/auth/account.hpp"
#include "mc-launcher/types/types.hpp"
#include "src/backend/session.hpp"
#include "src/dispatch/handles.hpp"

namespace app::backend {

inline constexpr std::string_view kSessionExpiredMessage =
    "Votre session a expiré. Reconnectez-vous avec Microsoft pour continuer.";
inline constexpr std::string_view kSessionUnreachableMessage =
    "Impossible de vérifier votre session : les services de connexion ne répondent pas. Vérifiez votre connexion "
    "internet puis réessayez.";

// {"success": true, "status": status, "message": message when given}.
core::json::Json session_status_reply(std::string_view status, std::optional<std::string> message = std::nullopt);

// Whether a failure of the Microsoft chain may pass on a later try (a network failure, a service busy or failing),
// rather than a refusal that needs a new sign-in.
bool is_transient_auth_error(const mcl::AuthError& error);

// ensure_fresh_auth of the account authentication, with the client id the account was signed in with.
using FreshAuth = std::function<core::Task<std::expected<mcl::AuthResponse, mcl::AuthError>>(
    mcl::AuthResponse stored, std::optional<std::string> client_id)>;
// A renewed backend session: the new backend token and the backend's user record.
struct RenewedBackendSession {
  std::string token;
  core::json::Json user;
};
// Why a backend login did not renew the session.
struct BackendLoginFailure {
  std::optional<std::string> message;  // the text for the player, when the login gave one
  std::optional<std::string> code;     // the backend's or the sign-in's code ("TOO_MANY_REQUESTS", "HWID_BANNED")
  bool transient = false;              // the backend could not be reached or failed (status 500 or more)

  bool operator==(const BackendLoginFailure&) const = default;
};
// The sign-in's backend login of the stored account, by its Minecraft uuid.
using BackendLogin = std::function<core::Task<std::expected<RenewedBackendSession, BackendLoginFailure>>(
    AppHandle& app, std::string minecraft_uuid)>;

struct SessionRestoreDeps {
  // Empty: the account authentication's own, with the build's settings.
  FreshAuth ensure_fresh_auth;
  // Empty: there is no backend login in this program, and a renewal fails as the backend being out of reach.
  BackendLogin backend_login;
  // "Now" of the expiry checks; null: the system clock.
  const core::Clock* clock = nullptr;
};

// Body of `session_restore`.
core::Task<core::json::Json> session_restore(AppHandle& app, StoreState& store, SessionState& session,
                                             const SessionRestoreDeps& deps);

}  // namespace app::backend
