// Rich Presence as the page drives it: each command's activity as the Discord client receives it, start times and
// buttons, and a Discord client that is missing, starts late, goes away or stops answering.

#include "src/discord/presence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/discord/discord_fixtures.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/fake_discord_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace discord = app::discord;
using nlohmann::json;
using Answer = testsupport::FakeDiscordPeer::Answer;
using namespace std::chrono_literals;

// Drives the presence commands against a fake Discord client in a temporary directory and compares
// the JSON it received with a whole expected activity. The fixture holds the directory, the clock
// and the peer; each fixture test builds its own DiscordState, calls commands on it and reads what
// the peer recorded. A peer that has not been started plays a missing Discord. The commands report
// success even when nothing could be sent, so the tests judge the connection by
// discord_is_connected, the handshake count and the recorded last activity.
constexpr std::int64_t kNow = 1735689600000;  // the fake clock's start, 2025-01-01T00:00:00Z
const json kSuccess = {{"success", true}};

class PresenceTest : public ::testing::Test {
 protected:
  // The settings carry the directory the peer listens in. The time-out matters where the peer
  // stops answering, and that test passes a shorter one.
  app::PresenceSettings settings(std::chrono::milliseconds timeout = 2s) {
    return discord_testing::presence_settings(runtime.path(), timeout);
  }

  // The small image belongs to the connected activity alone; whole objects are compared, so the
  // other activities must arrive without those two keys.
  json assets(bool connected = false) const {
    json a = {{"large_image", "logo"}, {"large_text", "AmbervaleMC"}};
    if (connected) a.update({{"small_image", "logo"}, {"small_text", "Connecte"}});
    return a;
  }
  // Has no buttons key at all, so a match also proves that none was sent. The default start fits
  // tests that leave the clock alone.
  json activity(std::string details, std::string state, std::int64_t start = kNow) const {
    return {{"details", details}, {"state", state}, {"timestamps", {{"start", start}}}, {"assets", assets()}};
  }
  // The activity of discord_set_connected_activity: the small image and the invite's button.
  json connected_activity(std::string details) const {
    json a = activity(std::move(details), "En jeu");
    a["assets"] = assets(true);
    a["buttons"] = json::array({{{"label", "Rejoindre le serveur"}, {"url", discord_testing::kInvite}}});
    return a;
  }
  // Compares the whole reply, so success alone is not enough.
  bool connected(app::DiscordState& state) {
    return discord::discord_is_connected(state) == json{{"success", true}, {"isConnected", true}};
  }

  // The order of declaration matters: the peer's path is built from runtime, and the directory is
  // destroyed only after the peer.
  testsupport::TempDir runtime;
  testsupport::FakeClock clock;
  testsupport::FakeDiscordPeer peer{runtime / "discord-ipc-0"};
};

