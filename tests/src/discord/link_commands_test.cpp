// The Discord link commands against the loopback backend: the session guard, what each request carries, every
// reply shape of unlink, status and resync, and the link's answers from the backend and its roles' step.

#include "src/discord/link_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "src/backend/backend.hpp"
#include "src/store/operations.hpp"
#include "tests/src/tray/app_fakes.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/fake_browser.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/run_on.hpp"

namespace {

namespace discord = app::discord;
using nlohmann::json;
using testsupport::ScriptedReply;
using RankOutcome = std::expected<std::vector<std::string>, std::string>;
using namespace std::chrono_literals;

// The guard's answer is the one reply in these tests that carries a "code"; failure() builds the
// others without it.
const json kSessionRequired = {{"success", false},
                               {"error", "Authentification Microsoft requise - reconnectez-vous avec Microsoft"},
                               {"code", "SESSION_REQUIRED"}};

// The commands run directly, with no page or module around them. HTTP goes through the program's
// own connection to a loopback backend, while the session and the rank checks are replaced by
// fields that a test sets and reads.
class LinkCommandsTest : public ::testing::Test {
 public:  // the tables' steps reach the fakes
  // Each test starts with a session, a token and a local account, and takes away the one it is
  // about.
  void SetUp() override {
    ASSERT_TRUE(backend.start());
    connect_to(backend.url(""));
    set_token("backend-t0k3n");
    sign_in_locally();
  }

  // May be called again in the middle of a test: the callbacks in link_deps look up `connection`
  // when they are used, so the commands follow to the new address without new deps.
  void connect_to(const std::string& address) {
    app::backend::ConnectionSettings settings;
    settings.fallback_address = address;
    settings.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    connection = std::make_unique<app::backend::BackendConnection>(std::move(settings));
  }
  // A loopback port nothing listens on.
  static int closed_port() {
    asio::io_context io;
    // The probe closes on return, so a later connection to this port finds no listener and fails.
    asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
  }

  discord::LinkDeps deps() {
    discord::LinkDeps d;
    // No value means the command may go on; an error is what it answers instead.
    d.require_session = [this]() -> std::optional<app::CommandError> {
      if (session_active) return std::nullopt;
      return app::session_required();
    };
    d.backend_url = [this](std::string_view path) { return connection->url(path); };
    d.backend_send = [this](core::http::Request request, core::CancellationToken cancel) {
      return connection->client().send(std::move(request), std::move(cancel));
    };
    // A coroutine lambda reaches `this` through the closure object, not through its own frame. The
    // closure is kept in link_deps and so outlives the task; one made on the spot would not.
    d.check_managed_ranks = [this](app::store::PlayerCredentials player, std::vector<std::string> ranks,
                                   core::CancellationToken) -> core::Task<RankOutcome> {
      // The call is recorded before the scripted outcome is returned, so failed checks are counted
      // as well.
      rank_checks.push_back({std::move(player), std::move(ranks)});
      co_return rank_outcome;
    };
    return d;
  }

