#include "src/game/launch_token.hpp"

#include <utility>

#include "src/store/operations.hpp"
#include "src/upkeep/instance_config.hpp"

namespace app::game {

core::Task<std::expected<LaunchToken, std::string>> request_launch_token(StoreState& store,
                                                                         backend::BackendConnection& backend,
                                                                         std::string launcher_version) {
  std::optional<std::string> backend_token;
  {
    auto guard = core::lock_or_recover(store);
    backend_token = store::get_auth_value(*guard, "corv_token");
  }
  std::string instance_id = upkeep::get_or_create_launcher_instance_id(store);
  if (!backend_token || backend_token->empty()) {
    co_return std::unexpected(std::string("Non authentifie : impossible de demander un token de lancement"));
  }
  core::json::Json body{{"instance_id", instance_id}, {"launcher_version", std::move(launcher_version)}};
  std::string path(kLaunchSessionPath);
  std::expected<core::json::Json, backend::BackendError> reply =
      co_await backend.request("POST", std::move(path), std::move(backend_token), std::move(body));
  if (!reply) co_return std::unexpected("Emission du token refusee: " + reply.error().message);
  const core::json::Json* token = nullptr;
  if (reply->is_object()) {
    if (const auto it = reply->find("token"); it != reply->end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      token = &*it;
    }
    if (const auto id = reply->find("instance_id");
        id != reply->end() && id->is_string() && !id->get_ref<const std::string&>().empty() && token != nullptr) {
      instance_id = id->get<std::string>();
    }
  }
  if (token == nullptr) co_return std::unexpected(std::string("Reponse backend sans token"));
  {
    auto guard = core::lock_or_recover(store);
    store::set_config_value(*guard, upkeep::kLauncherInstanceIdKey, instance_id, std::nullopt);
  }
  LaunchToken out{token->get<std::string>(), std::move(instance_id)};
  co_return out;
}

}  // namespace app::game
