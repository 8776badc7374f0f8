#include "mc-launcher/launcher/game_process.hpp"

#include <atomic>

#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "core/process/process.hpp"
#include "core/text/utf8.hpp"
#include "mc-launcher/launcher/java_args.hpp"
#include "platform/process/process.hpp"

namespace mcl {

namespace {

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view entry_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// One token for the two requests that stop a running game, remembering which came first: the kill token ends
// the game as a stop, the abort token as an abort. Registered callbacks point at this object: keep it in place.
class StopRequests {
 public:
  StopRequests(const core::CancellationToken& kill, const core::CancellationToken& abort)
      : on_kill_(kill.on_cancel([this] { stop(false); })), on_abort_(abort.on_cancel([this] { stop(true); })) {}
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  const core::CancellationToken& token() const { return token_; }
  // True when the abort token was the first of the two.
  bool aborted() const { return first_.load() == kAbort; }

 private:
  static constexpr int kNone = 0, kKill = 1, kAbort = 2;
  void stop(bool abort) {
    int none = kNone;
    first_.compare_exchange_strong(none, abort ? kAbort : kKill);
    token_.cancel();
  }

  core::CancellationToken token_;
  std::atomic<int> first_{kNone};
  core::CancelRegistration on_kill_;
  core::CancelRegistration on_abort_;
};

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

  // Standard output first, then standard error, each with a sender of its own, each passing on whole lines
  // so that the two streams never splice a line (and a secret in it) together.
  auto relay = [events](std::string text) { events.send(LauncherEvent::Log{std::move(text)}); };
  core::OutputRelays output(executor, *child, std::move(relay), core::OutputCut{true, kMaxOutputLine});

  const StopRequests stops(context->kill, context->abort);
  const core::ChildExit end = co_await core::wait_or_kill(*child, stops.token());
  if (arguments->file) arguments->file->remove();

  // What the game wrote before it ended is relayed first, its last unfinished lines included; whatever outlived
  // it gets a bounded time. Finished is the last word of the game.
  co_await output.drain(clock, context->settings.output_drain_limit);
  events.send(LauncherEvent::Finished{exit_code_of(end.code), end.cancelled && stops.aborted()});
  co_return std::expected<void, LauncherError>{};
}

}  // namespace mcl
