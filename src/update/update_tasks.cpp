#include "src/update/update_tasks.hpp"

#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

namespace app::update {

namespace {

// Only a JSON true counts.
bool is_true(const core::json::Json& reply, std::string_view pointer) {
  const core::json::Json* value = core::json::find(reply, pointer);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

}  // namespace

core::Task<void> startup_update_task(std::shared_ptr<AppHandle> app, std::shared_ptr<UpdateState> state,
                                     std::shared_ptr<SplashState> gate, std::shared_ptr<const UpdaterConfig> config,
                                     core::Clock& clock, std::chrono::milliseconds deadline,
                                     core::CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  // The check against its deadline: the first to end wins and the other is cancelled. A check abandoned this
  // way has stored nothing.
  auto check = update_check(*app, *state, *config, token);
  auto deadline_wait = clock.sleep_for(deadline, token);
  auto first = co_await (std::move(check) || std::move(deadline_wait));
  if (token.is_cancelled()) co_return;

  if (first.index() == 1) {
    spdlog::warn("verification de mise a jour au demarrage : delai depasse");
  } else if (is_true(std::get<0>(first), "/data/available")) {
    spdlog::info("mise a jour disponible au demarrage : telechargement");
    const core::json::Json downloaded = co_await update_download(*app, *state, *config, token);
    if (token.is_cancelled()) co_return;
    if (!is_true(downloaded, "/success")) {
      spdlog::warn("telechargement de la mise a jour echoue: {}",
                   downloaded.dump(-1, ' ', false, core::json::Json::error_handler_t::replace));
    } else {
      const core::json::Json installed = co_await update_install(*app, *state, *config);
      // Installed: the program is starting again in its new version, the gate no longer matters.
      if (is_true(installed, "/success")) co_return;
    }
  }
  splash::mark_splash_update_done(*app, *gate);
}

core::Task<void> hourly_update_check(std::shared_ptr<AppHandle> app, std::shared_ptr<UpdateState> state,
                                     std::shared_ptr<const UpdaterConfig> config, core::Clock& clock,
                                     std::chrono::milliseconds pause,
                                     core::CancellationToken token) {
  for (;;) {
    const bool slept = co_await clock.sleep_for(pause, token);  // named first: see runtime.hpp
    if (!slept) co_return;
    spdlog::info("verification automatique de mise a jour");
    (void)co_await update_check(*app, *state, *config, token);
  }
}

}  // namespace app::update
