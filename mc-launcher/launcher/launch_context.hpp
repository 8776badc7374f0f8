#pragma once
// What one launch shares with its launcher thread: the options, the sending end of the event channel, the
// abort and kill tokens, and the slot of the application's prepared-instance hook.
//
// Header-only plain data.

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/lock/lock.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/clock.hpp"
#include "mc-launcher/prepare/prepare.hpp"
#include "mc-launcher/types/launch_options.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// What the prepared-instance hook receives once the instance is prepared and re-checked.
struct PreparedHookArgs {
  std::string root_dir;                      // copy of the options' root_dir
  std::string game_dir;                      // root_dir, or root_dir + "/instances/" + instance_name
  std::string minecraft_version;             // copy of the options' minecraft_version
  std::string player_uuid;                   // the account's uuid
  std::optional<std::string> instance_name;  // copy of the options' instance_name
  friend bool operator==(const PreparedHookArgs&, const PreparedHookArgs&) = default;
};

// What the hook adds to the command line on success.
struct PreparedHookResult {
  std::vector<std::string> extra_jvm_args;
  std::vector<std::string> extra_game_args;
  friend bool operator==(const PreparedHookResult&, const PreparedHookResult&) = default;
};

// The application's prepared-instance hook. Called at most once per launch, on the launcher thread, which
// waits for its result; an error ends the launch with that error.
using PreparedHook = std::function<std::expected<PreparedHookResult, LauncherError>(PreparedHookArgs)>;

}  // namespace mcl

// The hook slot's name in a poisoned-lock record.
template <>
struct core::LockTypeName<std::optional<mcl::PreparedHook>> {
  static std::string_view value() { return "mcl::LaunchContext::on_prepared"; }
};

namespace mcl {

// How long the game's output relays may go on once the game has ended. A process the game started and left
// behind may keep the output pipes open; the launch (and the launch slot) must not wait for it forever.
inline constexpr std::chrono::milliseconds kOutputDrainLimit{2000};

// What a launch takes from its surroundings besides the options. The defaults are the production ones;
// tests point the preparation at a loopback mirror and drive time by hand.
struct LaunchSettings {
  PrepareSettings prepare;                     // service addresses and target platform of the preparation
  core::Clock* clock = &core::real_clock();    // the drain limit below and the fallback exit polling
  std::chrono::milliseconds output_drain_limit = kOutputDrainLimit;
};

// Built by start_launch and held by reference counting; the launcher thread holds the long-lived reference.
// Everything is read-only once built, apart from `on_prepared`, which the pipeline empties under its lock.
struct LaunchContext {
  LaunchContext(LaunchOptions options_in, EventSender events_in, core::CancellationToken abort_in,
                core::CancellationToken kill_in, std::optional<PreparedHook> hook, LaunchSettings settings_in = {})
      : options(std::move(options_in)),
        events(std::move(events_in)),
        abort(std::move(abort_in)),
        kill(std::move(kill_in)),
        on_prepared(std::move(hook)),
        settings(std::move(settings_in)) {}

  const LaunchOptions options;
  const EventSender events;
  // Looked at between the steps of preparation and of the pipeline, and while the game runs (the game is
  // then killed and the launch ends "aborted").
  const core::CancellationToken abort;
  // Looked at only while the game runs: the game is killed and the launch ends normally.
  const core::CancellationToken kill;
  core::Guarded<std::optional<PreparedHook>> on_prepared;
  const LaunchSettings settings;
};

// Takes the hook out of the context's slot (the slot stays empty, so the hook runs at most once).
inline std::optional<PreparedHook> take_prepared_hook(LaunchContext& context) {
  auto slot = core::lock_or_recover(context.on_prepared);
  return std::exchange(*slot, std::nullopt);
}

}  // namespace mcl
