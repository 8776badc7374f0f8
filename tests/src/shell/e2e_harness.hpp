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
  // `home` holds HOME and the XDG folders; `env` adds or replaces variables. With a `trust_store`, the program
  // runs in a mount namespace of its own in which that file stands for the system's trusted certificates
  // (/etc/ssl/certs/ca-certificates.crt), as if a test authority had been added to the machine's store.
  LauncherProcess(const std::filesystem::path& program, const std::filesystem::path& home, const std::string& display,
                  std::map<std::string, std::string> env, std::vector<std::string> args = {},
                  const std::optional<std::filesystem::path>& trust_store = std::nullopt);

  // Whether this process may give a child a private view of the system's trusted certificates (needs the
  // right to make mount namespaces, which tests running as root have); the reason when it may not.
  static std::optional<std::string> private_trust_store_unavailable();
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

// Certificate files of a test authority and of a server certificate it signed (scripts/dev-certificate).
struct TestCertificates {
  std::filesystem::path authority;  // ca.pem
  std::filesystem::path cert;       // server.pem
  std::filesystem::path key;        // server.key
  // The system's trusted certificates followed by the test authority.
  std::filesystem::path trust_store;

  // Makes them in `folder` for 127.0.0.1 and localhost; nullopt when the script fails.
  static std::optional<TestCertificates> make(const std::filesystem::path& folder);
};

// The origin (scheme "://" host ":" port) of an http(s) address; empty for anything else.
std::string origin_of(const std::string& url);

// `env` with AMBERVALE_TEST_FRONTEND_ORIGINS set to the origin of its CORV_FRONTEND_URL, unless it names the
// front-end origins or hosts itself: the test program then admits the front end it loads, as a build admits its
// own front-end hosts.
std::map<std::string, std::string> admitting_loaded_front_end(std::map<std::string, std::string> env);

// A loopback front end. "/" serves the front-end test page, "/frame" a page meant for a cross-origin frame
// (it calls db_get_theme, or the command of ?command=, and reports "frame"; "frame-event" if an event reached it),
// "/report" takes the pages' reports (JSON {kind, data}), "/gate" answers only once the test opens it; pages
// given to serve() are served as given.
class FakeFrontEnd {
 public:
  FakeFrontEnd() = default;
  ~FakeFrontEnd();
  // Serves `html` at `path` (before start()).
  void serve(const std::string& path, std::string html);
  // Listens on 127.0.0.1:`port` (0: any free port), over https with `tls`.
  bool start(int port = 0, const TestCertificates* tls = nullptr);
  void stop();
  int port() const { return port_; }
  // "http(s)://127.0.0.1:<port>" + path_and_query; `host` replaces 127.0.0.1 (another origin, same server).
  std::string url(const std::string& path_and_query, const std::string& host = "127.0.0.1") const;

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
  bool tls_ = false;
  std::map<std::string, std::string> pages_;
  EventRecorder<nlohmann::json> reports_;
  std::mutex gate_mutex_;
  std::condition_variable gate_cv_;
  bool gate_open_ = false;
};

}  // namespace testsupport