  void set_token(const std::string& token) {
    auto guard = core::lock_or_recover(*store.state);
    // An empty argument removes the stored value, which is how a test gets a store without a
    // token.
    if (token.empty()) {
      app::store::remove_auth_value(*guard, "corv_token");
    } else {
      app::store::set_auth_value(*guard, "corv_token", token, "backend", std::nullopt);
    }
  }
  void sign_in_locally() {
    auto guard = core::lock_or_recover(*store.state);
    app::store::create_account(*guard, json{{"username", "steve"},
                                            {"name", "Steve"},
                                            {"uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
                                            {"access_token", "mc-access"},
                                            {"isLoggedIn", true}});
  }
  // The temporary guard lives until the end of the full expression, so the lock is held for the
  // whole call.
  void sign_out_locally() { app::store::sign_out_all_accounts(*core::lock_or_recover(*store.state)); }

  // Runs the command on the shared runtime and returns when it has its result, so a test can read
  // the fakes straight after.
  json run(core::Task<json> task) { return testsupport::run_on(core::shared_runtime().executor(), std::move(task)); }
  json unlink() { return run(discord::discord_unlink(*store.state, link_deps)); }
  json status() { return run(discord::discord_get_status(*store.state, link_deps)); }
  json resync() { return run(discord::discord_resync(*store.state, link_deps)); }
  // Builds new settings for each call. Port 0 gives each link a port of the system's choice, so
  // links made one after another do not depend on the same one.
  json link() {
    discord::LinkSettings settings;
    settings.oauth_client_id = "9876543210987654321";
    settings.authorize_endpoint = "https://discord.test/oauth2/authorize";
    settings.callback_port = 0;
    settings.open_browser = browser.opener();
    return run(discord::discord_link(*store.state, link_deps, std::move(settings), clock));
  }
  static json failure(const std::string& error) { return {{"success", false}, {"error", error}}; }

  struct RankCall {
    app::store::PlayerCredentials player;
    std::vector<std::string> ranks;
  };

  testsupport::FakeBackend backend;
  std::unique_ptr<app::backend::BackendConnection> connection;
  testsupport::TestStore store;
  testsupport::FakeBrowser browser;
  testsupport::FakeClock clock;
  bool session_active = true;
  RankOutcome rank_outcome = std::vector<std::string>{};
  std::vector<RankCall> rank_checks;
  // Built with the fixture, when `connection` is still null. That works because the callbacks read
  // the fields only when a command runs, after SetUp().
  discord::LinkDeps link_deps = deps();
};

// The token and the local account are still in the store, so the missing session alone stops the
// four commands, before any request, browser or rank check.
TEST_F(LinkCommandsTest, WithoutASessionEveryCommandAnswersTheGuardAndNothingLeaves) {
  session_active = false;
  EXPECT_EQ(unlink(), kSessionRequired);
  EXPECT_EQ(status(), kSessionRequired);
  EXPECT_EQ(resync(), kSessionRequired);
  EXPECT_EQ(link(), kSessionRequired);
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_TRUE(browser.addresses().empty()) << "no listener, no browser";
  EXPECT_TRUE(rank_checks.empty());
}

// Runs an unlink and a resync with a token, then the same two without one. The first pair
// succeeds; in the second the unlink is answered 401 and the resync still goes through.
TEST_F(LinkCommandsTest, RequestsCarryTheLaunchersHeaderAndTheTokenOnlyWhenThereIsOne) {
  backend.reply("GET", "/api/discord/managed-ranks", {200, R"({"ranks":["vip"]})"});
  EXPECT_EQ(unlink(), json({{"success", true}}));
  EXPECT_EQ(resync()["success"], true);
  set_token("");
  backend.reply("DELETE", "/api/discord/link", {401, R"({"error":"non autorise"})"});
  // The backend's own error text is not passed on by an unlink, which reports just the status.
  EXPECT_EQ(unlink(), failure("HTTP 401"));
  EXPECT_EQ(resync()["success"], true);

  const auto requests = backend.requests();
  // An unlink sends one request and a resync two, the ranks and then the sync, so 1 + 2 with the
  // token and 1 + 2 without it.
  ASSERT_EQ(requests.size(), 6u);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].method + " " + requests[i].path);
    EXPECT_EQ(requests[i].header("x-corv-launcher"), "corvan-tide");
    // Indexes 0 to 2 were sent with the token. Afterwards the header must be absent, not present
    // with nothing in it.
    EXPECT_EQ(requests[i].header("authorization"),
              i < 3 ? std::optional<std::string>("Bearer backend-t0k3n") : std::nullopt);
  }
  // Index 2 is the first resync's second request, the one that carries a JSON body.
  EXPECT_EQ(requests[2].path, "/api/discord/sync");
  EXPECT_EQ(requests[2].header("content-type"), "application/json");
}

