#pragma once
// The launcher entry: one launch of the game, run away from the application.
//
//     auto [handle, events] = mcl::start_launch(std::move(options), std::move(hook));
//     // events.recv() yields LauncherEvent values until the launch says Finished or Error;
//     mcl::kill_launch(handle);   // the application quits: the game is killed, Finished{aborted = false}
//     mcl::abort_launch(handle);  // the launch slot is released: preparation stops, Finished{aborted = true}
//
// start_launch starts a thread of its own with a private single-threaded runtime and returns at once. The
// thread checks the options, runs the pipeline (preparation, re-check, hook, Java process) and ends with the
// game. Everything the launch has to say travels on the one unbounded event channel; a launch ends, for the
// receiver, with exactly one Finished or one Error sent by the launch itself (other parts of the launcher
// report failures of their own as Error events marked `LauncherEvent::Origin::Part`, after which the launch
// goes on or ends later with its own Error). The owner of the launch joins the thread when it stops
// (join_launch, after kill_launch or abort_launch, or once launch_ended fired). Dropping the last handle of a
// launch whose thread was not joined stops the launch (abort and kill) and joins its thread: no launcher
// thread outlives the handles that own it.

#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/launcher/launch_context.hpp"
#include "mc-launcher/types/launch_options.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// The launcher thread of one launch, shared by the copies of its handle.
class LaunchThread;

// What the application keeps of a started launch. Dropping a copy releases its sender and its token references
// and nothing else; dropping the last copy of a launch that still runs stops it and waits for its thread.
struct LaunchHandle {
  core::CancellationToken abort;
  core::CancellationToken kill;
  EventSender events;
  std::shared_ptr<LaunchThread> thread = {};  // none for a handle made by hand
};

// Starts the launch; never blocks. Should the system refuse the launcher thread, the receiver gets one Error
// (io error "launcher thread could not be spawned: ...") and nothing else happens.
std::pair<LaunchHandle, EventReceiver> start_launch(LaunchOptions options,
                                                    std::optional<PreparedHook> on_prepared = std::nullopt,
                                                    LaunchSettings settings = {});

// Cancels the kill token, then sends Log "Minecraft kill".
void kill_launch(LaunchHandle& handle);
// Cancels the abort token, then sends Log "Launch aborted".
void abort_launch(LaunchHandle& handle);
// Waits for the launcher thread to end: at once after the launch has finished, soon after kill_launch or
// abort_launch, with the game otherwise. Any copy of the handle, once; nothing to do for a handle without a
// thread, or when called on the launcher thread itself.
void join_launch(LaunchHandle& handle);
// Cancelled once the launcher thread has done everything it will ever do (a join then returns at once); already
// cancelled for a handle without a thread.
core::CancellationToken launch_ended(const LaunchHandle& handle);

// The checks made before anything is prepared: the instance name (when present), then the minimum and the
// maximum memory; the first failing one.
std::expected<void, LauncherError> validate_launch_options(const LaunchOptions& options);

// The launcher thread's body: a private single-threaded runtime running run_launch_block to its end. When
// the runtime cannot be built, or the launch fails in a way nothing else reported, the receiver gets one Error
// (io error "launcher failure: ...") rather than silence.
void run_launcher_runtime(std::shared_ptr<LaunchContext> context);

// Checks the options (an invalid one: one Error, nothing prepared), awaits launch_game and reports how it
// ended: nothing more on success (the pipeline sent Finished), Finished{no exit code, aborted} when it was
// aborted, Error with the pipeline's error otherwise.
core::Task<void> run_launch_block(std::shared_ptr<LaunchContext> context);

}  // namespace mcl
