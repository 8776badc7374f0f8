// Server ranks: one check's three requests and every way it can end, the checks of a list, the reading of rank
// lists, and the page's rank lookup against a loopback backend and loopback rank and session services.

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include "src/update/ranks.hpp"
#include "tests/src/tray/app_fakes.hpp"
#include "tests/src/update/update_fixture.hpp"
#include "src/backend/session.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/rank_service_fake.hpp"
#include "tests/support/run_on.hpp"

namespace {

using app::ranks::RankChecker;
using app::ranks::RankSettings;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using testsupport::Json;
using testsupport::RankServiceFake;

// Runs the rank checker, and the page command built on it, against loopback services that record
// what they are sent, then compares the outcome with the number, order and content of the
// requests. One check gets a challenge, joins the session server with the id it received, then
// asks about the rank, and stops at the first step that fails. A list repeats this for one rank
// after another. The page command first needs an active session, then asks the backend which ranks
// to check. The fakes must be started before their addresses go into any settings.
const core::http::Headers kLauncherHeader{{"x-corv-launcher", "corvan-tide"}};

// The default uuid mixes upper and lower case with dashes, so the tests can see that the dashes go
// and the case stays. The token is a distinctive text that can be searched for wherever it must
// not appear.
app::store::PlayerCredentials steve(std::string uuid = "0a1B2c3d-4e5f-6789-ABCD-ef0123456789") {
  return {"Steve", std::move(uuid), "mc-secret-token"};
}

template <class T>
T run(core::Task<T> task) {
  // Turns a coroutine into a plain call: the task runs on the shared runtime's executor and its
  // result is returned here.
  return testsupport::run_on(core::shared_runtime().executor(), std::move(task));
}

// Reads the fake's addresses, so the fake must already be started. Only the test that waits for a
// timeout passes a shorter one.
RankSettings settings_for(const RankServiceFake& fake, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return RankSettings{fake.service_base(), fake.join_url(), timeout};
}

// Fresh services answering as `arrange` says, and a checker that asks them.
struct RankRig {
  explicit RankRig(const std::function<void(RankServiceFake&)>& arrange) {
    arrange(services);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed
    // start is recorded and construction goes on.
    EXPECT_TRUE(services.start());
    checker.emplace(settings_for(services), kLauncherHeader);
  }
  RankServiceFake services;
  // Optional because the checker can only be built once the services have started and their
  // addresses are known.
  std::optional<RankChecker> checker;
};

TEST(RankCheck, AHeldRankIsProvedWithTheSessionServerFirst) {
  // Both spellings of the uuid, with and without dashes, must lead to the same selectedProfile in
  // the join request.
  for (const std::string uuid : {"0a1B2c3d-4e5f-6789-ABCD-ef0123456789", "0a1B2c3d4e5f6789ABCDef0123456789"}) {
    SCOPED_TRACE(uuid);
    RankServiceFake ranks;
    ranks.grant("vip");
    ASSERT_TRUE(ranks.start());
    RankChecker checker(settings_for(ranks), kLauncherHeader);
    const auto held = run(checker.check_rank(steve(uuid), "vip"));
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_TRUE(*held);

    const auto service = ranks.service_requests();
    const auto session = ranks.session_requests();
    // The sizes are asserted before the requests are indexed below.
    ASSERT_EQ(service.size(), 2u);
    ASSERT_EQ(session.size(), 1u);
    EXPECT_EQ(service[0].path, "/auth/challenge");
    EXPECT_EQ(service[0].body, "");
    // Compared as text, so the order of the members counts too. The serverId is the one the
    // challenge handed out, and the rank question repeats it.
    EXPECT_EQ(session[0].body,
              R"({"accessToken":"mc-secret-token","selectedProfile":"0a1B2c3d4e5f6789ABCDef0123456789",)"
              R"("serverId":"challenge-1"})");
    EXPECT_EQ(session[0].header("Content-Type"), "application/json");
    EXPECT_EQ(service[1].path, "/has-rank");
    EXPECT_EQ(service[1].body, R"({"username":"Steve","serverId":"challenge-1","rank":"vip"})");
    // The three requests in the order of the check; the launcher header belongs on each, the one
    // to the session server included.
    for (const auto& request : {service[0], session[0], service[1]}) {
      EXPECT_EQ(request.header("x-corv-launcher"), "corvan-tide") << request.path;
    }
    // The Minecraft token goes to the session server only.
    for (const auto& request : service) {
      EXPECT_THAT(request.body, testing::Not(HasSubstr("mc-secret-token")));
      for (const auto& [name, value] : request.headers) EXPECT_THAT(value, testing::Not(HasSubstr("mc-secret-token")));
    }
  }
}

TEST(RankCheck, EveryWayACheckEnds) {
  struct Case {
    const char* what;
    std::function<void(RankServiceFake&)> arrange;
    std::optional<bool> held;  // nullopt: the check fails with `error`
    // Compared as a prefix, because the JSON parser's own message follows some of these texts.
    std::string error;
    std::size_t requests;      // to both services
  };
  // The request count shows where a check stopped: 1 after the challenge, 2 after the join, 3
  // after the rank question. Only a JSON true under "has" means held; another type or a missing
  // member means not held, which is an answer and not a failure. A join answered 200 counts as a
  // failure.
  const std::vector<Case> cases = {
      {"held", [](RankServiceFake& f) { f.grant("vip"); }, true, {}, 3},
      {"not held", [](RankServiceFake&) {}, false, {}, 3},
      {"has as a text", [](RankServiceFake& f) { f.answer_rank("vip", 200, R"({"has":"true"})"); }, false, {}, 3},
      {"has as a number", [](RankServiceFake& f) { f.answer_rank("vip", 200, R"({"has":1})"); }, false, {}, 3},
      {"no has", [](RankServiceFake& f) { f.answer_rank("vip", 200, "{}"); }, false, {}, 3},
      {"a challenge refused", [](RankServiceFake& f) { f.answer_challenge(503, "{}"); }, std::nullopt, "challenge 503",
       1},
      {"a challenge not JSON", [](RankServiceFake& f) { f.answer_challenge(200, "<html>"); }, std::nullopt,
       "challenge json: ", 1},
      {"an empty server id", [](RankServiceFake& f) { f.answer_challenge(200, R"({"serverId":""})"); }, std::nullopt,
       "challenge missing serverId", 1},
      {"a number as server id", [](RankServiceFake& f) { f.answer_challenge(200, R"({"serverId":7})"); },
       std::nullopt, "challenge missing serverId", 1},
      {"a join answered 200", [](RankServiceFake& f) { f.answer_join(200, "{}"); }, std::nullopt, "mojang join 200", 2},
      {"a join refused", [](RankServiceFake& f) { f.answer_join(403); }, std::nullopt, "mojang join 403", 2},
      {"an identity not verified", [](RankServiceFake& f) { f.answer_rank("vip", 401, "{}"); }, std::nullopt,
       "identity not verified by Mojang", 3},
      {"a rank question refused", [](RankServiceFake& f) { f.answer_rank("vip", 403, "{}"); }, std::nullopt,
       "has-rank 403", 3},
      {"a rank answer not JSON", [](RankServiceFake& f) { f.answer_rank("vip", 200, "yes"); }, std::nullopt,
       "has-rank json: ", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // New services for each case, so no scripted answer carries over and the request count starts
    // at zero.
    RankRig rig(c.arrange);
    const auto outcome = run(rig.checker->check_rank(steve(), "vip"));
    // Asks whether an answer is expected at all, not whether it is true: a case with held set to
    // false also takes this branch.
    if (c.held) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      EXPECT_EQ(*outcome, *c.held);
    } else {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_THAT(outcome.error(), StartsWith(c.error));
      EXPECT_THAT(outcome.error(), testing::Not(HasSubstr("mc-secret-token")));
    }
    // Also shows that nothing more was sent after the step that failed.
    EXPECT_EQ(rig.services.request_count(), c.requests);
  }
}

TEST(RankCheck, AStalledChallengeEndsWithTheClientsError) {
  RankServiceFake ranks;
  ranks.stall_challenge();
  ASSERT_TRUE(ranks.start());
  // The stalled challenge lasts until the timeout, so 300 ms keeps the test short where the
  // default would take five seconds.
  RankChecker checker(settings_for(ranks, std::chrono::milliseconds(300)), kLauncherHeader);
  const auto outcome = run(checker.check_rank(steve(), "vip"));
  ASSERT_FALSE(outcome.has_value());
  // The step's name comes first, then the HTTP client's own French message for an exceeded total
  // time.
  EXPECT_THAT(outcome.error(), StartsWith("challenge: delai total depasse"));
  // The challenge stays held until the check has given up; it is let go before the fake goes out
  // of scope.
  ranks.release();
}

TEST(RankCheck, ARedirectedJoinIsNotFollowed) {
  RankServiceFake ranks;
  ASSERT_TRUE(ranks.start());
  // Set after the start because the target contains the service's address. A 307 asks for the same
  // method and body again, so following it would carry the Minecraft token to the rank service,
  // where the request would be recorded.
  ranks.redirect_join(ranks.service_base() + "/has-rank");
  RankChecker checker(settings_for(ranks), kLauncherHeader);
  const auto outcome = run(checker.check_rank(steve(), "vip"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "mojang join 307");
  EXPECT_THAT(ranks.service_requests(), testing::SizeIs(1));  // the challenge only
}

TEST(RankCheck, AListIsCheckedInOrderAndFailsOnlyWhenEveryCheckFailed) {
  struct Case {
    const char* what;
    std::vector<std::string> ranks;
    std::function<void(RankServiceFake&)> arrange;
    // The value lists the ranks held; the error is for a list in which no check gave an answer.
    std::expected<std::vector<std::string>, std::string> result;
    std::size_t challenges;
  };
  // One answered check is enough for success: with vip failing and mvp not held, the result is an
  // empty list and not an error. An empty list succeeds without a request. A rank listed twice is
  // checked twice and, if held, reported twice.
  const std::vector<Case> cases = {
      {"an empty list", {}, [](RankServiceFake&) {}, std::vector<std::string>{}, 0},
      {"one failed, one not held", {"vip", "mvp"}, [](RankServiceFake& f) { f.answer_rank("vip", 500, "{}"); },
       std::vector<std::string>{}, 2},
      {"all three failed", {"vip", "mvp", "elite"},
       [](RankServiceFake& f) {
         for (const char* r : {"vip", "mvp", "elite"}) f.answer_rank(r, 500, "{}");
       },
       std::unexpected(std::string("all rank checks unavailable")), 3},
      {"two failed, one held", {"vip", "mvp", "elite"},
       [](RankServiceFake& f) {
         f.answer_rank("vip", 401, "{}");
         f.answer_rank("mvp", 500, "{}");
         f.grant("elite");
       },
       std::vector<std::string>{"elite"}, 3},
      {"the same rank twice", {"mvp", "vip", "mvp"}, [](RankServiceFake& f) { f.grant("mvp"); },
       std::vector<std::string>{"mvp", "mvp"}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RankRig rig(c.arrange);
    // Comparing two expected objects covers both outcomes: the same kind, and then the same list
    // or the same error text.
    EXPECT_EQ(run(rig.checker->check_managed_ranks(steve(), c.ranks)), c.result);
    std::vector<std::string> asked;
    std::size_t challenges = 0;
    for (const auto& request : rig.services.service_requests()) {
      if (request.path == "/auth/challenge") ++challenges;
      if (request.path == "/has-rank") asked.push_back(Json::parse(request.body)["rank"]);
    }
    // Each rank gets a challenge of its own, even after an earlier check failed, so three ranks
    // make three challenges.
    EXPECT_EQ(challenges, c.challenges);
    EXPECT_EQ(asked, c.ranks);  // one after another, in list order
  }
}

TEST(RankLists, OnlyTheStringsOfAnArrayInTheirOrder) {
  struct Case {
    Json body;
    std::vector<std::string> ranks;
  };
  // Entries that are not strings are skipped without spoiling the rest: of the eight in the first
  // case, "vip", "mvp" and "vip" remain, the duplicate included. A missing member, a member that
  // is not an array and a body that is not an object all give an empty list.
  const std::vector<Case> cases = {
      {Json::parse(R"({"ranks":["vip",3,null,"mvp",{"a":1},["x"],true,"vip"]})"), {"vip", "mvp", "vip"}},
      {Json::parse(R"({"ranks":{"vip":true}})"), {}},
      {Json::parse(R"({"ranks":"vip"})"), {}},
      {Json::parse(R"({"other":["vip"]})"), {}},
      {Json::parse(R"(["vip"])"), {}},
      {Json::parse(R"("vip")"), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(app::ranks::read_rank_list(c.body, "ranks"), c.ranks);
  }
}

// ---- the rank lookup, as the page calls it ----

class RankLookupTest : public ::testing::Test {
 protected:
  RankLookupTest() {
    EXPECT_TRUE(serving_backend_);
    // The app and the tests share this one state, so what a test writes to the store is what the
    // command reads.
    harness.app->states().manage(store.state);
  }

  // Called while the harness member is being initialised, so it may use only members declared
  // before it.
  app::UpdateOptions options() {
    app::UpdateOptions options;
    options.ranks = RankSettings{ranks.service_base(), ranks.join_url(), std::chrono::seconds(5)};
    return options;
  }

  // A signed-in player: the session is active and the store holds the account (and the backend token, when given).
  void sign_in(const std::string& backend_token) {
    app::backend::set_active_session(harness.session.state(), "0a1b2c3d-4e5f-6789-abcd-ef0123456789");
    // The lock is held to the end of the function and covers both the account and the token.
    auto guard = core::lock_or_recover(*store.state);
    app::store::create_account(*guard, Json{{"username", "Steve"},
                                            {"uuid", "0a1b2c3d-4e5f-6789-abcd-ef0123456789"},
                                            {"isLoggedIn", true},
                                            {"access_token", "mc-secret-token"}});
    // With an empty token nothing is stored, which is how a test gets a player without an
    // Authorization header.
    if (!backend_token.empty()) {
      app::store::set_auth_value(*guard, "corv_token", backend_token, "backend", std::nullopt);
    }
  }

  // The managed store takes the other store's document, and the other one this one's.
  void swap_documents(testsupport::TestStore& other) {
    auto ours = core::lock_or_recover(*store.state);
    auto theirs = core::lock_or_recover(*other.state);
    // Exchanges the contents and not the state objects, because the app was given store.state and
    // goes on using it. Both locks are held meanwhile.
    std::swap(*ours, *theirs);
  }

  std::vector<testsupport::RecordedRequest> managed_ranks_requests() const {
    return backend.requests("GET", "/api/discord/managed-ranks");
  }

  testsupport::TestStore store;
  testsupport::FakeBackend backend;
  // Kept as a member so that the backend starts during member initialisation, before the harness
  // asks for its address.
  const bool serving_backend_ = backend.start();
  RankServiceFake ranks;
  const bool serving_ranks_ = ranks.start();  // before the options take its addresses
  // Must stay last: members are initialised in the order of declaration, and this one needs the
  // addresses of both running fakes. It is also destroyed first, while they still exist.
  testsupport::UpdateHarness harness{options(), backend.url("")};
};

TEST_F(RankLookupTest, WithoutASessionNothingIsAsked) {
  {
    // The inner scope gives up the store lock before the command is called.
    auto guard = core::lock_or_recover(*store.state);
    // An account flagged as logged in is not enough; without an active session the command stops
    // before any request.
    app::store::create_account(*guard, Json{{"username", "Steve"}, {"isLoggedIn", true}});
  }
  EXPECT_EQ(harness.call("luckperms_get_rank"),
            Json({{"success", false},
                  {"error", "Authentification Microsoft requise - reconnectez-vous avec Microsoft"},
                  {"code", "SESSION_REQUIRED"}}));
  EXPECT_TRUE(backend.requests().empty());
  EXPECT_EQ(ranks.request_count(), 0u);
}

TEST_F(RankLookupTest, TheAnswersOfTheBackendAndOfTheChecks) {
  struct Case {
    const char* what;
    bool account;
    std::optional<testsupport::ScriptedReply> managed;  // nullopt: the fake backend's own route
    // What the fake backend's own route returns as "ranks"; it plays no part when a scripted reply
    // is set.
    Json ranks_member;
    std::function<void()> arrange;
    // A null here stands for a failure whose text comes from the JSON parser and is checked only
    // in part.
    Json reply;
    // Requests to the rank service and the session server together.
    std::size_t rank_requests;
  };
  const Json none = {{"success", true}, {"data", {{"ranks", Json::array()}}}};
  // An error status from the backend gives a successful empty list, even when its body names a
  // rank, while a 200 that is not JSON is a failure. A missing account matters only once there is
  // a rank to check. The last two cases make two checks of three requests each, 6 in all, because
  // their failures come at the final question.
  const std::vector<Case> cases = {
      {"refused by the backend", true, testsupport::ScriptedReply(401, "{}"), {}, [] {}, none, 0},
      {"a backend error", true, testsupport::ScriptedReply(500, R"({"ranks":["vip"]})"), {}, [] {}, none, 0},
      {"not JSON", true, testsupport::ScriptedReply(200, "<html>"), {}, [] {}, Json(), 0},
      {"no managed rank, no account", false, std::nullopt, Json::array(), [] {}, none, 0},
      {"ranks not an array", true, std::nullopt, Json{{"vip", true}}, [] {}, none, 0},
      {"a managed rank, no account", false, std::nullopt, Json{"vip"}, [] {},
       Json({{"success", false},
             {"error", "NO_ACCOUNT|Aucun compte Microsoft connect\xC3\xA9 - veuillez vous connecter avec Microsoft"}}),
       0},
      {"the first held, the second failing", true, std::nullopt, Json{"vip", "mvp"},
       [&] {
         ranks.grant("vip");
         ranks.answer_rank("mvp", 500, "{}");
       },
       Json({{"success", true}, {"data", {{"ranks", {"vip"}}}}}), 6},
      {"both failing", true, std::nullopt, Json{"elite", "legend"},
       [&] {
         ranks.answer_rank("elite", 401, "{}");
         ranks.answer_rank("legend", 403, "{}");
       },
       Json({{"success", false}, {"error", "all rank checks unavailable"}}), 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TestStore fresh;
    swap_documents(fresh);  // no account unless the case signs in
    // Set for every case, so that a case without an account reaches the account check instead of
    // ending for want of a session.
    app::backend::set_active_session(harness.session.state(), "0a1b2c3d4e5f6789abcdef0123456789");
    if (c.account) sign_in("");
    // Removes the previous case's reply first, so a case without one gets the backend's own route.
    backend.clear_replies("GET", "/api/discord/managed-ranks");
    if (c.managed) backend.reply("GET", "/api/discord/managed-ranks", *c.managed);
    backend.set_managed_ranks(c.ranks_member);
    // Answers scripted here stay for later cases, since the rank fake is shared; the two cases
    // that script any use different rank names.
    c.arrange();
    // The count runs on through all cases, so each case is measured by the difference.
    const std::size_t before = ranks.request_count();
    const Json reply = harness.call("luckperms_get_rank");
    if (c.reply.is_null()) {
      EXPECT_EQ(reply["success"], false);
      EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("line 1"));
      EXPECT_EQ(reply.size(), 2u);
    } else {
      EXPECT_EQ(reply, c.reply);
    }
    EXPECT_EQ(ranks.request_count() - before, c.rank_requests);
    // Puts the fixture's own document back, so the next case starts from the same store and this
    // case's account goes away with the fresh one.
    swap_documents(fresh);
  }
  // No stored token: no Authorization header.
  for (const auto& request : managed_ranks_requests()) EXPECT_EQ(request.header("authorization"), std::nullopt);
  // One backend request per case, those without an account included: the backend is asked before
  // the account is needed.
  EXPECT_EQ(managed_ranks_requests().size(), cases.size());
}

TEST_F(RankLookupTest, TheBackendTokenGoesAsABearer) {
  sign_in("backend-token");
  EXPECT_EQ(harness.call("luckperms_get_rank"), Json({{"success", true}, {"data", {{"ranks", Json::array()}}}}));
  // Asserted first because front() on an empty vector is undefined.
  ASSERT_EQ(managed_ranks_requests().size(), 1u);
  EXPECT_EQ(managed_ranks_requests().front().header("authorization"), "Bearer backend-token");
  EXPECT_EQ(managed_ranks_requests().front().header("x-corv-launcher"), "corvan-tide");
}

TEST(RankLookup, AnUnreachableBackendGivesTheClientsError) {
  testsupport::TestStore store;
  // Relies on nothing listening on port 1 of this machine, so the connection fails without a fake.
  testsupport::UpdateHarness harness{app::UpdateOptions{}, "http://127.0.0.1:1"};
  // Done by hand because this test does without the fixture, whose constructor does it for the
  // others.
  harness.app->states().manage(store.state);
  app::backend::set_active_session(harness.session.state(), "0a1b2c3d4e5f6789abcdef0123456789");
  const Json reply = harness.call("luckperms_get_rank");
  EXPECT_EQ(reply["success"], false);
  // Only the start is compared; the rest of the client's message is left open.
  EXPECT_THAT(reply["error"].get<std::string>(), StartsWith("connexion impossible"));
  EXPECT_EQ(reply.size(), 2u);
}

}  // namespace
