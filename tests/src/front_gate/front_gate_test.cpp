// The front gate: the token reply it accepts, the signed request and its retries, the access cookie, the first
// navigation, the growing waits after failures, the refresh before expiry, and its end with the main window.

#include "src/front_gate/gate.hpp"

#include <future>
#include <mutex>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/backend/test_signer.hpp"
#include "tests/src/tray/app_fakes.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_on.hpp"

namespace {

using core::json::Json;
using platform::shell::Cookie;
using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::FakeBackend;
using testsupport::ScriptedReply;
using namespace std::chrono_literals;
namespace backend = app::backend;
namespace front_gate = app::front_gate;

constexpr std::string_view kTokenPath = backend::kFrontTokenPath;
// The line break belongs to the tag and is part of what gets signed. The signer, the gate settings
// and the fake backend must agree on it, or the token is refused.
const std::string kTag = "corv-front-v1\n";

TEST(FrontToken, OnlyASuccessWithAShortTextTokenIsAccepted) {
  // A fixed time makes the fallback expiry exact: 1'700'000'000'000 + 1'800'000 ms =
  // 1'700'001'800'000.
  const std::int64_t now = 1'700'000'000'000;
  const std::int64_t later = now + 30 * 60 * 1000;
  // An empty token means that the whole reply is rejected.
  struct Case {
    std::uint16_t status;
    Json body;
    std::optional<backend::FrontToken> token;
  };
  // A bad expiry does not reject the token: zero, past, present, negative, fractional, text or too
  // large for a signed 64-bit value, it is replaced by now plus 30 minutes. A bad token or a
  // status outside 200 to 299 does reject it; 200 characters pass and 201 do not.
  const Case cases[] = {
      {200, {{"token", "abc"}, {"expiresAt", now + 5000}}, backend::FrontToken{"abc", now + 5000}},
      {299, {{"token", std::string(200, 't')}}, backend::FrontToken{std::string(200, 't'), later}},
      {200, {{"token", "abc"}, {"expiresAt", 0}}, backend::FrontToken{"abc", later}},
      {200, {{"token", "abc"}, {"expiresAt", now}}, backend::FrontToken{"abc", later}},
      {200, {{"token", "abc"}, {"expiresAt", now - 1}}, backend::FrontToken{"abc", later}},
      {200, {{"token", "abc"}, {"expiresAt", -5}}, backend::FrontToken{"abc", later}},
      {200, {{"token", "abc"}, {"expiresAt", static_cast<double>(now) + 5000.5}}, backend::FrontToken{"abc", later}},
      {200, {{"token", "abc"}, {"expiresAt", "1800000000000"}}, backend::FrontToken{"abc", later}},
      {200, {{"token", "abc"}, {"expiresAt", 18'446'744'073'709'551'615ull}}, backend::FrontToken{"abc", later}},
      {200, {{"token", std::string(201, 't')}}, std::nullopt},
      {200, {{"token", ""}}, std::nullopt},
      {200, {{"token", 42}}, std::nullopt},
      {200, {{"expiresAt", now + 5000}}, std::nullopt},
      {200, Json::array({"token"}), std::nullopt},
      {200, nullptr, std::nullopt},
      {199, {{"token", "abc"}}, std::nullopt},
      {300, {{"token", "abc"}}, std::nullopt},
      {401, {{"token", "abc"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backend::parse_front_token(c.status, c.body, now), c.token) << c.status << " " << c.body.dump();
  }
}

TEST(FrontToken, TheSignedMessageIsTagTimestampDotNonce) {
  // Nothing is inserted between tag and timestamp, since the tag brings its own line break; the
  // dot separates only timestamp and nonce.
  EXPECT_EQ(backend::front_signed_message(kTag, 1700000000123, "00ff"), "corv-front-v1\n1700000000123.00ff");
  EXPECT_EQ(backend::front_signed_message(kTag, -5, "n"), "corv-front-v1\n-5.n");
  // 32 lowercase hexadecimal digits, different from one call to the next.
  const std::string nonce = backend::new_nonce();
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(nonce, backend::new_nonce());
}

// The main window as the gate sees it: records what the gate asks and answers as told.
class ScriptedWindow final : public front_gate::GateWindow {
 public:
  // The attempt is recorded before the refusal is decided, so a refused cookie also shows up in
  // calls() and cookies().
  core::Task<app::WindowResult<>> set_cookie(Cookie cookie) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("cookie " + cookie.value);
    cookies_.push_back(cookie);
    // Each refusal uses up one count: after refuse_cookies(1) the first cookie fails and the
    // second is accepted.
    if (refuse_cookies_ > 0) {
      --refuse_cookies_;
      co_return testsupport::window_refusal("cookie store full");
    }
    co_return app::WindowResult<>{};
  }
  // Unlike cookie refusals, a refused navigation stays refused for the rest of the test.
  core::Task<app::WindowResult<>> navigate(std::string url) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("navigate " + url);
    if (refuse_navigation_) co_return testsupport::window_refusal("no way");
    co_return app::WindowResult<>{};
  }
  // Once close() was called this answers with the window-closed error, which is how the gate
  // learns that it must end.
  core::Task<app::WindowResult<>> query() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("query");
    if (gone_) co_return std::unexpected(platform::shell::window_closed());
    co_return app::WindowResult<>{};
  }
  // Does nothing but leave a mark, so tests can check that the purge comes before any other call.
  core::Task<void> purge_on_upgrade() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("purge");
    co_return;
  }

  // Returns a copy taken under the lock, because the gate may add calls from the runtime while the
  // test reads.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Cookie> cookies() const {
    std::lock_guard lock(mutex_);
    return cookies_;
  }
  void refuse_cookies(int count) {
    std::lock_guard lock(mutex_);
    refuse_cookies_ = count;
  }
  void refuse_navigation() {
    std::lock_guard lock(mutex_);
    refuse_navigation_ = true;
  }
  // Sets a flag and wakes nobody: the gate notices at its next query, so the test must still
  // advance the clock.
  void close() {
    std::lock_guard lock(mutex_);
    gone_ = true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Cookie> cookies_;
  int refuse_cookies_ = 0;
  bool refuse_navigation_ = false;
  bool gone_ = false;
};

