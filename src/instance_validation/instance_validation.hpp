#pragma once
// The server's word on an instance before every launch: the backend's copy of the instance configuration is
// fetched, its server-owned values copied over the page's `instanceConfig`, and the launch refused when the
// player is not on the instance's active whitelist or the instance is in maintenance.
//
//     auto refusal = co_await app::instance_validation::validate_server_instance_config(
//         payload, instance_id, backend_token, player_uuid, player_name, fetch);
//     if (refusal) return refuse(*refusal);   // not_whitelisted() or maintenance(text)
//
// The check fails open: when the launch cannot be checked at all (no instance id, no backend token, no reply, an
// error status, a body that is not JSON, an instance the reply does not list) it goes on with the page's
// configuration, and only the log says so. The whitelist is checked before the maintenance.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http.hpp"
#include "core/json/json.hpp"
#include "core/runtime/runtime.hpp"
#include "src/backend/backend.hpp"
#include "src/dispatch/command_error.hpp"

namespace app::instance_validation {

using core::json::Json;

inline constexpr std::string_view kConfigPath = "/api/launcher-client/config";

// The backend's answer to the configuration request: its status and body, or the HTTP client's error text
// when no reply came.
struct ConfigReply {
  long status = 0;
  std::string body;
};
// Sends GET kConfigPath to the backend with exactly these headers (the connection adds its own default ones).
using ConfigFetch = std::function<core::Task<std::expected<ConfigReply, std::string>>(core::http::Headers headers)>;

// The request through the backend's shared client (its redirects kept on the backend's origin: the request carries
// the player's token).
ConfigFetch backend_config_fetch(backend::BackendConnection& backend);

// The request's headers: Authorization (bearer), Content-Type, x-minecraft-uuid and x-corv-capabilities (the
// launcher's capability tokens joined with ", ").
core::http::Headers config_request_headers(std::string_view backend_token, std::string_view player_uuid);

// The first element of the reply's non-empty "instances" array whose "id" is JSON-equal to `instance_id`.
const Json* find_instance_entry(const Json& reply, const Json& instance_id);

// Nullopt: accepted (the payload's "instanceConfig" possibly rewritten); otherwise the refusal, not_whitelisted() or
// maintenance(the server's text). `player_uuid` is written without dashes.
core::Task<std::optional<CommandError>> validate_server_instance_config(Json& payload, Json instance_id,
                                                                       std::optional<std::string> backend_token,
                                                                       std::string player_uuid,
                                                                       std::string player_name, ConfigFetch fetch);

}  // namespace app::instance_validation
