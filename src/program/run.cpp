#include "src/program/run.hpp"

#include <spdlog/spdlog.h>

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include "core/fs/fs.hpp"
#include "core/runtime/runtime.hpp"
#include "platform/posix/file_mask.hpp"
#include "platform/shell/application.hpp"
#include "platform/shell/single_instance.hpp"
#include "src/app_cmds/restart.hpp"
#include "src/dispatch/dispatcher.hpp"
#include "src/program/assembly.hpp"
#include "src/program/shutdown.hpp"
#include "src/context/app_context.hpp"
#include "src/shell/access.hpp"
#include "src/shell/local_pages.hpp"

namespace app {


namespace {

constexpr int kFatalExitCode = 101;
constexpr std::size_t kContextStackBytes = 8u * 1024u * 1024u;

// ---- the generated context, built on a thread with a large stack before anything else ----

struct ContextJob {
  std::optional<shell::LocalPages> assets;
  const context::ContextSettings* settings = nullptr;
  std::expected<context::ApplicationContext, std::string> result = std::unexpected(std::string("not built"));
};

void* build_context_on_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = context::generated_context(std::move(*job->assets), *job->settings);
  } catch (const std::exception& e) {
    job->result = std::unexpected(std::string(e.what()));
  } catch (...) {
    job->result = std::unexpected(std::string("unknown failure"));
  }
  return nullptr;
}

// Runs the context build on its own thread with an 8 MiB stack and waits for it. A failure is a fault of the
// build's own data: it is said on stderr and the program ends with 101, before any window.
std::expected<context::ApplicationContext, int> build_on_own_thread(shell::LocalPages assets,
                                                                    const context::ContextSettings& settings) {
  ContextJob job;
  job.assets.emplace(std::move(assets));
  job.settings = &settings;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread{};
  const int err = pthread_create(&thread, &attr, &build_context_on_thread, &job);
  pthread_attr_destroy(&attr);
  if (err != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(err));
    return std::unexpected(kFatalExitCode);
  }
  pthread_setname_np(thread, "context-build");
  pthread_join(thread, nullptr);
  if (!job.result) {
    std::fprintf(stderr, "le contexte genere de l'application a echoue pendant sa creation : %s\n",
                 job.result.error().c_str());
    return std::unexpected(kFatalExitCode);
  }
  return std::move(*job.result);
}

// The caller of a page call or the page of a window, as the access tables see it.
context::Caller caller_of(const platform::shell::CallerOrigin& origin) {
  return context::Caller{origin.local, origin.origin};
}

// The data and cache folders hold tokens, cookies and web storage: they are made owner-only before anything
// is written into them (the file-creation mask does the same for everything created below them).
void make_private_folders() {
  platform::make_created_files_private();
  for (const auto& folder : {shell::app_data_dir(), shell::app_cache_dir()}) {
    if (!folder) continue;
    if (auto made = core::fs::create_private_directories(*folder); !made) {
      std::fprintf(stderr, "[boot] dossier %s impossible a creer : %s\n", folder->c_str(), made.error().message().c_str());
    }
  }
}

std::vector<std::string> argument_list(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return args;
}

std::string working_folder() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Starts the program again in place, with the same arguments: the file now at the executable's path, so an
// update installed over the running program starts in its new version. Returns only on failure.
void start_again(const std::vector<std::string>& args) {
  if (auto started = reexec_self(args); !started) {
    std::fprintf(stderr, "redemarrage impossible : %s\n", started.error().c_str());
  }
}

// How one run ended: the exit code, and whether the program is to start again.
struct Ending {
  int code = 0;
  bool restart = false;
};

