/*
 * Asks the backend for its instance configurations and decides from the matching entry whether a
 * launch may go on. validate_server_instance_config builds the headers, awaits the fetch it was
 * given, parses the body, finds the entry, merges it into the payload and judges the merged
 * result. Ending before the merge leaves the payload untouched. The fetch is a plain function
 * value, so backend_config_fetch can be replaced by another source.
 */
#include "src/instance_validation/instance_validation.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "src/shell/config.hpp"
#include "src/upkeep/instance_config.hpp"

namespace app::instance_validation {

ConfigFetch backend_config_fetch(backend::BackendConnection& backend) {
  // The closure holds a reference, so the connection must outlive the fetch. The coroutine reads
  // that capture through the closure, which must therefore stay alive until the task finishes.
  return [&backend](core::http::Headers headers) -> core::Task<std::expected<ConfigReply, std::string>> {
    core::http::Request request;
    request.method = "GET";
    request.url = backend.url(kConfigPath);
    request.headers = std::move(headers);
    request.same_origin_redirects = true;
    auto reply = co_await backend.client().send(std::move(request));
    if (!reply) co_return std::unexpected(reply.error().to_string());
    ConfigReply out{reply->status, std::move(reply->body)};
    co_return out;
  };
}

core::http::Headers config_request_headers(std::string_view backend_token, std::string_view player_uuid) {
  std::string capabilities;
  for (const std::string_view token : shell::kCapabilities) {
    // Empty means no token was added yet, so "a" and "b" give "a, b" without a leading separator.
    if (!capabilities.empty()) capabilities += ", ";
    capabilities += token;
  }
  return {{"Authorization", "Bearer " + std::string(backend_token)},
          {"Content-Type", "application/json"},
          {"x-minecraft-uuid", std::string(player_uuid)},
          {"x-corv-capabilities", std::move(capabilities)}};
}

const Json* find_instance_entry(const Json& reply, const Json& instance_id) {
  const Json* instances = core::json::array_member(reply, "instances");
  if (instances == nullptr) return nullptr;
  for (const Json& entry : *instances) {
    if (const Json* id = core::json::member(entry, "id"); id != nullptr && *id == instance_id) return &entry;
  }
  return nullptr;
}

// The payload is held by reference across the await, so the caller keeps it alive until the task
// ends. The other arguments live in the coroutine's frame, including fetch, whose closure is
// needed during the request.
core::Task<std::optional<CommandError>> validate_server_instance_config(Json& payload, Json instance_id,
                                                                        std::optional<std::string> backend_token,
                                                                        std::string player_uuid,
                                                                        std::string player_name, ConfigFetch fetch) {
  if (instance_id.is_null()) co_return std::nullopt;
  if (!backend_token || backend_token->empty()) co_return std::nullopt;

  spdlog::info("[SECURITY] Validation de la configuration instance via API...");
  core::http::Headers headers = config_request_headers(*backend_token, player_uuid);
  std::expected<ConfigReply, std::string> reply = co_await fetch(std::move(headers));
  if (!reply) {
    spdlog::warn("[SECURITY] Impossible de verifier la config serveur: {}", reply.error());
    spdlog::info("[SECURITY] Mode offline active - lancement autorise sans verification serveur");
    co_return std::nullopt;
  }
  if (reply->status < 200 || reply->status > 299) {
    spdlog::warn("[SECURITY] API Error: {}", reply->status);
    co_return std::nullopt;
  }
  auto document = core::json::parse(reply->body);
  if (!document) {
    spdlog::warn("[SECURITY] Reponse config serveur illisible: {} (mode offline)", document.error().message);
    co_return std::nullopt;
  }
  // The entry points into document and is valid only as long as document is.
  const Json* entry = find_instance_entry(*document, instance_id);
  if (entry == nullptr) {
    spdlog::warn("[SECURITY] Instance absente de la config serveur (mode offline)");
    co_return std::nullopt;
  }

  spdlog::info("[SECURITY] Application de la configuration serveur officielle");
  // A payload that is not an object is not searched; the condition below tests is_object first, so
  // found is dereferenced only when the member exists.
  const auto found = payload.is_object() ? payload.find("instanceConfig") : payload.end();
  if (!payload.is_object() || found == payload.end() || !found->is_object()) co_return std::nullopt;
  Json& config = *found;
  // The merge comes before the checks because they read config. As config refers into payload, the
  // caller sees the merged values even when a refusal follows.
  upkeep::apply_server_instance_config(config, *entry);

  if (core::json::bool_member(config, "whitelist_active") == true && (!player_uuid.empty() || !player_name.empty())) {
    spdlog::info("[SECURITY] Verification whitelist pour {} ({})", player_name, player_uuid);
    const Json& list = core::json::member_or_null(config, "whitelist");
    if (!upkeep::is_player_whitelisted(list, player_uuid, player_name)) co_return not_whitelisted();
  }
  if (std::optional<std::string> message = upkeep::read_maintenance(config)) co_return maintenance(std::move(*message));
  co_return std::nullopt;
}

}  // namespace app::instance_validation
