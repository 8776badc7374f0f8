#include "src/update/update_tasks.hpp"

#include <utility>
#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <spdlog/spdlog.h>

namespace app::update {

core::Task<void> startup_update_task(std::shared_ptr<AppHandle> app, std::shared_ptr<UpdateState> state,
                                     std::shared_ptr<SplashState> gate, std::shared_ptr<const UpdaterConfig> config,
                                     core::Clock& clock, std::chrono::milliseconds deadline,
                                     core::CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  // The check against its deadline: the first to end wins and the other is cancelled. A check abandoned this
  // way has stored nothing.
  auto check = check_for_update(*app, *state, *config, token);
  auto deadline_wait = clock.sleep_for(deadline, token);
  auto first = co_await (std::move(check) || std::move(deadline_wait));
  if (token.is_cancelled()) co_return;

  if (first.index() == 1) {
    spdlog::warn("verification de mise a jour au demarrage : delai depasse");
  } else if (const CheckOutcome& found = std::get<0>(first); found && found->has_value()) {
    spdlog::info("mise a jour disponible au demarrage : telechargement");
    const StepOutcome downloaded = co_await download_update(*app, *state, *config, token);
    if (token.is_cancelled()) co_return;
    if (!downloaded) {
      // The log shows the failure as the page's reply would carry it.
      spdlog::warn("telechargement de la mise a jour echoue: {}",
                   step_reply(downloaded).dump(-1, ' ', false, core::json::Json::error_handler_t::replace));
    } else {
      const StepOutcome installed = co_await install_update(*app, *state, *config);
      // Installed: the program is starting again in its new version, the gate no longer matters.
      if (installed) co_return;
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
    (void)co_await check_for_update(*app, *state, *config, token);
  }
}

}  // namespace app::update
