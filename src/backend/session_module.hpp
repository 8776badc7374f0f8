#pragma once
// The player session's place in the program: `SessionState` (neither a pending nor an active player), made and
// managed before the setup step for the commands' `session` and `connexion` arguments, and the bodies of the
// session commands (`session_end`, `session_restore`). It has no step of its own in the setup order.

#include <memory>
#include <optional>

#include "src/backend/session.hpp"
#include "src/backend/session_restore.hpp"
#include "src/dispatch/command_error.hpp"
#include "src/dispatch/commands/session.hpp"
#include "src/module/module.hpp"

namespace app {

class SessionModule final : public Module {
 public:
  // `backend_login`: the sign-in's backend login, which the restore renews the backend token with; empty: none
  // (a renewal then fails as the backend being out of reach).
  explicit SessionModule(ManagedStates& states, backend::BackendLogin backend_login = {});

  std::expected<void, std::string> start(Setup& setup) override;

  // Nullopt while a signed-in session is active, else the failure of a command that needs one. Any thread.
  std::optional<CommandError> require_session() const;
  SessionState& state() { return *state_; }

  void add_bodies(SessionBodies& bodies);

 private:
  std::shared_ptr<SessionState> state_;
  std::shared_ptr<const backend::SessionRestoreDeps> restore_;
};

}  // namespace app
