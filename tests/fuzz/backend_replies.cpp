// What the backend answers: any status and body through the readers of its replies (the error of a failure reply,
// the JSON of a success, the front token) and the expiry of its session token. Each must keep its promises for
// every input.
//
// Input: one byte choosing the reader, two bytes of HTTP status (big-endian), then the body (or the token).

#include <cstdint>
#include <string>

#include "core/json/json.hpp"
#include "src/backend/backend.hpp"
#include "src/backend/front_token.hpp"
#include "src/backend/jwt.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace fuzz {

void fuzz_one(std::string_view input) {
  if (input.size() < 3) return;
  const unsigned reader = static_cast<unsigned char>(input[0]) % 4;
  const auto status = static_cast<std::uint16_t>((static_cast<unsigned char>(input[1]) << 8) |
                                                 static_cast<unsigned char>(input[2]));
  const std::string_view body = input.substr(3);
  const auto parsed = core::json::parse(body);

  switch (reader) {
    case 0: {
      const auto error = app::backend::error_from_reply(status, body);
      if (error.status != status || error.retryable) broken("a failure reply lost its status or became retryable");
      const bool has_text = parsed && parsed->is_object() && parsed->contains("error") && (*parsed)["error"].is_string();
      if (has_text && error.message != (*parsed)["error"].get<std::string>()) broken("the backend's text was changed");
      if (!has_text && !error.message.starts_with("Erreur API: " + std::to_string(status) + " ")) {
        broken("a reply without text did not get the fallback message");
      }
      break;
    }
    case 1: {
      const auto value = app::backend::json_from_reply(status, body);
      if (value.has_value() != parsed.has_value()) broken("a success body was read differently from the JSON reader");
      if (!value && value.error().status != status) broken("an unreadable success lost its status");
      break;
    }
    case 3: {
      const auto expiry = app::backend::jwt_expiry(body);
      if (expiry && *expiry % 1000 != 0) broken("a token expiry is not whole seconds");
      if (expiry && body.find('.') == std::string_view::npos) broken("an expiry was read from a text without payload");
      break;
    }
    default: {
      const std::int64_t now = 1'735'689'600'000;
      const auto token = app::backend::parse_front_token(status, parsed ? *parsed : core::json::Json(nullptr), now);
      if (!token) break;
      if (status < 200 || status > 299) broken("a token was taken from a failure reply");
      if (token->token.empty() || token->token.size() > 200) broken("a token of the wrong size was taken");
      if (token->expires_at <= now) broken("a token was given an expiry in the past");
      break;
    }
  }
}

}  // namespace fuzz
