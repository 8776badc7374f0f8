// The heartbeat: silent without a backend token, the body it sends, one extra beat per change of the game's state,
// the randomised interval, and failures that only reach the debug log.

#include "src/backend/heartbeat.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/backend/heartbeat_module.hpp"
#include "src/store/store.hpp"
#include "tests/src/tray/app_fakes.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_on.hpp"

namespace {

using core::json::Json;
using testing::ElementsAre;
using testsupport::FakeBackend;
namespace backend = app::backend;

constexpr std::string_view kPath = backend::kHeartbeatPath;

// Gives the tests what a Heartbeat reads: a server, a store, a clock and the game flag. Each test
// builds its own connection and Heartbeat, because the server's address is taken after SetUp has
// started it. Here beats are sent directly, without the repeating loop.
class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(fake.start()); }

  backend::ConnectionSettings connection_settings() {
    backend::ConnectionSettings settings;
    settings.fallback_address = fake.url("");  // no base yet: the fallback address
    // Every variable reads as unset, so a backend address set on the machine cannot send the beats
    // elsewhere.
    settings.environment = [](const char*) { return std::nullopt; };
    return settings;
  }
  // The guard lives only for this call. It has to be released before a beat is sent, as the beat
  // reads its token from the same state.
  void store_auth(std::string_view key, std::string_view value) {
    auto guard = core::lock_or_recover(*store.state);
    app::store::set_auth_value(*guard, key, value, "token", std::nullopt);
  }
  // Returns once the beat is finished, so its request and log lines can be inspected straight
  // away.
  void send(backend::Heartbeat& beat) { testsupport::run_on(core::shared_runtime().executor(), beat.send()); }
  std::vector<Json> bodies() {
    std::vector<Json> out;
    for (const auto& request : fake.requests("POST", std::string(kPath))) out.push_back(Json::parse(request.body));
    return out;
  }

  FakeBackend fake;
  testsupport::TestStore store;
  testsupport::FakeClock clock;
  // Atomic because the test writes it while a beat reads it on the runtime.
  std::atomic<bool> running{false};
};

TEST_F(HeartbeatTest, WithoutABackendTokenNothingIsSent) {
  backend::BackendConnection connection(connection_settings());
  backend::Heartbeat beat(connection, store.state, "1.0.17", running, clock, [] { return 0.0; });
  send(beat);
  // A token that is stored but empty must count as missing, just like the absent key before it.
  store_auth("corv_token", "");
  send(beat);
  // Asks for requests on any path, so a beat sent to a wrong address would be noticed too.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(HeartbeatTest, ABeatCarriesTheTokenTheGameStateTheInstanceAndTheVersion) {
  backend::BackendConnection connection(connection_settings());
  backend::Heartbeat beat(connection, store.state, "1.0.17", running, clock, [] { return 0.0; });
  store_auth("corv_token", "t0k3n");
  send(beat);
  store.set_config("launcher_instance_id", "inst-42");
  // The flag and the instance id change after the Heartbeat was built. The second beat carries
  // both new values, which shows they are read at sending time rather than copied at construction.
  running = true;
  send(beat);

  const auto sent = fake.requests("POST", std::string(kPath));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer t0k3n");
  // Without a stored instance id the member is sent as null, not left out. The text itself is
  // compared here, which also fixes the compact form and the key order.
  EXPECT_EQ(sent[0].body, R"({"game_running":false,"instance_id":null,"launcher_version":"1.0.17"})");
  EXPECT_EQ(Json::parse(sent[1].body),
            (Json{{"game_running", true}, {"instance_id", "inst-42"}, {"launcher_version", "1.0.17"}}));
}

