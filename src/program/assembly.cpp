/*
 * Builds the launcher's modules as members, connects them through references and callbacks, and
 * drives them from start-up to shutdown. The constructor only wires; fill() hands out the command
 * bodies, and setup() starts the modules in the order of setup_order() before running the closing
 * steps. cancel() and stop() walk that same list backwards, so a module added there takes part in
 * all three. Many callbacks capture this, so the assembly must outlive whatever holds them.
 */
#include "src/program/assembly.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/check/check.hpp"
#include "platform/shell/ui_queue.hpp"
#include "src/app_cmds/app_commands.hpp"
#include "src/autostart/startup_commands.hpp"
#include "src/cleanup/cleanup.hpp"
#include "src/window_cmds/window_commands.hpp"

namespace app {

namespace {

// The file this process runs; empty when it cannot be read (the login start then fails to register).
std::filesystem::path running_executable() {
  std::error_code ec;
  // The error_code form reports a failure through ec instead of throwing, so an unreadable link
  // does not abort the constructor that calls this.
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order written here.
// options is moved into options_ first, so the later initialisers must read options_. Some modules
// receive a reference to one not built yet, as signin_ does with store_; their constructors may
// keep such a reference but not use it.
Assembly::Assembly(ShellApp& app, AssemblyOptions options)
    : app_(app),
      options_(std::move(options)),
      login_start_(platform::autostart::make_xdg_autostart({.file_id = std::string(shell::kIdentifier),
                                                            .name = std::string(shell::kProductName),
                                                            .executable = running_executable(),
                                                            .arguments = {"--hidden"},
                                                            .config_home = {}})),
      notifier_(platform::shell::make_desktop_notifier(std::string(shell::kProductName))),
      // The session restore renews the backend token through the sign-in's backend login.
      session_(app.states(),
               [this](AppHandle&, std::string minecraft_uuid) {
                 // Runs when the session asks for a login, not now: signin_ and store_ are
                 // constructed after session_, so calling this during construction would reach
                 // objects that do not exist yet.
                 return signin_.backend_login(store_.state(), std::move(minecraft_uuid));
               }),
      backend_(options_.backend),
      discord_(options_.discord, discord_link_deps()),
      signin_(store_, session_, backend_, options_.signin),
      store_(),
      diagnostics_(store_, backend_perf_upload(backend_.connection())),
      heartbeat_(backend_, store_, options_.backend.heartbeat),
      update_(backend_, options_.update),
      game_(session_, backend_, heartbeat_, diagnostics_, options_.game),
      tray_(options_.tray_facility, store_, game_, discord_),
      endpoints_(options_.frontend, options_.frontend_admitted, options_.backend, backend_),
      gate_(options_.fallback_delay),
      resilience_(endpoints_, gate_, options_.watchdog_delay),
      main_window_(app, endpoints_, tray_, static_cast<bool>(options_.front_signer)),
      front_gate_(backend_, endpoints_, resilience_, store_, options_.backend, options_.front_signer) {}

// The start order differs from the construction order: diagnostics_, for example, is built before
// game_ but started after it. The return type is deduced, so this definition must stand above its
// callers.
auto Assembly::setup_order() {
  return std::to_array<Module*>({&session_, &backend_, &log_, &discord_, &signin_, &store_, &heartbeat_, &update_,
                                 &tray_, &game_, &diagnostics_, &endpoints_, &resilience_, &gate_, &main_window_,
                                 &front_gate_});
}

// Called while discord_ is being initialised, before update_ exists. The callbacks therefore look
// their modules up through this at each call and must not be run until construction is complete.
discord::LinkDeps Assembly::discord_link_deps() {
  discord::LinkDeps deps;
  deps.require_session = [this] { return session_.require_session(); };
  deps.backend_url = [this](std::string_view path) { return backend_.connection().url(path); };
  deps.backend_send = [this](core::http::Request request, core::CancellationToken cancel) {
    return backend_.connection().client().send(std::move(request), std::move(cancel));
  };
  deps.check_managed_ranks = [this](store::PlayerCredentials player, std::vector<std::string> ranks,
                                    core::CancellationToken cancel) {
    return update_.rank_checker().check_managed_ranks(std::move(player), std::move(ranks), std::move(cancel));
  };
  return deps;
}

void Assembly::fill(CommandBodies& bodies) {
  // The shell's own commands.
  add_window_bodies(bodies.window);
  tray_.add_bodies(bodies.tray);
  gate_.add_bodies(bodies.gate);

  AppCommandDeps app_deps;
  app_deps.notifier = notifier_;
  // Reads the deadline at each call, so a value that changes after fill() is still seen.
  app_deps.front_access_expiry = [this] { return front_gate_.front_access_deadline(); };
  add_app_bodies(bodies.app, std::move(app_deps));

  add_startup_bodies(bodies.startup, login_start_);

  CleanupDeps cleanup;
  cleanup.require_session = [this](AppHandle&) { return session_.require_session(); };
  cleanup.stop_launches = [this](AppHandle&) { return game_.stop_launches_and_wait(); };
  add_cleanup_bodies(bodies.cleanup, std::move(cleanup));

  // The other areas.
  store_.add_bodies(bodies.store);
  game_.add_bodies(bodies.game);
  session_.add_bodies(bodies.session);
  signin_.add_bodies(bodies.signin);
  discord_.add_bodies(bodies.presence);
  update_.add_bodies(bodies.updates);
  diagnostics_.add_bodies(bodies.diagnostics);
}

std::expected<void, std::string> Assembly::setup(Setup& setup) {
  CORV_DCHECK_ON_UI_THREAD();
  using Result = std::expected<void, std::string>;
  // 1-18: the modules' starts (the session and the backend have nothing to start); the startup update check waits
  // on the gate, so it is started right after the gate, before the main window.
  for (Module* module : setup_order()) {
    // The first error ends the setup: if store_ fails, heartbeat_ and the modules after it are
    // never started, and the steps below the loop do not run. Modules already started are not
    // undone here; that is left to cancel() and stop().
    if (Result done = module->start(setup); !done) return done;
    if (module == &gate_) update_.start_startup_update(setup, gate_);  // 16
  }
  resilience_.start_watchdog(setup);                                // 19
  main_window_.attach_events();                                     // 20
  gate_.start_fallback(setup);                                      // 21
  // The one step after the loop that can fail; by then the modules are started and the watchdog
  // and fallback have been set going.
  if (Result done = tray_.build_icon(setup); !done) return done;     // 22
  main_window_.apply_theme_icons();                                 // 23
  diagnostics_.close_boot_session();                                // 24
  spdlog::info("fenetre principale prete");                         // 25
  return {};
}

void Assembly::on_exit() { game_.stop_active_launch(app_); }

void Assembly::on_second_instance(const platform::shell::SecondLaunch& launch) {
  // The app:: qualifier is needed: inside the class the plain name finds this member function and
  // hides the free one.
  app::on_second_instance(app_, gate_.state(), launch);
}

void Assembly::cancel() {
  const auto modules = setup_order();
  // Starts with front_gate_ and ends with session_. This pass goes over the whole list before
  // stop() begins waiting, so modules can wind down side by side.
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) (*it)->cancel();
}

void Assembly::stop() {
  CORV_DCHECK_ON_UI_THREAD();
  const auto modules = setup_order();
  // Stops one module at a time: the next is not touched until this call returns, so a slow module
  // delays those before it in the setup order.
  for (auto it = modules.rbegin(); it != modules.rend(); ++it) (*it)->stop();
}

}  // namespace app
