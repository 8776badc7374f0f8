// The account-record reader and the token-reply reader: any JSON value is either refused with a message or read
// into a record that, written back, reads again to the same record; a token reply never fails, and claims put
// into an identity token come back unchanged.

#include <cstdint>
#include <span>
#include <string>

#include "core/crypto/crypto.hpp"
#include "core/json/json.hpp"
#include "mc-launcher/auth/account.hpp"
#include "mc-launcher/auth/login.hpp"
#include "mc-launcher/auth/requests.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace fuzz {
namespace {

using core::json::Json;

Json write_record(const mcl::AuthResponse& r) {
  return Json{
      {"access_token", r.access_token},
      {"client_token", r.client_token},
      {"uuid", r.uuid},
      {"name", r.name},
      {"email", r.email},
      {"refresh_token", r.refresh_token},
      {"user_properties", r.user_properties},
      {"meta",
       {{"type", r.meta.type}, {"access_token_expires_in", r.meta.access_token_expires_in}, {"demo", r.meta.demo}}},
      {"xboxAccount", mcl::serialize_xbox_account(r.xboxAccount)},
      {"profile", mcl::serialize_profile_data(r.profile)}};
}

}  // namespace

void fuzz_one(std::string_view input) {
  (void)mcl::decode_jwt_claims(input);
  auto value = core::json::parse(input);
  if (!value) return;

  (void)mcl::read_token_reply(*value);
  const std::string claims = value->dump();
  const std::string token = "h." +
                            core::crypto::base64url_encode(std::span<const std::uint8_t>(
                                reinterpret_cast<const std::uint8_t*>(claims.data()), claims.size())) +
                            ".s";
  if (mcl::decode_jwt_claims(token) != *value) broken("identity-token claims do not come back unchanged");

  auto record = mcl::read_auth_response(*value);
  if (!record) {
    if (record.error().empty()) broken("a refusal without a message");
    return;
  }
  auto again = mcl::read_auth_response(write_record(*record));
  if (!again) broken("a written record is refused by the reader");
  if (!(*again == *record)) broken("a written record reads back to another record");
}

}  // namespace fuzz
