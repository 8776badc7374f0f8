#include "src/game/game_launch.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "mc-launcher/launcher/launcher.hpp"
#include "src/game/game_events.hpp"
#include "src/game/launch_request.hpp"
#include "src/game/prepared_hook.hpp"
#include "src/store/operations.hpp"
#include "src/upkeep/acl_repair.hpp"
#include "src/upkeep/nexo_cache.hpp"
#include "src/upkeep/server_pack.hpp"

namespace app::game {
namespace {

namespace fs = std::filesystem;
using core::json::Json;
using Reply = std::expected<Json, CommandError>;

Json refusal_reply(std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; }

}  // namespace

std::string make_launch_id(const core::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return "launch-" + std::to_string(ms < 0 ? 0 : ms);
}

core::Task<Reply> game_launch(std::shared_ptr<AppHandle> app, StoreState& store, Json payload,
                              const GameLaunchDeps& deps) {
  // 1. The launch slot.
  // The claim is freed when the call ends any other way than with a started launch (an exception included);
  // a started launch hands it to its game task.
  std::optional<LaunchSlotClaim> claim = claim_launch_slot(deps.slot);
  if (!claim) {
    spdlog::warn("[game] launch refuse : un lancement est deja en cours");
    co_return refusal_reply(std::string(kLaunchInProgress));
  }

  // 2-3. The perf session.
  const std::optional<std::string> instance_name = instance_name_of(payload);
  const std::string session =
      deps.perf->start_session("launch", Json{{"instance", instance_name ? Json(*instance_name) : Json()}});
  // A refusal with a code is announced to the page through "minecraft-auth-error"; the perf record keeps the
  // coded text.
  auto refuse = [&](const CommandError& error) {
    deps.perf->record_mark(session, "launchError", Json{{"message", rejection_text(error)}});
    deps.perf->end_session(session, Json{{"failed", true}});
    return refusal_reply(emit_auth_error(*app, error));
  };
  auto refuse_text = [&](std::string text) { return refuse(CommandError::text(std::move(text))); };

  // 4. The account.
  std::expected<CheckedAccount, CommandError> account = co_await deps.check_account(store);
  if (!account) co_return refuse(account.error());

  // 5-7. The server's word on the instance.
  const std::optional<std::string> span = deps.perf->start_span(session, "validation", "network", std::nullopt,
                                                                std::nullopt);
  std::optional<CommandError> refused = co_await instance_validation::validate_server_instance_config(
      payload, instance_id_of(payload), account->backend_token, account->player_uuid, account->player_name,
      deps.fetch_config);
  if (span) {
    std::optional<PerfError> error;
    if (refused) error = PerfError{rejection_text(*refused), std::nullopt};
    deps.perf->end_span(session, *span, refused ? "error" : "ok", std::move(error), std::nullopt);
  }
  if (refused) co_return refuse(*refused);

  // 8-9. The launch token and its properties.
  // The launch is refused with the failure's text alone.
  std::expected<LaunchToken, LaunchTokenError> token = co_await deps.request_launch_token(store);
  if (!token) co_return refuse_text(token.error().message);
  std::vector<std::string> properties =
      upkeep::build_launch_token_args(token->token, token->launcher_instance_id, deps.clock->wall_now());

  // 10. The request as the server left it, read once; then the options.
  const LaunchRequest request = read_launch_request(payload);
  const InstanceRequest& instance = request.instance;
  const std::string access_token = account->account.access_token;
  auto prepare = [&deps, &request, &account, &properties] {
    return prepare_launch_options(deps.system, request, std::move(account->account), std::move(properties));
  };
  std::expected<PreparedOptions, std::string> prepared = co_await core::run_blocking(std::move(prepare));
  if (!prepared) co_return refuse_text(prepared.error());
  mcl::LaunchOptions& options = prepared->options;

  // 11. The application data folder.
  auto app_data = deps.app_data_folder();
  if (!app_data) co_return refuse_text("app_data_dir: " + app_data.error());

  // 12. The folders.
  const fs::path game_data = options.root_dir;
  const fs::path instance_dir = options.instance_name ? game_data / "instances" / *options.instance_name : game_data;

  // 13. The instance folder's repair, off the runtime's threads.
  {
    auto repair = [instance_dir, app_data = *app_data, game_data] {
      try {
        upkeep::repair_instance_acl(instance_dir, app_data, game_data);
      } catch (const std::exception& e) {
        spdlog::warn("[game] reparation du dossier d'instance interrompue : {}", e.what());
      }
    };
    co_await core::run_blocking(std::move(repair));
  }
  spdlog::info("[game] pre-launch sweep termine ({})", instance_dir.string());

  // 14-17. The launch id, the debug flag, the page's log reset and the memory warning.
  const std::string launch_id = make_launch_id(*deps.clock);
  bool debug_mode = false;
  {
    auto guard = core::lock_or_recover(store);
    debug_mode = store::get_config_value(*guard, "minecraft_debug_mode") == "true";
  }
  (void)app->emit("minecraft-log-reset", core::json::OrderedJson{{"launchId", launch_id}});
  if (prepared->memory && prepared->memory->warning) emit_minecraft_log(*app, launch_id, *prepared->memory->warning);

  // 18-20. The preload flag, and the server pack archive put back before preparation.
  auto preload_done = std::make_shared<std::atomic<bool>>(false);
  auto check_archive = [&instance_dir, &instance] {
    return upkeep::check_cached_pack_archive(instance_dir, instance.id_text, instance.nexo_pack);
  };
  if (std::expected<void, upkeep::PackError> checked = co_await core::run_blocking(std::move(check_archive));
      !checked) {
    co_return std::unexpected(CommandError::text(checked.error().message));
  }

  // 21-23. The prepared-instance hook.
  PreparedHookEnv env;
  env.preload_only = request.preload_only;
  env.preload_done = preload_done;
  env.app = app;
  env.launch_id = launch_id;
  env.instance_dir = instance_dir;
  env.resource_packs = instance.resource_packs;
  env.ignored = instance.ignored;
  env.game_data_dir = game_data;
  env.instance_id = instance.id_text;
  env.nexo_pack = instance.nexo_pack;
  env.pack_name = instance.name.value_or(std::string(upkeep::kDefaultPackName));
  env.graphics_backend = instance.graphics_backend;
  env.memory = prepared->memory;
  env.system = deps.system;
  mcl::PreparedHook hook = make_prepared_hook(std::move(env));

  // 24-26. The launcher on its own thread.
  const std::optional<std::string> download_span =
      deps.perf->start_span(session, "download", "download", std::nullopt, std::nullopt);
  auto [handle, events] = mcl::start_launch(std::move(options), std::move(hook), deps.launch_settings);
  if (!handle.thread) co_return refuse_text(std::string(kLauncherNotStarted));
  if (deps.keep_launch) deps.keep_launch(handle);
  store_launch_handle(*deps.slot, handle);

  // 27-28. The slot now belongs to the launch; the game task gives it back.
  GameTaskContext context;
  context.app = app;
  context.launch_id = launch_id;
  context.events = std::move(events);
  context.perf_session = session;
  context.download_span = download_span;
  context.debug_mode = debug_mode;
  context.preloaded = preload_done;
  context.output_filter.masked_values = {access_token, token->token};
  context.slot_claim = std::move(*claim);
  handle = {};  // the slot's copy keeps the channel open
  if (!deps.spawn_game_task(std::move(context))) {
    // Shutting down: nobody would relay the launch; it is stopped, and the claim went with the context.
    if (auto stored = take_launch_handle(*deps.slot)) mcl::abort_launch(*stored);
    co_return refuse_text(std::string(kLauncherNotStarted));
  }

  // 29.
  co_return Json{{"success", true}, {"data", {{"launchId", launch_id}}}};
}

}  // namespace app::game
