#pragma once
// The Discord area's place in the program: Rich Presence, linking the player's Discord account and role
// synchronisation.
//
//  - At its step (3, the first managed state) it makes `DiscordState` (no client, not connected, the default
//    presence), manages it for the discord_ commands' `state` argument, and connects the presence client once, as a
//    task of its scope on the blocking pool (a failure leaves it disconnected and is not reported).
//  - release() (quitting): clears the activity and closes the connection.
//  - cancel() ends what the link commands wait for (the browser, the backend, the rank checks); stop() waits for
//    its task, then releases the presence.
//  - add_bodies() fills the slots of src/dispatch/commands/presence.hpp: the presence commands with the state, the
//    link commands with what `LinkDeps` reaches (the session, the backend, the rank checks).

#include <memory>

#include "src/discord/link_commands.hpp"
#include "src/discord/settings.hpp"
#include "src/dispatch/commands/presence.hpp"
#include "src/module/module.hpp"

namespace app {

class DiscordModule final : public Module {
 public:
  DiscordModule(discord::DiscordSettings settings, discord::LinkDeps link);

  std::expected<void, std::string> start(Setup& setup) override;
  void stop() override;
  // Clears the presence activity and closes its connection (the quit path). UI thread.
  void release(AppHandle& app);
  void add_bodies(PresenceBodies& bodies);

  // The state, from the module's step on; null before.
  const std::shared_ptr<DiscordState>& state() const { return state_; }

 private:
  const discord::DiscordSettings settings_;
  const discord::LinkDeps link_;
  core::Clock* clock_ = nullptr;
  std::shared_ptr<DiscordState> state_;
};

}  // namespace app