TEST_F(PresenceTest, EachCommandSendsItsActivity) {
  struct Case {
    const char* what;
    std::function<json(app::DiscordState&)> command;
    json expected;
  };
  // Three valid buttons for two places; the blanks around the second label and url must be gone
  // from what is sent.
  const json three_buttons = json::array({{{"label", "Site"}, {"url", "https://a.example"}},
                                          {{"label", "  Boutique  "}, {"url", " https://b.example "}},
                                          {{"label", "Vote"}, {"url", "https://c.example"}}});
  // Only the last element is valid, at exactly 32 characters. It stands fifth, so its arrival
  // shows that skipped elements do not use up the two places.
  const json skipped_buttons = json::array({{{"label", "Site"}, {"url", "http://a.example"}},
                                            {{"label", std::string(33, 'x')}, {"url", "https://b.example"}},
                                            {{"label", "   "}, {"url", "https://c.example"}},
                                            "not an object",
                                            {{"label", std::string(32, 'y')}, {"url", "https://d.example"}}});
  auto with_buttons = [&](json a, json buttons) {
    a["buttons"] = std::move(buttons);
    return a;
  };
  const Case cases[] = {
      {"set_activity without a payload", [](auto& s) { return discord::discord_set_activity(s, std::nullopt); },
       activity("AmbervaleMC", "En ligne")},
      {"set_activity with lines of the wrong type and an empty one",
       [](auto& s) {
         // A wrong type falls back to the default line, but an empty text is kept: details 3
         // becomes AmbervaleMC, while state stays empty.
         return discord::discord_set_activity(s, json{{"details", 3}, {"state", ""}});
       },
       activity("AmbervaleMC", "")},
      {"set_activity with three valid buttons sends the first two, trimmed",
       [&](auto& s) {
         return discord::discord_set_activity(s, json{{"details", "d"}, {"buttons", three_buttons}});
       },
       with_buttons(activity("d", "En ligne"), json::array({{{"label", "Site"}, {"url", "https://a.example"}},
                                                            {{"label", "Boutique"}, {"url", "https://b.example"}}}))},
      {"set_activity skips an http url, a 33-character label, a blank label and a non-object",
       [&](auto& s) {
         return discord::discord_set_activity(s, json{{"buttons", skipped_buttons}});
       },
       with_buttons(activity("AmbervaleMC", "En ligne"),
                    json::array({{{"label", std::string(32, 'y')}, {"url", "https://d.example"}}}))},
      {"set_activity with no valid button leaves the field out",
       [](auto& s) {
         return discord::discord_set_activity(s, json{{"buttons", json::array({1, 2})}});
       },
       activity("AmbervaleMC", "En ligne")},
      {"login", [](auto& s) { return discord::discord_set_login_activity(s); },
       activity("Connexion en cours", "Authentification...")},
      {"update at 42.5",
       [](auto& s) {
         // Halves round away from zero: 42.5 gives 43, where rounding to even would give 42.
         return discord::discord_set_update_activity(s, json{{"progress", 42.5}});
       },
       activity("Mise a jour en cours", "43% effectue")},
      {"update at -2.5",
       [](auto& s) {
         // The same rule below zero turns -2.5 into -3; a negative progress is shown and not
         // raised to 0.
         return discord::discord_set_update_activity(s, json{{"progress", -2.5}});
       },
       activity("Mise a jour en cours", "-3% effectue")},
      {"update beyond the 64-bit range",
       [](auto& s) {
         // 1e30 does not fit a signed 64-bit integer, so the number shown stops at the largest
         // one, 2^63 - 1.
         return discord::discord_set_update_activity(s, json{{"progress", 1e30}});
       },
       activity("Mise a jour en cours", "9223372036854775807% effectue")},
      {"update with a text",
       [](auto& s) {
         // A text is not read as a number even when it holds one; the line falls back to its
         // wording without a percentage.
         return discord::discord_set_update_activity(s, json{{"progress", "42"}});
       },
       activity("Mise a jour en cours", "Telechargement...")},
      {"settings", [](auto& s) { return discord::discord_set_settings_activity(s); },
       activity("AmbervaleMC", "Parametres")},
      {"disconnected", [](auto& s) { return discord::discord_set_disconnected_activity(s); },
       activity("Deconnecte", "Hors ligne")},
      {"connected to a server",
       [](auto& s) {
         return discord::discord_set_connected_activity(s, json{{"serverName", "Ambre"}});
       },
       connected_activity("Connecte a Ambre")},
      {"connected with an empty server name",
       [](auto& s) {
         // An empty name drops the whole ending, so the line does not stop at "Connecte a".
         return discord::discord_set_connected_activity(s, json{{"serverName", ""}});
       },
       connected_activity("Connecte")},
  };
  ASSERT_TRUE(peer.start());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new state for each case starts unconnected and without a last activity, so the command has
    // to connect by itself and no line carries over. The peer is shared and keeps its earlier
    // entries, hence the look at the last one.
    app::DiscordState state(settings(), clock);
    EXPECT_EQ(c.command(state), kSuccess);
    ASSERT_FALSE(peer.activities().empty());
    EXPECT_EQ(peer.activities().back(), c.expected);
  }
}

