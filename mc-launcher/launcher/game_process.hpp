#pragma once
// The game's Java process: started from the command line built by the launch pipeline, its standard output
// and standard error relayed as `Log` events, watched until it ends or the launch is stopped, and its end
// reported as `Finished`.
//
// Everything here runs on the launch's single-threaded runtime (the launcher thread): the stage itself and
// its two output relays (core/process, whole lines: one Log event for the lines one read completed) share
// that thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/runtime.hpp"
#include "mc-launcher/launcher/launch_context.hpp"
#include "mc-launcher/types/types.hpp"

namespace mcl {

// What the first stage of the pipeline hands to the second.
struct GameCommand {
  std::string java;                     // the Java executable
  std::vector<std::string> arguments;   // every argument after the executable, in order
  std::string game_dir;                 // the working directory
  std::optional<std::size_t> main_class_index;  // position of the main class in `arguments`, when there is one
  // The runtime's Java feature version when the pipeline knows it (the prepared runtime's "javaVersion");
  // the "release" file beside the executable wins when it can be read.
  std::optional<unsigned> java_version_hint;
};

// A line of the game's output longer than this (in bytes, without its newline) is passed on cut, followed by a
// newline; the rest of it is dropped.
inline constexpr std::size_t kMaxOutputLine = 65536;

// The second stage of launch_game: the step "JVM spawn" (category "spawn") around the start of the process,
// GameStarted, the output relays, the wait for the end of the game or of the launch (the kill token ends the
// game with `aborted` false, the abort token with `aborted` true), the bounded drain of the relays (bounded by
// the context's `settings.output_drain_limit`), then Finished. Fails only when the process cannot be
// started: LauncherError::Process with the system's text (the step then stays open and no GameStarted or
// Finished is sent).
core::Task<std::expected<void, LauncherError>> run_game_process(std::shared_ptr<LaunchContext> context,
                                                                GameCommand command);

// The game's environment: `inherited` ("NAME=value" entries) without "_JAVA_OPTIONS", "JAVA_TOOL_OPTIONS"
// and "JDK_JAVA_OPTIONS", then each pair of `extra` in order (a later pair of the same name replaces the
// value in place; a pair with one of the three names, or an empty name, is left out).
std::vector<std::string> game_environment(std::vector<std::string> inherited,
                                          const std::vector<std::pair<std::string, std::string>>& extra);

// True for "_JAVA_OPTIONS", "JAVA_TOOL_OPTIONS" and "JDK_JAVA_OPTIONS", compared without regard to ASCII case:
// variables through which the Java runtime would take options from outside the launch.
bool is_java_options_variable(std::string_view name);

// Decodes UTF-8, each maximal invalid subsequence replaced by U+FFFD. Never fails.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace mcl
