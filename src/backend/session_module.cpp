/*
 * Owns the session state and hands the session commands their bodies. The constructor registers
 * the state with the managed states; add_bodies then binds session_end to a job on the blocking
 * pool and session_restore to a coroutine that shares the restore's settings. The start step
 * itself does nothing.
 */
#include "src/backend/session_module.hpp"

#include "core/runtime/runtime.hpp"
#include "src/backend/replies.hpp"

namespace app {

namespace {

// The body of `session_restore`: every outcome is a reply.
core::Task<std::expected<core::json::Json, CommandError>> restore(AppHandle& app, StoreState& store,
                                                                  SessionState& session,
                                                                  std::shared_ptr<const backend::SessionRestoreDeps> deps) {
  // backend::session_restore takes its deps by reference; the shared_ptr parameter lives in this
  // coroutine's frame and keeps them alive until the awaited task has ended.
  auto restoring = backend::session_restore(app, store, session, *deps);
  co_return co_await std::move(restoring);
}

std::shared_ptr<const backend::SessionRestoreDeps> restore_deps(backend::BackendLogin backend_login) {
  auto deps = std::make_shared<backend::SessionRestoreDeps>();
  deps->backend_login = std::move(backend_login);
  return deps;
}

}  // namespace

SessionModule::SessionModule(ManagedStates& states, backend::BackendLogin backend_login)
    : Module("session"), state_(std::make_shared<SessionState>()), restore_(restore_deps(std::move(backend_login))) {
  states.manage(state_);
}

std::expected<void, std::string> SessionModule::start(Setup&) { return {}; }

std::optional<CommandError> SessionModule::require_session() const { return backend::require_session(*state_); }

void SessionModule::add_bodies(SessionBodies& bodies) {
  // A logout saves the store: on the blocking pool, never on the window's thread.
  bodies.session_end = [](StoreState& store, SessionState& session, std::optional<core::json::Json> payload) {
    // The store and the session are captured by reference, so both must outlive the job; the
    // payload is moved into it.
    return core::run_blocking(
        [&store, &session, payload = std::move(payload)] { return backend::session_end(store, session, payload); });
  };
  bodies.session_restore = [deps = restore_](AppHandle& app, StoreState& store, SessionState& session) {
    return restore(app, store, session, deps);
  };
}

}  // namespace app
