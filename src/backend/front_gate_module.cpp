/*
 * Sends the main window to its first page, so both the window and the endpoint module's choice
 * must come before start(): frontend_loadable() is false until then, which would select the
 * offline page.
 */
#include "src/backend/front_gate_module.hpp"

#include "src/shell/access.hpp"
#include "src/shell/config.hpp"
#include "src/shell/local_pages.hpp"

namespace app {

FrontGateModule::FrontGateModule(EndpointModule& endpoints) : Module("front-gate"), endpoints_(endpoints) {}

std::expected<void, std::string> FrontGateModule::start(Setup& setup) {
  auto main = setup.app->get_window(shell::kMainWindowLabel);
  if (!main) return std::unexpected(std::string("the main window is not there"));
  if (!endpoints_.frontend_loadable()) {
    (void)main->navigate(setup.app->local_url(shell::kOfflinePagePath));
  } else {
    (void)main->navigate(endpoints_.frontend_url());
  }
  return {};
}

}  // namespace app
