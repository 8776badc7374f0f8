// Start at login: the stored wish, the system registration brought in line with it, and the real XDG entry
// written and removed through the commands.

#include <gtest/gtest.h>

#include <future>

#include "platform/autostart/autostart.hpp"
#include "src/autostart/startup_commands.hpp"
#include "tests/src/tray/app_fakes.hpp"

namespace {

using namespace testsupport;

// Stands in for the system's registration. Besides logging calls, it looks at the store from
// outside at the moment of each change, which lets a test prove the order: wish saved, store lock
// released, registration changed.
class FakeLoginStart final : public platform::autostart::LoginStart {
 public:
  explicit FakeLoginStart(TestStore& store) : store_(store) {}

  std::expected<bool, std::string> is_enabled() override {
    // Logged before the failure switch is looked at, so a query that fails still counts as a call.
    calls.push_back("is_enabled");
    if (fail_query) return std::unexpected(std::string("registry unreadable"));
    return registered;
  }
  std::expected<void, std::string> enable() override { return change(true); }
  std::expected<void, std::string> disable() override { return change(false); }

  bool registered = false;
  bool fail_query = false;
  // Makes enable() and disable() fail after they are logged, with `registered` left as it was.
  bool fail_change = false;
  std::vector<std::string> calls;
  // What the store file said, and whether the store lock was free, each time the registration was changed.
  std::vector<bool> saved_wish_at_change;
  std::vector<bool> store_free_at_change;

 private:
  std::expected<void, std::string> change(bool on) {
    calls.push_back(on ? "enable" : "disable");
    saved_wish_at_change.push_back(store_.on_disk().userSettings.startAtBoot);
    // The lock is tried from a second thread because the calling thread may be the one holding it.
    auto other_thread = std::async(std::launch::async, [this] {
      auto guard = core::lock_or_recover(*store_.state);
      return guard->data.userSettings.startAtBoot;
    });
    // False when the other thread has not had the lock within 20 seconds.
    store_free_at_change.push_back(other_thread.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
    if (fail_change) return std::unexpected(std::string("access denied"));
    registered = on;
    return {};
  }

  TestStore& store_;
};

class StartupCommandsTest : public ::testing::Test {
 protected:
  StartupCommandsTest() {
    // The startup bodies are handed only the login object; the store reaches them through the
    // app's states. It is the same state the fake locks.
    app->states().manage(store.state);
    app::add_startup_bodies(bodies.startup, login);
    dispatcher = std::make_unique<app::Dispatcher>(bodies);
  }

  Json ok(const std::string& command, const std::string& arguments = "{}") {
    const auto reply = call_sync(*dispatcher, app, command, arguments);
    EXPECT_TRUE(reply.resolved()) << command << " -> " << reply.json;
    return Json::parse(reply.json);
  }

  // Sets the wish directly in the store, past the commands, so the registration and `login->calls`
  // stay untouched.
  void store_wish(bool on) {
    auto guard = core::lock_or_recover(*store.state);
    app::store::update_user_settings(*guard, Json{{"startAtBoot", on}});
  }

