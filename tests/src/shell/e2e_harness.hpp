#pragma once
// What the end-to-end tests of the launcher run on: a private virtual X display, the launcher as a child
// process in a home of its own, and a loopback front end whose pages report back what they see.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/src/shell/eventually.hpp"
#include "tests/support/event_recorder.hpp"

namespace testsupport {

// An Xvfb server of its own (1280 x 800, 24 bits), so that windows of tests running side by side never overlap.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  bool started() const { return !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The launcher program running in a child process.
class LauncherProcess {
 public:
  // `home` holds HOME and the XDG folders; `env` adds or replaces variables.
  LauncherProcess(const std::filesystem::path& program, const std::filesystem::path& home, const std::string& display,
                  std::map<std::string, std::string> env, std::vector<std::string> args = {});
  ~LauncherProcess();  // ends the process when still running

  pid_t pid() const { return pid_; }
  // Waits for the process to end; its exit status, or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool running();
  // Sends SIGTERM.
  void terminate();
  // The program's standard output and error so far.
  std::string output() const;

  static std::filesystem::path app_data_dir(const std::filesystem::path& home);
  static std::vector<std::string> log_lines(const std::filesystem::path& home);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_;
};

// A loopback front end. "/" serves the front-end test page, "/frame" a page meant for a cross-origin frame,
// "/report" takes the pages' reports (JSON {kind, data}), "/gate" answers only once the test opens it.
class FakeFrontEnd {
 public:
  FakeFrontEnd() = default;
  ~FakeFrontEnd();
  // Listens on 127.0.0.1:`port` (0: any free port).
  bool start(int port = 0);
  void stop();
  int port() const { return port_; }
  std::string url(const std::string& path_and_query) const;

  void open_gate();
  // Reports of this kind, in arrival order.
  std::vector<nlohmann::json> reports(const std::string& kind) const;
  bool wait_for_report(const std::string& kind, std::size_t count = 1,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

  // A port that nothing listens on now (for a front end that is down, started later with start(port)).
  static int free_port();

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  EventRecorder<nlohmann::json> reports_;
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool gate_open_ = false;
};

}  // namespace testsupport
