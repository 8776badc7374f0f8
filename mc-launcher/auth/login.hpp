#pragma once
// The login chain: a Microsoft token reply turned into a complete `AuthResponse` through Xbox Live user
// authentication, an XSTS token for the Minecraft services, the Minecraft login, the ownership check, and, run
// together, the Minecraft profile (skins and capes inlined) and an XSTS token for Xbox Live whose claims give
// the Xbox account. Every step waits for the one before it; the first failure ends the chain. Nothing is
// cached or retried, and nothing is logged.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/auth/account.hpp"
#include "mc-launcher/auth/client.hpp"

namespace mcl {

// What the chain reads of the Microsoft token reply: the two tokens (each empty unless a string) and the
// e-mail of the identity token's claims ("email" when a string, else "preferred_username" when a string,
// else empty).
struct TokenReply {
  std::string access_token;
  std::string refresh_token;
  std::string email;
};

TokenReply read_token_reply(const core::json::Json& reply);

struct ProfileOutcome {
  std::string id;
  std::string name;
  std::vector<core::json::Json> skins;  // textures inlined
  std::vector<core::json::Json> capes;
};

// The two branches of the last step: the profile (id, name, textures inlined) and the Xbox Live XSTS reply.
using ProfileAndXbox = std::pair<std::expected<ProfileOutcome, AuthError>, std::expected<core::json::Json, AuthError>>;

// Runs both together until both have ended.
core::Task<ProfileAndXbox> fetch_profile_and_xbox_account(const AuthClient& client, std::string minecraft_token,
                                                          core::json::Json xsts_body);

// The chain. Callers reach it only with a token reply that carries no `error` text.
core::Task<std::expected<AuthResponse, AuthFailure>> xbox_minecraft_login(const AuthClient& client,
                                                                          core::json::Json token_reply);

}  // namespace mcl