// The gate runs on the shared runtime while the test moves a fake clock. The usual step is to wait
// until the gate sleeps, check what it did, then advance the time.
class FrontGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake.start());
    // The backend dates its tokens by the same fake clock as the gate, so expiries can be compared
    // exactly.
    fake.set_clock([this] { return backend::unix_millis(clock.wall_now()); });
    connection.set_base(fake.url(""));
    settings.tag_line = kTag;
  }
  // Ends a gate left running by start(), which would otherwise go on using the fixture's members
  // after their destruction. The future is not valid when start() was not called or when the test
  // already took its result.
  void TearDown() override {
    if (running.valid()) {
      // The gate must be asleep before the window closes, so that the advance below is sure to
      // wake it.
      EXPECT_TRUE(clock.wait_for_sleepers(1));
      window.close();
      // Longer than any wait between cycles, the longest of which is 120 s.
      clock.advance(10min);
      EXPECT_EQ(running.wait_for(10s), std::future_status::ready);
    }
  }

  // Created on first use and then kept, so a test can still change the settings before its first
  // call.
  front_gate::FrontGate& gate() {
    if (!gate_) {
      gate_ = std::make_unique<front_gate::FrontGate>(connection, testsupport::test_front_signer(kTag), window, clock,
                                                   deadline, settings);
    }
    return *gate_;
  }
  // Blocks until the request is over, so it suits only outcomes without a retry: a retry sleeps on
  // the fake clock, and nobody would advance it here. Use fetch_later() for those.
  std::optional<backend::FrontToken> fetch() {
    return testsupport::run_on(core::shared_runtime().executor(), gate().fetch_front_token());
  }
  std::future<std::optional<backend::FrontToken>> fetch_later() {
    return asio::co_spawn(core::shared_runtime().executor(), gate().fetch_front_token(), asio::use_future);
  }
  // The future is kept in the fixture so that TearDown() can end the gate.
  void start(std::string url) {
    running = asio::co_spawn(core::shared_runtime().executor(), gate().run(std::move(url)), asio::use_future);
  }
  std::size_t token_requests() const { return fake.requests("POST", kTokenPath).size(); }
  // The gate is asleep: `by` more of fake time wakes it for its next cycle, a moment less does not.
  void next_cycle_after(std::chrono::milliseconds by) {
    // Time advanced before the gate sleeps would not count towards its wait.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // For 30 s this advances 29'999 ms, checks that the sleeper is still there, then adds the last
    // one. The helper returns without waiting for the woken cycle, so callers wait for the next
    // sleeper or for the result before checking.
    clock.advance(by - 1ms);
    EXPECT_EQ(clock.sleepers(), 1u) << "woke before " << by.count() << " ms";
    clock.advance(1ms);
  }
  std::int64_t now() { return backend::unix_millis(clock.wall_now()); }

  FakeBackend fake;
  testsupport::FakeClock clock;
  backend::BackendConnection connection{backend::ConnectionSettings{}};
  backend::FrontGateSettings settings;
  ScriptedWindow window;
  // Starts at a value other than 0 so that the reset at the start of run() can be seen.
  std::atomic<std::int64_t> deadline{7};
  // Declared after everything handed to its constructor, and therefore destroyed before it.
  std::unique_ptr<front_gate::FrontGate> gate_;
  std::future<void> running;
};

