#pragma once
// The small requests the sign-in and the login chain rest on: the form POST to the Microsoft token endpoint,
// the JSON POST of the Xbox Live and XSTS requests, the inlining of a skin or cape image into its profile
// entry, the claims of a Microsoft identity token and the millisecond clock.
//
// Every request goes out through the sign-in client's HTTP client (its total time-out applies). A service's
// error reply (any status with a JSON body) is no failure here: its JSON comes back and the caller reads its
// `error` member. Failures are always AuthError::Network, with the HTTP client's or the JSON reader's
// description, never a token or a body.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/auth/client.hpp"

namespace mcl {

// Name and value pairs, sent in this order.
using Form = std::vector<std::pair<std::string, std::string>>;

using RequestOutcome = std::expected<core::json::Json, AuthError>;

// application/x-www-form-urlencoded: a blank becomes "+", every byte other than an ASCII letter, digit, '*',
// '-', '.' or '_' is percent-encoded (upper-case hex).
std::string form_encode(const Form& form);

// POST of the form to the client's token endpoint; the HTTP client's default Accept goes out.
core::Task<RequestOutcome> post_token_form(const AuthClient& client, Form form);

// POST of `body` as compact JSON (keys in ascending byte order) to `url`; with `accept_json` the one Accept
// header is "application/json", else the HTTP client's default.
core::Task<RequestOutcome> post_json(const AuthClient& client, std::string url, core::json::Json body,
                                     bool accept_json);

// Sets the entry's "base64" to "data:image/png;base64," and the base64 of the image at its "url" (a string;
// otherwise the entry comes back unchanged and nothing is requested). An image that cannot be had gives the
// empty text after the prefix. The request carries no header of its own and goes to http(s) addresses only
// (never down from https to http on a redirect). Never fails.
core::Task<core::json::Json> inline_texture(const AuthClient& client, core::json::Json entry);

// The claims (middle part, base64url without padding, any JSON value) of a three-part token; the empty
// object when the token does not have that form. Nothing of the token is checked.
core::json::Json decode_jwt_claims(std::string_view token);

// Milliseconds since the Unix epoch on `clock`'s wall time, rounded down; 0 before the epoch.
std::uint64_t now_millis(const core::Clock& clock = core::real_clock());

}  // namespace mcl