TEST_F(HeartbeatTest, TheInstanceIdIsNeverCreatedHere) {
  backend::BackendConnection connection(connection_settings());
  backend::Heartbeat beat(connection, store.state, "1.0.17", running, clock, [] { return 0.0; });
  store_auth("corv_token", "t0k3n");
  send(beat);
  // Memory and disk are checked separately: an id created by the beat could show up in either one.
  EXPECT_EQ(store.config("launcher_instance_id"), std::nullopt);
  EXPECT_FALSE(store.on_disk().appConfig.contains("launcher_instance_id"));
}

TEST_F(HeartbeatTest, AFailedBeatOnlyReachesTheDebugLog) {
  backend::BackendConnection connection(connection_settings());
  backend::Heartbeat beat(connection, store.state, "1.0.17", running, clock, [] { return 0.0; });
  store_auth("corv_token", "t0k3n");
  // The scripted replies are used up in order. The 204 fails because a success without JSON counts
  // as an error, the 500 because of its status.
  fake.reply_once("POST", std::string(kPath), testsupport::ScriptedReply(204));
  fake.reply_once("POST", std::string(kPath), testsupport::ScriptedReply(500, R"({"error":"panne"})"));
  // The capture must include the debug level, or the lines would be missed. Both entries are debug
  // lines, and the count of two shows that nothing louder was logged beside them.
  testsupport::LogCapture logs(spdlog::level::debug);
  send(beat);
  send(beat);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], testing::HasSubstr("[DEBUG] [heartbeat] echec envoi: "));
  // When the server gives an error text, that text is what gets logged. For the 204 above only the
  // prefix is checked, as the wording after it is not part of the contract.
  EXPECT_THAT(lines[1], testing::EndsWith("[DEBUG] [heartbeat] echec envoi: panne"));
  EXPECT_THAT(logs.lines().front(), testing::Not(testing::HasSubstr("t0k3n")));
}

TEST_F(HeartbeatTest, TheIntervalIsTheBaseTimesNinetyToOneHundredTenPercent) {
  backend::BackendConnection connection(connection_settings());
  double r = 0;
  // The generator reads r by reference, so each row can choose its random number without building
  // another Heartbeat.
  backend::Heartbeat beat(connection, store.state, "1.0.17", running, clock, [&r] { return r; });
  struct Case {
    bool game_running;
    double r;
    double seconds;
  };
  // The base is 300 s while idle and 120 s in game, multiplied by 0.9 + 0.2 × r. With r = 0 that
  // is 300 × 0.9 = 270, with r = 0.5 it is exactly the base, and with r = 0.999999 it is 300 ×
  // 1.0999998 = 329.99994. Since r stays below 1, the upper bound is approached but not reached.
  const Case cases[] = {{false, 0.0, 270.0}, {false, 0.5, 300.0}, {false, 0.999999, 329.99994},
                        {true, 0.0, 108.0},  {true, 0.5, 120.0},  {true, 0.999999, 131.999976}};
  for (const auto& c : cases) {
    running = c.game_running;
    r = c.r;
    // The tolerance absorbs floating-point rounding and is still finer than the last digit given
    // in the table.
    EXPECT_NEAR(beat.interval().count(), c.seconds, 1e-6) << c.game_running << " " << c.r;
  }
  // The platform's generator stays within [0, 1).
  auto uniform = backend::platform_seeded_uniform();
  for (int i = 0; i < 1000; ++i) {
    const double value = uniform();
    ASSERT_GE(value, 0.0);
    ASSERT_LT(value, 1.0);
  }
}