TEST_F(FrontGateTest, TheTokenRequestIsSignedByTheDeviceKeyAndCarriesNoBearer) {
  const auto token = fetch();
  ASSERT_TRUE(token);
  // The clock has not moved since the reply, so the expiry is exactly 30 minutes from now().
  EXPECT_EQ(*token, (backend::FrontToken{"front-1", now() + 30 * 60 * 1000}));

  const auto sent = fake.requests("POST", kTokenPath).at(0);
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("x-corv-launcher"), "corvan-tide");
  EXPECT_EQ(sent.header("authorization"), std::nullopt);
  const Json body = Json::parse(sent.body);
  // The order of the members is checked on the raw text, not on the parsed value.
  EXPECT_EQ(sent.body.substr(0, 14), R"({"publicKey":")");  // members in their order: publicKey, timestamp, nonce,
  EXPECT_LT(sent.body.find("\"timestamp\""), sent.body.find("\"nonce\""));  // signature
  EXPECT_LT(sent.body.find("\"nonce\""), sent.body.find("\"signature\""));
  EXPECT_EQ(body["publicKey"].get<std::string>().size(), 44u);
  EXPECT_EQ(body["timestamp"], now());
  EXPECT_EQ(body["nonce"].get<std::string>().size(), 32u);
  EXPECT_EQ(body["signature"].get<std::string>().size(), 128u);

  // A signature over another tag line is refused by the backend, at once (a 4xx).
  fake.set_front_token_tag("other-tag-v01\n");
  // This returns without any advance of the clock, so there was no retry; the count of 2 is the
  // accepted request plus the refused one.
  EXPECT_EQ(fetch(), std::nullopt);
  EXPECT_EQ(token_requests(), 2u);
}

TEST_F(FrontGateTest, A4xxOr503EndsAtOnceAnythingElseIsTriedThreeTimesTwoSecondsApart) {
  testsupport::LogCapture logs;
  for (int status : {401, 404, 503}) {
    // The body holds a valid token, so it must be the status that makes the gate give up.
    fake.reply_once("POST", std::string(kTokenPath), ScriptedReply(status, R"({"token":"late"})"));
    const std::size_t before = token_requests();
    EXPECT_EQ(fetch(), std::nullopt) << status;
    EXPECT_EQ(token_requests(), before + 1) << status;
  }
  EXPECT_THAT(logs.messages(), testing::Contains("[front] jeton refuse (503)"));

  // A server error and two replies with status 200 but no usable token: a number, and a text one
  // character over the limit of 200.
  const std::vector<ScriptedReply> retried = {ScriptedReply(500), ScriptedReply(200, R"({"token":42})"),
                                              ScriptedReply(200, Json{{"token", std::string(201, 'x')}}.dump())};
  for (const auto& reply : retried) {
    // Stays in place for all three attempts, unlike reply_once().
    fake.reply("POST", std::string(kTokenPath), reply);
    const std::size_t before = token_requests();
    auto pending = fetch_later();
    // Attempts are made at 0, 2 and 4 s. Nothing is waited after the third, so the result arrives
    // without another advance.
    next_cycle_after(2s);
    next_cycle_after(2s);
    EXPECT_EQ(pending.get(), std::nullopt);
    EXPECT_EQ(token_requests(), before + 3);
  }
  // A reply after failed attempts is taken.
  fake.clear_replies("POST", std::string(kTokenPath));
  fake.reply_once("POST", std::string(kTokenPath), ScriptedReply(502));
  auto pending = fetch_later();
  next_cycle_after(2s);
  // The number counts tokens issued by the fake backend itself; the scripted replies before used
  // none up.
  EXPECT_EQ(pending.get()->token, "front-1");
}

