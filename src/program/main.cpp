// Program entry: runs the launcher with this build's settings.
#include "build_settings.hpp"
#include "src/program/run.hpp"

int main(int argc, char** argv) {
  app::RunOptions options;
  options.frontend = app::shell::frontend_settings_for_hosts(app::build_settings::kFrontendHost,
                                                             app::build_settings::kFrontendHost2);
  options.updater =
      app::context::updater_settings_for_host(app::build_settings::kUpdateHost, app::build_settings::kUpdatePubkey);
  options.backend = app::backend::backend_settings_for_hosts(
      app::build_settings::kBackendHost, app::build_settings::kBackendHost2, app::build_settings::kFrontTokenTag);
  return app::run(std::move(options), argc, argv);
}
