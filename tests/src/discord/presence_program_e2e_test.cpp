// The presence in the launcher program itself: its setup connects to the Discord client of the session with the
// presence's id and shows nothing yet, the page's commands reach it through the bridge, and quitting clears the
// activity and says goodbye before the program ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/src/shell/e2e_harness.hpp"
#include "tests/support/fake_discord_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;

const std::string kNever = "600000";

// Waits for the test to open the gate (the Discord client has seen the program's handshake), then drives the
// presence and quits.
constexpr const char* kPage = R"HTML(<!doctype html><html><body><script>
const ipc = window.__CORV_IPC__;
function report(kind, data) {
  return fetch('/report', {method: 'POST', body: JSON.stringify({kind: kind, data: data})});
}
(async () => {
  await fetch('/gate');
  const r = {};
  r.connected = await ipc.invoke('discord_is_connected', {});
  r.login = await ipc.invoke('discord_set_login_activity', {});
  r.connectedActivity = await ipc.invoke('discord_set_connected_activity', {payload: {serverName: 'Ambre'}});
  await report('presence', r);
  await ipc.invoke('respond_to_close', {payload: {action: 'quit'}});
})();
</script></body></html>)HTML";

TEST(PresenceProgram, SetupConnectsThePageDrivesItAndQuittingClearsAndCloses) {
  testsupport::VirtualDisplay display;
  ASSERT_TRUE(display.started());
  testsupport::TempDir home;
  const auto runtime = home / "runtime";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  testsupport::FakeDiscordPeer discord(runtime / "discord-ipc-0");
  ASSERT_TRUE(discord.start());
  testsupport::FakeFrontEnd front;
  front.serve("/discord", kPage);
  ASSERT_TRUE(front.start());

  testsupport::LauncherProcess launcher(
      LAUNCHER_TEST_PROGRAM, home.path(), display.name(),
      testsupport::admitting_loaded_front_end({{"CORV_FRONTEND_URL", front.url("/discord")},
                                               {"XDG_RUNTIME_DIR", runtime.string()},
                                               {"AMBERVALE_TEST_WATCHDOG_MS", kNever},
                                               {"AMBERVALE_TEST_FALLBACK_MS", kNever}}));
  ASSERT_TRUE(discord.wait_for(0, 1, std::chrono::seconds(60))) << launcher.output();
  EXPECT_EQ(discord.handshakes(), std::vector<json>{json({{"v", 1}, {"client_id", "1234567890123456789"}})});
  EXPECT_TRUE(discord.activities().empty()) << "the setup shows no activity";
  front.open_gate();

  ASSERT_TRUE(front.wait_for_report("presence")) << launcher.output();
  EXPECT_EQ(front.reports("presence").at(0), json({{"connected", {{"success", true}, {"isConnected", true}}},
                                                   {"login", {{"success", true}}},
                                                   {"connectedActivity", {{"success", true}}}}));
  EXPECT_EQ(launcher.wait(), 0) << launcher.output();
  ASSERT_TRUE(discord.wait_for(2, 1)) << "the goodbye";
  const auto activities = discord.activities();
  ASSERT_EQ(activities.size(), 3u);
  EXPECT_EQ(activities[0]["details"], "Connexion en cours");
  EXPECT_EQ(activities[1]["buttons"],
            json::parse(R"([{"label":"Rejoindre le serveur","url":"https://discord.gg/test-invite"}])"));
  EXPECT_EQ(activities[2], json()) << "quitting clears the activity";
  EXPECT_EQ(discord.closes(), 1u);
  EXPECT_EQ(discord.handshakes().size(), 1u);
}

}  // namespace
