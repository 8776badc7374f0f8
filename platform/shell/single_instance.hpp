#pragma once
// The single-instance guard: one running instance per user and identifier.
//
// The first start takes an exclusive lock (a lock file) and listens on a local socket; both live in a folder
// that only the user can enter ($XDG_RUNTIME_DIR/<identifier>, or a private folder under /tmp). A later start
// finds the lock taken, hands its argument list and working folder to the running instance through the socket,
// and ends. The running instance only accepts connections from processes of the same user.
//
//     auto guard = platform::shell::acquire_single_instance(id, args, cwd);
//     if (!guard) { /* error: report, run unguarded or stop */ }
//     else if (guard->handed_over) return 0;                    // a second start
//     else guard->instance->listen([](SecondLaunch l) { ... }); // the first start; called on a helper thread

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::shell {

struct SecondLaunch {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;  // stops listening, releases the lock
  // Starts serving second starts; `on_second` runs on the guard's own thread, once per second start, before
  // that start is told it may end. Call it once.
  virtual void listen(std::function<void(SecondLaunch)> on_second) = 0;
};

struct SingleInstanceResult {
  bool handed_over = false;                  // another instance runs and got our arguments: end now
  std::unique_ptr<SingleInstance> instance;  // set when this process is the first instance
};

struct SingleInstanceOptions {
  std::string identifier;
  // The folder that holds the lock and the socket's folder; empty: $XDG_RUNTIME_DIR, else /tmp.
  std::filesystem::path runtime_dir;
  // How long a second start keeps trying to reach the running instance.
  std::chrono::milliseconds handover_timeout{5000};
};

// Takes the lock, or hands `args` and `cwd` over to the instance that holds it. Fails when the private folder
// cannot be made safe (wrong owner, a link, wrong mode), or when the lock is held but the running instance does
// not answer within the timeout.
std::expected<SingleInstanceResult, std::string> acquire_single_instance(const SingleInstanceOptions& options,
                                                                         const std::vector<std::string>& args,
                                                                         const std::string& cwd);

}  // namespace platform::shell
