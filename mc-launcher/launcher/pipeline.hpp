#pragma once
// The body of one launch on the launcher thread: prepare the instance, re-check the prepared files, run the
// application's prepared-instance hook, build the Java command line, log it (redacted) and hand over to the
// Java process stage (game_process.hpp).

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "mc-launcher/launcher/launch_context.hpp"
#include "mc-launcher/minecraft/arguments.hpp"
#include "mc-launcher/prepare/prepare.hpp"
#include "mc-launcher/types/launch_options.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// What argument building reads of the options (everything of the arguments context but the platform).
using LaunchParams = ArgumentInputs;

// Owned copies of the option values the argument builders read.
LaunchParams collect_launch_params(const LaunchOptions& options);

// Appends the hook's extra JVM arguments after the params' JVM arguments and its extra game arguments after
// the params' game arguments, in order.
void apply_hook_arguments(LaunchParams& params, const PreparedHookResult& result);

// The Java arguments in launch order: the JVM arguments, the class-path pair, the loader profile's JVM
// arguments, the main class (when there is one), the game arguments, the loader profile's game arguments.
// The profile's own main class is not used.
std::vector<std::string> assemble_command_line(const LaunchArguments& launch, const ProfileArguments& profile);

// The command line as it may be shown: every occurrence of the account's access token, client token, uuid
// and Xbox user id (when not empty), then of each of `other_secrets` (when not empty), replaced by
// "????????"; then every occurrence of `root_dir` followed by "/" removed, so paths below it read relative.
std::string redact_arguments(std::string_view text, const LaunchAccount& account, std::string_view root_dir,
                             std::span<const std::string> other_secrets = {});

// The game directory: `root_dir` + "/instances/" + `instance_name`, or `root_dir` without an instance name
// (`root_dir` exactly as it stands).
std::string game_directory(const LaunchOptions& options);

// The whole launch after the option checks: preparation, re-check, hook, command line, then the Java
// process. Completes with nothing once the game has ended and Finished was sent; with LauncherError::Aborted
// when the abort token stopped it before the game started; with the first other error otherwise.
core::Task<std::expected<void, LauncherError>> launch_game(std::shared_ptr<LaunchContext> context);

// launch_game from the re-check on, for an instance that is already prepared.
core::Task<std::expected<void, LauncherError>> launch_prepared(std::shared_ptr<LaunchContext> context,
                                                               PreparedInstance prepared);

}  // namespace mcl
