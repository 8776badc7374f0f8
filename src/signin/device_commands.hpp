#pragma once
// Device confirmation and device management: the page's device_confirm (with the code the player got by e-mail,
// it resumes a backend login parked for confirmation), device_list and device_revoke. Each request carries the
// signed device headers over its exact body. Log lines begin with "[DEVICE]" and never hold a token, a code or the
// parked reply.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "src/dispatch/handles.hpp"
#include "src/signin/backend_login.hpp"

namespace app::signin {

// The reading of one answer to a confirmation request.
struct DeviceConfirmVerdict {
  enum class Kind { Confirmed, Refused, NoVerdict } kind = Kind::NoVerdict;
  std::string code;     // Refused
  std::string message;  // Refused: the text for the player; NoVerdict: what went wrong
};

// 2xx with "success" the boolean true: Confirmed; else a text "code": Refused (with "error" when a text, else
// "Confirmation refusee"); else NoVerdict "reponse inattendue du serveur (HTTP <status>)".
DeviceConfirmVerdict parse_device_confirm_reply(std::uint16_t status, const Json& body);

// The page's commands. `code` and `device_id` are the page's texts (none: empty).
core::Task<Json> device_confirm(SigninServices& services, std::optional<std::string> code);
core::Task<Json> device_list(SigninServices& services, StoreState& store, SessionState& session);
core::Task<Json> device_revoke(SigninServices& services, StoreState& store, SessionState& session,
                               std::optional<std::string> device_id);

}  // namespace app::signin
