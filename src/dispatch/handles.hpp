#pragma once
// What the shell gives the command bodies and the launcher's areas: the application handle, its windows and the
// managed states. Interfaces only: the program implements them over the platform shell, tests implement fakes.

#include <array>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json/json.hpp"
#include "core/lock/lock.hpp"
#include "core/runtime/task_scope.hpp"
#include "platform/shell/types.hpp"
#include "platform/shell/window.hpp"
#include "src/store/app_store.hpp"

namespace app {

// The application's windows: the one window interface of the platform shell, implemented over its toolkit and by
// test fakes. Most members run on the UI thread only; see platform/shell/window.hpp.
using Window = platform::shell::Window;
using WindowError = platform::shell::WindowError;
using WindowErrorKind = platform::shell::WindowErrorKind;
template <class T = void>
using WindowResult = platform::shell::WindowResult<T>;
using Theme = platform::shell::Theme;
using RgbaImage = platform::shell::RgbaImage;

// Sends a page event with a JSON payload to one window; never waits for the page. UI thread.
WindowResult<> emit_to(Window& window, std::string_view event, const core::json::OrderedJson& payload);

// The managed states that the command wrappers hand to bodies. Each is defined by the module that owns it, in
// namespace app; the wrappers only need the declarations.
struct SessionState;     // the player session (argument `session` / `connexion`)
struct DiscordState;     // presence (argument `state` of the discord_ commands)
struct UpdateState;      // self-update (argument `state` of the update_ commands)
struct ResilienceState;  // start-up watchdog (argument `state` of get_external_url)
struct TracerState;      // the perf tracer behind its one mutex (argument `tracer`)
// The store document behind its one mutex (argument `store`).
using StoreState = core::Guarded<store::AppStore>;

// The states the page's commands receive as arguments: one slot for each kind, which the area that owns the state
// sets once, at its place in the setup order (a state that is not one of these kinds is a build error). Until
// then, a command that takes it is refused with "state not managed" (which cannot happen once the setup step has
// run). Set on the UI thread; read from any thread.
//
//     app.states().manage(store_state);                       // the store's module, at its step
//     std::shared_ptr<app::StoreState> store = app.states().get<app::StoreState>();   // null before
class ManagedStates {
 public:
  // Sets the slot of T. Returns false (and keeps the first one) when it is set already or `state` is null.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    if (state.get() == nullptr) return false;
    auto slots = core::lock_or_recover(slots_);
    auto& slot = (*slots)[slot_of<T>()];
    if (slot) return false;
    slot = std::shared_ptr<void>(std::move(state));
    return true;
  }
  // The state of T, or null while its slot is not set.
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_ptr<void> state = get_untyped<T>();
    T* instance = static_cast<T*>(state.get());
    return std::shared_ptr<T>(std::move(state), instance);
  }
  // The same without naming T's members: usable where T is only declared.
  template <class T>
  std::shared_ptr<void> get_untyped() const {
    return (*core::lock_or_recover(slots_))[slot_of<T>()];
  }

 private:
  template <class T, class... Kinds>
  static constexpr std::size_t index_in() {
    std::size_t index = 0;
    const bool found = ((std::is_same_v<T, Kinds> ? true : (++index, false)) || ...);
    return found ? index : sizeof...(Kinds);
  }
  template <class T>
  static constexpr std::size_t slot_of() {
    constexpr std::size_t index =
        index_in<T, StoreState, SessionState, TracerState, DiscordState, UpdateState, ResilienceState>();
    static_assert(index < kSlots, "not a kind of state that a command receives");
    return index;
  }
  static constexpr std::size_t kSlots = 6;

  mutable core::Guarded<std::array<std::shared_ptr<void>, kSlots>> slots_;
};

// The application as bodies see it. Implemented by the shell and by test fakes; lives for the whole run, and
// longer than every task of its scope.
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The application's own tasks (the start-up gate's, the watchdog's): cancelled and drained by the program's
  // shutdown before the shell goes. A task of this scope must not hold the last reference to the application.
  core::TaskScope& tasks() { return tasks_; }

  // The open window with this label, or null. UI thread.
  virtual std::shared_ptr<Window> get_window(std::string_view label) = 0;
  // Builds a window (a web view window of the shell). UI thread. An application that cannot make windows (the
  // tests' fakes unless they say otherwise) refuses.
  virtual WindowResult<std::shared_ptr<Window>> create_window(platform::shell::WindowOptions options);
  // Sends a page event to every window; never waits for the page. Any thread: off the UI thread the event is
  // queued to it.
  virtual WindowResult<> emit(std::string_view event, const core::json::OrderedJson& payload) = 0;
  // Queues `job` to run on the UI thread, where it gets the application; returns at once. False: refused, the job
  // is dropped at once (the application is ending, or gone). A job whose application is gone by the time its turn
  // comes is dropped too, not run: whatever it owns is destroyed unrun. Any thread.
  virtual bool run_on_ui_thread(std::function<void(AppHandle&)> job) = 0;
  // Asks the event loop to end with `code` / to end and start the program again. Return at once.
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  // The application's version text: "major.minor.patch", then "-" pre-release and "+" build when present.
  virtual std::string version() const = 0;

  virtual ManagedStates& states() = 0;

  // The address of one of the application's local pages ("/offline.html" -> "app://localhost/offline.html").
  virtual std::string local_url(std::string_view path) const = 0;
  // Whether the caller runs on the UI thread.
  virtual bool on_ui_thread() const = 0;

 private:
  core::TaskScope tasks_{"shell"};
};

}  // namespace app
