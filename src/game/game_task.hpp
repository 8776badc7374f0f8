#pragma once
// The game task of one launch: the only reader of the launch's event channel. It turns launcher events into the
// page's "minecraft-" events, keeps the launch log free of secrets and runaway lines, records the launch in the
// perf tracer, hides the main window while the game runs and shows it again afterwards, tells the heartbeat
// whether the game runs, and gives the launch slot back when the launch is over.
//
//     scope.spawn([context = std::move(context), services] () mutable {
//       return app::game::run_game_task(std::move(context), services);
//     });
//
// It ends after the Error event that ends the launch (the launch is aborted and the slot freed), after the
// Finished event of a preload, or when the channel closes (after the Finished event of a played game, once the
// launcher thread has ended and the handle has left the slot); then the slot is free again. An Error reported
// by a part of the launcher (a file that could not be downloaded, a failed processor) ends nothing: it is shown
// as a launch log line of its own. Every Log event is whole lines: one without a newline is ended with one, so
// the launcher's own lines never run into the next line. Window operations run on the UI
// thread, through the application's queue; page events are queued and never waited on.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/runtime/runtime.hpp"
#include "mc-launcher/types/types.hpp"
#include "src/dispatch/handles.hpp"
#include "src/game/game_events.hpp"
#include "src/game/launch_perf.hpp"
#include "src/game/launch_slot.hpp"

namespace app::game {

struct GameTaskContext {
  std::shared_ptr<AppHandle> app;
  std::string launch_id;                     // "launch-<Unix ms>"
  mcl::EventReceiver events;                 // the launch's event channel
  std::string perf_session;                  // the launch's perf session
  std::optional<std::string> download_span;  // the span "download", ended when the game starts
  bool debug_mode = false;                   // the main window stays as it is while the game runs
  std::shared_ptr<std::atomic<bool>> preloaded = std::make_shared<std::atomic<bool>>(false);
  OutputFilter output_filter;
  LaunchSlotClaim slot_claim;                // the launch's claim of the slot, freed once by the task
};

// What the task reaches beyond its context; each outlives the task.
struct GameTaskServices {
  std::shared_ptr<GameProcState> slot;
  std::shared_ptr<LaunchPerf> perf;
  // The heartbeat's game-running flag.
  std::function<void(bool running)> set_game_running;
  // Awaited once the task has stopped reading events, before it frees its claim (tests pause the task there).
  std::function<core::Task<void>()> before_release;
};

core::Task<void> run_game_task(GameTaskContext context, GameTaskServices services);

}  // namespace app::game
