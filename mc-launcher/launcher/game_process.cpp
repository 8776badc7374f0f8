#include "mc-launcher/launcher/game_process.hpp"

#include <array>
#include <atomic>
#include <exception>
#include <variant>

#include <fcntl.h>
#include <unistd.h>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/text/utf8.hpp"
#include "mc-launcher/launcher/java_args.hpp"
#include "platform/process/process.hpp"

namespace mcl {

namespace {

// How often the end of the game is polled when the system gives no descriptor to wait on.
constexpr std::chrono::milliseconds kExitPollInterval{100};

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// One output pipe of the game, read by one relay task.
struct OutputRelay {
  OutputRelay(asio::any_io_executor ex, int fd) : stream(std::move(ex), fd) {}
  asio::posix::stream_descriptor stream;
};

// Tells the stage when both relays have ended.
struct RelayGroup {
  std::atomic<int> running{0};
  core::CancellationToken done;
  std::vector<std::shared_ptr<OutputRelay>> relays;

  void finished_one() {
    if (running.fetch_sub(1) == 1) done.cancel();
  }
  // Ends the relays that are still reading (their pending read completes at once).
  void stop_all() {
    for (const auto& relay : relays) {
      asio::error_code ignored;
      relay->stream.close(ignored);
    }
  }
};

// Reads the pipe in chunks of at most kOutputChunkBytes and sends each chunk as one Log event, decoded as
// UTF-8 with replacement characters. Ends at end of stream, at a read error, or when the stage closes the
// pipe after the drain limit.
core::Task<void> pump_game_output(std::shared_ptr<OutputRelay> relay, EventSender events) {
  std::vector<char> buffer(kOutputChunkBytes);
  for (;;) {
    asio::error_code ec;
    const std::size_t n =
        co_await relay->stream.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) events.send(LauncherEvent::Log{decode_utf8_lossy(std::string_view(buffer.data(), n))});
    if (ec || n == 0) break;
  }
  asio::error_code ignored;
  relay->stream.close(ignored);
}

// Waits for the end of the process and reaps it: its exit code, or the error of the wait. When this wait is
// itself cancelled (it lost a race), it ends with operation_aborted without reaping.
core::Task<std::expected<int, std::error_code>> wait_for_exit(platform::Process& process, core::Clock& clock) {
  auto executor = co_await asio::this_coro::executor;
  // Already over (or reaped by an earlier wait that lost its race): nothing to wait for.
  if (auto state = process.try_wait(); !state || *state) {
    if (!state) co_return std::unexpected(state.error());
    co_return **state;
  }
  if (const int notify = process.exit_notify_fd(); notify >= 0) {
    const int own = ::fcntl(notify, F_DUPFD_CLOEXEC, 0);
    if (own >= 0) {
      asio::posix::stream_descriptor watch(executor, own);
      asio::error_code ec;
      co_await watch.async_wait(asio::posix::descriptor_base::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted) co_return std::unexpected(std::error_code(ec));
      // The process has ended: reaping it does not block.
      if (!ec) co_return process.wait();
    }
  }
  for (;;) {
    auto state = process.try_wait();
    if (!state) co_return std::unexpected(state.error());
    if (*state) co_return **state;
    if (!co_await clock.sleep_for(kExitPollInterval)) {
      co_return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
  }
}

// Which of the three waits of a running game ended first.
enum class GameWaitOutcome { Exited, Killed, Aborted };

struct WaitResult {
  GameWaitOutcome outcome = GameWaitOutcome::Exited;
  std::expected<int, std::error_code> exit;  // only for Exited
};

// Whichever comes first: the end of the process, the kill token, the abort token.
core::Task<WaitResult> wait_exit_or_cancel(platform::Process& process, core::Clock& clock,
                                           const core::CancellationToken& kill, const core::CancellationToken& abort) {
  using namespace asio::experimental::awaitable_operators;
  auto exit_wait = wait_for_exit(process, clock);
  auto kill_wait = kill.wait();
  auto abort_wait = abort.wait();
  auto race = (std::move(exit_wait) || std::move(kill_wait)) || std::move(abort_wait);
  auto first = co_await std::move(race);
  WaitResult result{GameWaitOutcome::Exited, std::unexpected(std::error_code())};
  switch (first.index()) {
    case 0: result.exit = std::move(std::get<0>(first)); break;
    case 1: result.outcome = GameWaitOutcome::Killed; break;
    default: result.outcome = GameWaitOutcome::Aborted; break;
  }
  co_return result;
}

std::optional<std::int32_t> exit_code_of(const std::expected<int, std::error_code>& exit) {
  if (!exit) return std::nullopt;
  return static_cast<std::int32_t>(*exit);
}

}  // namespace

bool is_java_options_variable(std::string_view name) {
  return ascii_iequals(name, "_JAVA_OPTIONS") || ascii_iequals(name, "JAVA_TOOL_OPTIONS") ||
         ascii_iequals(name, "JDK_JAVA_OPTIONS");
}

std::vector<std::string> game_environment(std::vector<std::string> inherited,
                                          const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  out.reserve(inherited.size() + extra.size());
  for (auto& entry : inherited) {
    if (!is_java_options_variable(entry_name(entry))) out.push_back(std::move(entry));
  }
  for (const auto& [name, value] : extra) {
    if (name.empty() || name.find('=') != std::string::npos || is_java_options_variable(name)) continue;
    std::string entry = name + "=" + value;
    bool replaced = false;
    for (auto& existing : out) {
      if (entry_name(existing) == name) {
        existing = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(std::move(entry));
  }
  return out;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  return core::text::to_utf8_lossy(bytes, core::text::Replacement::per_sequence);
}

core::Task<std::expected<void, LauncherError>> run_game_process(std::shared_ptr<LaunchContext> context,
                                                                GameCommand command) {
  const EventSender& events = context->events;
  core::Clock& clock = *context->settings.clock;
  auto executor = co_await asio::this_coro::executor;

  const std::string step = emit_step_start(events, "JVM spawn", "spawn");

  std::optional<unsigned> java_version = java_feature_version(command.java);
  if (!java_version) java_version = command.java_version_hint;
  auto arguments = protect_game_arguments(std::move(command.arguments), context->options.account, java_version,
                                          java_argument_file_folder(), command.main_class_index);
  if (!arguments) co_return std::unexpected(LauncherError::process(arguments.error().message()));

  platform::ProcessSpec spec;
  spec.program = command.java;
  spec.arguments = std::move(arguments->command_line);
  spec.working_directory = command.game_dir;
  spec.environment = game_environment(platform::current_environment(), context->options.env_vars);
  spec.stdout_mode = platform::Stdio::Pipe;
  spec.stderr_mode = platform::Stdio::Pipe;
  auto child = platform::spawn(spec);
  if (!child) co_return std::unexpected(LauncherError::process(child.error().message()));

  const std::uint32_t pid = child->id();
  emit_step_end(events, step, std::nullopt, nlohmann::json{{"pid", pid}});
  events.send(LauncherEvent::GameStarted{pid});

  // Standard output first, then standard error, each with a sender of its own.
  auto group = std::make_shared<RelayGroup>();
  std::array<platform::OwnedFd, 2> pipes{child->take_stdout(), child->take_stderr()};
  for (auto& pipe : pipes) {
    if (!pipe) continue;
    try {
      group->relays.push_back(std::make_shared<OutputRelay>(executor, pipe.get()));
      pipe.release();
    } catch (const std::exception&) {
      // The pipe is closed with `pipe`; its output is lost, the game still runs.
    }
  }
  group->running.store(static_cast<int>(group->relays.size()));
  if (group->relays.empty()) group->done.cancel();
  for (const auto& relay : group->relays) {
    asio::co_spawn(executor, pump_game_output(relay, events), [group](std::exception_ptr) { group->finished_one(); });
  }

  WaitResult waited = co_await wait_exit_or_cancel(*child, clock, context->kill, context->abort);
  std::optional<std::int32_t> exit_code;
  if (waited.outcome == GameWaitOutcome::Exited) {
    exit_code = exit_code_of(waited.exit);
  } else {
    // A failed request changes nothing: the wait below still sees the end of the process.
    [[maybe_unused]] const std::error_code ignored = child->terminate();
    exit_code = exit_code_of(co_await wait_for_exit(*child, clock));
  }
  if (arguments->file) arguments->file->remove();
  events.send(LauncherEvent::Finished{exit_code, waited.outcome == GameWaitOutcome::Aborted});

  // What the game wrote before it ended is still relayed; whatever outlived it gets a bounded time.
  const bool drain_expired = co_await clock.sleep_for(context->settings.output_drain_limit, group->done);
  if (drain_expired) {
    group->stop_all();
    co_await group->done.wait();
  }
  co_return std::expected<void, LauncherError>{};
}

}  // namespace mcl
