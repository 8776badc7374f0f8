/*
 * Turns raw game output and progress figures into the text the page shows, and sends the account
 * refusal and the launcher's own log lines. Output comes in chunks cut at any point, so
 * OutputFilter carries the unfinished line from one filter_game_output call to the next, and
 * flush_game_output takes what is left at the end. Masking waits for the assembled line, so a
 * secret split between two chunks is still found. The formatters keep no state.
 */
#include "src/game/game_events.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text/text.hpp"

namespace app::game {

using core::json::OrderedJson;

std::string mask_values(std::string text, const std::vector<std::string>& values) {
  for (const std::string& value : values) {
    if (!value.empty()) text = core::text::replace_all(std::move(text), value, kMasked);
  }
  return text;
}

// Chunks "ab" and then "c\nde" return nothing and then "abc\n", with "de" kept for the next call.
// One filter must serve one stream, with its chunks in order.
std::string filter_game_output(OutputFilter& filter, std::string_view chunk) {
  std::string result;
  while (!chunk.empty()) {
    const std::size_t newline = chunk.find('\n');
    const std::size_t length = newline == std::string_view::npos ? chunk.size() : newline + 1;
    const std::string_view segment = chunk.substr(0, length);
    chunk.remove_prefix(length);
    // While a long line is being skipped its segments are not stored, so memory stays bounded
    // however long the line runs.
    if (!filter.skipping_long_line) filter.partial_line.append(segment);
    // The newline counts: a line of 65536 bytes with its newline passes, one more byte drops it.
    // The buffer stays empty during the skip, so the notice appears once per line.
    if (filter.partial_line.size() > kMaxGameLineBytes) {
      filter.partial_line.clear();
      filter.partial_line.shrink_to_fit();
      filter.skipping_long_line = true;
      result += kLongLineNotice;
    }
    // The loop runs only on a non-empty chunk, so `segment` has at least one byte and back() is
    // valid. The newline also ends a skip, and the next line starts afresh.
    if (segment.back() == '\n') {
      if (!filter.skipping_long_line) result += mask_values(std::exchange(filter.partial_line, {}), filter.masked_values);
      filter.skipping_long_line = false;
    }
  }
  return result;
}

// In the middle of a skipped line the buffer is empty, so this returns an empty text.
std::string flush_game_output(OutputFilter& filter) {
  return mask_values(std::exchange(filter.partial_line, {}), filter.masked_values);
}

// 1536 gives "1.50 KB". The unit is chosen before rounding, so 1048575 gives "1024.00 KB" and not
// "1.00 MB".
std::string format_size(std::uint64_t bytes) {
  constexpr double kKiB = 1024.0;
  if (bytes < 1024) return fmt::format("{} B", bytes);
  if (bytes < 1024ULL * 1024) return fmt::format("{:.2f} KB", static_cast<double>(bytes) / kKiB);
  if (bytes < 1024ULL * 1024 * 1024) return fmt::format("{:.2f} MB", static_cast<double>(bytes) / (kKiB * kKiB));
  return fmt::format("{:.2f} GB", static_cast<double>(bytes) / (kKiB * kKiB * kKiB));
}

// 1 of 200 is 0.5 and gives 1; 3 of 2 gives 150.
std::int64_t progress_percent(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  const double value = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  // The bound is 2^63, the first value an int64 cannot hold; llround has no defined result from
  // there on.
  if (value >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  return std::llround(value);
}

std::string speed_text(std::uint64_t bytes_per_second) {
  return fmt::format("{:.2f} MB/s", static_cast<double>(bytes_per_second) / (1024.0 * 1024.0));
}

// Minutes are the largest unit: 125 gives "2m 5s" and 3600 gives "60m 0s".
std::string eta_text(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{}s", seconds);
  return fmt::format("{}m {}s", seconds / 60, seconds % 60);
}

bool requires_reconnection(std::string_view code) {
  static constexpr std::string_view kCodes[] = {"NO_ACCOUNT",       "REFRESH_ERROR",   "INVALID_TOKENS",
                                                "REFRESH_FAILED",   "NO_ACCESS_TOKEN", "NO_REFRESH_TOKEN",
                                                "SESSION_REQUIRED", "REFRESH_TOKEN_INVALID", "FINAL_VALIDATION_FAILED"};
  for (const std::string_view known : kCodes) {
    if (code == known) return true;
  }
  return false;
}

std::string emit_auth_error(AppHandle& app, const CommandError& error) {
  if (error.code.empty()) return error.message;
  OrderedJson payload;
  payload["code"] = error.code;
  payload["message"] = error.message;
  payload["requiresReconnection"] = requires_reconnection(error.code);
  (void)app.emit("minecraft-auth-error", payload);
  return error.message;
}

void emit_minecraft_log(AppHandle& app, std::string_view launch_id, std::string_view text) {
  spdlog::warn("[game] {}", text);
  OrderedJson payload;
  payload["launchId"] = launch_id;
  payload["text"] = fmt::format("[Launcher] {}\n", text);
  (void)app.emit("minecraft-log", payload);
}

}  // namespace app::game
