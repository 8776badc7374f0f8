#pragma once
// Captures what the process logs while it lives.
//
//     testsupport::LogCapture logs;
//     code_under_test();
//     EXPECT_THAT(logs.messages(), testing::Contains("[store] ..."));
//
// The capture replaces spdlog's default logger (where `spdlog::info(...)` and friends go) with one writing to
// memory, formatted exactly as the log file formats its lines, and puts the previous default logger back when
// destroyed. Create it before starting threads that log and destroy it after they stopped: spdlog's free
// functions use the default logger without holding a reference to it.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace spdlog {
class logger;
}

namespace testsupport {

class LogCapture {
 public:
  // Records `level` and above; the default matches the log file's filter (info, warn, error).
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::info);
  ~LogCapture();

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Full lines as the log file would hold them, without the line feed: "[2026-01-31 14:05:09.123] [INFO] msg".
  std::vector<std::string> lines() const;
  // Only the messages, in the same order: "msg".
  std::vector<std::string> messages() const;
  // True when some message contains `needle`.
  bool contains(std::string_view needle) const;
  // Waits until some message contains `needle`; false when `timeout` passed first.
  bool wait_for(std::string_view needle, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

  class Sink;

 private:
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace testsupport
