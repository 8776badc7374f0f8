#include "src/program/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/fs/fs.hpp"
#include "core/log/log.hpp"
#include "core/text/utf8.hpp"
#include "platform/posix/file_mask.hpp"
#include "platform/protect/protect.hpp"
#include "platform/shell/application.hpp"
#include "platform/shell/notifications.hpp"
#include "platform/shell/single_instance.hpp"
#include "platform/shell/ui_queue.hpp"
#include "src/app_cmds/restart.hpp"
#include "src/db/db_bodies.hpp"
#include "src/dispatch/dispatcher.hpp"
#include "src/shell/access.hpp"
#include "src/shell/local_pages.hpp"
#include "src/store/operations.hpp"
#include "src/tray/tray.hpp"

namespace app {

namespace {

constexpr int kFatalExitCode = 101;
constexpr std::size_t kContextStackBytes = 8u * 1024u * 1024u;

// ---- the generated context: the local pages and the access check, built on a thread with a large stack ----

struct GeneratedContext {
  shell::LocalPages pages;
  shell::AccessPolicy access;
};

struct ContextJob {
  const shell::FrontendSettings* frontend = nullptr;
  std::optional<GeneratedContext> result;
};

void* build_context_on_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    auto access = shell::AccessPolicy::for_frontend(*job->frontend);
    if (access) job->result.emplace(GeneratedContext{shell::LocalPages(*job->frontend), std::move(*access)});
  } catch (...) {
    job->result.reset();
  }
  return nullptr;
}

// Runs the context build on its own thread with an 8 MiB stack and waits for it.
std::expected<GeneratedContext, int> generated_context(const shell::FrontendSettings& frontend) {
  ContextJob job;
  job.frontend = &frontend;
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
    std::fprintf(stderr, "le contexte genere de l'application a echoue pendant sa creation\n");
    return std::unexpected(kFatalExitCode);
  }
  return std::move(*job.result);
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

// What an earlier version (or a hand) left readable by others in those folders is narrowed, with one line.
void narrow_private_folders() {
  std::size_t narrowed = 0;
  for (const auto& folder : {shell::app_data_dir(), shell::app_cache_dir()}) {
    if (folder) narrowed += core::fs::restrict_to_owner(*folder);
  }
  if (narrowed > 0) {
    spdlog::warn("[boot] droits d'acces restreints au seul utilisateur pour {} element(s) des dossiers de donnees "
                 "et de cache",
                 narrowed);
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

// Says once, in the log and on stderr, when the front end's calls are going to be refused or when its address
// cannot be loaded at all. Returns whether the address can be loaded.
bool report_frontend_address(const shell::FrontendSettings& frontend, const std::string& url, bool from_environment) {
  const auto access = shell::AccessPolicy::for_frontend(frontend);
  const auto check = access ? access->check_frontend(url) : shell::FrontendAddressCheck{};
  if (auto warning = shell::frontend_warning(check, from_environment)) {
    spdlog::warn("{}", *warning);
    std::fprintf(stderr, "%s\n", warning->c_str());
  }
  return check.verdict != shell::FrontendVerdict::Invalid;
}

}  // namespace

std::optional<std::string> usable_value(const char* raw) {
  if (raw == nullptr) return std::nullopt;
  const std::string_view text(raw);
  bool blank = true;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = core::text::next_code_point(text, i);
    if (!cp) return std::nullopt;
    if (!core::text::is_white_space(*cp)) blank = false;
  }
  if (blank) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> usable_variable(const char* name) { return usable_value(std::getenv(name)); }

bool started_hidden(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--hidden") return true;
  }
  return false;
}

