#include "core/log/log.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iterator>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <fcntl.h>
#include <unistd.h>

#include "core/fs/fs.hpp"

namespace core::log {
namespace {

namespace fs = std::filesystem;

// Set while a logger installed by init_logger is the process-wide one.
std::atomic<bool> g_installed{false};

void format_into(spdlog::level::level_enum level, std::string_view msg, std::chrono::system_clock::time_point time,
                 spdlog::memory_buf_t& dest) {
  using namespace std::chrono;
  const auto whole_seconds = floor<seconds>(time);
  const auto millis = duration_cast<milliseconds>(time - whole_seconds).count();  // 0..999, truncated
  const std::tm tm = spdlog::details::os::localtime(system_clock::to_time_t(whole_seconds));
  fmt::format_to(std::back_inserter(dest), "[{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}] [{}] {}", tm.tm_year + 1900,
                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis, level_name(level), msg);
}

std::shared_ptr<spdlog::logger> make_silent_logger() {
  auto logger = std::make_shared<spdlog::logger>("");
  logger->set_level(spdlog::level::off);
  return logger;
}

// Without a log file the lines go to the standard error stream, in the file's format, so that failures
// (a store that cannot be saved, say) are still seen somewhere. Left replaceable by a later init_logger.
void fall_back_to_stderr() {
  if (g_installed.load()) return;
  try {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(make_line_formatter());
    auto logger = std::make_shared<spdlog::logger>("", std::move(sink));
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(std::move(logger));
    spdlog::set_level(spdlog::level::info);
  } catch (const std::exception&) {
    spdlog::set_default_logger(make_silent_logger());
  }
}

// Appends each record to the open (unbuffered) file as one whole line at once, so a line logged before a crash
// or an exit is in the file. base_sink serialises records, so lines never interleave.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit AppendFileSink(std::FILE* file) : base_sink(make_line_formatter()), file_(file) {}
  ~AppendFileSink() override { std::fclose(file_); }

  AppendFileSink(const AppendFileSink&) = delete;
  AppendFileSink& operator=(const AppendFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    errno = 0;
    const bool written = std::fwrite(line.data(), 1, line.size(), file_) == line.size();
    const bool flushed = std::fflush(file_) == 0;
    if (!written || !flushed) {
      const int err = errno;
      std::clearerr(file_);
      // The line already ends with its line feed.
      fmt::print(stderr, "[logging] ecriture echouee ({}): {}", std::error_code(err, std::generic_category()).message(),
                 std::string_view(line.data(), line.size()));
    }
  }

  void flush_() override { std::fflush(file_); }

 private:
  std::FILE* file_;
};

}  // namespace

std::string_view level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::err:
    case spdlog::level::critical: return "ERROR";
    default: return "OFF";
  }
}

std::string format_log_line(spdlog::level::level_enum level, std::string_view msg,
                            std::chrono::system_clock::time_point time) {
  spdlog::memory_buf_t buf;
  format_into(level, msg, time, buf);
  return fmt::to_string(buf);
}

void LineFormatter::format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
  format_into(msg.level, std::string_view(msg.payload.data(), msg.payload.size()), msg.time, dest);
  dest.push_back('\n');
}

std::unique_ptr<spdlog::formatter> LineFormatter::clone() const { return std::make_unique<LineFormatter>(); }

std::unique_ptr<spdlog::formatter> make_line_formatter() { return std::make_unique<LineFormatter>(); }

void init_logger(const fs::path& app_data_dir) {
  const fs::path dir = app_data_dir / "logs";
  std::error_code ec;
  // Log lines can carry account names and paths: the folders made here are the user's alone.
  if (auto made = core::fs::create_private_directories(dir); !made) ec = made.error();
  if (ec) {
    fmt::print(stderr, "[logging] impossible de creer {}: {}\n", dir.string(), ec.message());
    fall_back_to_stderr();
    return;
  }

  // Keep the previous run's lines when the file has grown large. Failures here are ignored: the old content
  // then stays in main.log and new lines are appended to it.
  const fs::path current = dir / "main.log";
  const auto size = fs::file_size(current, ec);
  if (!ec && size > kRotateThresholdBytes) {
    fs::rename(current, dir / "main.log.old", ec);
  }

  errno = 0;
  std::FILE* file = nullptr;
  if (const int fd = ::open(current.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); fd >= 0) {
    file = ::fdopen(fd, "ab");
    if (file == nullptr) ::close(fd);
  }
  if (file == nullptr) {
    const int err = errno;
    fmt::print(stderr, "[logging] ouverture de {} echouee: {}\n", current.string(),
               std::error_code(err, std::generic_category()).message());
    fall_back_to_stderr();
    return;
  }
  // No stdio buffer: each line goes to the file in one write as it is logged, and a line whose write failed
  // is not retried later behind the caller's back.
  std::setvbuf(file, nullptr, _IONBF, 0);

  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) {
    std::fclose(file);
    fmt::print(stderr, "[logging] init du logger echouee: {}\n", "un logger est deja installe");
    return;
  }
  try {
    auto sink = std::make_shared<AppendFileSink>(file);
    file = nullptr;  // owned by the sink from here
    auto logger = std::make_shared<spdlog::logger>("", std::move(sink));
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(std::move(logger));
    // Also the process-wide level, so debug and trace calls stop before any formatting.
    spdlog::set_level(spdlog::level::info);
  } catch (const std::exception& e) {
    if (file != nullptr) std::fclose(file);
    g_installed.store(false);
    fmt::print(stderr, "[logging] init du logger echouee: {}\n", e.what());
  }
}

bool file_logger_installed() { return g_installed.load(); }

void shutdown_logger() {
  if (auto current = spdlog::default_logger()) current->flush();
  spdlog::set_default_logger(make_silent_logger());
  g_installed.store(false);
}

}  // namespace core::log
