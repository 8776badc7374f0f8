/*
 * Trades the stored session token for a launch token in one backend request and brings the
 * installation's id in the store in line with the reply. The store is locked for two short
 * stretches, one to read the session token and one to write the id, and no guard is held while the
 * request is awaited.
 */
#include "src/game/launch_token.hpp"

#include <utility>

#include "src/store/operations.hpp"
#include "src/upkeep/instance_config.hpp"

namespace app::game {

core::Task<std::expected<LaunchToken, LaunchTokenError>> request_launch_token(StoreState& store,
                                                                              backend::BackendConnection& backend,
                                                                              std::string launcher_version) {
  using Kind = LaunchTokenError::Kind;
  std::optional<std::string> backend_token;
  {
    auto guard = core::lock_or_recover(store);
    backend_token = store::get_auth_value(*guard, "corv_token");
  }
  // Runs after the guard's scope has closed, because it is given the store itself and not the
  // guarded data.
  std::string instance_id = upkeep::get_or_create_launcher_instance_id(store);
  if (!backend_token || backend_token->empty()) {
    co_return std::unexpected(
        LaunchTokenError{Kind::NoSession, "Non authentifie : impossible de demander un token de lancement"});
  }
  core::json::Json body{{"instance_id", instance_id}, {"launcher_version", std::move(launcher_version)}};
  std::string path(kLaunchSessionPath);
  std::expected<core::json::Json, backend::BackendError> reply =
      co_await backend.request("POST", std::move(path), std::move(backend_token), std::move(body));
  if (!reply) {
    co_return std::unexpected(LaunchTokenError{Kind::Refused, "Emission du token refusee: " + reply.error().message});
  }
  const std::string* token = core::json::string_member(*reply, "token");
  if (token == nullptr || token->empty()) {
    co_return std::unexpected(LaunchTokenError{Kind::NoToken, "Reponse backend sans token"});
  }
  // A missing or empty id in the reply leaves the id that was sent in place, and that one is then
  // stored.
  if (const std::string* id = core::json::string_member(*reply, "instance_id"); id != nullptr && !id->empty()) {
    instance_id = *id;
  }
  {
    auto guard = core::lock_or_recover(store);
    store::set_config_value(*guard, upkeep::kLauncherInstanceIdKey, instance_id, std::nullopt);
  }
  // `token` points into `reply`, so its text is copied while the reply is still alive; the id can
  // be moved because the store write was its last other use.
  LaunchToken out{*token, std::move(instance_id)};
  co_return out;
}

}  // namespace app::game
