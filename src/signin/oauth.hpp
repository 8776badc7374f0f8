#pragma once
// The parts of the Microsoft authorization-code flow that the sign-in adds to the authorize address: a state
// that ties the redirect to this sign-in, and a PKCE (S256) challenge whose verifier goes with the code
// exchange; and the check of a client id given by the page.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace app::signin {

struct AuthorizeExtras {
  std::string state;                         // 32 lower-case hex characters
  std::optional<std::string> code_verifier;  // PKCE: 43 characters of base64url; none when PKCE is off
};

// A new state, and a new verifier when `pkce`.
AuthorizeExtras new_authorize_extras(bool pkce);

// The S256 challenge of a verifier: base64url (no padding) of its SHA-256.
std::string code_challenge_s256(std::string_view verifier);

// The authorize address as the client built it, followed by "&state=<state>" and, with a verifier,
// "&code_challenge=<challenge>&code_challenge_method=S256".
std::string authorize_url_with_extras(std::string_view authorize_url, const AuthorizeExtras& extras);

inline constexpr std::string_view kInvalidClientIdText = "identifiant client invalide";

// The override of the built-in client id that the page gave: none when absent or blank (the built-in id is used);
// the text itself when it has the form of a client id (8-4-4-4-12 hexadecimal digits, or 16 hexadecimal digits);
// otherwise an error.
std::expected<std::optional<std::string>, std::string_view> client_id_override(const std::optional<std::string>& payload);

}  // namespace app::signin