std::expected<void, std::string> setup_hook(const std::shared_ptr<ShellApp>& app, const RunOptions& options,
                                            const std::vector<std::string>& args) {
  CORV_DCHECK_ON_UI_THREAD();
  const StartupSeams& seams = options.seams;
  core::Clock& clock = options.clock != nullptr ? *options.clock : core::real_clock();

  // 1-2. The log file, then the start line. Where the file is goes to stderr, the first place a Linux user
  // looks at when a desktop program misbehaves.
  if (auto data_dir = shell::app_data_dir()) {
    core::log::init_logger(*data_dir);
    if (core::log::file_logger_installed()) {
      std::fprintf(stderr, "[boot] journal : %s\n", (*data_dir / "logs" / "main.log").c_str());
    }
  }
  spdlog::info("demarrage {} v{}", shell::kProductName, app->version());
  narrow_private_folders();

  // 3. Presence.
  if (seams.manage_presence) seams.manage_presence(*app);

  // 4. The device-key folder.
  if (auto data_dir = shell::app_data_dir(); data_dir && seams.set_device_key_folder) {
    seams.set_device_key_folder(*data_dir);
  }

  // 5. The store.
  {
    const auto data_dir = shell::app_data_dir();
    const std::filesystem::path store_path =
        data_dir ? *data_dir / store::kStoreFileName : std::filesystem::path(store::kStoreFileName);
    auto protector = platform::make_user_data_protector({.data_dir = data_dir.value_or(std::filesystem::path("."))});
    app->states().manage(std::make_shared<StoreState>(store::store_load(store_path, std::move(protector))));
  }

  // 6-9. Heartbeat, update state and its hourly check, tray and game states.
  if (seams.start_heartbeat) seams.start_heartbeat(app);
  if (seams.manage_update_state) seams.manage_update_state(*app);
  if (seams.start_hourly_update_check) seams.start_hourly_update_check(app);
  if (seams.manage_tray_state) seams.manage_tray_state(*app);
  if (seams.manage_game_state) seams.manage_game_state(*app);

  // 10-11. The tracer and its "boot" session.
  std::function<void()> close_boot_session;
  if (seams.open_boot_session) {
    bool deep_mode = false;
    if (auto store = app->states().get<StoreState>()) {
      auto guard = core::lock_or_recover(*store);
      deep_mode = store::get_config_value(*guard, "perf_deep_mode") == "true";
    }
    close_boot_session = seams.open_boot_session(*app, deep_mode);
  }

  // 12-13. The addresses.
  const EndpointVariables variables{usable_variable("CORV_BACKEND_URL"), usable_variable("CORV_FRONTEND_URL")};
  const std::string frontend_url = seams.choose_endpoints
                                       ? seams.choose_endpoints(variables)
                                       : variables.frontend.value_or(options.frontend.primary_url);
  const bool frontend_loadable =
      report_frontend_address(options.frontend, frontend_url, variables.frontend == frontend_url);

  // 14. ResilienceState.
  app->states().manage(std::make_shared<ResilienceState>(ResilienceState{frontend_url}));

  // 15. The start-up gate.
  if (started_hidden(args)) {
    spdlog::info("demarrage automatique (--hidden) : pas d ecran de demarrage");
    app->states().manage(SplashState::hidden_start());
  } else {
    spdlog::info("marque sans ecran de demarrage : la fenetre principale s affiche des que l interface repond");
    app->states().manage(SplashState::normal_start());
  }

  // 16. The start-up update.
  if (seams.start_startup_update) seams.start_startup_update(app);

  // 17. The main window, hidden, on a blank page, with its two start-up scripts.
  const bool front_gate = static_cast<bool>(seams.start_front_gate);
  platform::shell::WindowOptions window;
  window.label = std::string(splash::kMainWindow);
  window.url = "about:blank";
  window.title = std::string(shell::kProductName);
  window.width = 1280;
  window.height = 800;
  window.visible = false;
  window.decorations = false;
  window.centered = true;
  window.background = platform::shell::Rgba{13, 15, 20, 255};
  // An address that cannot be loaded is not handed to the pages either: the offline page then knows that
  // retrying cannot help.
  window.init_scripts = {icons::build_frontend_url_script(frontend_loadable ? frontend_url : "", front_gate),
                         icons::build_brand_script(shell::logo_data_url(), std::nullopt)};
  auto created = app->platform().create_window(std::move(window));
  if (!created) return std::unexpected(created.error().message);
  auto main = app->get_window(splash::kMainWindow);

  // 18. The front gate, or straight to the front end; the offline page at once when its address is invalid.
  if (!frontend_loadable) {
    (void)main->navigate(app->local_url(shell::kOfflinePagePath));
  } else if (front_gate) {
    seams.start_front_gate(app, main, frontend_url);
  } else {
    (void)main->navigate(frontend_url);
  }

  // 19. The start-up watchdog.
  app->tasks().spawn([app, &clock, delay = options.watchdog_delay] {
    return resilience::startup_watchdog_task(app, clock, delay);
  });

  // 20. The main window's events.
  (*created)->on_event([app, main, seams](const platform::shell::WindowEvent& event) {
    on_window_event(*app, *main, event, seams);
  });

  // 21. The start-up fallback.
  app->tasks().spawn([app, &clock, delay = options.fallback_delay] {
    return splash::splash_fallback_task(app, clock, delay);
  });

  // 22. The tray.
  if (seams.build_tray) {
    if (auto built = seams.build_tray(*app); !built) return std::unexpected(built.error());
  }

  // 23. The icons.
  apply_icons(*app, icons::main_window_theme(*app), seams);

  // 24-25.
  if (close_boot_session) close_boot_session();
  spdlog::info("fenetre principale prete");
  return {};
}

