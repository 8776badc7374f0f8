#pragma once
// The Microsoft sign-in command (auth_with_microsoft): the authorization-code flow through the "ms-login" window
// (with a state and a PKCE challenge), the code exchange and the Xbox Live, XSTS and Minecraft chain, run on a
// private runtime of its own (its own thread) and awaited without holding a thread of the shared runtime; then the
// account is stored (its tokens protected) and its player becomes the pending player of the session.
//
// Replies: {"success": true, "data": {uuid, name, email, profile, xboxAccount}};
// {"success": false, "error": "Authentification annulee", "cancelled": true} (window closed, error redirect, a
// code without its state); {"success": false, "error": "<stage> error: <text>", "errorType": "<stage>"};
// "echec interne du flux d'authentification Microsoft"; "Chiffrement local indisponible". Nothing is stored
// unless the sign-in succeeded and secrets can be protected.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/auth/auth.hpp"
#include "src/dispatch/handles.hpp"

namespace app::signin {

struct SigninFlowOptions {
  mcl::AuthOptions auth;  // the services' addresses and the client id of the build (tests: the loopback fakes)
  bool pkce = true;
};

// The cancelled reply, or the failure reply with the error's display text and stage.
core::json::Json auth_error_reply(const mcl::AuthError& error);

// The sign-in proper, on the caller's executor: the window's code, the exchange and the chain.
core::Task<std::expected<mcl::AuthResponse, mcl::AuthError>> microsoft_login(std::shared_ptr<AppHandle> app,
                                                                             std::string client_id,
                                                                             SigninFlowOptions options,
                                                                             core::CancellationToken cancel);

// Makes the signed-in player the session's pending player (called with the store's lock held: the store first,
// then the session).
using MakePending = std::function<void(std::string_view uuid)>;

// The command's body. `cancel` ends the wait at shutdown (the reply is then the cancelled one).
core::Task<core::json::Json> auth_with_microsoft(std::shared_ptr<AppHandle> app, StoreState& store,
                                                 MakePending make_pending, std::optional<std::string> payload,
                                                 SigninFlowOptions options, core::CancellationToken cancel);

}  // namespace app::signin
