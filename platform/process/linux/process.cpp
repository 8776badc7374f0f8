// Child processes on Linux: posix_spawn with close-on-exec pipes, a pidfd to wait and signal without races.

#include "platform/process/process.hpp"
#include "platform/posix/file_mask.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <thread>
#include <utility>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/eventfd.h>
// glibc 2.36's header lacks the C linkage wrapper.
extern "C" {
#include <sys/pidfd.h>
}
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere else

namespace platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// How often the end of a child is polled when the system gave no descriptor to wait on.
constexpr std::chrono::milliseconds kExitPollInterval{100};

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Releases a posix_spawn object on every return path.
template <class T, int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() = default;
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  ~SpawnObject() {
    if (initialised_) Destroy(&value_);
  }
  T* get() { return &value_; }
  void mark_initialised() { initialised_ = true; }

 private:
  T value_{};
  bool initialised_ = false;
};

using FileActions = SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_destroy>;

struct PipeEnds {
  OwnedFd read;
  OwnedFd write;
};

std::expected<PipeEnds, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return PipeEnds{OwnedFd(fds[0]), OwnedFd(fds[1])};
}

// Sets up one output stream of the child; the pipe's write end stays in `pipe` until the child started.
std::error_code plan_stream(FileActions& actions, Stdio mode, int target, std::optional<PipeEnds>& pipe) {
  switch (mode) {
    case Stdio::Inherit: return {};
    case Stdio::Null: {
      const int rc = ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", O_WRONLY, 0);
      return rc == 0 ? std::error_code{} : std::error_code(rc, std::system_category());
    }
    case Stdio::Pipe: {
      auto ends = make_pipe();
      if (!ends) return ends.error();
      // dup2 clears close-on-exec on the child's copy only.
      const int rc = ::posix_spawn_file_actions_adddup2(actions.get(), ends->write.get(), target);
      if (rc != 0) return {rc, std::system_category()};
      pipe = std::move(*ends);
      return {};
    }
  }
  return std::make_error_code(std::errc::invalid_argument);
}

// Without pidfd (old kernels, restrictive sandboxes): a watcher thread waits for the end of the child
// without reaping it and signals an eventfd, so the owner can still wait without blocking a thread of its
// own and the pid stays reserved until the owner reaps it.
OwnedFd start_exit_watcher(pid_t pid) {
  OwnedFd event(::eventfd(0, EFD_CLOEXEC));
  if (!event) return {};
  const int watcher_fd = ::fcntl(event.get(), F_DUPFD_CLOEXEC, 0);
  if (watcher_fd < 0) return {};
  try {
    std::thread([pid, watcher_fd] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
      }
      const std::uint64_t one = 1;
      [[maybe_unused]] const ssize_t n = ::write(watcher_fd, &one, sizeof one);
      ::close(watcher_fd);
    }).detach();
  } catch (...) {
    ::close(watcher_fd);
    return {};
  }
  return event;
}

}  // namespace

