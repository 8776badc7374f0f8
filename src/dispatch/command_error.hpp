#pragma once
// The failure of a command body as the page will see it: a code the page acts on, when there is one, and the
// message. Bodies return it as a value (std::expected<..., CommandError>); only the command wrappers write it
// out, in the one form the page knows for the command's reply kind:
//  - a rejected call (reply kinds result, flag result, success result): the rejection text "CODE|message", or
//    the message alone without a code;
//  - inside a value reply: {"success": false, "error": message, "code": code}, the code only when there is one
//    (failure_reply, for bodies of value-kind commands that answer a failure inside their value).
//
//     return std::unexpected(app::session_required());
//     return std::unexpected(app::CommandError::text("Aucun compte"));

#include <string>
#include <string_view>
#include <utility>

#include "core/json/json.hpp"

namespace app {

struct CommandError {
  std::string code;     // empty, or a code such as "SESSION_REQUIRED", "TOO_MANY_REQUESTS", "NO_ACCOUNT"
  std::string message;  // for the player (mostly French)

  // A failure without a code.
  static CommandError text(std::string message) { return CommandError{{}, std::move(message)}; }
  bool operator==(const CommandError&) const = default;
};

inline constexpr std::string_view kSessionRequiredCode = "SESSION_REQUIRED";

// The page's coded failures, one constructor each, so that no area spells a code or its text itself.

// The failure of every command that needs a signed-in session when there is none.
CommandError session_required();
// No signed-in Microsoft account, as the launch words it (without the accent the rank and link commands show).
CommandError no_account_for_launch();
// No signed-in Microsoft account, as the rank and Discord link commands word it.
CommandError no_account();
// The Microsoft refresh token was refused: the player must sign in again.
CommandError refresh_token_invalid();
// Any other failure of the Microsoft token's renewal.
CommandError refresh_error();
// The Microsoft-linked sign-in requests are rate limited: the player must wait.
CommandError too_many_microsoft_requests();
// The player is not on the instance's active whitelist.
CommandError not_whitelisted();
// The instance is in maintenance; `message` is the server's text.
CommandError maintenance(std::string message);

// How the wrappers write a failure: the rejection text, and the failure object of a value reply.
std::string rejection_text(const CommandError& error);
core::json::Json failure_reply(const CommandError& error);

}  // namespace app
