// The update tasks the program runs by itself, on a clock the test moves: the start-up check with its 8 s
// limit, the download and install it runs without asking, and the hourly check that only checks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/splash/gate_module.hpp"
#include "tests/src/shell/eventually.hpp"
#include "tests/src/update/update_fixture.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/minisign_signer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_server_fake.hpp"

namespace {

using namespace std::chrono_literals;
using testing::Contains;
using testing::ElementsAre;
using testing::Not;
using testsupport::Json;
using testsupport::MinisignSigner;
using testsupport::UpdateServerFake;

constexpr std::string_view kPackagePath = "/packages/AmbervaleMC-1.1.0";

class UpdateTasksTest : public ::testing::Test, protected testsupport::UpdateWorld {
 protected:
  UpdateTasksTest() {
    offer();
    // A start at login: the gate's update step is open until the start-up task says it is over.
    harness.setup.args = {"AmbervaleMC", "--hidden"};
    harness.setup.app = harness.app;
    harness.setup.clock = &clock;
    EXPECT_TRUE(gate.start(harness.setup).has_value());
  }


  // The feed offers 1.1.0, whose package is `package`.
  void offer() {
    updates.put_package("AmbervaleMC-1.1.0", package);
    updates.set_feed({{"version", "1.1.0"},
                      {"platforms", {{"linux-x86_64", {{"url", updates.package_url("AmbervaleMC-1.1.0")},
                                                       {"signature", signer.sign(package)}}}}}});
  }

  bool pending() { return core::lock_or_recover(harness.module.state()->pending_update)->has_value(); }

  testsupport::LogCapture logs;
  app::GateModule gate;
  testsupport::UpdateHarness harness{options()};
};

TEST_F(UpdateTasksTest, ASlowFeedAtStartUpIsGivenUpAfterEightSeconds) {
  updates.hold_feed();
  harness.start(clock);
  harness.module.start_startup_update(harness.setup, gate);
  ASSERT_TRUE(updates.wait_for_request("/updates/latest.json"));
  ASSERT_TRUE(clock.wait_for_sleepers(2));  // the hourly pause and the start-up deadline
  clock.advance(7999ms);
  EXPECT_FALSE(logs.contains("delai depasse"));
  EXPECT_FALSE(gate.state().update_done.load());

  clock.advance(1ms);
  ASSERT_TRUE(logs.wait_for("verification de mise a jour au demarrage : delai depasse"));
  ASSERT_TRUE(testsupport::eventually([&] { return gate.state().update_done.load(); }, 10s));
  updates.release();
  // Nothing stored, nothing downloaded, and the abandoned check told the page nothing more.
  EXPECT_FALSE(pending());
  EXPECT_EQ(updates.count(kPackagePath), 0u);
  EXPECT_THAT(harness.app->event_names(), ElementsAre("update-checking-for-update"));
  EXPECT_THAT(logs.messages(), Not(Contains(testing::HasSubstr("mise a jour disponible"))));
}

TEST_F(UpdateTasksTest, AnUpdateFoundAtStartUpIsDownloadedInstalledAndRestarted) {
  harness.start(clock);
  harness.module.start_startup_update(harness.setup, gate);
  ASSERT_TRUE(testsupport::eventually([&] { return harness.app->restarts.load() == 1; }, 30s));
  EXPECT_EQ(testsupport::read_bytes(program), package);
  EXPECT_TRUE(logs.contains("mise a jour disponible au demarrage : telechargement"));
  EXPECT_THAT(harness.app->event_names(), Contains("update-update-downloaded"));
  // The 8 s limit was not asked for the download: the clock never moved.
  EXPECT_FALSE(logs.contains("delai depasse"));
}

TEST_F(UpdateTasksTest, WithoutAnInstallTheGateIsToldWhateverHappened) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"no update", [&] { updates.set_feed({{"version", "1.0.17"}, {"platforms", Json::object()}}); }, {}},
      {"a broken feed", [&] { updates.set_feed_text("{", 200); }, {}},
      {"a failed download",
       [&] {
         offer();
         updates.put_package("AmbervaleMC-1.1.0", package + "tampered");
       },
       {R"(telechargement de la mise a jour echoue: {"error":"update signature invalid: the package does not )"
        R"(match its signature","success":false})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    logs.clear();
    testsupport::UpdateHarness run(options());
    app::GateModule run_gate;
    ASSERT_TRUE(run_gate.start(harness.setup).has_value());
    run.start(clock);
    run.module.start_startup_update(run.setup, run_gate);
    ASSERT_TRUE(testsupport::eventually([&] { return run_gate.state().update_done.load(); }, 30s));
    std::vector<std::string> warnings;
    for (const auto& message : logs.messages()) {
      if (message.starts_with("telechargement")) warnings.push_back(message);
    }
    EXPECT_EQ(warnings, c.warnings);
    EXPECT_EQ(run.app->restarts.load(), 0);
    EXPECT_EQ(testsupport::read_bytes(program), old_program);
  }
}

TEST_F(UpdateTasksTest, TheHourlyCheckOnlyChecksAnHourAfterThePreviousOneEnded) {
  updates.set_feed_text("{}", 500);
  harness.start(clock);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(3599s);
  EXPECT_EQ(updates.count("/updates/latest.json"), 0u);
  clock.advance(1s);
  ASSERT_TRUE(updates.wait_for_request("/updates/latest.json"));
  EXPECT_TRUE(logs.wait_for("verification automatique de mise a jour"));

  // A failed check does not change the rhythm: the next pause starts when it has ended.
  ASSERT_TRUE(harness.app->events.wait_until([](const auto& events) { return events.size() == 2; }));
  EXPECT_EQ(harness.app->event_names().back(), "update-error");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  offer();
  clock.advance(3599s);
  EXPECT_EQ(updates.count("/updates/latest.json"), 1u);
  clock.advance(1s);
  ASSERT_TRUE(updates.wait_for_request("/updates/latest.json", 2));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // It found an update: the page was told and the update waits, nothing was downloaded.
  EXPECT_EQ(harness.app->event_names().back(), "update-update-available");
  EXPECT_TRUE(pending());
  EXPECT_EQ(updates.count(kPackagePath), 0u);
  EXPECT_EQ(testsupport::read_bytes(program), old_program);
}

}  // namespace
