/*
 * Makes the random values added to the authorize address and checks a client id given by the page.
 * The caller must keep the extras until the code exchange: the state is compared with the
 * redirect's, and the verifier goes out with the code, while the address carries just its hash.
 */
#include "src/signin/oauth.hpp"

#include <algorithm>

#include "core/crypto/crypto.hpp"
#include "core/text/utf8.hpp"

namespace app::signin {

namespace {

bool all_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// The dashed form is 32 digits and 4 dashes, 36 characters, so the groups start at 0, 9, 14, 19
// and 24.
bool is_client_id_form(std::string_view text) {
  if (text.size() == 16) return all_hex(text);
  if (text.size() != 36) return false;
  for (const std::size_t dash : {8u, 13u, 18u, 23u}) {
    if (text[dash] != '-') return false;
  }
  return all_hex(text.substr(0, 8)) && all_hex(text.substr(9, 4)) && all_hex(text.substr(14, 4)) &&
         all_hex(text.substr(19, 4)) && all_hex(text.substr(24, 12));
}

}  // namespace

AuthorizeExtras new_authorize_extras(bool pkce) {
  AuthorizeExtras extras;
  extras.state = core::crypto::to_hex(core::crypto::random_bytes(16));
  if (pkce) extras.code_verifier = core::crypto::base64url_encode(core::crypto::random_bytes(32));
  return extras;
}

std::string code_challenge_s256(std::string_view verifier) {
  const auto digest = core::crypto::sha256(verifier);
  return core::crypto::base64url_encode(std::span<const std::uint8_t>(digest));
}

std::string authorize_url_with_extras(std::string_view authorize_url, const AuthorizeExtras& extras) {
  std::string url(authorize_url);
  // The address must already have a query. Hex and base64url need no escaping here.
  url += "&state=";
  url += extras.state;
  if (extras.code_verifier) {
    url += "&code_challenge=";
    url += code_challenge_s256(*extras.code_verifier);
    url += "&code_challenge_method=S256";
  }
  return url;
}

std::expected<std::optional<std::string>, std::string_view> client_id_override(
    const std::optional<std::string>& payload) {
  if (!payload || core::text::trim_white_space(*payload).empty()) return std::optional<std::string>();
  // The untrimmed text is checked, so an id with spaces around it is an error.
  if (!is_client_id_form(*payload)) return std::unexpected(kInvalidClientIdText);
  return payload;
}

}  // namespace app::signin
