// Program entry: runs the launcher with this build's settings.
#include "build_settings.hpp"
#include "src/program/run.hpp"

// Gathers this build's constants into one RunOptions and passes it to app::run, whose result
// becomes the process's exit code. Fields left unset here, such as the clock, the tray facility
// and the test hooks, keep the defaults declared in RunOptions.
int main(int argc, char** argv) {
  app::RunOptions options;
  options.frontend = app::shell::frontend_settings_for_hosts(app::build_settings::kFrontendHost,
                                                             app::build_settings::kFrontendHost2);
  options.updater =
      app::context::updater_settings_for_host(app::build_settings::kUpdateHost, app::build_settings::kUpdatePubkey);
  options.backend = app::backend::backend_settings_for_hosts(
      app::build_settings::kBackendHost, app::build_settings::kBackendHost2, app::build_settings::kFrontTokenTag);
  // The front gate signs its token requests with the installation's device key.
  options.front_signer = app::device_key_front_signer(std::string(app::build_settings::kFrontTokenTag) + "\n");
  options.discord.presence.presence_id = app::build_settings::kDiscordPresenceId;
  options.discord.presence.invite_link = app::build_settings::kDiscordInviteUrl;
  options.discord.link.oauth_client_id = app::build_settings::kDiscordClientId;
  options.discord.link.authorize_endpoint = app::build_settings::kDiscordAuthorizeUrl;
  // The setting has to lie within 0 to 65535: the cast keeps the low 16 bits alone, so 65537 would
  // become 1.
  options.discord.link.callback_port = static_cast<std::uint16_t>(app::build_settings::kDiscordCallbackPort);
  return app::run(std::move(options), argc, argv);
}
