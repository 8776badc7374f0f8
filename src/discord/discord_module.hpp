#pragma once
// The Discord area's place in the program: linking the player's Discord account, role synchronisation and Rich
// Presence. Not built yet: its setup step does nothing, quitting releases nothing and its commands answer "not
// available".
//
// When it is built, this module
//  - at its step (3, the first managed state): makes `DiscordState` (no client, not connected, the default
//    presence), manages it for the discord_ commands' `state` argument, and connects the presence client on a
//    thread of its own or a task of its scope (a failure leaves it disconnected);
//  - release(): clears the activity and closes the client (quitting calls it);
//  - stop(): the same, then joins what it started;
//  - fills the slots of src/dispatch/commands/presence.hpp.

#include "src/dispatch/commands/presence.hpp"
#include "src/module/module.hpp"

namespace app {

class DiscordModule final : public Module {
 public:
  DiscordModule();

  std::expected<void, std::string> start(Setup& setup) override;
  // Clears the presence activity and closes its connection (the quit path). Any thread.
  void release(AppHandle& app);
  void add_bodies(PresenceBodies& bodies);
};

}  // namespace app
