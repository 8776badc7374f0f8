#pragma once
// What the update and rank tests share: an application handle that records the page events from any thread and
// counts restart requests, a dispatcher around the update module's bodies with a helper that sends one page
// call and waits for its answer, and the programs a test installs.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/json/json.hpp"
#include "src/backend/backend_module.hpp"
#include "src/backend/session_module.hpp"
#include "src/dispatch/command_bodies.hpp"
#include "src/dispatch/dispatcher.hpp"
#include "src/update/update_module.hpp"
#include "tests/src/dispatch/fake_app.hpp"
#include "tests/src/update/program_files.hpp"
#include "tests/support/event_recorder.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/minisign_signer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_server_fake.hpp"

namespace testsupport {

using core::json::Json;

struct PageEvent {
  std::string name;
  Json payload;
};

class UpdateTestApp final : public app::AppHandle {
 public:
  std::shared_ptr<app::Window> get_window(std::string_view) override { return nullptr; }
  app::WindowResult<> emit(std::string_view event, const core::json::OrderedJson& payload) override {
    // Payload text as the page receives it: the declared member order is kept.
    events.push(PageEvent{std::string(event), Json::parse(payload.dump())});
    ordered_payloads.push(payload.dump());
    return {};
  }
  bool run_on_ui_thread(std::function<void(app::AppHandle&)> job) override {
    job(*this);
    return true;
  }
  void exit(int) override {}
  void restart() override { ++restarts; }
  std::string version() const override { return version_text; }
  app::ManagedStates& states() override { return states_; }
  std::string local_url(std::string_view path) const override { return "app://localhost" + std::string(path); }
  bool on_ui_thread() const override { return true; }

  std::vector<std::string> event_names() const {
    std::vector<std::string> names;
    for (const auto& event : events.snapshot()) names.push_back(event.name);
    return names;
  }
  std::vector<PageEvent> events_named(std::string_view name) const {
    std::vector<PageEvent> out;
    for (auto& event : events.snapshot()) {
      if (event.name == name) out.push_back(std::move(event));
    }
    return out;
  }

  EventRecorder<PageEvent> events;
  EventRecorder<std::string> ordered_payloads;
  std::atomic<int> restarts{0};
  std::string version_text = "1.0.17";

 private:
  app::ManagedStates states_;
};

// The update module's options for a loopback feed signed by `pubkey`, installing over `program`.
inline app::UpdateOptions loopback_update_options(const std::string& feed_url, const std::string& pubkey,
                                                  const std::filesystem::path& program) {
  app::UpdateOptions options;
  options.updater.settings.endpoints = {feed_url};
  options.updater.settings.pubkey = pubkey;
  options.updater.program = program;
  options.updater.allow_loopback_http = true;
  return options;
}

// The update module with its bodies in a dispatcher, as the program assembles them, with the player session and
// a backend connection (to `backend_base`; by default a loopback port nothing listens on).
struct UpdateHarness {
  explicit UpdateHarness(app::UpdateOptions options, const std::string& backend_base = "http://127.0.0.1:9")
      : backend(backend_settings(backend_base)), module(backend, std::move(options)) {
    backend.connection().set_base(backend_base);
    module.add_bodies(bodies.updates);
    dispatcher.emplace(bodies);
  }
  ~UpdateHarness() {
    dispatcher->close();
    dispatcher->wait();
    module.cancel();
    module.stop();
  }

  // The module's step, with `clock` for its tasks.
  void start(core::Clock& clock) {
    setup.app = app;
    setup.clock = &clock;
    ASSERT_TRUE(module.start(setup).has_value());
  }

  // Sends one page call (no arguments) and waits for its answer: the resolved value, or the rejection text as a
  // JSON string.
  Json call(const std::string& command, app::CallArguments arguments = app::CallArguments::json(Json::object())) {
    Answers answers;
    const bool found = dispatcher->invoke_handler(make_call(command, std::move(arguments), app, answers.callback()));
    EXPECT_TRUE(found) << command;
    if (!found || !answers.received.wait_for_count(1, std::chrono::seconds(30))) {
      ADD_FAILURE() << command << " did not answer";
      return Json();
    }
    const auto reply = answers.received.snapshot().front().reply;
    return reply.resolved() ? Json::parse(reply.json) : Json(reply.error_text());
  }

  static app::backend::BackendSettings backend_settings(const std::string& base) {
    app::backend::BackendSettings settings;
    settings.primary_address = base;
    settings.fallback_address = base;
    return settings;
  }

  std::shared_ptr<UpdateTestApp> app = std::make_shared<UpdateTestApp>();
  app::SessionModule session{app->states()};
  app::BackendModule backend;
  app::UpdateModule module;
  app::CommandBodies bodies;
  std::optional<app::Dispatcher> dispatcher;
  app::Setup setup;
};

// A loopback update server, our signing key, and the launcher's program file (version 1.0.17, mode 0755) in a
// folder of its own; the options point the update module at them.
struct UpdateWorld {
  UpdateWorld() {
    write_bytes(program, old_program);
    std::filesystem::permissions(program, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
  }
  app::UpdateOptions options() const {
    return loopback_update_options(updates.feed_url(), signer.public_key_setting(), program);
  }

  UpdateServerFake updates;
  const bool serving = updates.start();  // before the options name its address
  MinisignSigner signer;
  TempDir dir;
  const std::filesystem::path program = dir / "AmbervaleMC";
  const std::string old_program = probe_program() + "1.0.17";
  const std::string package = probe_program() + "1.1.0";
  FakeClock clock;  // the update tasks' clock
};

}  // namespace testsupport
