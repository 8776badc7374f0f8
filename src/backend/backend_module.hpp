#pragma once
// The backend connection's place in the program: the one connection (base address, shared client, rate limit),
// made with the program's modules and owned for the whole run. It has no step of its own: the endpoint choice
// writes its base address (steps 12-13); the heartbeat (step 6), the front gate and every area that calls the
// backend take this module in their constructors and use connection().

#include "src/backend/backend.hpp"
#include "src/backend/settings.hpp"
#include "src/module/module.hpp"

namespace app {

class BackendModule final : public Module {
 public:
  explicit BackendModule(const backend::BackendSettings& settings);

  std::expected<void, std::string> start(Setup& setup) override;

  backend::BackendConnection& connection() { return connection_; }

 private:
  backend::BackendConnection connection_;
};

}  // namespace app