int exit_code_from_wait_status(int wait_status, bool terminated_by_us) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    if (terminated_by_us && sig == SIGKILL) return 1;
    return 128 + sig;
  }
  return wait_status;
}

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      watcher_event_(std::move(other.watcher_event_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      terminated_(other.terminated_),
      exit_code_(std::exchange(other.exit_code_, std::nullopt)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    let_go();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    watcher_event_ = std::move(other.watcher_event_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    terminated_ = other.terminated_;
    exit_code_ = std::exchange(other.exit_code_, std::nullopt);
  }
  return *this;
}

Process::~Process() { let_go(); }

void Process::let_go() noexcept {
  if (pid_ > 0 && !exit_code_) {
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

std::error_code Process::terminate() {
  if (pid_ <= 0 || exit_code_) return {};
  int rc = 0;
  if (pidfd_) {
    rc = ::pidfd_send_signal(pidfd_.get(), SIGKILL, nullptr, 0);
  } else {
    // Not yet reaped, so the pid still names our child.
    rc = ::kill(pid_, SIGKILL);
  }
  if (rc != 0) {
    if (errno == ESRCH) return {};
    return last_error();
  }
  terminated_ = true;
  return {};
}

std::expected<std::optional<int>, std::error_code> Process::reap(bool block) {
  if (exit_code_) return exit_code_;
  if (pid_ <= 0) return std::unexpected(std::make_error_code(std::errc::no_child_process));
  int status = 0;
  pid_t r = 0;
  do {
    r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(last_error());
  if (r == 0) return std::optional<int>{};
  exit_code_ = exit_code_from_wait_status(status, terminated_);
  return exit_code_;
}

std::expected<std::optional<int>, std::error_code> Process::try_wait() { return reap(false); }

std::expected<int, std::error_code> Process::wait() {
  auto r = reap(true);
  if (!r) return std::unexpected(r.error());
  return **r;
}

asio::awaitable<std::expected<int, std::error_code>> Process::async_wait() {
  // Already over (or reaped by an earlier wait): nothing to wait for.
  if (auto state = try_wait(); !state || *state) {
    if (!state) co_return std::unexpected(state.error());
    co_return **state;
  }
  auto executor = co_await asio::this_coro::executor;
  if (const int notify = exit_notify_fd(); notify >= 0) {
    // The reactor owns (and closes) a duplicate; the Process keeps its own descriptor.
    if (OwnedFd own(::fcntl(notify, F_DUPFD_CLOEXEC, 0)); own) {
      asio::posix::stream_descriptor watch(executor, own.release());
      asio::error_code ec;
      co_await watch.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return std::unexpected(std::error_code(ec));
      // The child has ended: reaping it does not block.
      if (!ec) co_return wait();
    }
  }
  asio::steady_timer timer(executor);
  for (;;) {
    auto state = try_wait();
    if (!state) co_return std::unexpected(state.error());
    if (*state) co_return **state;
    timer.expires_after(kExitPollInterval);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(std::error_code(ec));
  }
}

std::expected<Process, std::error_code> spawn(const ProcessSpec& spec) {
  const auto invalid = std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (spec.program.empty() || has_nul(spec.program)) return invalid;
  for (const auto& a : spec.arguments) {
    if (has_nul(a)) return invalid;
  }
  for (const auto& e : spec.environment) {
    if (has_nul(e)) return invalid;
  }
  if (has_nul(spec.working_directory.native())) return invalid;

  const bool search_path = spec.program.find('/') == std::string::npos;
  std::string program = spec.program;
  if (!search_path && program.front() != '/') {
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(ec);
    program = (here / program).string();
  }

  FileActions actions;
  if (int rc = ::posix_spawn_file_actions_init(actions.get()); rc != 0) {
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  actions.mark_initialised();

  std::optional<PipeEnds> out_pipe;
  std::optional<PipeEnds> err_pipe;
  if (auto ec = plan_stream(actions, spec.stdout_mode, STDOUT_FILENO, out_pipe)) return std::unexpected(ec);
  if (auto ec = plan_stream(actions, spec.stderr_mode, STDERR_FILENO, err_pipe)) return std::unexpected(ec);
  if (!spec.working_directory.empty()) {
    if (int rc = ::posix_spawn_file_actions_addchdir_np(actions.get(), spec.working_directory.c_str()); rc != 0) {
      return std::unexpected(std::error_code(rc, std::system_category()));
    }
  }
  // Nothing but the three standard streams crosses into the child, whatever the rest of the program left
  // inheritable.
  if (int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1); rc != 0) {
    return std::unexpected(std::error_code(rc, std::system_category()));
  }

  SpawnAttributes attributes;
  if (int rc = ::posix_spawnattr_init(attributes.get()); rc != 0) {
    return std::unexpected(std::error_code(rc, std::system_category()));
  }
  attributes.mark_initialised();
  // The child starts with no blocked signal and default dispositions, whatever this process set up.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(spec.arguments.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const auto& a : spec.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(spec.environment.size() + 1);
  for (const auto& e : spec.environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  // The child gets the user's own file-creation mask, not the launcher's private one.
  const int rc = with_user_file_mask([&] {
    return search_path
               ? ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data())
               : ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
  });
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));

  Process child;
  child.pid_ = pid;
  // Only the child keeps the write ends, so the read ends reach end of stream once it (and whatever it
  // passed them to) is gone.
  if (out_pipe) {
    out_pipe->write.reset();
    child.stdout_ = std::move(out_pipe->read);
  }
  if (err_pipe) {
    err_pipe->write.reset();
    child.stderr_ = std::move(err_pipe->read);
  }
  child.pidfd_.reset(::pidfd_open(pid, 0));
  if (!child.pidfd_) child.watcher_event_ = start_exit_watcher(pid);
  return child;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace platform
