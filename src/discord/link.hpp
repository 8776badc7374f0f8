#pragma once
// Linking the player's Discord account: the OAuth2 authorization-code flow of a native application with a loopback
// redirect. The launcher listens on 127.0.0.1, opens Discord's authorize page in the default browser with a fresh
// `state`, waits for the browser to come back with the code (callback_listener.hpp), and hands the code with its
// redirect URI to the backend, which makes the link; then the player's Discord roles are brought in line with the
// ranks they hold (link_commands.hpp).
//
//     auto code = co_await app::discord::await_authorization_code(settings, clock, cancel);
//     if (code) ... code->code, code->redirect_uri ...
//
// The listener lives only while the code is awaited and is closed on every way out. Nothing here logs, and
// neither the code nor the state ever appears in an error text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "src/discord/callback_listener.hpp"
#include "src/discord/settings.hpp"

namespace app::discord {

// "http://127.0.0.1:<port>/discord/callback".
std::string redirect_uri(std::uint16_t port);

// The authorize endpoint, then "?client_id=", "&response_type=code&scope=identify", the redirect URI in its fixed
// percent-encoded form and "&state=" with `state`.
std::string authorize_address(const LinkSettings& settings, std::uint16_t port, std::string_view state);

// A new `state`: the hexadecimal text of 16 secure random bytes.
std::string new_link_state();

struct AuthorizationCode {
  std::string code;
  std::string redirect_uri;
};

// Listens on the callback port, opens the authorize page and waits for this link's callback, at most the settings'
// callback wait. Failures (LinkError): Listener "loopback bind: <reason>" (the browser is not opened) or
// "loopback accept: <reason>", Browser "ouverture navigateur: <reason>", NoCode "no code in callback", TimedOut
// "discord oauth timeout", and Cancelled "discord oauth cancelled" when `cancel` fires first (the program is ending).
core::Task<std::expected<AuthorizationCode, LinkError>> await_authorization_code(LinkSettings settings,
                                                                                 core::Clock& clock,
                                                                                 core::CancellationToken cancel);

}  // namespace app::discord
