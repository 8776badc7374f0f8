#pragma once
// The launcher's log file and its line format.
//
// Every subsystem logs through spdlog's default logger (`spdlog::info("[store] ...{}", x)`); only this
// module knows about the file. Lines look like
//     [2026-01-31 14:05:09.123] [INFO] fenetre principale prete
// in local time, followed by a single line feed.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/common.h>
#include <spdlog/formatter.h>

namespace core::log {

// A "main.log" strictly larger than this at start-up is moved to "main.log.old".
inline constexpr std::uintmax_t kRotateThresholdBytes = 5'242'880;

// Opens <app_data_dir>/logs/main.log for appending (rotating it first when over the threshold) and installs it
// as the process-wide logger at level info: error, warn and info reach the file, debug and trace are dropped
// before formatting. Nothing is written to the console. The folders it makes have mode 0700 and a new file
// mode 0600. Every failure is written as one line on stderr; when the file cannot be had, the log lines go to
// stderr instead (in the same format) until a later call installs a file.
void init_logger(const std::filesystem::path& app_data_dir);

// Whether a logger installed by init_logger writes to its file now.
bool file_logger_installed();

// Tests only: flushes and closes the file and replaces the process-wide logger with one that drops everything,
// so init_logger may be called again.
void shutdown_logger();

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" (critical is written as "ERROR").
std::string_view level_name(spdlog::level::level_enum level);

// One line WITHOUT the trailing line feed: "[" local "%Y-%m-%d %H:%M:%S.mmm" "] [" LEVEL "] " msg.
std::string format_log_line(spdlog::level::level_enum level, std::string_view msg,
                            std::chrono::system_clock::time_point time);

// The spdlog formatter used by the log file: format_log_line(...) followed by "\n".
// Exposed so test sinks can produce the very same bytes.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override;
  std::unique_ptr<spdlog::formatter> clone() const override;
};

std::unique_ptr<spdlog::formatter> make_line_formatter();

}  // namespace core::log