// The signed request follows a redirect within the backend's origin only; one to another origin is not followed
// (each attempt fails as unreachable), so the signed body is never replayed there.
TEST_F(FrontGateTest, TheSignedRequestFollowsRedirectsOnTheBackendsOriginOnly) {
  // A 307 redirect keeps the method and the body, so following it means sending the signed body
  // again.
  ScriptedReply moved(307);
  moved.headers = {{"Location", "/api/front-moved"}};
  fake.reply("POST", "/api/front-moved", ScriptedReply(200, R"({"token":"moved"})"));
  fake.reply_once("POST", std::string(kTokenPath), moved);
  EXPECT_EQ(fetch().value().token, "moved");

  ScriptedReply away(307);
  // The same server under another host name, which is enough to make another origin. A followed
  // redirect would therefore be recorded here.
  away.headers = {{"Location", fake.url("/api/stolen", "localhost")}};
  fake.reply("POST", std::string(kTokenPath), away);
  testsupport::LogCapture logs;
  auto pending = fetch_later();
  next_cycle_after(2s);
  next_cycle_after(2s);
  EXPECT_EQ(pending.get(), std::nullopt);
  // Both methods are checked, in case the redirect were followed with a GET.
  EXPECT_TRUE(fake.requests("POST", "/api/stolen").empty());
  EXPECT_TRUE(fake.requests("GET", "/api/stolen").empty());
  EXPECT_THAT(logs.messages(), testing::Contains(testing::StartsWith("[front] jeton injoignable : ")));
}

TEST_F(FrontGateTest, AnUnreachableBackendIsTriedThreeTimes) {
  // Started and stopped just to obtain a port on which nothing listens any more.
  testsupport::BlackHole closed;
  ASSERT_TRUE(closed.start());
  const int port = closed.port();
  closed.stop();
  backend::BackendConnection unreachable{backend::ConnectionSettings{}};
  unreachable.set_base("http://127.0.0.1:" + std::to_string(port));
  // A local gate, since the fixture's one uses the reachable connection. It shares the fixture's
  // clock, so next_cycle_after() still drives its retries.
  front_gate::FrontGate gate(unreachable, testsupport::test_front_signer(kTag), window, clock, deadline, settings);
  testsupport::LogCapture logs;
  auto pending = asio::co_spawn(core::shared_runtime().executor(), gate.fetch_front_token(), asio::use_future);
  next_cycle_after(2s);
  next_cycle_after(2s);
  EXPECT_EQ(pending.get(), std::nullopt);
  const auto messages = logs.messages();
  // One line per attempt.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("[front] jeton injoignable : "); }),
            3);
}