// Everything up to the end of step 4; the runtimes stop and join their threads as it returns.
Ending run_and_shut_down(RunOptions& options, const std::vector<std::string>& args) {
  // The single-instance guard comes first: a second start hands over and ends here.
  platform::shell::SingleInstanceOptions guard_options;
  guard_options.identifier = std::string(shell::kIdentifier);
  auto guard = platform::shell::acquire_single_instance(guard_options, args, working_folder());
  if (!guard) {
    std::fprintf(stderr, "[boot] instance unique impossible a garantir : %s\n", guard.error().c_str());
    return {.code = 1};
  }
  if (guard->handed_over) return {.code = 0};

  // The program's runtimes: they outlive everything below, and stop and join their threads as this returns.
  core::Runtimes runtimes;

  auto app_context = build_on_own_thread(shell::LocalPages(options.frontend),
                                         context::ContextSettings{.frontend = options.frontend,
                                                                  .updater = options.updater,
                                                                  .version = {},
                                                                  .catalogue_data = options.catalogue_data,
                                                                  .capabilities_data = options.capabilities_data});
  if (!app_context) return {.code = app_context.error()};
  const context::AccessAuthority& access = app_context->access;

  make_private_folders();

  // The application. Page calls reach the dispatcher once the access check has admitted them.
  std::optional<Dispatcher> dispatcher;
  platform::shell::ApplicationOptions shell_options;
  if (auto data_dir = shell::app_data_dir()) shell_options.data_dir = *data_dir / "webview";
  if (auto cache_dir = shell::app_cache_dir()) shell_options.cache_dir = *cache_dir / "webview";
  shell_options.local_scheme = std::string(shell::kLocalScheme);
  shell_options.desktop_id = std::string(shell::kIdentifier);
  shell_options.local_resources = [pages = &app_context->assets](std::string_view path) { return pages->find(path); };
  shell_options.default_window_icon = app_context->default_window_icon;
  // Every page call, and every delivery of an event, asks the access tables; the window's label comes from the
  // shell's records and the origin from the engine.
  shell::RefusedCallLog refused_calls;
  shell_options.access_check = [&access, refused = &refused_calls](const platform::shell::CallContext& call) {
    const bool allowed =
        access.check_command_access(call.command, call.window_label, call.webview_label, caller_of(call.origin))
            .has_value();
    if (!allowed) refused->note(call);
    return allowed;
  };
  shell_options.event_access = [&access](const platform::shell::CallContext& page) {
    return access.check_command_access(page.command, page.window_label, page.webview_label, caller_of(page.origin))
        .has_value();
  };
  std::shared_ptr<ShellApp> app;
  shell_options.command_handler = [&dispatcher, &app](platform::shell::CommandCall&& call) -> bool {
    if (!dispatcher) return false;
    Call dispatched;
    dispatched.command = std::move(call.command);
    if (auto* text = std::get_if<std::string>(&call.args)) {
      dispatched.arguments = CallArguments::json_text(std::move(*text));
    } else {
      dispatched.arguments = CallArguments::bytes(std::move(std::get<platform::shell::RawBody>(call.args)));
    }
    dispatched.window_label = std::move(call.window_label);
    dispatched.app = app;
    dispatched.reply = [reply = call.reply](CallReply answer) {
      if (answer.resolved()) {
        reply.resolve(std::move(answer.json));
      } else {
        reply.reject(std::move(answer.json));
      }
    };
    return dispatcher->invoke_handler(std::move(dispatched));
  };
  shell_options.exit_when_last_window_closed = true;
  shell_options.console_to_stdout = options.console_to_stdout;
  auto platform_app = platform::shell::Application::create(std::move(shell_options));
  if (!platform_app) {
    std::fprintf(stderr, "l'application n'a pas pu demarrer : %s\n", platform_app.error().c_str());
    return {.code = kFatalExitCode};
  }
  app = std::make_shared<ShellApp>(**platform_app);

  // Every area, assembled in the setup order; then the dispatcher with their bodies.
  // The front-end address is judged the way the front end's first call will be.
  auto frontend_admitted = [&access](std::string_view origin) {
    return access.check_command_access("frontend_ready", shell::kMainWindowLabel, shell::kMainWindowLabel,
                                       context::Caller{false, origin})
        .has_value();
  };
  // The self-updater works from the context's updater settings, the one place they are set.
  UpdateOptions update = options.update;
  update.updater.settings = app_context->configuration.updater;
  Assembly assembly(*app, AssemblyOptions{.frontend = options.frontend,
                                          .frontend_admitted = std::move(frontend_admitted),
                                          .backend = options.backend,
                                          .front_signer = options.front_signer,
                                          .signin = options.signin,
                                          .discord = options.discord,
                                          .watchdog_delay = options.watchdog_delay,
                                          .fallback_delay = options.fallback_delay,
                                          .tray_facility = options.tray_facility,
                                          .game = options.game,
                                          .update = std::move(update)});
  CommandBodies bodies;
  assembly.fill(bodies);
  if (options.adjust_bodies) options.adjust_bodies(bodies);
  dispatcher.emplace(bodies);

  // A second start: its job runs on the UI thread only while the application and its shell are there.
  guard->instance->listen([weak = std::weak_ptr<ShellApp>(app), &assembly](platform::shell::SecondLaunch launch) {
    if (auto shared = weak.lock()) {
      shared->run_on_ui_thread([&assembly, launch = std::move(launch)](AppHandle&) {
        assembly.on_second_instance(launch);
      });
    }
  });

  std::optional<std::string> setup_error;
  const int code = (*platform_app)->run([&] {
    Setup setup{.app = app,
                .args = args,
                .clock = options.clock,
                .data_dir = shell::app_data_dir()};
    if (auto done = assembly.setup(setup); !done) {
      setup_error = done.error();
      app->exit(kFatalExitCode);
      return;
    }
    if (options.after_setup) options.after_setup(*app);
  });

  // The shutdown, in its written order (run.hpp, shutdown.hpp).
  shut_down(assembly, *dispatcher, *app, [&] {
    // The single-instance guard goes first: its listener thread is joined and its lock released (the store is
    // flushed, so a new start may take over); its queued jobs are dropped once the handle lets go of the shell.
    // Then the windows, their web views and the GTK application.
    guard->instance.reset();
    app->release_shell();
    platform_app->reset();
  });

  if (setup_error) {
    std::fprintf(stderr, "le demarrage a echoue : %s\n", setup_error->c_str());
    return {.code = kFatalExitCode};
  }
  // The last line of a run that ended on its own terms: a log without it ended otherwise (a crash, a kill).
  const bool restart = app->restart_requested();
  if (restart) {
    spdlog::info("[boot] arret du launcher pour redemarrage");
  } else {
    spdlog::info("[boot] arret du launcher (code {})", code);
  }
  if (auto logger = spdlog::default_logger()) logger->flush();
  return {.code = code, .restart = restart};
}

}  // namespace

int run(RunOptions options, int argc, char** argv) {
  const auto args = argument_list(argc, argv);
  const Ending ending = run_and_shut_down(options, args);
  // 5. Exit, or start again: only now, with the store flushed, the shell gone and every runtime thread joined.
  if (ending.restart) {
    if (options.before_restart) options.before_restart();
    start_again(args);
  }
  return ending.code;
}

}  // namespace app
