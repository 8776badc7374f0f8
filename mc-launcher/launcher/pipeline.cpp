/*
 * Turns the launch options into a running Java process. launch_game prepares the instance and
 * passes it to launch_prepared, which re-checks it, lets the hook add arguments, builds the
 * command line, logs a redacted copy and gives the real arguments to run_game_process. A stage
 * that returns an error ends the launch at that point. The order counts: the hook's arguments must
 * be in the params before these are moved into the arguments context, and the log line must be
 * made before the arguments are moved into the command.
 */
#include "mc-launcher/launcher/pipeline.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include "core/text/text.hpp"

#include "mc-launcher/launcher/game_process.hpp"
#include "mc-launcher/launcher/java_args.hpp"

namespace mcl {

namespace {

constexpr std::string_view kRedacted = "????????";

std::string join_with_spaces(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += items[i];
  }
  return out;
}

// The Java feature version the version document asks for ("javaVersion" -> "majorVersion").
std::optional<unsigned> required_java_version(const Json& version_json) {
  const Json* major = core::json::find(version_json, "/javaVersion/majorVersion");
  // A negative number, a fraction such as 17.5 or a string such as "17" is not an unsigned number
  // and counts as no requirement.
  if (major == nullptr || !major->is_number_unsigned()) return std::nullopt;
  const auto value = major->get<std::uint64_t>();
  // Checked on the 64-bit value before the cast. With a 32-bit unsigned, 4294967313 would
  // otherwise shrink to a plausible 17.
  if (value > 1000) return std::nullopt;
  return static_cast<unsigned>(value);
}

}  // namespace

LaunchParams collect_launch_params(const LaunchOptions& options) {
  LaunchParams params;
  params.data_dir = options.root_dir;
  params.auth = options.account;
  params.minecraft_version = options.minecraft_version;
  params.memory_min = options.min_memory;
  params.memory_max = options.max_memory;
  params.game_args = options.extra_game_args;
  params.jvm_args = options.jvm_args;
  params.instance_id = options.instance_name;
  params.client_jar = options.client_jar;
  params.window_width = options.width;
  params.window_height = options.height;
  params.block_game_services = options.block_account_services;
  return params;
}

void apply_hook_arguments(LaunchParams& params, const PreparedHookResult& result) {
  params.jvm_args.insert(params.jvm_args.end(), result.extra_jvm_args.begin(), result.extra_jvm_args.end());
  params.game_args.insert(params.game_args.end(), result.extra_game_args.begin(), result.extra_game_args.end());
}

std::vector<std::string> assemble_command_line(const LaunchArguments& launch, const ProfileArguments& profile) {
  std::vector<std::string> out;
  // The 1 is the slot of the main class; without one a single reserved place stays unused.
  out.reserve(launch.jvm_args.size() + launch.classpath_args.size() + profile.jvm.size() + 1 +
              launch.game_args.size() + profile.game.size());
  out.insert(out.end(), launch.jvm_args.begin(), launch.jvm_args.end());
  out.insert(out.end(), launch.classpath_args.begin(), launch.classpath_args.end());
  out.insert(out.end(), profile.jvm.begin(), profile.jvm.end());
  // The java command takes everything after the main class as arguments of the program, so JVM
  // arguments must all stand before this point and game arguments after it. launch_prepared
  // computes the index of this element from the same order, so a change here needs one there.
  if (launch.main_class) out.push_back(*launch.main_class);
  out.insert(out.end(), launch.game_args.begin(), launch.game_args.end());
  out.insert(out.end(), profile.game.begin(), profile.game.end());
  return out;
}

std::string redact_arguments(std::string_view text, const LaunchAccount& account, std::string_view root_dir,
                             std::span<const std::string> other_secrets) {
  std::string out(text);
  for (const std::string* secret :
       {&account.access_token, &account.client_token, &account.uuid, &account.xboxAccount.xuid}) {
    out = core::text::replace_all(std::move(out), *secret, kRedacted);
  }
  for (const auto& secret : other_secrets) out = core::text::replace_all(std::move(out), secret, kRedacted);
  // An empty root would make the pattern a lone "/" and strip every separator.
  if (!root_dir.empty()) out = core::text::replace_all(std::move(out), std::string(root_dir) + "/", "");
  return out;
}