TEST_F(FrontGateTest, TheCookieIsASessionCookieOfTheFrontEndsHost) {
  struct Case {
    std::string url;
    std::string domain;
    bool secure;
  };
  // The domain is in lower case and without the port, and the scheme is recognised in any case.
  // The navigation still gets the address exactly as written.
  const Case cases[] = {{"http://LocalHost:8080/app/", "localhost", false},
                        {"https://Front.Example/", "front.example", true},
                        {"HTTPS://front.example:8443", "front.example", true}};
  for (const auto& c : cases) {
    // Window, deadline and gate are new for each address, so the calls and the single cookie
    // belong to this case.
    ScriptedWindow w;
    std::atomic<std::int64_t> expiry{0};
    front_gate::FrontGate gate(connection, testsupport::test_front_signer(kTag), w, clock, expiry, settings);
    auto started = asio::co_spawn(core::shared_runtime().executor(), gate.run(c.url), asio::use_future);
    // Once the gate sleeps, its cookie and navigation are done, and the time read below is still
    // that of the admission.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    const std::int64_t admitted_at = now();
    w.close();
    clock.advance(1min);
    // The gate uses locals of this loop and must have ended before they go away.
    started.get();

    ASSERT_EQ(w.cookies().size(), 1u) << c.url;
    const Cookie cookie = w.cookies()[0];
    EXPECT_EQ(cookie.name, "av_front");
    // Only the prefix is fixed, since the number goes up with each case.
    EXPECT_THAT(cookie.value, testing::StartsWith("front-"));
    EXPECT_EQ(cookie.domain, c.domain);
    EXPECT_EQ(cookie.path, "/");
    EXPECT_EQ(cookie.secure, c.secure) << c.url;
    EXPECT_TRUE(cookie.http_only);
    EXPECT_EQ(cookie.same_site, platform::shell::SameSite::Lax);
    EXPECT_EQ(cookie.expires, std::nullopt);
    // The cookie itself carries no expiry; the token's is published through this value.
    EXPECT_EQ(expiry.load(), admitted_at + 30 * 60 * 1000);
    // The final query is the wake-up that found the window closed.
    EXPECT_THAT(w.calls(), ElementsAre("purge", "cookie " + cookie.value, "navigate " + c.url, "query"));
  }
}

TEST_F(FrontGateTest, WithoutATokenTheWindowWaitsAndIsSentToTheFrontEndAtTheFirstSuccessOnly) {
  testsupport::LogCapture logs;
  // Fails the first cycle only; later requests get the fake backend's own tokens.
  fake.reply_once("POST", std::string(kTokenPath), ScriptedReply(503));
  // Chosen to reach the refresh limit on the second healthy check: 16 minutes are left after 60 s
  // and 15 after 120 s.
  fake.set_front_token_lifetime(17min);
  start("http://127.0.0.1:9/front/");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(deadline.load(), 0);  // reset when the gate starts
  EXPECT_THAT(logs.messages(), testing::Contains("[front] aucun jeton d'acces obtenu : attente sur la page locale"));

  next_cycle_after(30s);  // one failure: 30 s
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_THAT(window.calls(), ElementsAre("purge", "query", "cookie front-1", "navigate http://127.0.0.1:9/front/"));
  EXPECT_EQ(deadline.load(), now() + 17 * 60 * 1000);

  // Healthy: a check every 60 s, a new token once 15 minutes or less are left, the window not sent again.
  next_cycle_after(60s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The 503 and the first token; with 16 minutes left nothing was requested.
  EXPECT_EQ(token_requests(), 2u);
  next_cycle_after(60s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(token_requests(), 3u);
  // The refresh sets a second cookie without a second navigation, so a page in use is not
  // reloaded.
  EXPECT_THAT(window.calls(), ElementsAre("purge", "query", "cookie front-1", "navigate http://127.0.0.1:9/front/",
                                          "query", "query", "cookie front-2"));
  EXPECT_EQ(deadline.load(), now() + 17 * 60 * 1000);
}

TEST_F(FrontGateTest, EachFailedCycleWaitsLongerUpTo120SecondsAndOneSuccessBringsItBackTo60) {
  // No failure gives 60 s; otherwise 30 s per failure, capped at 120 s. The largest count must
  // reach the cap too, and not wrap round to a short wait.
  EXPECT_EQ(gate().delay_after(0), 60s);
  EXPECT_EQ(gate().delay_after(1), 30s);
  EXPECT_EQ(gate().delay_after(3), 90s);
  EXPECT_EQ(gate().delay_after(4), 120s);
  EXPECT_EQ(gate().delay_after(std::numeric_limits<std::uint32_t>::max()), 120s);

  // A 401 ends the request at once, so every sleep below is a wait between cycles and not one
  // between attempts.
  fake.reply("POST", std::string(kTokenPath), ScriptedReply(401));
  start("http://127.0.0.1:9/");
  for (auto wait : {30s, 60s, 90s, 120s, 120s}) next_cycle_after(wait);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The cycle at the start plus one for each of the five waits.
  EXPECT_EQ(token_requests(), 6u);

  fake.clear_replies("POST", std::string(kTokenPath));
  // The wait chosen after the last failure still applies; the 60 s that follow show that the
  // success cleared the count.
  next_cycle_after(120s);
  next_cycle_after(60s);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(window.cookies().size(), 1u);  // 30 minutes left: no refresh yet
}

TEST_F(FrontGateTest, ARefusedCookieCountsAsAFailureAndKeepsTheDeadline) {
  testsupport::LogCapture logs;
  window.refuse_cookies(1);
  window.refuse_navigation();
  start("http://127.0.0.1:9/");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // A token was obtained, but without its cookie the deadline is not set.
  EXPECT_EQ(deadline.load(), 0);
  EXPECT_THAT(logs.messages(), testing::Contains("[front] cookie d'acces non pose : cookie store full"));

  next_cycle_after(30s);  // refused: a failure
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // After the refusal a new token is requested; front-1 is not tried again.
  EXPECT_THAT(window.calls(),
              ElementsAre("purge", "cookie front-1", "query", "cookie front-2", "navigate http://127.0.0.1:9/"));
  // A navigation that fails still counts as a success: the cookie is in place.
  EXPECT_THAT(logs.messages(), testing::Contains("[front] reprise du frontend impossible : no way"));
  EXPECT_EQ(deadline.load(), now() + 30 * 60 * 1000);
  // The healthy wait, not the 30 s that follow a failure.
  next_cycle_after(60s);
}

TEST_F(FrontGateTest, ClosingTheMainWindowEndsTheGateAtItsNextWakeUpWithoutARequest) {
  start("http://127.0.0.1:9/");
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  window.close();
  clock.advance(60s);
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);
  // Taking the result also makes the future invalid, so TearDown() does not wait for a sleeper
  // that will not come.
  running.get();
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(window.calls().back(), "query");
}

TEST_F(FrontGateTest, AnUnusableFrontEndAddressEndsTheGateAtOnce) {
  struct Case {
    std::string url;
    std::string line;
  };
  // The first cannot be read as an address; the second can, but a mailto address has no host.
  const Case cases[] = {{"not an address", "[front] URL frontend invalide"},
                        {"mailto:someone@example.org", "[front] URL frontend sans hote"}};
  for (const auto& c : cases) {
    testsupport::LogCapture logs;
    ScriptedWindow w;
    front_gate::FrontGate gate(connection, testsupport::test_front_signer(kTag), w, clock, deadline, settings);
    // Can block here because run() returns without sleeping.
    testsupport::run_on(core::shared_runtime().executor(), gate.run(c.url));
    EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr("[ERROR] " + c.line))) << c.url;
    // The purge comes before the address is examined; the window is asked nothing else.
    EXPECT_THAT(w.calls(), ElementsAre("purge"));
  }
  EXPECT_EQ(token_requests(), 0u);
}

