#pragma once
// The page events of a launch and their texts: the launch log's line assembler (complete lines only, secrets
// masked, runaway lines skipped), the sizes, speeds and times shown beside the progress, and the two helpers that
// `game_launch` and the prepared-instance hook use beside the game task: the account refusal event and the
// launcher's own lines in the launch log.
//
// Events (payload keys in the order they are written):
//   "minecraft-log-reset"          launchId
//   "minecraft-download-progress"  id, progress, status, speed, eta, downloadedSize, totalSize[, phase]
//   "minecraft-log"                launchId, text
//   "minecraft-download-complete"  id[, preload]
//   "minecraft-game-started"       launchId
//   "minecraft-game-closed"        launchId, code
//   "minecraft-download-error"     id, error
//   "minecraft-auth-error"         code, message, requiresReconnection

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/dispatch/command_error.hpp"
#include "src/dispatch/handles.hpp"

namespace app::game {

inline constexpr std::size_t kMaxGameLineBytes = 65536;
inline constexpr std::string_view kMasked = "[masqué]";
inline constexpr std::string_view kLongLineNotice = "[Launcher] Ligne trop longue omise.\n";

// The line assembler of the game's output.
struct OutputFilter {
  std::string partial_line;                // the current line, no newline yet
  std::vector<std::string> masked_values;  // each non-empty one becomes "[masqué]" in finished lines
  bool skipping_long_line = false;         // the rest of an overlong line is being dropped
};

// The complete lines this chunk finished, masked, and a notice for each line that passed 65536 bytes (newline
// included); empty when the chunk finished no line.
std::string filter_game_output(OutputFilter& filter, std::string_view chunk);
// The unfinished line, masked, taken out of the filter (the last line of a game that ended without a newline).
std::string flush_game_output(OutputFilter& filter);
// Every occurrence of each non-empty value replaced by "[masqué]", in list order.
std::string mask_values(std::string text, const std::vector<std::string>& values);

// "<n> B", then KB, MB and GB with two decimals (1024-based).
std::string format_size(std::uint64_t bytes);
// downloaded / total × 100, rounded half away from zero (not capped at 100); 0 for a total of 0.
std::int64_t progress_percent(std::uint64_t done, std::uint64_t total);
// "<MB/s with two decimals> MB/s".
std::string speed_text(std::uint64_t bytes_per_second);
// "<s>s" below a minute, else "<m>m <s>s".
std::string eta_text(std::uint64_t seconds);

// Whether the page must sign in again after a refusal of this code.
bool requires_reconnection(std::string_view code);

// A refusal with a code: sends "minecraft-auth-error" and returns the message. Without a code: returns the message
// and sends nothing.
std::string emit_auth_error(AppHandle& app, const CommandError& error);

// A line of the launcher in the launch log: logged as a warning "[game] <text>" and sent as "minecraft-log" with
// "[Launcher] <text>\n".
void emit_minecraft_log(AppHandle& app, std::string_view launch_id, std::string_view text);

}  // namespace app::game
