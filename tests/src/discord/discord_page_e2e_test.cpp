// The Discord commands as a page calls them: a real window on the virtual display, the shell's bridge, the
// dispatcher and the Discord area's module, with every peer a loopback fake (the Discord client, the backend, the
// browser). The test steps in between the page's calls, as each report arrives: it starts, drops or stalls the
// Discord client, signs the player in, scripts the backend and the browser.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "src/backend/backend.hpp"
#include "src/backend/replies.hpp"
#include "src/backend/session.hpp"
#include "src/discord/discord_module.hpp"
#include "src/tray/tray.hpp"
#include "src/update/ranks.hpp"
#include "tests/src/discord/discord_fixtures.hpp"
#include "tests/src/tray/app_fakes.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/fake_browser.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/fake_discord_peer.hpp"
#include "tests/support/page_harness.hpp"
#include "tests/support/rank_service_fake.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;
using Answer = testsupport::FakeDiscordPeer::Answer;
using testsupport::ScriptedReply;
using namespace std::chrono_literals;

// A loopback port nothing listens on.
std::uint16_t free_port() {
  // Port 0 asks the system for an unused port. The acceptor closes when it goes out of scope, and
  // that is what lets the link's own listener bind the same number afterwards.
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

// A test sets what it needs, calls start(), fills on_report and then calls run(), which drives the
// page until it quits. The backend connection and the rank checker are the program's own, pointed
// at loopback fakes. Members are destroyed in reverse order, so bodies, tray and module go before
// the checker, the connection, the store and the fakes that their callbacks reach through `this`;
// keep that order when adding a field.
class DiscordPageTest : public testsupport::PageTest {
 protected:
  // The page runs `scenario`; the Discord module has taken its step (on the fake clock), the store and the
  // session are managed, and quitting releases the presence.
  void start(const std::string& scenario) {
    // Both fake services are started before their addresses are copied into the settings below.
    ASSERT_TRUE(backend.start());
    // The player holds "vip" and nothing else, which is why managed ranks of vip and mvp later
    // come back as held ranks of just vip.
    rank_service.grant("vip");
    ASSERT_TRUE(rank_service.start());
    app::ranks::RankSettings rank_settings;
    rank_settings.service_base = rank_service.service_base();
    rank_settings.join_url = rank_service.join_url();
    checker = std::make_unique<app::ranks::RankChecker>(rank_settings, app::backend::default_backend_headers());
    app::backend::ConnectionSettings connection_settings;
    connection_settings.fallback_address = backend.url("");
    // Answering nothing to each lookup keeps a variable of the real environment from replacing the
    // loopback address.
    connection_settings.environment = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    connection = std::make_unique<app::backend::BackendConnection>(std::move(connection_settings));
    {
      // The store gets a token and a signed-in account, but no session is made active here: the
      // session guard can still refuse a command although the store looks signed in. The inner
      // block releases the lock before the module is built and started.
      auto guard = core::lock_or_recover(*store.state);
      app::store::set_auth_value(*guard, "corv_token", "backend-t0k3n", "backend", std::nullopt);
      app::store::create_account(*guard, json{{"username", "steve"},
                                              {"name", "Steve"},
                                              {"uuid", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
                                              {"access_token", "mc-access"},
                                              {"isLoggedIn", true}});
    }

    // The callback port is copied here, so a test that needs a known port has to set callback_port
    // before it calls start().
    app::discord::LinkSettings link;
    link.oauth_client_id = "9876543210987654321";
    link.authorize_endpoint = "https://discord.test/oauth2/authorize";
    link.callback_port = callback_port;
    link.open_browser = browser.opener();
    module = std::make_unique<app::DiscordModule>(
        app::discord::DiscordSettings{discord_testing::presence_settings(runtime.path(), 300ms), std::move(link)},
        link_deps());
    // The bodies of the module and of the tray are put in place before the harness receives them.
    module->add_bodies(bodies.presence);
    app::TrayHooks hooks;
    // This hook is the path from the page's quit to the Discord client: the tray's close answer
    // calls it, and the module then clears the activity and says goodbye.
    hooks.release_presence = [this](app::AppHandle& a) { module->release(a); };
    tray = std::make_shared<app::TrayState>(nullptr, std::span<const std::uint8_t>{}, std::move(hooks));
    app::add_tray_bodies(bodies.tray, tray);
    // The qualified name is needed because the fixture's own start() hides the harness's. The
    // harness comes first, since the lines below go through `handle`.
    ASSERT_TRUE(PageHarness::start(scenario, bodies, "discord-page"));
    handle->states().manage(store.state);
    handle->states().manage(session);
    // The module gets the fake clock, so a wait it measures on that clock ends when a test
    // advances it, not when real time passes.
    app::Setup setup{.app = handle, .args = {}, .clock = &clock, .data_dir = std::nullopt};
    ASSERT_TRUE(module->start(setup).has_value());
  }

  // The callbacks look up connection, checker and session through `this` when they are called, not
  // when they are made. A link or a resync therefore goes over real HTTP to the loopback fakes.
  app::discord::LinkDeps link_deps() {
    app::discord::LinkDeps deps;
    deps.require_session = [this] { return app::backend::require_session(*session); };
    deps.backend_url = [this](std::string_view path) { return connection->url(path); };
    deps.backend_send = [this](core::http::Request request, core::CancellationToken cancel) {
      return connection->client().send(std::move(request), std::move(cancel));
    };
    deps.check_managed_ranks = [this](app::store::PlayerCredentials player, std::vector<std::string> ranks,
                                      core::CancellationToken cancel) {
      return checker->check_managed_ranks(std::move(player), std::move(ranks), std::move(cancel));
    };
    return deps;
  }

  // The window is hidden but hosts the scenario. The module is stopped once the loop has ended,
  // before the test reads what the fakes recorded, and the exit code is handed back so that a test
  // can require a clean quit.
  int run() {
    const int code = PageHarness::run([this] {
      platform::shell::WindowOptions options;
      options.label = "main";
      options.visible = false;
      open_window(std::move(options));
    });
    module->stop();
    return code;
  }

  testsupport::TempDir runtime;
  testsupport::FakeDiscordPeer peer{runtime / "discord-ipc-0"};
  testsupport::TestStore store;
  std::shared_ptr<app::SessionState> session = std::make_shared<app::SessionState>();
  testsupport::FakeBackend backend;
  std::unique_ptr<app::backend::BackendConnection> connection;
  testsupport::FakeBrowser browser;
  testsupport::FakeClock clock;
  // Stays 0 in the presence test, which links nothing.
  std::uint16_t callback_port = 0;
  testsupport::RankServiceFake rank_service;
  std::unique_ptr<app::ranks::RankChecker> checker;
  std::unique_ptr<app::DiscordModule> module;
  std::shared_ptr<app::TrayState> tray;
  app::CommandBodies bodies;
};

// The peer goes through absent, present, dropped and stalled, and the page must see success for
// each activity all the same. Only discord_is_connected tells it the truth, and the next activity
// is what opens a connection again.
TEST_F(DiscordPageTest, ThePresenceFollowsTheDiscordClientAndQuittingClearsAndCloses) {
  // `r` gathers the answers and is sent whole with each report, so the "stalled" report holds the
  // earlier ones too. The two calls after it are judged by what the peer received.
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
  // The login activity has already been tried without a client by now, so the settings activity is
  // the first to reach the peer and makes the first handshake.
  on_report["no-peer"] = [&](const json&) { ASSERT_TRUE(peer.start()); };
  // The update activity runs into the dropped connection and is lost; the connected activity that
  // follows makes the second handshake.
  on_report["peer"] = [&](const json&) { peer.drop_connections(); };
  // The peer takes the next activity but does not answer it, so the exchange fails and the
  // connection ends, although the activity itself was recorded.
  on_report["reconnected"] = [&](const json&) { peer.set_answer(Answer::Stall); };
  // Answers are normal again for the disconnected activity, which makes the third handshake, and
  // for the quit that follows.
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

  // The last frames may still be on their way when run() returns, so the peer's lists are read
  // after this wait.
  ASSERT_TRUE(peer.wait_for(2, 1)) << "the goodbye, written without waiting for an answer";
  for (const auto& hello : peer.handshakes()) EXPECT_EQ(hello["client_id"], discord_testing::kPresenceId);
  EXPECT_EQ(peer.handshakes().size(), 3u)
      << "the first activity after Discord started, after the drop, after the stall";
  std::vector<std::string> details;
  // A cleared activity is recorded as null and has no details to read, so it is given a text of
  // its own for the comparison below.
  for (const auto& activity : peer.activities())
    details.push_back(activity.is_null() ? "(cleared)" : activity["details"]);
  // The login activity is missing because no client was there, and the update because its
  // connection had been dropped. "En file" is present because the stalled peer had read it before
  // failing to answer.
  EXPECT_THAT(details, testing::ElementsAre("AmbervaleMC", "Connecte a Ambre", "En file", "Deconnecte", "(cleared)"));
  // Three connections were opened but one goodbye arrived: the dropped and the stalled connections
  // ended without one.
  EXPECT_EQ(peer.closes(), 1u);
}

}  // namespace

// One script goes through the guard, the four commands that succeed and then six ways a link
// fails. The module, the fakes and the callback port are shared by the whole run, so each step
// must undo what the former one set up if the next call depends on it.
TEST_F(DiscordPageTest, TheLinkCommandsThroughThePage) {
  // Fixed before start() copies it, and known to the test, so that the "port" step can occupy the
  // very port the link will ask for.
  callback_port = free_port();
  // A report's name tells what comes next: its handler prepares the call that follows it. The
  // "forging" handler, for instance, sets up the link stored as r.forged.
  start(R"JS(
    const r = {};
    r.noSession = [await call('discord_link'), await call('discord_unlink'), await call('discord_get_status'),
                   await call('discord_resync')];
    await report('no-session', r);
    r.link = await call('discord_link');
    r.status = await call('discord_get_status');
    r.resync = await call('discord_resync');
    r.unlink = await call('discord_unlink');
    await report('forging', r);
    r.forged = await call('discord_link');
    await report('port', r);
    r.portTaken = await call('discord_link');
    await report('opener', r);
    r.opener = await call('discord_link');
    await report('refused', r);
    r.refused = await call('discord_link');
    await report('conflict', r);
    r.conflict = await call('discord_link');
    await report('gateway', r);
    r.gateway = await call('discord_link');
    await report('done', r);
  )JS");
  // Lives outside the handlers because it must outlast the one that starts it; it is joined after
  // run().
  std::thread clock_hand;
  // The acceptor is made in one handler and released in the next, hence the optionals. It is
  // declared after its io_context so that it is destroyed first.
  std::optional<asio::io_context> holder_io;
  std::optional<asio::ip::tcp::acceptor> holder;
  std::size_t addresses_before_port = 0;
  on_report["no-session"] = [&](const json&) {
    EXPECT_TRUE(backend.requests().empty());
    EXPECT_EQ(rank_service.request_count(), 0u);
    EXPECT_TRUE(browser.addresses().empty()) << "no listener, no browser";
    // The session takes the uuid without dashes, while the stored account has it with dashes.
    app::backend::set_active_session(*session, "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
    backend.reply("POST", "/api/discord/link",
                  {200, R"({"discordUsername":"steve#0042","managedRanks":["vip","mvp"]})"});
    // Serves the resync; the link takes its managed ranks from the reply to its own POST.
    backend.reply("GET", "/api/discord/managed-ranks", {200, R"({"ranks":["vip","mvp"]})"});
    backend.reply("POST", "/api/discord/sync", {200, R"({"result":{"roles":["Role VIP"]}})"});
  };
  on_report["forging"] = [&](const json&) {
    // Two forged callbacks, then nothing: only the wait's end (on the fake clock) ends the link.
    browser.set_visits({"code=forged", "code=forged&state=00000000000000000000000000000000"});
    // Responses of the first, successful link are already in the list, so the two forged ones are
    // counted from here.
    const std::size_t seen = browser.responses().size();
    // The link waits while the page's loop runs, so another thread moves the clock. It first waits
    // until both forged callbacks were answered and something sleeps on the clock; an advance made
    // earlier would pass before the wait had begun and leave the link hanging.
    clock_hand = std::thread([this, seen] {
      if (browser.wait_for_responses(seen + 2) && clock.wait_for_sleepers(1)) clock.advance(120s);
    });
  };
  on_report["port"] = [&](const json&) {
    holder_io.emplace();
    // Listening here makes the link's own bind fail until the "opener" step lets the port go.
    holder.emplace(*holder_io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), callback_port));
    addresses_before_port = browser.addresses().size();
  };
  on_report["opener"] = [&](const json&) {
    EXPECT_EQ(browser.addresses().size(), addresses_before_port) << "no browser when the port is taken";
    // The port must be free again, or the link would stop at the bind and not get as far as the
    // browser.
    holder.reset();
    browser.fail_with("aucun navigateur");
  };
  on_report["refused"] = [&](const json&) {
    // The opener works again from here. The fake puts the state of the opened address in place of
    // {state}, so this refusal is accepted as the real callback.
    browser.fail_with(std::nullopt);
    browser.set_visits({"error=access_denied&state={state}"});
  };
  on_report["conflict"] = [&](const json&) {
    browser.set_visits({"code=c2&state={state}"});
    backend.reply("POST", "/api/discord/link", {409, R"({"error":"Compte Discord deja lie a un autre joueur"})"});
  };
  on_report["gateway"] = [&](const json&) {
    // A gateway's HTML page holds no error text to pass on, so the page is expected to get the
    // status instead.
    ScriptedReply html(502, "<html><body>Bad gateway</body></html>");
    html.content_type = "text/html";
    backend.reply("POST", "/api/discord/link", html);
  };
  // Ends the loop, and its 0 is the code that run() is checked against.
  on_report["done"] = [&](const json&) { application->exit(0); };
  ASSERT_EQ(run(), 0);
  // The thread exists only if the "forging" report arrived, and a std::thread destroyed while
  // joinable would end the whole test program.
  if (clock_hand.joinable()) clock_hand.join();

  const json r = reports["done"];
  const json required = {{"ok",
                          {{"success", false},
                           {"error", "Authentification Microsoft requise - reconnectez-vous avec Microsoft"},
                           {"code", "SESSION_REQUIRED"}}}};
  EXPECT_EQ(r["noSession"], json::array({required, required, required, required}));
  EXPECT_EQ(
      r["link"],
      json({{"ok", {{"success", true}, {"data", {{"discordUsername", "steve#0042"}, {"roles", {"Role VIP"}}}}}}}));
  // No reply is scripted for the status, so this user is the fake backend's default one.
  EXPECT_EQ(r["status"], json({{"ok", {{"success", true}, {"data", {{"id", "42"}, {"username", "fake#0001"}}}}}}));
  // Unlike the link, a resync also reports the held ranks.
  EXPECT_EQ(r["resync"],
            json({{"ok", {{"success", true}, {"data", {{"heldRanks", {"vip"}}, {"roles", {"Role VIP"}}}}}}}));
  EXPECT_EQ(r["unlink"], json({{"ok", {{"success", true}}}}));
  const auto failed = [](const std::string& error) { return json{{"ok", {{"success", false}, {"error", error}}}}; };
  EXPECT_EQ(r["forged"], failed("discord oauth timeout"));
  // Only the prefix is compared, because the rest of the text comes from the system.
  EXPECT_THAT(r["portTaken"]["ok"]["error"].get<std::string>(), testing::StartsWith("loopback bind: "));
  EXPECT_EQ(r["opener"], failed("ouverture navigateur: aucun navigateur"));
  EXPECT_EQ(r["refused"], failed("no code in callback"));
  EXPECT_EQ(r["conflict"], failed("Compte Discord deja lie a un autre joueur"));
  EXPECT_EQ(r["gateway"], failed("HTTP 502"));

  // The first link: the exact authorize address, the link body, one check per managed rank, the held ones synced.
  const std::string port = std::to_string(callback_port);
  const auto first = browser.addresses().at(0);
  const auto state = testsupport::FakeBrowser::state_of(first);
  ASSERT_TRUE(state.has_value());
  // The redirect address is percent-encoded as a query value: ":" becomes %3A and "/" becomes %2F.
  // The link body below carries the same address unencoded.
  EXPECT_EQ(first,
            "https://discord.test/oauth2/authorize?client_id=9876543210987654321&response_type=code"
            "&scope=identify&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                port + "%2Fdiscord%2Fcallback&state=" + *state);
  EXPECT_EQ(state->size(), 32u);
  const auto links = backend.requests("POST", "/api/discord/link");
  ASSERT_EQ(links.size(), 3u) << "the first link, the conflict and the gateway; never a forged callback";
  // "fake-code" is what the fake browser brings back by default, as no visits were set before the
  // first link.
  EXPECT_EQ(json::parse(links[0].body),
            json({{"code", "fake-code"}, {"redirectUri", "http://127.0.0.1:" + port + "/discord/callback"}}));
  EXPECT_EQ(links[0].header("authorization"), "Bearer backend-t0k3n");
  // One complete check per managed rank, the link's then the resync's, as the player proves their account.
  std::vector<std::string> asked;
  for (const auto& request : rank_service.service_requests()) {
    // Requests to other paths of the rank service are passed over.
    if (request.path == "/has-rank") asked.push_back(json::parse(request.body)["rank"]);
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"vip", "mvp", "vip", "mvp"}));
  const auto joins = rank_service.session_requests();
  // Two managed ranks checked by the link and the same two by the resync make four joins.
  ASSERT_EQ(joins.size(), 4u);
  // The join carries the uuid without dashes although the account was stored with them.
  EXPECT_EQ(json::parse(joins[0].body)["selectedProfile"], "0f1e2d3c4b5a69788796a5b4c3d2e1f0");
  EXPECT_EQ(json::parse(joins[0].body)["accessToken"], "mc-access");
  const auto syncs = backend.requests("POST", "/api/discord/sync");
  // One sync from the link and one from the resync; mvp was asked about but not held, so both send
  // vip alone.
  ASSERT_EQ(syncs.size(), 2u);
  for (const auto& sync : syncs) EXPECT_EQ(json::parse(sync.body), json({{"heldRanks", {"vip"}}}));
}