std::string game_directory(const LaunchOptions& options) {
  if (!options.instance_name) return options.root_dir;
  // The name enters the path unchanged; run_launch_block has it checked by validate_launch_options
  // before the pipeline starts.
  return options.root_dir + "/instances/" + *options.instance_name;
}

core::Task<std::expected<void, LauncherError>> launch_game(std::shared_ptr<LaunchContext> context) {
  auto prepared =
      co_await prepare_instance(context->options, context->events, context->abort, context->settings.prepare);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  co_return co_await launch_prepared(std::move(context), std::move(*prepared));
}

core::Task<std::expected<void, LauncherError>> launch_prepared(std::shared_ptr<LaunchContext> context,
                                                               PreparedInstance prepared) {
  // This reference and the next point into the context, so they are for use only until the context
  // is moved into run_game_process in the last statement.
  const LaunchOptions& options = context->options;
  const EventSender& events = context->events;

  auto rechecked = co_await recheck_prepared_instance(options, events, context->abort, prepared);
  if (!rechecked) co_return std::unexpected(std::move(rechecked.error()));

  LaunchParams params = collect_launch_params(options);
  const std::string game_dir = game_directory(options);

  if (auto hook = take_prepared_hook(*context)) {
    PreparedHookArgs args{options.root_dir, game_dir, options.minecraft_version, options.account.uuid,
                          options.instance_name};
    // A plain call, not awaited: it runs on the launcher thread and holds up that thread's runtime
    // until it returns. An error from it ends the launch before any command line is built.
    auto result = (*hook)(std::move(args));
    if (!result) co_return std::unexpected(std::move(result.error()));
    apply_hook_arguments(params, *result);
  }

  const TargetPlatform& platform = context->settings.prepare.platform;
  // The params are moved away here, so a later change to them could not reach the command line.
  const ArgumentsContext arguments_context = new_arguments_context(std::move(params), platform);
  const Json* loader_profile = prepared.loader_profile ? &*prepared.loader_profile : nullptr;
  const LaunchArguments launch = build_launch_arguments(arguments_context, prepared.version_json, loader_profile);

  // Stays empty without a loader profile and then adds nothing to the command line, so both cases
  // share the code below.
  ProfileArguments profile;
  if (loader_profile != nullptr) {
    auto loader = resolve_loader_options(options, events, context->abort, platform);
    if (!loader) co_return std::unexpected(std::move(loader.error()));
    profile = read_profile_arguments(loader->loader_dir, loader->os_name, loader_profile, prepared.version_id);
  }
  std::vector<std::string> arguments = assemble_command_line(launch, profile);
  std::optional<std::size_t> main_class_index;
  if (launch.main_class) {
    // Follows the order in assemble_command_line. With 12 JVM arguments, 2 class-path arguments
    // and 3 profile JVM arguments, the main class is element 17, counted from zero.
    main_class_index = launch.jvm_args.size() + launch.classpath_args.size() + profile.jvm.size();
  }

  GameCommand command;
  command.java = options.java_path ? *options.java_path : prepared.java_path;
  // The hint is given only with the Java that preparation supplied; a path set in the options is
  // used without one.
  if (!options.java_path) command.java_version_hint = required_java_version(prepared.version_json);
  command.game_dir = game_dir;
  command.main_class_index = main_class_index;

  {
    std::error_code ignored;
    // A failure here does not stop the launch, and a directory that already exists is no error.
    std::filesystem::create_directories(game_dir, ignored);
  }

  // Collected from the finished command line, so that token values which are not account fields
  // are masked in the log line too.
  const std::vector<std::string> launch_tokens = launch_token_values(arguments);
  events.send(LauncherEvent::Log{"Launching with arguments " + redact_arguments(join_with_spaces(arguments),
                                                                                options.account, options.root_dir,
                                                                                launch_tokens)});

  // The process gets the unredacted arguments; the redaction above worked on a joined copy.
  command.arguments = std::move(arguments);
  co_return co_await run_game_process(std::move(context), std::move(command));
}

}  // namespace mcl
