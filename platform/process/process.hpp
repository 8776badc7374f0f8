#pragma once
// Child processes: started from an argument list (never a shell command line), with an explicit environment,
// an optional working directory and optional pipes for standard output and standard error.
//
//     platform::ProcessSpec spec;
//     spec.program = "/usr/bin/java";
//     spec.arguments = {"-version"};
//     spec.environment = platform::current_environment();
//     spec.stdout_mode = spec.stderr_mode = platform::Stdio::Pipe;
//     auto child = platform::spawn(spec);           // std::expected<Process, std::error_code>
//     platform::OwnedFd out = child->take_stdout(); // read end, close-on-exec
//     auto code = child->wait();                    // std::expected<int, std::error_code>
//     auto code = co_await child->async_wait();     // the same, awaited without a blocked thread
//
// Every descriptor the launcher opens for a child is close-on-exec, and the child closes every inherited
// descriptor above standard error before it starts, so a pipe of one child never leaks into another child
// and reaches end of stream once its writers are gone. Standard input is inherited.
//
// Exit codes: a process that exits reports its own code; one ended by `terminate()` reports 1 (the code the
// system's own termination gives on Windows); one ended by any other signal reports 128 + the signal number.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/types.h>

#include <asio/awaitable.hpp>

#include "platform/posix/unique_fd.hpp"

namespace platform {

// The descriptors this API hands out (the read ends of a child's pipes) and holds.
using OwnedFd = UniqueFd;

enum class Stdio {
  Inherit,  // the launcher's own stream
  Pipe,     // a pipe whose read end the launcher takes with take_stdout() / take_stderr()
  Null,     // /dev/null
};

struct ProcessSpec {
  // The program. A name without '/' is looked up in the launcher's PATH; a relative path with '/' is taken
  // relative to the launcher's current directory (not to `working_directory`).
  std::string program;
  // The arguments after the program, one entry per argument (argv[0] is `program`).
  std::vector<std::string> arguments;
  // Empty: the launcher's current directory.
  std::filesystem::path working_directory;
  // The child's whole environment, "NAME=value" entries in order.
  std::vector<std::string> environment;
  Stdio stdout_mode = Stdio::Inherit;
  Stdio stderr_mode = Stdio::Inherit;
};

// A started child. Move-only; not safe for concurrent use from several threads. Destroying it neither kills
// nor waits for the child (an exited child that was never waited for is reaped then).
class Process {
 public:
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }

  // The read end of the standard output / standard error pipe (once; invalid afterwards, or when the stream
  // was not piped). Close-on-exec; blocking mode.
  OwnedFd take_stdout() { return std::move(stdout_); }
  OwnedFd take_stderr() { return std::move(stderr_); }

  // A descriptor that becomes readable once the child has ended (it stays readable). Owned by the Process;
  // -1 when none could be made. Use it to wait without a blocked thread, then call wait() or try_wait().
  int exit_notify_fd() const { return pidfd_ ? pidfd_.get() : watcher_event_.get(); }

  // Ends the child at once (SIGKILL), this process only: processes it started itself are left alone. The
  // exit code is then reported as 1. Succeeds without effect once the child has been waited for.
  std::error_code terminate();

  // The exit code once the child has ended (reaping it); nullopt while it runs.
  std::expected<std::optional<int>, std::error_code> try_wait();
  // Blocks until the child ends; its exit code. Later calls return the same code.
  std::expected<int, std::error_code> wait();
  // As wait(), awaited on the awaiting coroutine's executor without a thread of its own blocked: the exit
  // notification descriptor is watched by the executor's reactor (a poll every 100 ms stands in only when the
  // system gave no descriptor). When this wait is itself cancelled (its cancellation slot, as when it loses an
  // `||` race) it ends with operation_aborted and the child is not reaped. The Process must stay alive and in
  // place until the wait has ended.
  asio::awaitable<std::expected<int, std::error_code>> async_wait();

 private:
  friend std::expected<Process, std::error_code> spawn(const ProcessSpec& spec);
  Process() = default;
  std::expected<std::optional<int>, std::error_code> reap(bool block);
  void let_go() noexcept;

  pid_t pid_ = -1;
  OwnedFd pidfd_;          // refers to the child: race-free signals, readable once it ended
  OwnedFd watcher_event_;  // without pidfd: an eventfd a watcher thread writes once the child ended
  OwnedFd stdout_;
  OwnedFd stderr_;
  bool terminated_ = false;
  std::optional<int> exit_code_;
};

// Starts the child. Errors: the system's (ENOENT for a missing program or working directory, EACCES, ...),
// std::errc::invalid_argument for an argument or environment entry holding a NUL byte or an empty program.
std::expected<Process, std::error_code> spawn(const ProcessSpec& spec);

// A copy of the launcher's own environment, "NAME=value" entries in order.
std::vector<std::string> current_environment();

// The exit code for a wait status: exit status as is; killed by terminate() (SIGKILL) -> 1; other signal ->
// 128 + signal number.
int exit_code_from_wait_status(int wait_status, bool terminated_by_us);

}  // namespace platform
