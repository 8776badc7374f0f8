/*
 * Runs the programs an end-to-end test of the launcher needs: a virtual X display, the launcher
 * itself in a home folder of its own, test certificates, and a small loopback web server that
 * plays the front end. A test starts a display and a FakeFrontEnd, then starts a LauncherProcess
 * with the display's name and an environment that leads it to the server's address. The launcher
 * loads the served page, whose script calls commands over the bridge and posts what came back to
 * /report. The test waits on those reports, on the process's exit status, or reads its output and
 * log files. Pages have to be registered before the server starts, since its routes are set up
 * once.
 */
#include "tests/src/shell/e2e_harness.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/loopback_listen.hpp"

// POSIX leaves this declaration to the program. Xvfb and bash inherit the test's environment
// through it; the launcher gets an environment built from nothing instead.
extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;

// ---- VirtualDisplay ----

VirtualDisplay::VirtualDisplay() {
  // O_CLOEXEC keeps both ends out of programs the test starts at the same time. A stray copy of
  // the write end would hold back the end of file that the read below relies on when Xvfb dies
  // early.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string fd_text = std::to_string(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Keep the write end open in the child (spawn clears CLOEXEC on a dup2 to itself).
  posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // With -displayfd the server picks a free display number itself and writes it, with a newline,
  // to that descriptor once it accepts connections. So several tests can run side by side, and no
  // separate wait for readiness is needed.
  std::vector<std::string> args = {"Xvfb", "-displayfd", fd_text, "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    pid_ = -1;
    ::close(fds[0]);
    return;
  }
  // This blocks until Xvfb has written its line or is gone. The test's own write end must be
  // closed by now, or a dead Xvfb would never give an end of file. "99\n" gives the name ":99"; no
  // digits leave the name empty, which is how a caller sees that there is no display.
  std::string number;
  char c = 0;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(fds[0]);
  if (!number.empty()) name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // Waiting after the signal reaps the child, so no zombie stays behind in the test process.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// ---- LauncherProcess ----

namespace {

// The bundle file that the private mount covers and that TestCertificates copies the public
// authorities from.
constexpr const char* kSystemTrustStore = "/etc/ssl/certs/ca-certificates.crt";

// In a child of fork(): gives this process a mount namespace of its own in which `trust_store` stands for the
// system's trusted certificates. Async-signal-safe calls only. False on failure.
bool use_private_trust_store(const char* trust_store) {
  if (::unshare(CLONE_NEWNS) != 0) return false;
  // A new mount namespace starts with the propagation of the old one, and on many systems "/" is
  // shared. Without making the whole tree private first, the bind mount below would spread to the
  // rest of the machine.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount(trust_store, kSystemTrustStore, nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

std::optional<std::string> LauncherProcess::private_trust_store_unavailable() {
  if (!fs::is_regular_file(kSystemTrustStore)) return std::string("no system trust store at ") + kSystemTrustStore;
  // The attempt is made in a child because unshare() changes the calling process for good. The
  // child binds the store onto itself, which needs the same rights as the real use, and tells the
  // result by its exit code. An empty optional means it works; otherwise the text says why not.
  const pid_t child = ::fork();
  if (child < 0) return std::string("fork failed");
  if (child == 0) ::_exit(use_private_trust_store(kSystemTrustStore) ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
  return std::string("this process may not make a mount namespace (run the tests as root)");
}

LauncherProcess::LauncherProcess(const fs::path& program, const fs::path& home, const std::string& display,
                                 std::map<std::string, std::string> env, std::vector<std::string> args,
                                 const std::optional<fs::path>& trust_store) {
  // The launcher sees only these variables and the ones the test passes, never the test's own
  // environment. All the XDG folders lie under `home`, so two launches with the same home share
  // their stored data and launches with different homes do not.
  std::map<std::string, std::string> vars = {
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"LANG", "C.UTF-8"},
      {"DISPLAY", display},
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / ".local/share").string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_STATE_HOME", (home / ".local/state").string()},
      {"XDG_RUNTIME_DIR", (home / "runtime").string()},
      {"NO_AT_BRIDGE", "1"},
  };
  // The test's values win over the defaults above.
  for (auto& [k, v] : env) vars[k] = v;
  std::error_code ec;
  // The XDG rules want the runtime folder to be accessible to its owner only, hence the mode 0700
  // set next.
  fs::create_directories(home / "runtime", ec);
  ::chmod((home / "runtime").c_str(), 0700);

  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  // The pointers are taken only once `env_text` is complete: a push_back that moves the strings
  // would leave earlier pointers dangling. The same holds for `all_args` and `argv` below.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> all_args = {program.string()};
  for (auto& a : args) all_args.push_back(std::move(a));
  std::vector<char*> argv;
  for (auto& a : all_args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The process id and the clock make the name differ for each launch, so a second start in the
  // same home does not overwrite the first one's output.
  output_ = home / ("output-" + std::to_string(::getpid()) + "-" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".txt");
  if (trust_store) {
    // Everything the child needs is ready before fork(): it makes system calls only.
    const std::string store = trust_store->string();
    // The descriptor closes itself on exec; the copies that dup2 makes as 1 and 2 do not carry
    // that flag and stay open in the launcher.
    const int out = ::open(output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      // wait() later returns 126 if the trust store could not be mounted and 127 if the program
      // could not be executed, so both can be told from the launcher's own exit codes.
      if (!use_private_trust_store(store.c_str())) ::_exit(126);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (out >= 0) ::close(out);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error becomes a copy of standard output instead of a second open of the file. Both
  // then share one file position, and neither writes over the other's text.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

LauncherProcess::~LauncherProcess() {
  // running() also reaps a launcher that has already ended, so no signal goes to a process id the
  // system may have given to another process.
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      // SIGKILL cannot be ignored, but the child still has to be reaped.
      wait(std::chrono::seconds(10));
    }
  }
}

std::optional<int> LauncherProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so its status is kept and each later call answers from here.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  eventually(
      [&] {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        // A death by signal is told the way shells do it: 128 plus the signal number, so SIGTERM
        // (15) gives 143 and SIGKILL (9) gives 137. A normal exit gives its own code.
        if (done == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_.has_value();
      },
      timeout);
  return status_;
}

void LauncherProcess::terminate() {
  if (pid_ > 0) ::kill(pid_, SIGTERM);
}

bool LauncherProcess::running() { return pid_ > 0 && !wait(std::chrono::milliseconds(0)); }

std::string LauncherProcess::output() const {
  // The file is read afresh on each call, so a test can look at the output while the launcher is
  // still running.
  std::ifstream in(output_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path LauncherProcess::app_data_dir(const fs::path& home) {
  // Matches the XDG_DATA_HOME the constructor sets; a test that passes another value for it has to
  // look there instead.
  return home / ".local/share" / "com.corvantide.ambervale";
}

std::vector<std::string> LauncherProcess::log_lines(const fs::path& home) {
  std::ifstream in(app_data_dir(home) / "logs" / "main.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    // Drop the time stamp: "[date time] [LEVEL] message" -> "[LEVEL] message".
    const auto end = line.find("] ");
    // Cuts after the first "] ". A line without one is kept whole, and a log that does not exist
    // gives an empty list.
    lines.push_back(end == std::string::npos ? line : line.substr(end + 2));
  }
  return lines;
}

// ---- FakeFrontEnd ----

namespace {

// The ?mode= in the address picks what the page does after its "loaded" report; without the bridge
// it stops there. For example, "gate" holds back its first frontend_ready until open_gate() is
// called, then reports "ready" twice and "theme" once. Each call's outcome is reported as {ok,
// value} or {ok, error}, so a refused command shows up as data rather than as a missing report.
constexpr const char* kFrontPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>front</title>
<style>body { background: #ffffff; color: #000000; font-size: 40px; }</style></head>
<body><h1>Front end</h1>
<script>
(function () {
  var params = new URLSearchParams(location.search);
  var mode = params.get('mode') || 'ready';
  function report(kind, data) {
    return fetch('/report', {method: 'POST', body: JSON.stringify({kind: kind, data: data === undefined ? null : data})});
  }
  var ipc = window.__CORV_IPC__;
  report('loaded', {mode: mode, brand: typeof window.__CORV_BRAND__, frontendUrl: window.__VEXIL_FRONTEND_URL__,
                    requiresToken: window.__CORV_FRONT_REQUIRES_TOKEN__, bridge: typeof ipc});
  if (!ipc) return;
  ipc.listen('window-maximized-changed', function (e) { report('event', {name: e.event, payload: e.payload}); });
  function call(name, args) {
    return ipc.invoke(name, args).then(function (v) { return {ok: true, value: v}; },
                                       function (e) { return {ok: false, error: e}; });
  }
  if (mode === 'ready') {
    call('frontend_ready', {}).then(function (r) { report('ready', r); });
  } else if (mode === 'gate') {
    fetch('/gate')
      .then(function () { return call('frontend_ready', {}); })
      .then(function (r) { report('ready', r); return call('frontend_ready', {}); })
      .then(function (r) { report('ready', r); return call('db_get_theme', {payload: null}); })
      .then(function (r) { report('theme', r); });
  } else if (mode === 'login') {
    call('startup_set_enabled', {payload: {enabled: true}}).then(function (r) { report('login', r); });
  } else if (mode === 'storage') {
    // Everything the page can leave on disk: a cookie, web storage, a database, and the store.
    document.cookie = 'session=abc; max-age=86400; path=/';
    localStorage.setItem('k', 'v');
    var db = indexedDB.open('front', 1);
    db.onupgradeneeded = function (e) { e.target.result.createObjectStore('s'); };
    db.onsuccess = function () {
      call('frontend_ready', {})
        .then(function () { return call('db_set_theme', {payload: 'light'}); })
        .then(function (r) { report('stored', r); });
    };
  } else if (mode === 'busy') {
    // Calls that keep coming while the program ends: bursts of store writes, none awaited.
    call('frontend_ready', {}).then(function (r) {
      report('ready', r);
      (function burst(n) {
        for (var i = 0; i < 20; ++i) call('db_set_config_value', {payload: {key: 'busy' + i, value: String(n)}});
        setTimeout(function () { burst(n + 1); }, 5);
      })(0);
    });
  } else if (mode === 'restart') {
    // The first start asks for a restart while store writes, none awaited, are under way; the start that
    // follows reports what the store gives back.
    call('db_get_config_value', {payload: 'restarted'}).then(function (r) {
      if (r.ok && r.value.data) {
        call('db_get_config_value', {payload: 'w19'}).then(function (last) { report('again', last); });
        return;
      }
      call('db_set_config_value', {payload: {key: 'restarted', value: 'yes'}}).then(function () {
        for (var i = 0; i < 20; ++i) call('db_set_config_value', {payload: {key: 'w' + i, value: String(i)}});
        call('send_message', {payload: {channel: 'restart-app'}});
      });
    });
  } else if (mode === 'probe') {
    call('db_get_theme', {}).then(function (r) { report('probe', r); });
  } else if (mode === 'iframe') {
    call('db_get_theme', {}).then(function (r) { report('theme', r); });
    var frame = document.createElement('iframe');
    frame.src = params.get('frame');
    document.body.appendChild(frame);
  }
})();
</script></body></html>)HTML";

// A page for a frame of another origin: it calls a command directly, without the bridge (which the shell
// installs in the top frame only): db_get_theme, or the command named by ?command=. It also sets up a listener
// table of its own, which the shell's event script would find if it ever ran in a frame ("frame-event").
constexpr const char* kFramePage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body>frame
<script>
function report(kind, data) { return fetch('/report', {method: 'POST', body: JSON.stringify({kind: kind, data: data})}); }
window.__CORV_IPC__ = {__dispatch: function (event, payload) { report('frame-event', payload); }};
var command = new URLSearchParams(location.search).get('command') || 'db_get_theme';
fetch('ipc://localhost/' + command, {method: 'POST', body: '{}', headers: {'Content-Type': 'text/plain'}})
  .then(function (r) { return r.text().then(function (t) { return {status: r.status, body: t}; }); },
        function (e) { return {status: 0, body: String(e)}; })
  .then(function (r) { return report('frame', r); });
</script></body></html>)HTML";

}  // namespace

std::optional<TestCertificates> TestCertificates::make(const fs::path& folder) {
  // The certificate has to name both hosts, since tests may reach the server by either.
  std::vector<std::string> args = {"bash", DEV_CERTIFICATE_SCRIPT, folder.string(), "127.0.0.1", "localhost"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "bash", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

  TestCertificates files{folder / "ca.pem", folder / "server.pem", folder / "server.key", folder / "trust-store.crt"};
  // The launcher sees this file in place of the system's bundle, so it holds the public
  // authorities as well as the test one. The newline keeps two PEM blocks from running together on
  // one line. Copying nothing from a source sets the stream's fail state, so a missing source is
  // caught by the check after flush().
  std::ofstream store(files.trust_store, std::ios::binary);
  store << std::ifstream(kSystemTrustStore, std::ios::binary).rdbuf() << "\n"
        << std::ifstream(files.authority, std::ios::binary).rdbuf();
  if (!store.flush()) return std::nullopt;
  return files;
}

FakeFrontEnd::~FakeFrontEnd() { stop(); }

void FakeFrontEnd::serve(const std::string& path, std::string html) { pages_[path] = std::move(html); }

bool FakeFrontEnd::start(int port, const TestCertificates* tls) {
  tls_ = tls != nullptr;
  if (tls_) {
    server_ = std::make_unique<httplib::SSLServer>(tls->cert.c_str(), tls->key.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // An SSLServer is invalid when it could not load the certificate or its key.
  if (!server_->is_valid()) return false;
  for (const auto& [path, html] : pages_) {
    // The handler refers to the string inside `pages_` rather than to a copy, so that entry must
    // outlive the server. httplib tries routes in the order they were added, so a page served at
    // "/" or "/frame" takes the place of the built-in one.
    server_->Get(path, [&html = html](const httplib::Request&, httplib::Response& res) {
      res.set_content(html, "text/html");
    });
  }
  server_->Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content(kFrontPage, "text/html"); });
  server_->Get("/frame",
               [](const httplib::Request&, httplib::Response& res) { res.set_content(kFramePage, "text/html"); });
  server_->Post("/report", [this](const httplib::Request& req, httplib::Response& res) {
    auto value = nlohmann::json::parse(req.body, nullptr, false);
    // A body that is not JSON yields a discarded value instead of an exception; it is dropped, and
    // the page still gets its answer.
    if (!value.is_discarded()) reports_.push(std::move(value));
    res.set_content("{}", "application/json");
  });
  server_->Get("/gate", [this](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(gate_mutex_);
    // The request's thread sleeps here until the gate opens. The limit keeps a test that never
    // opens it from hanging; the page then gets the same answer and goes on.
    gate_cv_.wait_for(lock, std::chrono::seconds(120), [this] { return gate_open_; });
    res.set_content("open", "text/plain");
  });
  // The web view loads the page, its frame and their calls over several connections at once.
  port_ = testsupport::bind_loopback(*server_, port);
  if (port_ <= 0) return false;
  // The port is bound before the thread starts, so url() is usable as soon as start() returns
  // true, and a failed bind leaves no thread to join.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return eventually([this] { return server_->is_running(); }, std::chrono::seconds(10));
}

void FakeFrontEnd::stop() {
  // The gate comes first: a request still waiting in /gate would otherwise hold up the join for as
  // long as its limit. Calling stop() again, as the destructor does, is harmless.
  open_gate();
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string origin_of(const std::string& url) {
  if (!url.starts_with("http://") && !url.starts_with("https://")) return {};
  const auto host = url.find("://") + 3;
  return url.substr(0, url.find_first_of("/?#", host));
}

std::map<std::string, std::string> admitting_loaded_front_end(std::map<std::string, std::string> env) {
  const auto url = env.find("CORV_FRONTEND_URL");
  // An origin is filled in only if the test has not chosen origins or hosts itself, so a test of a
  // front end that is not admitted can still set its own.
  if (url != env.end() && !env.contains("AMBERVALE_TEST_FRONTEND_ORIGINS") &&
      !env.contains("AMBERVALE_TEST_FRONTEND_HOSTS")) {
    if (auto origin = origin_of(url->second); !origin.empty()) env["AMBERVALE_TEST_FRONTEND_ORIGINS"] = origin;
  }
  return env;
}

std::string FakeFrontEnd::url(const std::string& path_and_query, const std::string& host) const {
  return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path_and_query;
}

void FakeFrontEnd::open_gate() {
  {
    // Setting the flag under the lock keeps a request from checking it, missing the notification
    // and then sleeping on. Once open, later /gate requests pass at once.
    std::lock_guard lock(gate_mutex_);
    gate_open_ = true;
  }
  gate_cv_.notify_all();
}

std::vector<nlohmann::json> FakeFrontEnd::reports(const std::string& kind) const {
  std::vector<nlohmann::json> out;
  for (const auto& r : reports_.snapshot()) {
    // Only the "data" part is handed out, in the order the reports arrived, so a report must carry
    // that member.
    if (r.value("kind", "") == kind) out.push_back(r["data"]);
  }
  return out;
}

bool FakeFrontEnd::wait_for_report(const std::string& kind, std::size_t count,
                                   std::chrono::milliseconds timeout) const {
  return reports_.wait_until(
      [&](const std::vector<nlohmann::json>& all) {
        // The count covers reports that came before this call too. To wait for a second "ready",
        // ask for 2, not for one more.
        std::size_t n = 0;
        for (const auto& r : all) {
          if (r.value("kind", "") == kind) ++n;
        }
        return n >= count;
      },
      timeout);
}

int FakeFrontEnd::free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname() then tells. The socket never
  // listens and is closed before the return, so connections to that port are refused until
  // something else binds it. The result is -1 if no port could be had.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace testsupport
