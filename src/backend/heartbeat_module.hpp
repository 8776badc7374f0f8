#pragma once
// The heartbeat's place in the program. Not built yet: its step does nothing.
//
// When it is built, this module
//  - at its step (6, right after the store): starts the heartbeat loop as a task of its scope (one heartbeat,
//    then a sleep raced against the scope's token, for as long as the program runs);
//  - takes the store and the session module it needs in its constructor.

#include "src/module/module.hpp"

namespace app {

class HeartbeatModule final : public Module {
 public:
  HeartbeatModule();

  std::expected<void, std::string> start(Setup& setup) override;
};

}  // namespace app
