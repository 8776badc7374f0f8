// The store's module: one owner for the store, loaded at its step, and db_ commands whose store work stays off
// the shared runtime's threads.

#include "src/db/store_module.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/dispatch/command_bodies.hpp"
#include "src/dispatch/dispatcher.hpp"
#include "src/store/operations.hpp"
#include "tests/src/dispatch/fake_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(StoreModule, LoadsTheStoreOfTheDataFolderAtItsStepAndManagesIt) {
  testsupport::TempDir data;
  auto fake = std::make_shared<testsupport::FakeApp>();
  app::StoreModule store;
  store.flush();  // before its step: nothing to flush
  EXPECT_EQ(fake->states().get<app::StoreState>(), nullptr);

  app::Setup setup{.app = fake, .args = {}, .clock = nullptr, .data_dir = data.path()};
  ASSERT_TRUE(store.start(setup).has_value());
  EXPECT_EQ(fake->states().get<app::StoreState>(), store.shared_state());
  {
    auto guard = core::lock_or_recover(store.state());
    EXPECT_EQ(guard->path, data.path() / "ambervale.json");
    app::store::set_config_value(*guard, "k", "v", std::nullopt);
  }
  EXPECT_TRUE(std::filesystem::exists(data.path() / "ambervale.json"));
}

// Store commands waiting for the store's lock occupy threads of the blocking pool, not of the shared runtime: the
// page's other asynchronous commands still run meanwhile.
TEST(StoreModule, StoreWorkWaitsOnTheBlockingPoolAndLeavesTheSharedRuntimeFree) {
  testsupport::TempDir data;
  auto fake = std::make_shared<testsupport::FakeApp>();
  app::StoreModule store;
  app::Setup setup{.app = fake, .args = {}, .clock = nullptr, .data_dir = data.path()};
  ASSERT_TRUE(store.start(setup).has_value());

  app::CommandBodies bodies;
  store.add_bodies(bodies.store);
  bodies.signin.check_username = [](core::json::Json) -> core::Task<core::json::Json> { co_return "free"; };
  app::Dispatcher dispatcher(bodies);  // the shared async runtime

  testsupport::Answers writes, other;
  {
    auto held = core::lock_or_recover(store.state());
    // More store commands than the shared runtime has threads.
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(dispatcher.invoke_handler(testsupport::make_call(
          "db_set_theme", app::CallArguments::json_text(R"({"payload":"light"})"), fake, writes.callback())));
    }
    ASSERT_TRUE(dispatcher.invoke_handler(testsupport::make_call(
        "check_username", app::CallArguments::json_text(R"({"payload":1})"), fake, other.callback())));
    ASSERT_TRUE(other.received.wait_for_count(1, 30s)) << "a store command held a thread of the shared runtime";
    EXPECT_EQ(writes.received.size(), 0u);
  }
  ASSERT_TRUE(writes.received.wait_for_count(12, 30s));
  for (const auto& answer : writes.received.snapshot()) EXPECT_EQ(answer.reply.json, R"({"success":true,"data":"light"})");
}

}  // namespace