int run(RunOptions options, int argc, char** argv) {
  const auto args = argument_list(argc, argv);

  // The single-instance guard comes first: a second start hands over and ends here.
  platform::shell::SingleInstanceOptions guard_options;
  guard_options.identifier = std::string(shell::kIdentifier);
  auto guard = platform::shell::acquire_single_instance(guard_options, args, working_folder());
  if (!guard) {
    std::fprintf(stderr, "[boot] instance unique impossible a garantir : %s\n", guard.error().c_str());
    return 1;
  }
  if (guard->handed_over) return 0;

  // The program's runtimes: they outlive everything below, and stop when run() returns.
  core::Runtimes runtimes;

  // The command dispatcher with the bodies of this build.
  CommandBodies bodies;
  add_store_bodies(bodies.store);
  splash::add_gate_bodies(bodies.gate);
  if (options.seams.fill_command_bodies) options.seams.fill_command_bodies(bodies);
  Dispatcher dispatcher(bodies);

  auto context = generated_context(options.frontend);
  if (!context) return context.error();

  make_private_folders();

  // The application. Page calls reach the dispatcher once the access check has admitted them.
  std::shared_ptr<ShellApp> app;
  platform::shell::ApplicationOptions shell_options;
  if (auto data_dir = shell::app_data_dir()) shell_options.data_dir = *data_dir / "webview";
  if (auto cache_dir = shell::app_cache_dir()) shell_options.cache_dir = *cache_dir / "webview";
  shell_options.local_scheme = std::string(shell::kLocalScheme);
  shell_options.desktop_id = std::string(shell::kIdentifier);
  shell_options.local_resources = [pages = &context->pages](std::string_view path) { return pages->find(path); };
  shell::RefusedCallLog refused_calls;
  shell_options.access_check = [access = &context->access,
                                refused = &refused_calls](const platform::shell::CallContext& call) {
    const bool allowed = access->allows(call);
    if (!allowed) refused->note(call);
    return allowed;
  };
  shell_options.command_handler = [&dispatcher, &app](platform::shell::CommandCall&& call) -> bool {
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
    return dispatcher.invoke_handler(std::move(dispatched));
  };
  shell_options.exit_when_last_window_closed = true;
  shell_options.console_to_stdout = options.console_to_stdout;
  auto platform_app = platform::shell::Application::create(std::move(shell_options));
  if (!platform_app) {
    std::fprintf(stderr, "l'application n'a pas pu demarrer : %s\n", platform_app.error().c_str());
    return kFatalExitCode;
  }
  app = std::make_shared<ShellApp>(**platform_app);
  app->states().manage(std::shared_ptr<platform::shell::Notifier>(
      platform::shell::make_desktop_notifier(std::string(shell::kProductName))));
  if (options.seams.manage_session_state) options.seams.manage_session_state(app->states());

  guard->instance->listen([weak = std::weak_ptr<ShellApp>(app)](platform::shell::SecondLaunch launch) {
    if (auto shared = weak.lock()) {
      shared->run_on_ui_thread([launch = std::move(launch)](AppHandle& ui) { on_second_instance(ui, launch); });
    }
  });

  std::optional<std::string> setup_error;
  const int code = (*platform_app)->run([&] {
    if (auto done = setup_hook(app, options, args); !done) {
      setup_error = done.error();
      app->exit(kFatalExitCode);
      return;
    }
    if (options.after_setup) options.after_setup(*app);
  });

  // The exit event: a running game is stopped whichever way the loop ended.
  if (options.seams.quit_active_launch) options.seams.quit_active_launch(*app);

  // The calls and the tasks still running end before the shell goes.
  dispatcher.close();
  dispatcher.wait();
  app->tasks().cancel_and_wait();

  // The notification-area icon belongs to this thread's toolkit: it goes now, not with whichever task lets go
  // of the application last.
  if (auto tray = app->states().get<TrayState>()) {
    std::shared_ptr<platform::tray::TrayIcon> icon = std::move(*core::lock_or_recover(tray->tray));
    icon.reset();
  }

  if (setup_error) {
    std::fprintf(stderr, "le demarrage a echoue : %s\n", setup_error->c_str());
    return kFatalExitCode;
  }
  const bool restart = app->restart_requested();
  guard->instance.reset();
  if (restart) {
    if (options.seams.start_again) {
      options.seams.start_again(args);
    } else {
      start_again(args);
    }
  }
  return code;
}

}  // namespace app
