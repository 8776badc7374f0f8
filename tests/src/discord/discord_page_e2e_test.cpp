// The Discord commands as a page calls them: a real window on the virtual display, the shell's bridge, the
// dispatcher and the Discord area's module, with every peer a loopback fake. The test steps in between the page's
// calls (as each report arrives) to start, drop or stall the Discord client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/discord/discord_module.hpp"
#include "src/tray/tray.hpp"
#include "tests/src/discord/discord_fixtures.hpp"
#include "tests/src/tray/app_fakes.hpp"
#include "tests/support/fake_discord_peer.hpp"
#include "tests/support/page_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;
using Answer = testsupport::FakeDiscordPeer::Answer;
using namespace std::chrono_literals;

class DiscordPageTest : public testsupport::PageTest {
 protected:
  app::discord::DiscordSettings settings() { return {discord_testing::presence_settings(runtime.path(), 300ms), {}}; }

  // The page runs `scenario`; the Discord module has taken its step, and quitting releases the presence.
  void start(const std::string& scenario) {
    module.add_bodies(bodies.presence);
    app::TrayHooks hooks;
    hooks.release_presence = [this](app::AppHandle& a) { module.release(a); };
    tray = std::make_shared<app::TrayState>(nullptr, std::span<const std::uint8_t>{}, std::move(hooks));
    app::add_tray_bodies(bodies.tray, tray);
    PageHarness::start(scenario, bodies, "discord-page");
    handle->states().manage(store.state);
    app::Setup setup{.app = handle, .args = {}, .clock = nullptr, .data_dir = std::nullopt};
    ASSERT_TRUE(module.start(setup).has_value());
  }

  int run() {
    const int code = PageHarness::run([this] {
      platform::shell::WindowOptions options;
      options.label = "main";
      options.visible = false;
      open_window(std::move(options));
    });
    module.stop();
    return code;
  }

  testsupport::TempDir runtime;
  testsupport::FakeDiscordPeer peer{runtime / "discord-ipc-0"};
  testsupport::TestStore store;
  app::DiscordModule module{settings(), {}};
  std::shared_ptr<app::TrayState> tray;
  app::CommandBodies bodies;
};

TEST_F(DiscordPageTest, ThePresenceFollowsTheDiscordClientAndQuittingClearsAndCloses) {
  start(R"JS(
    const r = {};
    r.connected = await call('discord_is_connected');
    r.login = await call('discord_set_login_activity');
    await report('no-peer', r);
    r.settings = await call('discord_set_settings_activity');
    r.connectedNow = await call('discord_is_connected');
    await report('peer', r);
    r.dropped = await call('discord_set_update_activity', {progress: 42.5});
    r.afterDrop = await call('discord_is_connected');
    r.again = await call('discord_set_connected_activity', {serverName: 'Ambre'});
    r.reconnected = await call('discord_is_connected');
    await report('reconnected', r);
    r.stalled = await call('discord_set_activity', {details: 'En file', startTimestamp: 0});
    r.afterStall = await call('discord_is_connected');
    await report('stalled', r);
    await call('discord_set_disconnected_activity');
    await call('respond_to_close', {action: 'quit'});
  )JS");
  on_report["no-peer"] = [&](const json&) { ASSERT_TRUE(peer.start()); };
  on_report["peer"] = [&](const json&) { peer.drop_connections(); };
  on_report["reconnected"] = [&](const json&) { peer.set_answer(Answer::Stall); };
  on_report["stalled"] = [&](const json&) { peer.set_answer(Answer::Normal); };
  ASSERT_EQ(run(), 0);

  const json success = {{"ok", {{"success", true}}}};
  const auto connected = [](bool on) { return json{{"ok", {{"success", true}, {"isConnected", on}}}}; };
  const json r = reports["stalled"];
  EXPECT_EQ(r["connected"], connected(false)) << "no Discord client when the program started";
  EXPECT_EQ(r["login"], success);
  EXPECT_EQ(r["settings"], success);
  EXPECT_EQ(r["connectedNow"], connected(true));
  EXPECT_EQ(r["dropped"], success) << "a presence failure never reaches the page";
  EXPECT_EQ(r["afterDrop"], connected(false));
  EXPECT_EQ(r["reconnected"], connected(true));
  EXPECT_EQ(r["stalled"], success);
  EXPECT_EQ(r["afterStall"], connected(false));

  ASSERT_TRUE(peer.wait_for(2, 1)) << "the goodbye, written without waiting for an answer";
  for (const auto& hello : peer.handshakes()) EXPECT_EQ(hello["client_id"], discord_testing::kPresenceId);
  EXPECT_EQ(peer.handshakes().size(), 3u)
      << "the first activity after Discord started, after the drop, after the stall";
  std::vector<std::string> details;
  for (const auto& activity : peer.activities())
    details.push_back(activity.is_null() ? "(cleared)" : activity["details"]);
  EXPECT_THAT(details, testing::ElementsAre("AmbervaleMC", "Connecte a Ambre", "En file", "Deconnecte", "(cleared)"));
  EXPECT_EQ(peer.closes(), 1u);
}

}  // namespace