TEST_F(PresenceTest, UpdatingOneLineKeepsTheOtherFromTheLastActivity) {
  ASSERT_TRUE(peer.start());
  app::DiscordState state(settings(), clock);
  discord::discord_set_connected_activity(state, json{{"serverName", "Ambre"}});
  // Without a payload the state line becomes empty and does not stay at En jeu. The details come
  // from the recorded activity, but its small image is dropped along with the button.
  discord::discord_update_state(state, std::nullopt);
  EXPECT_EQ(peer.activities().back(), activity("Connecte a Ambre", "")) << "no buttons carried over";
  discord::discord_update_details(state, json{{"newDetails", "Dans le hub"}});
  EXPECT_EQ(peer.activities().back(), activity("Dans le hub", ""));
  discord::discord_update_state(state, json{{"newState", "AFK"}});
  EXPECT_EQ(peer.activities().back(), activity("Dans le hub", "AFK"));
}

TEST_F(PresenceTest, TheStartIsTheGivenPastTimeOrTheRunsPresenceStart) {
  ASSERT_TRUE(peer.start());
  app::DiscordState state(settings(), clock);
  const auto start_of_last = [&] { return peer.activities().back()["timestamps"]["start"].get<std::int64_t>(); };

  discord::discord_set_activity(state, std::nullopt);  // the run's presence start: now
  EXPECT_EQ(start_of_last(), kNow);
  clock.advance(60s);
  discord::discord_set_activity(state, std::nullopt);
  EXPECT_EQ(start_of_last(), kNow) << "two calls without a start send the same start";
  // Each of these falls back to the run's start: zero, one second after the present (the clock
  // stands at kNow + 60 s), a negative number, a floating-point number even though it is whole, a
  // text, and an unsigned number too large for a signed 64-bit integer.
  for (const json& given :
       {json(0), json(kNow + 61'000), json(-5), json(1.5e12), json("1700000000000"), json(18446744073709551615ull)}) {
    discord::discord_set_activity(state, json{{"startTimestamp", given}});
    EXPECT_EQ(start_of_last(), kNow) << given;
  }
  // The accepted starts reach from 1 up to and including the present moment, kNow + 60'000.
  for (const std::int64_t given : {std::int64_t{1}, std::int64_t{1700000000000}, kNow + 60'000}) {
    discord::discord_set_activity(state, json{{"startTimestamp", given}});
    EXPECT_EQ(start_of_last(), given);
  }
  // The other commands start now.
  discord::discord_set_login_activity(state);
  EXPECT_EQ(start_of_last(), kNow + 60'000);
}

TEST_F(PresenceTest, WithoutDiscordEverythingSucceedsAndTheNextActivityConnectsOnceItStarts) {
  app::DiscordState state(settings(), clock);
  // The peer is not started yet, so there is nothing to connect to. This return value tells of the
  // failure; the commands below still answer success.
  EXPECT_FALSE(discord::connect_discord_ipc(state));
  EXPECT_EQ(discord::discord_set_login_activity(state), kSuccess);
  EXPECT_EQ(discord::discord_update_state(state, json{{"newState", "x"}}), kSuccess);
  EXPECT_FALSE(connected(state));
  {
    // The activity is recorded although it could not be sent: the details come from the login
    // command, the state from the update laid over it. The braces release the guard before the
    // next command records its own activity.
    const auto last = core::lock_or_recover(state.last_activity);
    EXPECT_EQ(last->details, "Connexion en cours");
    EXPECT_EQ(last->state, "x");
  }

  ASSERT_TRUE(peer.start());
  discord::discord_set_settings_activity(state);
  EXPECT_TRUE(connected(state));
  EXPECT_EQ(peer.handshakes().size(), 1u);
  EXPECT_EQ(peer.handshakes()[0]["client_id"], discord_testing::kPresenceId);
  // Exactly one entry: what was asked for while Discord was missing is not queued and sent later.
  EXPECT_EQ(peer.activities(), std::vector<json>{activity("AmbervaleMC", "Parametres")});
}

TEST_F(PresenceTest, AFailedSendDropsThatActivityAndTheNextOneConnectsAgain) {
  ASSERT_TRUE(peer.start());
  // Kept short because the stalled command below waits the time-out through.
  app::DiscordState state(settings(200ms), clock);
  ASSERT_TRUE(discord::connect_discord_ipc(state));

  // Discord quits and comes back: the first activity finds the connection gone and is dropped.
  peer.drop_connections();
  discord::discord_set_login_activity(state);
  EXPECT_FALSE(connected(state));
  // The failed send left the state unconnected, so this command connects anew, which gives the
  // second handshake, and its own activity gets through.
  discord::discord_set_disconnected_activity(state);
  EXPECT_TRUE(connected(state));
  EXPECT_EQ(peer.handshakes().size(), 2u);
  EXPECT_EQ(peer.activities().back(), activity("Deconnecte", "Hors ligne"));

  // A Discord client that stops answering: the command still answers once the time-out has passed.
  peer.set_answer(Answer::Stall);
  EXPECT_EQ(discord::discord_set_settings_activity(state), kSuccess);
  // A time-out ends the connection just as a broken one does, so the next command has to connect
  // afresh.
  EXPECT_FALSE(connected(state));
  peer.set_answer(Answer::Normal);
  discord::discord_set_login_activity(state);
  EXPECT_TRUE(connected(state));
  EXPECT_EQ(core::lock_or_recover(state.last_activity)->details, "Connexion en cours");
}

TEST_F(PresenceTest, ReleasingClearsAndClosesOnlyWhatIsConnectedAndKeepsTheClient) {
  app::DiscordState state(settings(), clock);
  discord::release_presence(state);  // nothing connected: nothing sent
  ASSERT_TRUE(peer.start());
  discord::discord_set_login_activity(state);
  discord::release_presence(state);
  // The clear and the goodbye may reach the peer's record after release_presence has returned, so
  // the test waits before reading it.
  ASSERT_TRUE(peer.wait_for(2, 1));
  // Clearing travels as a null activity, which the peer records as an entry like the others.
  EXPECT_EQ(peer.activities().back(), json()) << "cleared";
  EXPECT_EQ(peer.closes(), 1u);
  EXPECT_FALSE(connected(state));
  // Only the connection ends; the client object stays in the state for the next command.
  EXPECT_TRUE(core::lock_or_recover(state.client)->has_value());

  discord::release_presence(state);
  EXPECT_EQ(peer.closes(), 1u) << "not connected any more: nothing is sent";
  discord::discord_set_login_activity(state);
  EXPECT_TRUE(connected(state)) << "the kept client connects again";
}

// Tests the reader alone, without a state or a peer. A breach of a rule gives nullopt, not a
// shortened or repaired button.
TEST(ActivityButton, TheRulesOfAButtonFromThePage) {
  const std::string e_acute = "\xC3\xA9";
  std::string label_32, label_33;
  // The letter takes two bytes, so label_32 has 32 characters in 64 bytes; that it is accepted
  // shows that characters are counted. The added x makes 33, which is refused.
  for (int i = 0; i < 32; ++i) label_32 += e_acute;
  label_33 = label_32 + "x";
  // The 8 characters of the scheme and 504 letters make exactly the 512 allowed; the case with one
  // more letter is refused.
  const std::string url_512 = "https://" + std::string(504, 'a');
  struct Case {
    json element;
    std::optional<app::discord::ActivityButton> expected;
  };
  // Trimming goes beyond ASCII blanks, as the multi-byte space after the first label shows. The
  // scheme must be in lower case, and an array of the same two texts does not stand in for the
  // object.
  const Case cases[] = {
      {{{"label", " \t Site\xE3\x80\x80"}, {"url", "\nhttps://a.example  "}},
       app::discord::ActivityButton{"Site", "https://a.example"}},
      {{{"label", label_32}, {"url", url_512}}, app::discord::ActivityButton{label_32, url_512}},
      {{{"label", label_33}, {"url", "https://a.example"}}, std::nullopt},
      {{{"label", "Site"}, {"url", url_512 + "a"}}, std::nullopt},
      {{{"label", "Site"}, {"url", "HTTPS://a.example"}}, std::nullopt},
      {{{"label", ""}, {"url", "https://a.example"}}, std::nullopt},
      {{{"label", 5}, {"url", "https://a.example"}}, std::nullopt},
      {{{"label", "Site"}}, std::nullopt},
      {json::array({"Site", "https://a.example"}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app::discord::read_activity_button(c.element), c.expected) << c.element;
  }
}

}  // namespace
