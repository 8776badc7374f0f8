/*
 * Picks, in start(), one of two ways to take the main window to its page, and takes the gate down
 * again in stop(). Both ways share one purge step: without a gate it is called directly with the
 * navigation as its continuation, with a gate it is handed to the window adapter. The thread, the
 * adapter and the gate are created only on the second way.
 */
#include "src/front_gate/front_gate_module.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "src/resilience/resilience.hpp"
#include "src/shell/access.hpp"
#include "src/shell/config.hpp"
#include "src/shell/local_pages.hpp"

namespace app {

FrontGateModule::FrontGateModule(BackendModule& backend, EndpointModule& endpoints, ResilienceModule& resilience,
                                 StoreModule& store, const backend::BackendSettings& settings,
                                 backend::FrontTokenSigner signer)
    : Module("front-gate"),
      backend_(backend),
      endpoints_(endpoints),
      resilience_(resilience),
      store_(store),
      settings_(settings.gate),
      signer_(std::move(signer)) {
  // The tag is not part of settings.gate, so it is added to this copy before start() passes the
  // copy to the gate.
  settings_.tag_line = settings.front_token_tag + "\n";
}

FrontGateModule::~FrontGateModule() = default;

std::expected<void, std::string> FrontGateModule::start(Setup& setup) {
  auto main = setup.app->get_window(shell::kMainWindowLabel);
  if (!main) return std::unexpected(std::string("the main window is not there"));
  std::shared_ptr<AppHandle> app = setup.app;
  StoreState& store = store_.state();
  const ResilienceState& resilience = resilience_.state();

  // The web view's data is cleared once per new version before the front end is loaded; the store, the
  // resilience state and the application outlive the main window.
  auto purge = [app, &store, &resilience, main](std::function<void()> done) {
    resilience::purge_webview_cache_on_upgrade(*app, store, resilience, main, false, std::move(done));
  };

  if (!endpoints_.frontend_loadable() || !signer_) {
    const std::string target = endpoints_.frontend_loadable() ? endpoints_.frontend_url()
                                                              : app->local_url(shell::kOfflinePagePath);
    // Navigating from the continuation keeps the page from loading before the data is cleared. A
    // failed navigation is only logged and does not stop the setup.
    purge([main, target] {
      if (auto navigated = main->navigate(target); !navigated) {
        spdlog::error("[front] navigation vers le frontend impossible : {}", navigated.error().message);
      }
    });
    return {};
  }

  runtime_ = std::make_unique<core::PrivateRuntime>("corv-front-gate");
  if (!runtime_->started()) return std::unexpected(std::string("le fil du portail frontend n'a pas pu demarrer"));
  window_ = front_gate::window_through_ui_queue(app, std::string(shell::kMainWindowLabel), purge);
  gate_ = std::make_unique<front_gate::FrontGate>(backend_.connection(), signer_, *window_, setup.clock.get(),
                                                  deadline_, settings_);
  tasks().spawn_on(runtime_->executor(),
                   [gate = gate_.get(), url = endpoints_.frontend_url()] { return gate->run(url); });
  return {};
}

void FrontGateModule::stop() {
  Module::stop();
  // The task uses the gate through a bare pointer, so its thread must be joined before the gate is
  // destroyed. The runtime is null when start() went without a gate.
  if (runtime_) {
    runtime_->stop();
    runtime_->join();
  }
  // What the gate held of the main window goes with it, on the UI thread, before the shell does.
  gate_.reset();
  // Released after the gate, which was built on a reference to it.
  window_.reset();
}

}  // namespace app
