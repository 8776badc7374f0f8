#pragma once
// The player session's place in the program. Not built yet: no session is ever active, the session check of the
// commands that need one always fails with SESSION_REQUIRED, the front access was never granted, and the session
// commands answer "not available".
//
// When it is built, this module
//  - before the setup step (in its constructor, as the program assembles it): makes `SessionState` (neither a
//    pending nor an active player) and manages it for the commands' `session` and `connexion` arguments;
//  - require_session(): nullopt while a Microsoft session is active;
//  - front_access_expiry(): the expiry the front gate granted;
//  - fills the slots of src/dispatch/commands/session.hpp (session_end, session_restore).
// It has no step of its own in the setup order.

#include <cstdint>
#include <optional>

#include "src/dispatch/command_error.hpp"
#include "src/dispatch/commands/session.hpp"
#include "src/module/module.hpp"

namespace app {

class SessionModule final : public Module {
 public:
  explicit SessionModule(ManagedStates& states);

  std::expected<void, std::string> start(Setup& setup) override;

  // Nullopt while a signed-in session is active, else the failure of a command that needs one. Any thread.
  std::optional<CommandError> require_session() const;
  // The front access expiry, milliseconds since the Unix epoch (0: not granted). Any thread.
  std::int64_t front_access_expiry() const;

  void add_bodies(SessionBodies& bodies);
};

}  // namespace app