  static Json enabled(bool on) { return Json{{"success", true}, {"enabled", on}}; }

  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  // Must stay declared before `login`, whose initializer takes a reference to it; members are
  // built in this order and destroyed in reverse.
  TestStore store;
  std::shared_ptr<FakeLoginStart> login = std::make_shared<FakeLoginStart>(store);
  app::CommandBodies bodies;
  std::unique_ptr<app::Dispatcher> dispatcher;
};

TEST_F(StartupCommandsTest, SetEnabledStoresTheWishFirstThenChangesTheRegistration) {
  EXPECT_EQ(ok("startup_set_enabled", with_payload(R"({"enabled":true})")), enabled(true));
  EXPECT_TRUE(login->registered);
  EXPECT_TRUE(store.on_disk().userSettings.startAtBoot);

  // Only a JSON true turns the start on: the string "true", a missing payload, the number 1 and a
  // payload that is no object all count as false. Each round starts with wish and registration on,
  // so the switch to off can be seen.
  for (const std::string& arguments : std::vector<std::string>{with_payload(R"({"enabled":"true"})"), "{}",
                                                               with_payload(R"({"enabled":1})"), with_payload("true")}) {
    store_wish(true);
    login->registered = true;
    EXPECT_EQ(ok("startup_set_enabled", arguments), enabled(false)) << arguments;
    EXPECT_FALSE(login->registered) << arguments;
    EXPECT_FALSE(store.on_disk().userSettings.startAtBoot) << arguments;
  }
  // One entry from the first command, then one per round. Had the registration been changed before
  // the save, the first entry would be false, the wish of a fresh store.
  EXPECT_EQ(login->saved_wish_at_change, (std::vector<bool>{true, false, false, false, false}));
  EXPECT_EQ(login->store_free_at_change, std::vector<bool>(5, true));
}

// The reply carries the wish, not the outcome: it says enabled although the fake refused and
// `registered` is still false.
TEST_F(StartupCommandsTest, SetEnabledAnswersTheStoredWishWhenTheRegistrationFails) {
  login->fail_change = true;
  EXPECT_EQ(ok("startup_set_enabled", with_payload(R"({"enabled":true})")), enabled(true));
  EXPECT_TRUE(store.on_disk().userSettings.startAtBoot);
  EXPECT_FALSE(login->registered);
}

TEST_F(StartupCommandsTest, SyncBringsTheRegistrationInLineWithTheWish) {
  struct Case {
    bool wish;
    bool registered;
    bool query_fails;
    std::vector<std::string> calls;
  };
  // Each case queries once, then makes at most one change: none when the answer matches the wish,
  // one when it differs or the query fails.
  const std::vector<Case> cases = {
      {true, false, false, {"is_enabled", "enable"}},   // removed by the user: made again
      {false, true, false, {"is_enabled", "disable"}},  // left behind: removed
      {true, true, false, {"is_enabled"}},
      {false, false, false, {"is_enabled"}},
      {true, true, true, {"is_enabled", "enable"}},  // unknown state: the wish is applied
      {false, false, true, {"is_enabled", "disable"}},
  };
  for (const auto& c : cases) {
    store_wish(c.wish);
    login->registered = c.registered;
    login->fail_query = c.query_fails;
    // The cases share one fake, so the calls of the case before must go.
    login->calls.clear();
    EXPECT_EQ(ok("startup_sync_state"), enabled(c.wish));
    EXPECT_EQ(login->calls, c.calls);
    // In both failing cases `registered` already equals the wish at the start, so only the call
    // list shows that the wish was applied.
    if (!c.query_fails) {
      EXPECT_EQ(login->registered, c.wish);
    }
  }
}

TEST_F(StartupCommandsTest, GetEnabledAnswersFromTheStoreAlone) {
  // The registration is set opposite to the wish both times, so an answer taken from it would fail
  // the test.
  login->registered = true;
  EXPECT_EQ(ok("startup_get_enabled"), enabled(false));
  store_wish(true);
  login->registered = false;
  EXPECT_EQ(ok("startup_get_enabled"), enabled(true));
  EXPECT_TRUE(login->calls.empty());
}

TEST_F(StartupCommandsTest, TheXdgEntryIsWrittenAndRemovedThroughTheCommands) {
  // The entry goes under a temporary config folder, which keeps the user's own autostart folder
  // out of the test.
  TempDir config;
  app::CommandBodies real_bodies;
  app::add_startup_bodies(real_bodies.startup, platform::autostart::make_xdg_autostart(
                                           {.file_id = "com.corvantide.ambervale",
                                            .name = "AmbervaleMC",
                                            .executable = "/opt/AmbervaleMC/AmbervaleMC",
                                            .arguments = {"--hidden"},
                                            .config_home = config.path()}));
  app::Dispatcher real{real_bodies};
  const auto entry = config / "autostart" / "com.corvantide.ambervale.desktop";

  auto reply = call_sync(real, app, "startup_set_enabled", with_payload(R"({"enabled":true})"));
  EXPECT_EQ(Json::parse(reply.json), enabled(true));
  auto text = core::fs::read_file(entry);
  ASSERT_TRUE(text.has_value());
  // The newlines on both sides make this match the whole Exec line, arguments included.
  EXPECT_NE(text->find("\nExec=/opt/AmbervaleMC/AmbervaleMC --hidden\n"), std::string::npos) << *text;

  // Deleting the file by hand leaves the stored wish on, which is the difference the sync has to
  // repair.
  std::filesystem::remove(entry);
  EXPECT_EQ(Json::parse(call_sync(real, app, "startup_sync_state").json), enabled(true));
  EXPECT_TRUE(std::filesystem::exists(entry)) << "made again by the sync";

  EXPECT_EQ(Json::parse(call_sync(real, app, "startup_set_enabled", with_payload(R"({"enabled":false})")).json),
            enabled(false));
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