// Shows how little these two commands interpret: an unlink looks at the status and ignores the
// body of a success, and a status hands on whatever value stands at user.discord.
TEST_F(LinkCommandsTest, UnlinkAndStatusAnswerAsTheBackendDoes) {
  struct Case {
    const char* what;
    const char* method;
    const char* path;
    ScriptedReply reply;
    // Holds a pointer to a member function; std::function calls it on the fixture passed as its
    // argument.
    std::function<json(LinkCommandsTest&)> command;
    json expected;
  };
  ScriptedReply html(502, "<html>bad gateway</html>");
  html.content_type = "text/html";
  // A missing user and a user without discord both give null data with success, because having no
  // link is a normal answer. The value is not checked for its type, so an object and a plain text
  // both pass through unchanged.
  const Case cases[] = {
      {"unlink answered 204", "DELETE", "/api/discord/link", {204}, &LinkCommandsTest::unlink, {{"success", true}}},
      {"unlink answered 200 with a body",
       "DELETE",
       "/api/discord/link",
       {200, "not even json"},
       &LinkCommandsTest::unlink,
       {{"success", true}}},
      {"unlink answered 404",
       "DELETE",
       "/api/discord/link",
       {404, R"({"error":"pas de lien"})"},
       &LinkCommandsTest::unlink,
       failure("HTTP 404")},
      {"status with a link",
       "GET",
       "/api/auth/me",
       {200, R"({"user":{"discord":{"id":"9","roles":[1]}}})"},
       &LinkCommandsTest::status,
       {{"success", true}, {"data", {{"id", "9"}, {"roles", {1}}}}}},
      {"status without a user",
       "GET",
       "/api/auth/me",
       {200, R"({"ok":true})"},
       &LinkCommandsTest::status,
       {{"success", true}, {"data", nullptr}}},
      {"status of a user without discord",
       "GET",
       "/api/auth/me",
       {200, R"({"user":{"id":1}})"},
       &LinkCommandsTest::status,
       {{"success", true}, {"data", nullptr}}},
      {"status with discord a text",
       "GET",
       "/api/auth/me",
       {200, R"({"user":{"discord":"u#1"}})"},
       &LinkCommandsTest::status,
       {{"success", true}, {"data", "u#1"}}},
      {"status answered 502 in HTML", "GET", "/api/auth/me", html, &LinkCommandsTest::status, failure("HTTP 502")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    backend.reply(c.method, c.path, c.reply);
    EXPECT_EQ(c.command(*this), c.expected);
  }

  // A 2xx body that is not JSON, and no backend at all: the reader's and the HTTP client's own texts.
  backend.reply("GET", "/api/auth/me", {200, "<html></html>"});
  const json unreadable = status();
  EXPECT_EQ(unreadable["success"], false);
  // The status was 200, so the error must come from reading the body and not be an "HTTP ..."
  // text.
  EXPECT_THAT(unreadable["error"].get<std::string>(), testing::Not(testing::HasSubstr("HTTP")));
  // Replaces the connection by one to a port without a listener, for the three calls below.
  connect_to("http://127.0.0.1:" + std::to_string(closed_port()));
  for (const json& unreachable : {unlink(), status(), resync()}) {
    EXPECT_EQ(unreachable["success"], false);
    EXPECT_FALSE(unreachable["error"].get<std::string>().empty());
    // A "code" would make an unreachable backend look like a missing session.
    EXPECT_FALSE(unreachable.contains("code"));
  }
}

// Follows the values through a whole resync: the ranks go from the backend to the check, the held
// ones to the sync and the reply, and the sync's roles to the reply.
TEST_F(LinkCommandsTest, ResyncChecksTheManagedRanksAndReportsTheHeldOnes) {
  // The entries 3 and null are not texts and are dropped. The order and the repeated "vip" are
  // kept, so the check gets vip, mvp, vip.
  backend.reply("GET", "/api/discord/managed-ranks", {200, R"({"ranks":["vip",3,null,"mvp","vip"]})"});
  backend.reply("POST", "/api/discord/sync", {200, R"({"result":{"roles":["Role VIP",{"id":7}]}})"});
  // The check's result is taken as it is: the duplicate must reach both the sync's body and the
  // reply.
  rank_outcome = std::vector<std::string>{"vip", "vip"};
  EXPECT_EQ(resync(),
            json({{"success", true}, {"data", {{"heldRanks", {"vip", "vip"}}, {"roles", {"Role VIP", {{"id", 7}}}}}}}));
  ASSERT_EQ(rank_checks.size(), 1u);
  EXPECT_EQ(rank_checks[0].ranks, (std::vector<std::string>{"vip", "mvp", "vip"}));
  EXPECT_EQ(rank_checks[0].player.name, "Steve");
  EXPECT_EQ(rank_checks[0].player.uuid, "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
  EXPECT_EQ(rank_checks[0].player.access_token, "mc-access");
  EXPECT_EQ(json::parse(backend.requests("POST", "/api/discord/sync").at(0).body),
            json({{"heldRanks", {"vip", "vip"}}}));
}

// The counts show where each resync stops: after the managed ranks, after the rank check, or after
// the sync.
TEST_F(LinkCommandsTest, ResyncAnswersEveryOtherOutcome) {
  struct Case {
    const char* what;
    std::function<void(LinkCommandsTest&)> arrange;
    json expected;  // "success" alone: any success
    std::size_t rank_checks;
    // Counts only the syncs of this case, as a difference.
    std::size_t syncs;
  };
  // Also what the backend's default replies lead to when a case scripts only one of the two
  // requests.
  const json ok_empty = {{"success", true}, {"data", {{"heldRanks", json::array()}, {"roles", json::array()}}}};
  const Case cases[] = {
      {"no ranks member: an empty list, still a sync",
       [](auto& t) {
         // An empty list does not cut the resync short: the check is still called and the sync
         // still sent. The link behaves differently and skips both.
         t.backend.reply("GET", "/api/discord/managed-ranks", {200, R"({"other":1})"});
       },
       ok_empty, 1, 1},
      {"ranks not an array",
       [](auto& t) {
         t.backend.reply("GET", "/api/discord/managed-ranks", {200, R"({"ranks":{}})"});
       },
       ok_empty, 1, 1},
      {"managed ranks answered 500",
       [](auto& t) {
         // The body's "panne" is not used; the status makes up the whole error.
         t.backend.reply("GET", "/api/discord/managed-ranks", {500, R"({"error":"panne"})"});
       },
       failure("HTTP 500"), 0, 0},
      {"no local account: the ranks are asked, then nothing", [](auto& t) { t.sign_out_locally(); },
       failure("NO_ACCOUNT|Aucun compte Microsoft connect\xC3\xA9 - veuillez vous connecter avec Microsoft"), 0, 0},
      {"every rank check failed: no sync",
       [](auto& t) { t.rank_outcome = std::unexpected(std::string("all rank checks unavailable")); },
       failure("BETA_VERIFY_UNAVAILABLE"), 1, 0},
      {"sync refused with JSON: its roles still count",
       [](auto& t) {
         // The sync's status is not what decides here: a JSON body is read even under 403, and its
         // roles are reported.
         t.backend.reply("POST", "/api/discord/sync", {403, R"({"result":{"roles":["a"]}})"});
       },
       {{"success", true}, {"data", {{"heldRanks", json::array()}, {"roles", {"a"}}}}},
       1,
       1},
      {"sync roles an object",
       [](auto& t) {
         // Roles that are not an array count as none, and the resync still succeeds.
         t.backend.reply("POST", "/api/discord/sync", {200, R"({"result":{"roles":{}}})"});
       },
       ok_empty, 1, 1},
      {"sync roles a text",
       [](auto& t) {
         t.backend.reply("POST", "/api/discord/sync", {200, R"({"result":{"roles":"a"}})"});
       },
       ok_empty, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the scripted replies brings back the defaults, so a case changes only what it
    // names.
    backend.clear_replies("GET", "/api/discord/managed-ranks");
    backend.clear_replies("POST", "/api/discord/sync");
    rank_outcome = std::vector<std::string>{};
    rank_checks.clear();
    // The backend's record of requests grows over the whole test, so each case compares with the
    // counts taken before it.
    const auto before = backend.requests("POST", "/api/discord/sync").size();
    const auto asked = backend.requests("GET", "/api/discord/managed-ranks").size();
    c.arrange(*this);
    EXPECT_EQ(resync(), c.expected);
    EXPECT_EQ(rank_checks.size(), c.rank_checks);
    EXPECT_EQ(backend.requests("POST", "/api/discord/sync").size() - before, c.syncs);
    // Holds for the case without a local account too: the managed ranks are asked for before the
    // account is looked up.
    EXPECT_EQ(backend.requests("GET", "/api/discord/managed-ranks").size() - asked, 1u);
    // One case signs the player out; the next ones need the account back.
    if (!app::store::current_player_credentials(*core::lock_or_recover(*store.state))) sign_in_locally();
  }

  // A sync reply that is not JSON fails the resync. The same reply leaves a link successful, with
  // no roles.
  backend.reply("POST", "/api/discord/sync", {200, "roles: none"});
  const json unreadable = resync();
  EXPECT_EQ(unreadable["success"], false);
  EXPECT_FALSE(unreadable["error"].get<std::string>().empty());
}

// Follows the code from the browser to the backend, then the managed ranks of that reply through
// the check to the sync.
TEST_F(LinkCommandsTest, TheLinkSendsTheCodeWithItsRedirectAndSyncsTheRolesOfTheManagedRanks) {
  browser.set_visits({"code=forged", "code=c0de-123&state={state}"});
  backend.reply("POST", "/api/discord/link", {200, R"({"discordUsername":"steve#0042","managedRanks":["vip","mvp"]})"});
  backend.reply("POST", "/api/discord/sync", {200, R"({"result":{"roles":["Role VIP"]}})"});
  // Of the two managed ranks only vip is held, so the sync must name vip alone although both were
  // checked.
  rank_outcome = std::vector<std::string>{"vip"};
  EXPECT_EQ(link(), json({{"success", true}, {"data", {{"discordUsername", "steve#0042"}, {"roles", {"Role VIP"}}}}}));

  // The system chose the port, so the expected redirect address is built from the one the browser
  // was given.
  const auto port = testsupport::FakeBrowser::port_of(browser.addresses().at(0));
  ASSERT_TRUE(port.has_value());
  const auto links = backend.requests("POST", "/api/discord/link");
  ASSERT_EQ(links.size(), 1u) << "the forged callback never reached the backend";
  // The redirect address goes along with the code and must be the same one the browser was sent
  // with, port included.
  EXPECT_EQ(
      json::parse(links[0].body),
      json({{"code", "c0de-123"}, {"redirectUri", "http://127.0.0.1:" + std::to_string(*port) + "/discord/callback"}}));
  EXPECT_EQ(links[0].header("authorization"), "Bearer backend-t0k3n");
  ASSERT_EQ(rank_checks.size(), 1u);
  EXPECT_EQ(rank_checks[0].ranks, (std::vector<std::string>{"vip", "mvp"}));
  EXPECT_EQ(json::parse(backend.requests("POST", "/api/discord/sync").at(0).body), json({{"heldRanks", {"vip"}}}));
}

// The backend's answer to the code decides whether the link succeeds. Once it has accepted,
// trouble with the account, the rank checks or the sync costs the roles and not the link.
TEST_F(LinkCommandsTest, TheLinksOtherOutcomes) {
  struct Case {
    const char* what;
    std::function<void(LinkCommandsTest&)> arrange;
    json expected;  // null: a failure whose text is the HTTP client's or the reader's own
    // 0 for links that stop at the backend's answer, and also for accepted ones with no rank to
    // check or no account to check it with.
    std::size_t rank_checks;
  };
  ScriptedReply html(502, "<html><body>Bad gateway</body></html>");
  html.content_type = "text/html";
  // Takes any JSON value because the user name is handed on without conversion: 42 stays a number
  // and a missing name becomes null.
  const auto linked = [](json username) {
    return json{{"success", true}, {"data", {{"discordUsername", username}, {"roles", json::array()}}}};
  };
  const Case cases[] = {
      {"409 with the backend's error",
       [](auto& t) {
         // The backend's error is shown to the player when it is a text; the next case, where it
         // is an object, falls back to the status.
         t.backend.reply("POST", "/api/discord/link", {409, R"({"error":"Compte Discord deja lie"})"});
       },
       failure("Compte Discord deja lie"), 0},
      {"409 whose error is not a text",
       [](auto& t) {
         t.backend.reply("POST", "/api/discord/link", {409, R"({"error":{"code":1}})"});
       },
       failure("HTTP 409"), 0},
      {"502 in HTML", [&](auto& t) { t.backend.reply("POST", "/api/discord/link", html); }, failure("HTTP 502"), 0},
      {"200 that is not JSON",
       [](auto& t) {
         t.backend.reply("POST", "/api/discord/link", {200, "linked!"});
       },
       json(), 0},
      {"no managedRanks, a numeric user name",
       [](auto& t) {
         t.backend.reply("POST", "/api/discord/link", {200, R"({"discordUsername":42})"});
       },
       linked(42), 0},
      {"managedRanks without a text, no user name",
       [](auto& t) {
         // Neither 1 nor null is a text, so no rank remains and the check is not called at all.
         t.backend.reply("POST", "/api/discord/link", {200, R"({"managedRanks":[1,null]})"});
       },
       linked(nullptr), 0},
      {"no local account: linked, no rank check",
       [](auto& t) {
         t.backend.reply("POST", "/api/discord/link", {200, R"({"discordUsername":"u","managedRanks":["vip"]})"});
         // The link itself needs the session and not the local account, which is missed only when
         // the ranks are to be checked.
         t.sign_out_locally();
       },
       linked("u"), 0},
      {"every rank check failed: linked, no roles",
       [](auto& t) {
         t.backend.reply("POST", "/api/discord/link", {200, R"({"discordUsername":"u","managedRanks":["vip"]})"});
         t.rank_outcome = std::unexpected(std::string("all rank checks unavailable"));
       },
       linked("u"), 1},
      {"the roles' sync answers no JSON: linked, no roles",
       [](auto& t) {
         t.backend.reply("POST", "/api/discord/link", {200, R"({"discordUsername":"u","managedRanks":["vip"]})"});
         // The failed sync comes after the account was linked, so it is not reported as an error.
         t.backend.reply("POST", "/api/discord/sync", {500, "oops"});
       },
       linked("u"), 1},
      {"the roles not an array: linked, no roles",
       [](auto& t) {
         t.backend.reply("POST", "/api/discord/link", {200, R"({"discordUsername":"u","managedRanks":["vip"]})"});
         t.backend.reply("POST", "/api/discord/sync", {200, R"({"result":{"roles":"all"}})"});
       },
       linked("u"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Replies, rank outcome and visits are put back before arrange(), so a case starts from a link
    // that would succeed.
    backend.clear_replies("POST", "/api/discord/link");
    backend.clear_replies("POST", "/api/discord/sync");
    rank_outcome = std::vector<std::string>{};
    rank_checks.clear();
    browser.set_visits({"code=secret-code&state={state}"});
    c.arrange(*this);
    const json reply = link();
    // A null expectation stands for an error text that this test does not fix; it need only be
    // there.
    if (c.expected.is_null()) {
      EXPECT_EQ(reply["success"], false);
      EXPECT_FALSE(reply["error"].get<std::string>().empty());
    } else {
      EXPECT_EQ(reply, c.expected);
    }
    EXPECT_EQ(rank_checks.size(), c.rank_checks);
    // Checked for failures and successes alike: an error text built from a request or an address
    // could carry the authorization code or the token to the page.
    EXPECT_THAT(reply.dump(), testing::Not(testing::HasSubstr("secret-code")));
    EXPECT_THAT(reply.dump(), testing::Not(testing::HasSubstr("backend-t0k3n")));
    // Restores the account for the cases after the one that signs out.
    if (!app::store::current_player_credentials(*core::lock_or_recover(*store.state))) sign_in_locally();
  }
}

// Covers an opener that fails and a refusal on Discord's page, both with a valid session, token
// and account.
TEST_F(LinkCommandsTest, AFailedBrowserLegSendsNothingToTheBackend) {
  browser.fail_with("aucun navigateur");
  EXPECT_EQ(link(), failure("ouverture navigateur: aucun navigateur"));
  // The opener's failure stays set until it is cleared; without this the second link would end on
  // the first one's error.
  browser.fail_with(std::nullopt);
  browser.set_visits({"error=access_denied&state={state}"});
  EXPECT_EQ(link(), failure("no code in callback"));
  // Checked once for both links: without a code there is nothing to exchange, and the roles are
  // not touched either.
  EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
