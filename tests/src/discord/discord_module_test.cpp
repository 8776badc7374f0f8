// The Discord area in the program: its step makes and manages the presence state and connects once without
// holding up the setup, its commands answer through the dispatcher, quitting releases the presence, and stopping
// waits for what it started.

#include "src/discord/discord_module.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/dispatch/command_bodies.hpp"
#include "src/dispatch/dispatcher.hpp"
#include "tests/src/discord/discord_fixtures.hpp"
#include "tests/src/dispatch/fake_app.hpp"
#include "tests/support/fake_discord_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;

// The peer's socket lies in the one folder the settings search, so no Discord client on the
// machine is reached. It answers only after peer.start(), which lets a test choose whether Discord
// is there when the module starts.
class DiscordModuleTest : public ::testing::Test {
 protected:
  app::discord::DiscordSettings settings() { return {discord_testing::presence_settings(runtime.path()), {}}; }
  // Sends one synchronous call through the dispatcher; its answer as JSON.
  json call(app::Dispatcher& dispatcher, const std::string& command, json arguments = json::object()) {
    // The answer is read right after the call, so this suits only commands that answer before
    // invoke_handler returns. Anything but exactly one resolved answer becomes the string "no
    // answer", which fails the caller's comparison with a readable value.
    testsupport::Answers answers;
    EXPECT_TRUE(dispatcher.invoke_handler(
        testsupport::make_call(command, app::CallArguments::json(std::move(arguments)), fake, answers.callback())));
    const auto received = answers.received.snapshot();
    if (received.size() != 1 || !received[0].reply.resolved()) return json("no answer");
    return json::parse(received[0].reply.json);
  }

  // Declared before `peer`, whose socket path is built from it.
  testsupport::TempDir runtime;
  testsupport::FakeDiscordPeer peer{runtime / "discord-ipc-0"};
  std::shared_ptr<testsupport::FakeApp> fake = std::make_shared<testsupport::FakeApp>();
};

TEST_F(DiscordModuleTest, ItsStepConnectsOnceAndTheCommandsReachThePresence) {
  ASSERT_TRUE(peer.start());
  app::DiscordModule module(settings(), {});
  app::Setup setup{.app = fake, .args = {}, .clock = nullptr, .data_dir = std::nullopt};
  ASSERT_TRUE(module.start(setup).has_value());
  // The state the program manages is the module's own object, not a second one, so commands and
  // release act on the same connection.
  ASSERT_EQ(fake->states().get<app::DiscordState>(), module.state());
  // The step returns without waiting for the connection, so the handshake has to be awaited before
  // it is read.
  ASSERT_TRUE(peer.wait_for(0, 1));
  EXPECT_EQ(peer.handshakes()[0]["client_id"], discord_testing::kPresenceId);

  app::CommandBodies bodies;
  module.add_bodies(bodies.presence);
  app::Dispatcher dispatcher(bodies);
  EXPECT_EQ(call(dispatcher, "discord_is_connected"), json({{"success", true}, {"isConnected", true}}));
  // The server's name travels inside "payload" and comes out in the activity's details line.
  EXPECT_EQ(call(dispatcher, "discord_set_connected_activity", {{"payload", {{"serverName", "Ambre"}}}}),
            json({{"success", true}}));
  EXPECT_EQ(peer.activities().back()["details"], "Connecte a Ambre");
  EXPECT_EQ(peer.handshakes().size(), 1u) << "no setup activity, and no second connection";

  module.release(*fake);
  ASSERT_TRUE(peer.wait_for(2, 1));
  // A null activity is how the presence is cleared; it is the last one the peer receives.
  EXPECT_EQ(peer.activities().back(), json());
  EXPECT_EQ(call(dispatcher, "discord_is_connected"), json({{"success", true}, {"isConnected", false}}));
  // Stopping after a release finds nothing left to close, so the count of closes stays at one.
  module.stop();
  EXPECT_EQ(peer.closes(), 1u) << "released once";
  dispatcher.close();
  dispatcher.wait();
}

TEST_F(DiscordModuleTest, WithoutDiscordTheStepSucceedsAndStoppingReleasesAConnectionMadeLater) {
  app::DiscordModule module(settings(), {});
  app::Setup setup{.app = fake, .args = {}, .clock = nullptr, .data_dir = std::nullopt};
  // No peer is listening yet: a failed connection does not fail the step.
  ASSERT_TRUE(module.start(setup).has_value());
  app::CommandBodies bodies;
  module.add_bodies(bodies.presence);
  app::Dispatcher dispatcher(bodies);
  EXPECT_EQ(call(dispatcher, "discord_is_connected"), json({{"success", true}, {"isConnected", false}}));

  ASSERT_TRUE(peer.start());
  // Nothing was connected until now, so this command has to make the connection itself before it
  // sends its activity.
  EXPECT_EQ(call(dispatcher, "discord_set_login_activity"), json({{"success", true}}));
  // The program ends without the quit path (its window closed): stopping clears and closes.
  module.cancel();
  // Here release() was never called, so the clearing and the close that the peer sees come from
  // stopping.
  module.stop();
  ASSERT_TRUE(peer.wait_for(2, 1));
  // The first activity is compared with itself, so this checks that there are exactly two and that
  // the last is null, whatever the login activity holds.
  EXPECT_EQ(peer.activities(), (std::vector<json>{peer.activities().front(), json()}));
  dispatcher.close();
  dispatcher.wait();
}

}  // namespace
