/*
 * Swaps spdlog's default logger for one whose sink stores each record in memory, and swaps the old
 * one back on destruction. Logging threads push records through the sink, while the test reads
 * snapshots of them or waits for a matching one.
 */
#include "tests/support/log_capture.hpp"

#include <mutex>
#include <utility>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "core/log/log.hpp"
#include "tests/support/event_recorder.hpp"

namespace testsupport {

namespace {
struct Record {
  std::string line;
  std::string message;
};
}  // namespace

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  EventRecorder<Record> records;

 protected:
  // base_sink calls this with its mutex held. The payload is only a view into the caller's data,
  // so both texts are copied before returning.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string line(formatted.data(), formatted.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    records.push(Record{std::move(line), std::string(msg.payload.data(), msg.payload.size())});
  }
  // Records are stored as they arrive, so there is nothing to flush.
  void flush_() override {}
};

LogCapture::LogCapture(spdlog::level::level_enum level) : sink_(std::make_shared<Sink>()) {
  sink_->set_formatter(core::log::make_line_formatter());
  logger_ = std::make_shared<spdlog::logger>("testsupport-capture", sink_);
  logger_->set_level(level);
  // Must be read before the replacement below, or the logger to put back would be lost.
  previous_ = spdlog::default_logger();
  spdlog::set_default_logger(logger_);
}

// Captures that overlap must be destroyed in reverse order, since each one restores the logger it
// found.
LogCapture::~LogCapture() { spdlog::set_default_logger(previous_); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (auto& r : sink_->records.snapshot()) out.push_back(std::move(r.line));
  return out;
}

std::vector<std::string> LogCapture::messages() const {
  std::vector<std::string> out;
  for (auto& r : sink_->records.snapshot()) out.push_back(std::move(r.message));
  return out;
}

bool LogCapture::contains(std::string_view needle) const {
  return wait_for(needle, std::chrono::milliseconds(0));
}

// Searches the bare messages, not the formatted lines, so the timestamp and level that the
// formatter adds cannot match.
bool LogCapture::wait_for(std::string_view needle, std::chrono::milliseconds timeout) const {
  return sink_->records.wait_until(
      [needle](const std::vector<Record>& records) {
        for (const auto& r : records) {
          if (r.message.find(needle) != std::string::npos) return true;
        }
        return false;
      },
      timeout);
}

void LogCapture::clear() { sink_->records.clear(); }

}  // namespace testsupport