// The module: a beat at once, then one per interval; one extra beat per change of the game's state.
class HeartbeatModuleTest : public HeartbeatTest {
 protected:
  void SetUp() override {
    HeartbeatTest::SetUp();
    settings.fallback_address = fake.url("");
    // The server's address has to be in the settings before the module is built from them.
    backend_module = std::make_unique<app::BackendModule>(settings);
    // With the generator fixed at 0.5 the idle interval is exactly 300 s, which the tests count on
    // when they advance the clock.
    heartbeat = std::make_unique<app::HeartbeatModule>(*backend_module, store_module, backend::HeartbeatTiming{},
                                                       [] { return 0.5; });
    setup.app = app;
    setup.clock = &clock;
    setup.data_dir = data.path();
    // Only the store is started here. Each test first decides whether a token exists and then
    // starts the heartbeat, whose first beat goes out at once.
    ASSERT_TRUE(store_module.start(setup));
  }
  void TearDown() override {
    // The heartbeat stops first because it was built on the store module and may still be reading
    // from it.
    heartbeat->stop();
    store_module.stop();
  }
  // Writes to the module's own state. The inherited `store` is a different one, and a token put
  // there would not reach this heartbeat.
  void store_token() {
    auto guard = core::lock_or_recover(store_module.state());
    app::store::set_auth_value(*guard, "corv_token", "t0k3n", "token", std::nullopt);
  }

  backend::BackendSettings settings;
  std::unique_ptr<app::BackendModule> backend_module;
  app::StoreModule store_module;
  // Declared after the two modules it refers to, so it is destroyed before them.
  std::unique_ptr<app::HeartbeatModule> heartbeat;
  std::shared_ptr<testsupport::RecordingApp> app = std::make_shared<testsupport::RecordingApp>();
  testsupport::TempDir data;
  app::Setup setup;
};

TEST_F(HeartbeatModuleTest, BeatsAtOnceThenAtEveryIntervalAndOnceMorePerChangeOfTheGame) {
  testsupport::LogCapture logs;
  store_token();
  ASSERT_TRUE(heartbeat->start(setup));
  ASSERT_TRUE(fake.wait_for_requests("POST", kPath, 1));
  // The loop must be asleep before anything else happens; otherwise the clock could move before
  // the 300 s are being counted.
  ASSERT_TRUE(clock.wait_for_sleepers(1));

  heartbeat->set_game_running(true);
  heartbeat->set_game_running(true);  // the same state again: nothing
  // Waiting for each beat before the next change keeps the order of the recorded states
  // predictable.
  ASSERT_TRUE(fake.wait_for_requests("POST", kPath, 2));
  heartbeat->set_game_running(false);
  ASSERT_TRUE(fake.wait_for_requests("POST", kPath, 3));

  // The loop's sleep was not shortened by the changes: 300 s with r = 0.5.
  clock.advance(std::chrono::milliseconds(299'999));
  // This waits in real time, since the fake clock stands still: 100 ms in which a beat sent too
  // early would arrive.
  EXPECT_FALSE(fake.wait_for_requests("POST", kPath, 4, std::chrono::milliseconds(100)));
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(fake.wait_for_requests("POST", kPath, 4));

  std::vector<bool> states;
  for (const auto& body : bodies()) states.push_back(body["game_running"].get<bool>());
  // In order: the beat at the start, the two changes, and the regular one after 300 s. The
  // repeated `true` left no trace, neither here nor in the log.
  EXPECT_THAT(states, ElementsAre(false, true, false, false));
  EXPECT_THAT(logs.messages(), ElementsAre("[heartbeat] battements launcher demarres", "[heartbeat] jeu en cours: true",
                                           "[heartbeat] jeu en cours: false"));
}

TEST_F(HeartbeatModuleTest, WithoutATokenTheLoopOnlyLogsItsStart) {
  testsupport::LogCapture logs;
  ASSERT_TRUE(heartbeat->start(setup));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(300));
  // The loop went round once without a token and sleeps again. Waiting for this before storing the
  // token ensures that the round just finished did not see it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  store_token();  // from now on it sends
  clock.advance(std::chrono::seconds(300));
  ASSERT_TRUE(fake.wait_for_requests("POST", kPath, 1));
  // The two earlier rounds sent nothing on any path, so the request after the second interval is
  // the only one. A round without a token leaves no log line either.
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_THAT(logs.messages(), ElementsAre("[heartbeat] battements launcher demarres"));
}

}  // namespace
