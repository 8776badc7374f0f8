#pragma once
// Helpers shared by the requests, the login chain and the refresh. Not part of the library's interface.

#include <optional>
#include <string>
#include <string_view>

#include "core/http/http.hpp"
#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/auth/login.hpp"
#include "mc-launcher/auth/requests.hpp"

namespace mcl::auth_detail {

// The reply's body as JSON, whatever its status; Network with the HTTP client's or the reader's description.
RequestOutcome decode_reply(core::http::Result<core::http::Response> reply);

// The member's text when `value` is an object holding a string there; else the empty text.
std::string text_member(const core::json::Json& value, std::string_view key);
// The string `error` member, when there is one.
std::optional<std::string> error_member(const core::json::Json& value);
// The string at a JSON pointer; else the empty text.
std::string text_at(const core::json::Json& value, std::string_view pointer);

// GET of the profile with the Bearer `access_token`, the status not examined: McProfile with the description
// for no reply or a body that is not JSON, or with the reply's `error` string; otherwise id, name, and the
// skins and then the capes passed through inline_texture one at a time.
core::Task<std::expected<ProfileOutcome, AuthError>> fetch_profile(const AuthClient& client, std::string access_token);

}  // namespace mcl::auth_detail
