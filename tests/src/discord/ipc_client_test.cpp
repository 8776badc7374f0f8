// The presence protocol against a fake Discord client: what the handshake and the commands carry, pings, and every
// way an exchange fails ending the connection (which a later connect() opens again).

#include "src/discord/ipc_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "tests/src/discord/discord_fixtures.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/fake_discord_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using app::discord::Activity;
using app::discord::DiscordIpcClient;
using app::discord::IpcError;
using testsupport::FailsWith;
using nlohmann::json;
using Answer = testsupport::FakeDiscordPeer::Answer;
using namespace std::chrono_literals;

class IpcClientTest : public ::testing::Test {
 protected:
  // The default leaves ample time for a loopback answer. Tests whose peer stays silent pass a
  // short timeout, as they have to wait it out.
  DiscordIpcClient make_client(std::chrono::milliseconds timeout = 2s) {
    auto client =
        DiscordIpcClient::create(discord_testing::kPresenceId, discord_testing::connector_in(runtime.path()), timeout);
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
  }

  testsupport::TempDir runtime;
  // Its socket lies where connector_in() is told to look. Declared after the directory, so the
  // peer is gone before the directory is removed.
  testsupport::FakeDiscordPeer peer{runtime / "discord-ipc-0"};
};

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx in lower-case hexadecimal.
bool is_uuid_v4(const std::string& text) {
  // The length is checked first, which makes the indexes 14 and 19 valid. Index 14 is the version
  // digit, right after the second dash, and index 19 the variant digit, right after the third.
  if (text.size() != 36 || text[14] != '4' || std::string_view("89ab").find(text[19]) == std::string_view::npos) {
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23; at the other places a
    // hexadecimal digit is required, so upper case is refused.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : std::string_view("0123456789abcdef").find(text[i]) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Fills the fields that the bare activity below leaves unset, so that the two together show what
// is sent and what is left out.
Activity full_activity() {
  Activity a;
  a.details = "Connecte a Ambre";
  a.state = "En jeu";
  // In milliseconds, and expected unchanged in the command's timestamps.
  a.start_ms = 1700000000123;
  a.large_image = "logo";
  a.large_text = "AmbervaleMC";
  a.small_image = "logo";
  a.small_text = "Connecte";
  a.buttons = {{"Rejoindre le serveur", "https://discord.gg/x"}};
  return a;
}

// Follows one connection from the handshake to the goodbye and compares whole JSON values, so an
// additional or a missing member fails the test too.
TEST_F(IpcClientTest, ShakesHandsWithItsApplicationIdThenSendsActivitiesWithThisProcessAndANonce) {
  ASSERT_TRUE(peer.start());
  auto client = make_client();
  ASSERT_TRUE(client.connect().has_value());
  EXPECT_EQ(peer.handshakes(), std::vector<json>{json::parse(R"({"v":1,"client_id":"1234567890123456789"})")});

  ASSERT_TRUE(client.set_activity(full_activity()).has_value());
  // The start time, the small image and the buttons stay unset; the expected JSON has no member
  // for them, not even a null one.
  Activity bare;
  bare.details = "d";
  bare.state = "";
  bare.large_image = "logo";
  bare.large_text = "AmbervaleMC";
  ASSERT_TRUE(client.set_activity(bare).has_value());

  EXPECT_THAT(
      peer.activities(),
      testing::ElementsAre(
          json::parse(R"({"details":"Connecte a Ambre","state":"En jeu","timestamps":{"start":1700000000123},
                                  "assets":{"large_image":"logo","large_text":"AmbervaleMC","small_image":"logo",
                                            "small_text":"Connecte"},
                                  "buttons":[{"label":"Rejoindre le serveur","url":"https://discord.gg/x"}]})"),
          json::parse(R"({"details":"d","state":"","assets":{"large_image":"logo","large_text":"AmbervaleMC"}})")));
  const auto frames = peer.received();
  // The handshake and two activities. Index 0 is the handshake, so the first command is at index
  // 1.
  ASSERT_EQ(frames.size(), 3u);
  const json& command = frames[1].body;
  EXPECT_EQ(frames[1].op, 1u);
  EXPECT_EQ(command["cmd"], "SET_ACTIVITY");
  EXPECT_EQ(command["args"]["pid"], ::getpid());
  EXPECT_TRUE(is_uuid_v4(command["nonce"].get<std::string>())) << command["nonce"];
  // Each command needs its own nonce, since the nonce is what ties an answer to its command.
  EXPECT_NE(frames[2].body["nonce"], command["nonce"]);

  // Clearing is the command without an activity; closing says goodbye and ends the connection.
  ASSERT_TRUE(client.clear_activity().has_value());
  ASSERT_TRUE(client.close().has_value());
  EXPECT_FALSE(client.is_open());
  // The goodbye gets no answer that would show it was read, so the peer's records are read after
  // this wait.
  ASSERT_TRUE(peer.wait_for(2, 1));
  // The fake records a command without an activity as a null value.
  EXPECT_EQ(peer.activities().back(), json());
  EXPECT_EQ(peer.closes(), 1u);
  // After a close the two calls differ: a command reports that nothing is connected, while another
  // close succeeds and does nothing.
  EXPECT_THAT(client.clear_activity(), FailsWith(IpcError::Kind::NotConnected)) << "nothing is open any more";
  EXPECT_TRUE(client.close().has_value()) << "nothing to close";
}

// The ping arrives where the client expects its answer. It must send the pong, keep waiting and
// still take the real answer as the command's result; a single pong is expected for the connect
// and the activity together.
TEST_F(IpcClientTest, APingOnTheWayIsAnsweredWithItsOwnBody) {
  ASSERT_TRUE(peer.start());
  peer.ping_before_answers(true);
  auto client = make_client();
  ASSERT_TRUE(client.connect().has_value());
  ASSERT_TRUE(client.set_activity(full_activity()).has_value());
  EXPECT_EQ(peer.pongs(), std::vector<json>{json::parse(R"({"ping":1})")});
}

// One client goes through the whole table: each case breaks an exchange, checks that the
// connection is gone, then connects and sends again with the peer back to normal. State left over
// from a failure would show in the second half of its case.
TEST_F(IpcClientTest, EveryFailedExchangeEndsTheConnectionAndALaterConnectOpensANewOne) {
  using Kind = IpcError::Kind;
  // A dropped connection reads as its end, or as a failed read when the peer reset it.
  const auto dropped = testing::AnyOf(Kind::Closed, Kind::Transport);
  struct Case {
    const char* what;
    std::function<void(testsupport::FakeDiscordPeer&)> arrange;
    // Tells which call must fail: connect() itself, or the set_activity() after a connect that
    // succeeds.
    bool fails_at_handshake;
    testing::Matcher<Kind> kind;
  };
  // In the raw answers <nonce> stands for the nonce of the command being answered. The answer that
  // is not JSON merely lacks its closing brace, so everything else about it is right.
  const Case cases[] = {
      {"handshake refused with a close", [](auto& p) { p.set_handshake_answer(Answer::Error); }, true, Kind::Closed},
      {"handshake never answered", [](auto& p) { p.set_handshake_answer(Answer::Stall); }, true, Kind::Transport},
      {"connection dropped at the handshake", [](auto& p) { p.set_handshake_answer(Answer::Drop); }, true, dropped},
      {"activity answered with ERROR", [](auto& p) { p.set_answer(Answer::Error); }, false, Kind::Refused},
      {"activity never answered", [](auto& p) { p.set_answer(Answer::Stall); }, false, Kind::Transport},
      {"connection dropped when the activity arrives", [](auto& p) { p.set_answer(Answer::Drop); }, false, dropped},
      {"answer longer than 64 KiB", [](auto& p) { p.send_oversized_answer(); }, false, Kind::BadFrame},
      {"answer that is not JSON",
       [](auto& p) { p.send_raw_answer(1, R"({"cmd":"SET_ACTIVITY","evt":null,"nonce":<nonce>)"); }, false,
       Kind::BadFrame},
      // The right nonce under an opcode the protocol does not have is no answer.
      {"answer under an unknown opcode",
       [](auto& p) { p.send_raw_answer(7, R"({"cmd":"SET_ACTIVITY","evt":null,"nonce":<nonce>})"); }, false,
       Kind::BadFrame},
  };
  ASSERT_TRUE(peer.start());
  // The cases that are never answered last as long as this timeout.
  auto client = make_client(200ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Both answers are reset before the case sets its own, and before connect(), because some of
    // the faults already act on the handshake.
    peer.set_handshake_answer(Answer::Normal);
    peer.set_answer(Answer::Normal);
    c.arrange(peer);
    const auto connected = client.connect();
    if (c.fails_at_handshake) {
      EXPECT_THAT(connected, FailsWith(&IpcError::kind, c.kind));
    } else {
      ASSERT_THAT(connected, testsupport::Succeeded());
      EXPECT_THAT(client.set_activity(full_activity()), FailsWith(&IpcError::kind, c.kind));
    }
    // Holds for both kinds of case: after a failure no half-used connection may stay open, or a
    // late answer could be taken for the next command's.
    EXPECT_FALSE(client.is_open());

    peer.set_handshake_answer(Answer::Normal);
    peer.set_answer(Answer::Normal);
    ASSERT_TRUE(client.connect().has_value());
    EXPECT_TRUE(client.set_activity(full_activity()).has_value());
  }
}

TEST(DiscordIpcClientCreate, NeedsADecimalApplicationId) {
  // Creating a client does not touch the socket, so a directory that does not exist matters only
  // at connect().
  const auto connector = discord_testing::connector_in("/nonexistent");
  // A lenient number parser such as strtoul would take "12a4", "-1" and " 1", so the digits have
  // to be checked strictly.
  for (const char* id : {"", "12a4", "-1", " 1"}) {
    EXPECT_THAT(DiscordIpcClient::create(id, connector), FailsWith(IpcError::Kind::InvalidClientId)) << id;
  }
  // The id is valid here, which leaves the missing connector as the one possible cause.
  EXPECT_THAT(DiscordIpcClient::create("42", nullptr), FailsWith(IpcError::Kind::NoConnector));
  auto client = DiscordIpcClient::create("42", connector);
  ASSERT_TRUE(client.has_value());
  EXPECT_THAT(client->connect(), FailsWith(IpcError::Kind::Transport)) << "no Discord client there";
}

}  // namespace
