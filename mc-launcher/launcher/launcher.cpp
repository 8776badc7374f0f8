/*
 * Runs one game launch on a thread of its own and gives the caller a handle to stop it or wait for
 * it. start_launch puts the options, an event sender and the abort and kill tokens into a shared
 * context and moves it to the new thread, where run_launcher_runtime drives run_launch_block on a
 * private io_context. The handle and the context hold copies of the same tokens, so a cancel
 * through the handle reaches the running launch. Standard exceptions on that thread become Error
 * events, because no caller is left there to catch them.
 */
#include "mc-launcher/launcher/launcher.hpp"

#include <pthread.h>

#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <spdlog/spdlog.h>

#include "mc-launcher/launcher/pipeline.hpp"
#include "mc-launcher/minecraft/validation.hpp"

namespace mcl {

// Shared by the copies of a handle, but not by the thread itself: the thread's lambda captures
// only the context and the ended token. A running launch therefore does not keep this object
// alive, and the destructor can run while the game does.
class LaunchThread {
 public:
  LaunchThread(core::CancellationToken abort, core::CancellationToken kill, core::CancellationToken ended)
      : abort_(std::move(abort)), kill_(std::move(kill)), ended_(std::move(ended)) {}
  LaunchThread(const LaunchThread&) = delete;
  LaunchThread& operator=(const LaunchThread&) = delete;
  // The last handle is gone: nobody can stop the launch any more, so it is stopped here (preparation aborted,
  // game killed) and its thread joined. The thread never outlives its owner.
  ~LaunchThread() {
    if (!thread_.joinable()) return;
    abort_.cancel();
    kill_.cancel();
    // On the launcher thread join() returns without waiting, which leaves thread_ joinable.
    // Destroying a joinable std::thread calls std::terminate, hence the detach that follows.
    join();
    // Only when the last handle went on the launcher thread itself, which cannot wait for its own end.
    if (thread_.joinable()) thread_.detach();
  }
  void start(std::thread thread) { thread_ = std::move(thread); }
  void join() {
    if (thread_.get_id() == std::this_thread::get_id()) return;
    // std::thread::join must not run twice at once. With call_once one caller joins, and callers
    // holding other copies of the handle wait until that join is done.
    std::call_once(joined_, [this] {
      if (thread_.joinable()) thread_.join();
    });
  }
  const core::CancellationToken& ended() const { return ended_; }

 private:
  core::CancellationToken abort_;
  core::CancellationToken kill_;
  core::CancellationToken ended_;
  std::thread thread_;
  std::once_flag joined_;
};

namespace {

void report_launcher_failure(const EventSender& events, std::string_view what) {
  spdlog::error("[game] Echec interne du lancement : {}", what);
  events.send(LauncherEvent::Error{
      LauncherError::io(std::make_error_code(std::errc::io_error), "launcher failure: " + std::string(what))});
}

}  // namespace

std::pair<LaunchHandle, EventReceiver> start_launch(LaunchOptions options, std::optional<PreparedHook> on_prepared,
                                                    LaunchSettings settings) {
  auto [sender, receiver] = core::make_channel<LauncherEvent>();
  core::CancellationToken abort;
  core::CancellationToken kill;
  // The context takes copies of the sender and both tokens, as the originals are moved into the
  // returned handle at the end.
  auto context = std::make_shared<LaunchContext>(std::move(options), sender, abort, kill, std::move(on_prepared),
                                                 std::move(settings));
  core::CancellationToken ended;
  auto thread = std::make_shared<LaunchThread>(abort, kill, ended);
  try {
    thread->start(std::thread([context = std::move(context), ended]() mutable {
      run_launcher_runtime(std::move(context));
      // Reached only when run_launcher_runtime has returned, so its io_context is already
      // destroyed when waiters on this token wake up.
      ended.cancel();
    }));
  } catch (const std::system_error& e) {
    spdlog::error("[game] Impossible de démarrer le thread du launcher : {}", e.what());
    sender.send(LauncherEvent::Error{
        LauncherError::io(e.code(), "launcher thread could not be spawned: " + e.code().message())});
    // Without a thread object join_launch does nothing and launch_ended hands out a cancelled
    // token, so the owner needs no special case for a failed start.
    thread.reset();
  }
  return {LaunchHandle{std::move(abort), std::move(kill), std::move(sender), std::move(thread)}, std::move(receiver)};
}

void kill_launch(LaunchHandle& handle) {
  handle.kill.cancel();
  handle.events.send(LauncherEvent::Log{"Minecraft kill"});
}

void abort_launch(LaunchHandle& handle) {
  handle.abort.cancel();
  handle.events.send(LauncherEvent::Log{"Launch aborted"});
}

void join_launch(LaunchHandle& handle) {
  if (handle.thread) handle.thread->join();
}

core::CancellationToken launch_ended(const LaunchHandle& handle) {
  if (handle.thread) return handle.thread->ended();
  core::CancellationToken ended;
  ended.cancel();
  return ended;
}

std::expected<void, LauncherError> validate_launch_options(const LaunchOptions& options) {
  if (options.instance_name) {
    if (auto checked = validate_instance_name(*options.instance_name); !checked) return checked;
  }
  if (auto checked = validate_memory_value(options.min_memory); !checked) return checked;
  return validate_memory_value(options.max_memory);
}

core::Task<void> run_launch_block(std::shared_ptr<LaunchContext> context) {
  if (auto valid = validate_launch_options(context->options); !valid) {
    context->events.send(LauncherEvent::Error{std::move(valid.error())});
    co_return;
  }
  // Copied out first, since the context is moved into launch_game and the outcome still has to be
  // reported afterwards.
  const EventSender events = context->events;
  std::expected<void, LauncherError> outcome;
  try {
    outcome = co_await launch_game(std::move(context));
  } catch (const std::exception& e) {
    report_launcher_failure(events, e.what());
    co_return;
  }
  if (outcome) co_return;
  // An abort travels through the pipeline as an error value, but the receiver sees it as Finished,
  // which keeps a requested stop apart from a failure.
  if (outcome.error().is_aborted()) {
    events.send(LauncherEvent::Finished{std::nullopt, true});
  } else {
    events.send(LauncherEvent::Error{std::move(outcome.error())});
  }
}

void run_launcher_runtime(std::shared_ptr<LaunchContext> context) {
  ::pthread_setname_np(::pthread_self(), "mcl-launch");
  const EventSender events = context->events;
  try {
    // run() returns once the spawned coroutine and any other work on this context are done, and
    // that is what lets the thread end.
    asio::io_context runtime(1);
    // Standard exceptions out of launch_game are caught in run_launch_block. What arrives here was
    // thrown around that try block or is not a std::exception, and it must be rethrown to get at
    // its message.
    asio::co_spawn(runtime, run_launch_block(std::move(context)), [events](std::exception_ptr ep) {
      if (!ep) return;
      try {
        std::rethrow_exception(ep);
      } catch (const std::exception& e) {
        report_launcher_failure(events, e.what());
      } catch (...) {
        report_launcher_failure(events, "unknown exception");
      }
    });
    runtime.run();
  } catch (const std::exception& e) {
    // The runtime could not be built, or a handler failed outside the launch block.
    report_launcher_failure(events, e.what());
  }
}

}  // namespace mcl