// The main window through the UI queue: its operations run as jobs of the UI thread; a window that is gone
// answers "closed".
TEST(GateWindowThroughUiQueue, AsksTheWindowAndAwaitsItsAnswer) {
  auto app = std::make_shared<testsupport::RecordingApp>();
  auto main = app->add_window("main");
  int purged = 0;
  // The purge reports its end through the callback, which is called at once here;
  // purge_on_upgrade() is awaited below.
  auto window = front_gate::window_through_ui_queue(app, "main", [&](std::function<void()> done) {
    ++purged;
    done();
  });
  auto run = [](core::Task<app::WindowResult<>> task) {
    return testsupport::run_on(core::shared_runtime().executor(), std::move(task));
  };
  EXPECT_TRUE(run(window->navigate("http://127.0.0.1:9/")));
  EXPECT_TRUE(run(window->query()));
  Cookie cookie;
  cookie.name = "av_front";
  EXPECT_TRUE(run(window->set_cookie(cookie)));
  testsupport::run_on(core::shared_runtime().executor(), window->purge_on_upgrade());
  EXPECT_EQ(purged, 1);

  // The query relies on is_visible, so an error there becomes the query's error.
  main->failures["is_visible"] = "destroyed";
  EXPECT_FALSE(run(window->query()));
  // The test still holds the window itself, so the answer "closed" comes from looking up the label
  // again for each operation.
  app->windows.clear();
  EXPECT_THAT(run(window->query()), testsupport::FailsWith(app::WindowErrorKind::Closed));
  EXPECT_THAT(run(window->navigate("http://127.0.0.1:9/")), testsupport::FailsWith(app::WindowErrorKind::Closed));
}

}  // namespace
