#pragma once
// An area of the launcher as the program assembles it: a module. The assembly (src/program/assembly.hpp) makes
// every module once, in the setup order, each with references to the modules it depends on (a dependency that
// is not there is a build error, not a null at run time); it runs their steps in that order on the UI thread,
// and at shutdown cancels, then stops, them in the reverse order.
//
//     class HeartbeatModule final : public Module {
//      public:
//       HeartbeatModule(StoreModule& store, SessionModule& session) : Module("heartbeat"), ... {}
//       std::expected<void, std::string> start(Setup& setup) override {
//         tasks().spawn([app = setup.app, this] { return heartbeat_loop(app, store_.state(), session_); });
//         return {};
//       }
//     };
//
// A module's tasks run in its own task scope: the first pass of the shutdown cancels them (a thread of the module
// races its waits against the scope's token), the second waits for them, joins the module's threads and lets go
// of what the module holds on the UI thread. A module whose start never ran is stopped all the same.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/clock.hpp"
#include "core/runtime/task_scope.hpp"
#include "src/dispatch/handles.hpp"

namespace app {

// The clock the modules run on: always a clock, the real one unless a test names its own (by reference or by
// address; a null address is the real clock). Resolved once here, so no module falls back on its own.
class SetupClock {
 public:
  SetupClock() = default;
  // Implicit on purpose: wherever a clock is named, it is the setup's clock.
  SetupClock(core::Clock& clock) : clock_(&clock) {}
  SetupClock(core::Clock* clock) : clock_(clock != nullptr ? clock : &core::real_clock()) {}

  core::Clock& get() const { return *clock_; }
  operator core::Clock&() const { return *clock_; }

 private:
  core::Clock* clock_ = &core::real_clock();
};

// What the setup step hands to each module's start.
struct Setup {
  std::shared_ptr<AppHandle> app;                 // the running application, for the module's tasks to keep
  std::vector<std::string> args;                  // the program's arguments, its own path first
  SetupClock clock;                               // the real clock, or the tests'
  std::optional<std::filesystem::path> data_dir;  // the application data folder, when it resolves
};

class Module {
 public:
  explicit Module(std::string name);
  virtual ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  const std::string& name() const { return tasks_.name(); }

  // Its step in the setup order (UI thread, once). An error fails the start-up.
  virtual std::expected<void, std::string> start(Setup& setup) = 0;
  // Shutdown, first pass (reverse setup order): tells the module's tasks and threads to end. Returns at once.
  virtual void cancel();
  // Shutdown, second pass (reverse setup order, UI thread): waits for the module's tasks and threads to end and
  // lets go of what it holds.
  virtual void stop();

 protected:
  core::TaskScope& tasks() { return tasks_; }

 private:
  core::TaskScope tasks_;
};

}  // namespace app
