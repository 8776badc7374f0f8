// Backend requests: addresses, the mapping of every kind of reply to a value or a BackendError, what goes out on the
// wire, credentials kept on the backend's origin, and the client-side rate limit.

#include "src/backend/backend.hpp"

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/expected_matchers.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_on.hpp"

namespace {

using app::backend::BackendConnection;
using app::backend::BackendError;
using app::backend::ConnectionSettings;
using app::backend::Json;
using testing::HasSubstr;
using testsupport::FakeBackend;
using testsupport::ScriptedReply;

// Runs a coroutine on the shared runtime and hands its plain value back, so a test body can stay
// sequential. The task is moved along because a coroutine is consumed by its one run.
template <class T>
T run(core::Task<T> task) {
  return testsupport::run_on(core::shared_runtime().executor(), std::move(task));
}

// Builds settings whose address depends on nothing from the machine running the tests. An absent
// `variable` means "not set", while an empty string means "set, but empty"; the two lead to
// different URLs, which is why the parameter is an optional. The lambda captures it by value
// because the settings outlive this call.
ConnectionSettings settings_with(std::optional<std::string> variable, std::string fallback = "https://fallback.example") {
  ConnectionSettings settings;
  settings.fallback_address = std::move(fallback);
  settings.environment = [variable](const char* name) -> std::optional<std::string> {
    // The name arrives as a C string, so it is wrapped in a string_view to compare characters
    // rather than pointers. Any other variable reads as unset.
    if (std::string_view(name) == "CORV_BACKEND_URL") return variable;
    return std::nullopt;
  };
  return settings;
}

TEST(BackendUrl, JoinsTheBaseWithoutItsTrailingSlashesAndThePathUnchanged) {
  struct Case {
    std::optional<std::string> base;
    std::optional<std::string> variable;
    std::string path;
    std::string url;
  };
  const Case cases[] = {
      {"https://b.example", {}, "/api/health", "https://b.example/api/health"},
      {"https://b.example", {}, "api/health", "https://b.example/api/health"},
      {"https://b.example//", {}, "/api/health", "https://b.example/api/health"},
      {"https://b.example/", {}, "", "https://b.example/"},
      {"https://b.example/v2", {}, "//api?x=%20", "https://b.example/v2//api?x=%20"},
      // Before the base is set: the variable, even when empty, else the fallback.
      {{}, "http://env.example/", "/api/x", "http://env.example/api/x"},
      {{}, "", "/api/x", "/api/x"},
      {{}, std::string("http://env.example/\xff"), "/api/x", "https://fallback.example/api/x"},
      {{}, {}, "/api/x", "https://fallback.example/api/x"},
      // Once the base is set the variable no longer matters.
      {"https://b.example", "http://env.example", "/api/x", "https://b.example/api/x"},
  };
  for (const auto& c : cases) {
    // Each row needs its own connection, since a base once set cannot be replaced or cleared.
    BackendConnection backend(settings_with(c.variable));
    // Rows without a base must not call set_base at all: that is the only state in which the
    // variable or the fallback decides the address.
    if (c.base) {
      EXPECT_TRUE(backend.set_base(*c.base));
    }
    EXPECT_EQ(backend.url(c.path), c.url) << c.base.value_or("(no base)") << " + " << c.path;
  }
}

TEST(BackendUrl, TheBaseIsWrittenOnce) {
  BackendConnection backend(settings_with(std::nullopt));
  // Only an explicitly written base is reported here; the fallback address, although configured,
  // does not count as one.
  EXPECT_EQ(backend.base(), std::nullopt);
  EXPECT_TRUE(backend.set_base("https://first.example"));
  // A second write is refused through the return value rather than by an error, and the first
  // address stays in force, as the URL built next shows.
  EXPECT_FALSE(backend.set_base("https://second.example"));
  EXPECT_EQ(backend.url("/x"), "https://first.example/x");
}

// Points one connection at an in-process server. The server is declared before the connection, so
// it is destroyed after it and outlives any request the connection still holds.
class BackendRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server must be up before its address is read for the base. A fatal failure here keeps
    // the test body from running against a server that never started.
    ASSERT_TRUE(fake.start());
    backend.set_base(fake.url(""));
  }

  // Sends one request and waits for its outcome. Leaving out the token or the body passes nullopt,
  // which is not the same as passing an empty token or an empty object: absent values produce no
  // header at all.
  std::expected<Json, BackendError> request(std::string method, std::string path,
                                            std::optional<std::string> token = std::nullopt,
                                            std::optional<Json> body = std::nullopt) {
    return run(backend.request(std::move(method), std::move(path), std::move(token), std::move(body)));
  }

  FakeBackend fake;
  BackendConnection backend{settings_with(std::nullopt)};
};

TEST_F(BackendRequestTest, EveryKindOfReplyMapsToItsValueOrError) {
  struct Case {
    const char* what;
    int status;
    std::string body;
    // Holding the whole expected result lets one comparison check the message, the code, the
    // status and the retryable flag together.
    std::expected<Json, BackendError> expected;
  };
  using E = BackendError;
  // The errors are written as message, code, status, retryable. Status 429 is decided first and
  // overrides whatever the body says. Otherwise a string "error" becomes the message, even an
  // empty one, and anything else falls back to the status line. The code is read independently of
  // the message: {"error":42,"code":"BOOM"} with 500 gives the fallback text "Erreur API: 500
  // Internal Server Error" but keeps BOOM, while the numeric code 7 is dropped. A success passes
  // its JSON through whatever its type, so an array is a valid value.
  const Case cases[] = {
      {"json", 200, R"({"a":[1,2]})", Json{{"a", {1, 2}}}},
      {"created", 201, "[]", Json::array()},
      {"429 even with an error text", 429, R"({"error":"slow down","code":"X"})",
       std::unexpected(E{"TOO_MANY_REQUESTS", "TOO_MANY_REQUESTS", 429, true})},
      {"error and code", 404, R"({"error":"Instance inconnue","code":"NO_INSTANCE"})",
       std::unexpected(E{"Instance inconnue", "NO_INSTANCE", 404, false})},
      {"empty error text", 400, R"({"error":""})", std::unexpected(E{"", std::nullopt, 400, false})},
      {"not json", 404, "<html>nope</html>", std::unexpected(E{"Erreur API: 404 Not Found", std::nullopt, 404, false})},
      {"error not a string, code kept", 500, R"({"error":42,"code":"BOOM"})",
       std::unexpected(E{"Erreur API: 500 Internal Server Error", "BOOM", 500, false})},
      {"code not a string", 403, R"({"code":7})", std::unexpected(E{"Erreur API: 403 Forbidden", std::nullopt, 403, false})},
      {"json but not an object", 409, R"(["error"])", std::unexpected(E{"Erreur API: 409 Conflict", std::nullopt, 409, false})},
      {"no reason phrase", 499, "", std::unexpected(E{"Erreur API: 499 <unknown status code>", std::nullopt, 499, false})},
  };
  for (const auto& c : cases) {
    // The reply is scripted for a single use right before the request, so a row cannot be answered
    // by the reply of another one.
    fake.reply_once("POST", "/api/case", ScriptedReply(c.status, c.body));
    EXPECT_EQ(request("POST", "/api/case"), c.expected) << c.what;
  }
}

TEST_F(BackendRequestTest, ASuccessWithoutJsonIsAFailureWithItsStatus) {
  // Two ways to lack JSON: a 200 with plain text and a 204 with nothing. Both become errors, yet
  // they keep the status, which tells them apart from a transport failure where the status is
  // absent.
  for (int status : {200, 204}) {
    fake.reply_once("POST", "/api/launcher/heartbeat", ScriptedReply(status, status == 204 ? "" : "ok"));
    auto reply = request("POST", "/api/launcher/heartbeat");
    // The check has to be fatal: reading error() of an expected that holds a value is undefined
    // behaviour.
    ASSERT_FALSE(reply) << status;
    EXPECT_EQ(reply.error().status, status);
    EXPECT_EQ(reply.error().code, std::nullopt);
    EXPECT_FALSE(reply.error().retryable);
    EXPECT_FALSE(reply.error().message.empty());
  }
}

// A success whose body breaks off, or repeats a member, is reported by its place alone: a token it carried
// reaches no error text.
TEST_F(BackendRequestTest, AnUnreadableSuccessNeverQuotesItsBody) {
  // The three bodies break inside a string, at the start of a value, and after a complete object.
  // The marker sits right where parsing stops each time, which is where an error text would be
  // most likely to quote its input.
  for (const char* body : {R"({"token":"CANARY-7f3a)", R"({"token":CANARY-7f3a})", R"({"token":"x"} CANARY-7f3a)"}) {
    fake.reply_once("POST", "/api/launcher/session", ScriptedReply(200, body));
    auto reply = request("POST", "/api/launcher/session", "t0k3n", Json::object());
    ASSERT_FALSE(reply) << body;
    EXPECT_THAT(reply.error().message, testing::StartsWith("corps de reponse illisible : ")) << body;
    // Looking for the start of the marker also catches a message that quotes only part of the
    // body.
    EXPECT_THAT(reply.error().message, testing::Not(HasSubstr("CANARY"))) << body;
  }
}

TEST_F(BackendRequestTest, NoReplyIsATransportErrorRetryableOnlyWhenItsTextSays429) {
  // Starting and stopping a listener yields a port number on which a connection attempt fails,
  // without hard-coding a number that something on the machine may be using.
  testsupport::BlackHole closed;
  ASSERT_TRUE(closed.start());
  const int port = closed.port();
  closed.stop();  // nothing listens there any more
  // The fixture's connection already has its base, which can be written only once, so a second
  // connection is needed for the dead address.
  BackendConnection unreachable(settings_with(std::nullopt));
  unreachable.set_base("http://127.0.0.1:" + std::to_string(port));

  auto plain = run(unreachable.request("GET", "/api/health", std::nullopt, std::nullopt));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().status, std::nullopt);
  EXPECT_EQ(plain.error().code, std::nullopt);
  EXPECT_FALSE(plain.error().retryable);

  // Here the path alone brings "429" into the error text. The message is checked first, because
  // the retryable flag is derived from that text and not from any status.
  auto with_429 = run(unreachable.request("GET", "/api/x429", std::nullopt, std::nullopt));
  ASSERT_FALSE(with_429);
  EXPECT_THAT(with_429.error().message, HasSubstr("429"));
  EXPECT_TRUE(with_429.error().retryable);

  // The signed request never marks a transport failure retryable.
  auto signed_429 = run(unreachable.post_signed("{}", "/api/x429", "t", {}));
  ASSERT_FALSE(signed_429);
  EXPECT_FALSE(signed_429.error().retryable);
}

TEST_F(BackendRequestTest, SendsTheLauncherHeaderTheTokenAndCompactJson) {
  // The members are given as b then a but expected on the wire as a then b: the JSON object orders
  // its keys by name and is written without blanks.
  ASSERT_TRUE(request("POST", "/api/launcher/heartbeat", "t0k3n", Json{{"b", 1}, {"a", "x"}}));
  // This call differs from the next in two ways: its path has no leading slash, yet it is recorded
  // under the same path, and its token is present but empty instead of absent.
  ASSERT_TRUE(request("GET", "api/health", std::string()));
  ASSERT_TRUE(request("GET", "/api/health"));

  const auto posted = fake.requests("POST", "/api/launcher/heartbeat").at(0);
  EXPECT_EQ(posted.header("x-corv-launcher"), "corvan-tide");
  EXPECT_EQ(posted.header("authorization"), "Bearer t0k3n");
  EXPECT_EQ(posted.header("content-type"), "application/json");
  EXPECT_EQ(posted.body, R"({"a":"x","b":1})");

  const auto health = fake.requests("GET", "/api/health");
  // The count is checked fatally before the entries are indexed. They come in sending order: first
  // the empty token, then no token.
  ASSERT_EQ(health.size(), 2u);
  // An empty token is still sent (the blank after "Bearer" is not part of the value on the wire).
  EXPECT_THAT(health[0].header("authorization"), testing::Optional(testing::StartsWith("Bearer")));
  EXPECT_EQ(health[1].header("authorization"), std::nullopt);
  EXPECT_EQ(health[1].header("content-type"), std::nullopt);
  EXPECT_EQ(health[1].header("x-corv-launcher"), "corvan-tide");
}

TEST_F(BackendRequestTest, ASignedRequestSendsItsBodyAsGivenAndAnswersWhateverTheStatus) {
  // The blanks and the z-before-a order are deliberate. Parsing and writing this text again would
  // change its bytes, and a signature computed over the original bytes would no longer match.
  const std::string body = R"({ "z": 1,  "a": 2 })";
  // Unlike a plain request, a signed one returns 401 and 403 as values with status and body, so
  // the caller has to look at the status itself. An empty 204 body becomes JSON null instead of an
  // error.
  for (int status : {200, 401, 403, 204}) {
    fake.reply_once("POST", "/api/launcher-client/device/list",
                    ScriptedReply(status, status == 204 ? "" : R"({"error":"cle refusee"})"));
    auto reply = run(backend.post_signed(body, "/api/launcher-client/device/list", "t0k3n",
                                         {{"X-Corv-Device-Key", "k1"}, {"X-Vexil-Nonce", "n1"}}));
    ASSERT_THAT(reply, testsupport::Succeeded());
    EXPECT_EQ(reply->status, status);
    EXPECT_EQ(reply->body, status == 204 ? Json(nullptr) : Json({{"error", "cle refusee"}}));
  }
  const auto sent = fake.requests("POST", "/api/launcher-client/device/list").at(0);
  EXPECT_EQ(sent.body, body);
  EXPECT_EQ(sent.header("authorization"), "Bearer t0k3n");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  // The header was given as "X-Corv-Device-Key" and is looked up in lower case, as HTTP header
  // names do not depend on case.
  EXPECT_EQ(sent.header("x-corv-device-key"), "k1");
  EXPECT_EQ(sent.header("x-vexil-nonce"), "n1");
  EXPECT_EQ(sent.header("x-corv-launcher"), "corvan-tide");
}

// A bearer token or signed headers go to the backend's own origin only.
TEST_F(BackendRequestTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
  // The target is the same fake server under the host name localhost. Another host makes it
  // another origin, while the server would still record the request if the redirect were followed.
  ScriptedReply away(302);
  away.headers = {{"Location", fake.url("/api/stolen", "localhost")}};
  // A 307 keeps the method and the body, and its relative location stays on the backend's origin.
  ScriptedReply here(307);
  here.headers = {{"Location", "/api/launcher/heartbeat"}};
  // These replies are permanent rather than single-use because /api/away is requested twice, once
  // with a bearer token and once signed.
  fake.reply("POST", "/api/away", away);
  fake.reply("POST", "/api/here", here);

  // The allowed case comes first: it shows that redirects do work, so the refusals below are due
  // to the origin.
  auto followed = request("POST", "/api/here", "t0k3n", Json::object());
  EXPECT_THAT(followed, testsupport::Succeeded());

  auto bearer = request("POST", "/api/away", "t0k3n", Json::object());
  ASSERT_FALSE(bearer);
  // The 302 itself is not handed out as an answer; the refusal counts as a failure without a
  // status.
  EXPECT_EQ(bearer.error().status, std::nullopt);
  auto signed_reply = run(backend.post_signed("{}", "/api/away", "t0k3n", {{"X-Corv-Device-Signature", "s"}}));
  EXPECT_THAT(signed_reply, testsupport::FailsWith(&BackendError::status, std::nullopt)) << "refused, not answered";
  EXPECT_TRUE(fake.requests("POST", "/api/stolen").empty());
  // Clients commonly turn a redirected POST into a GET after a 302, so both methods are checked.
  EXPECT_TRUE(fake.requests("GET", "/api/stolen").empty());
}

// Every backend request is built one way: a bearer token or a signed body keeps redirects on the backend's origin,
// and nothing else does.
TEST(BackendRequestBuild, CredentialsAndSignedBodiesStayOnTheOrigin) {
  using app::backend::BackendRequest;
  using Headers = app::backend::Headers;
  struct Case {
    const char* what;
    BackendRequest call;
    Headers headers;
    bool same_origin;
  };
  // The flag inside the call is what the caller asks for, the last column what comes out. It ends
  // up true when the caller sets it or when a bearer is present, even an empty one; a JSON body
  // alone does not raise it. In the "all" row the caller passes false and the bearer turns it to
  // true. Headers are compared in order: content type, authorization, then the extra ones as
  // given, X-B before X-A.
  const Case cases[] = {
      {"plain", {}, {}, false},
      {"bearer", {.method = "GET", .bearer = "tok", .json_body = {}, .extra_headers = {}, .same_origin = false},
       {{"Authorization", "Bearer tok"}}, true},
      {"empty bearer", {.method = "GET", .bearer = "", .json_body = {}, .extra_headers = {}, .same_origin = false},
       {{"Authorization", "Bearer "}}, true},
      {"json body", {.method = "POST", .bearer = {}, .json_body = "{}", .extra_headers = {}, .same_origin = false},
       {{"Content-Type", "application/json"}}, false},
      {"signed body", {.method = "POST", .bearer = {}, .json_body = "{}", .extra_headers = {}, .same_origin = true},
       {{"Content-Type", "application/json"}}, true},
      {"all", {.method = "POST", .bearer = "t", .json_body = "{}", .extra_headers = {{"X-B", "2"}, {"X-A", "1"}},
               .same_origin = false},
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer t"}, {"X-B", "2"}, {"X-A", "1"}}, true},
  };
  for (const auto& c : cases) {
    const core::http::Request request = app::backend::make_backend_request("https://b.example/p", c.call);
    EXPECT_EQ(request.method, c.call.method) << c.what;
    EXPECT_EQ(request.url, "https://b.example/p") << c.what;
    EXPECT_EQ(request.headers, c.headers) << c.what;
    EXPECT_EQ(request.body, c.call.json_body) << c.what;
    EXPECT_EQ(request.same_origin_redirects, c.same_origin) << c.what;
  }
}

// A reply without end, one too large or one that trickles ends the request with a transport error within its limits
// (the body's size, the whole request's time), and the shared client goes on serving the next request.
TEST_F(BackendRequestTest, EndlessOversizedOrTricklingRepliesFailAndTheNextRequestWorks) {
  ScriptedReply endless(200);
  endless.endless = true;
  // One byte every 40 ms is about 25 bytes within the one-second limit. The size limit is never
  // reached, and bytes keep arriving, so only a limit on the total time can end this request.
  ScriptedReply trickle(200);
  trickle.endless = true;
  trickle.piece_size = 1;
  trickle.piece_pause = std::chrono::milliseconds(40);
  // This is valid JSON that is eight bytes over the limit: six before the filler and two after it.
  // Its size is thus the only reason to refuse it.
  const ScriptedReply oversized(200, R"({"a":")" + std::string(core::http::kDefaultMaxBody, 'x') + R"("})");
  struct Case {
    const char* what;
    ScriptedReply reply;
    const char* error;
  };
  const Case cases[] = {
      {"endless", endless, "reponse trop volumineuse"},
      {"oversized", oversized, "reponse trop volumineuse"},
      {"trickling", trickle, "delai total depasse"},
  };
  ConnectionSettings impatient = settings_with(std::nullopt);
  // A short total time keeps the trickling case quick. It has to be set before the connection is
  // built from these settings.
  impatient.request_timeout = std::chrono::milliseconds(1000);
  BackendConnection connection(std::move(impatient));
  connection.set_base(fake.url(""));
  fake.reply("GET", "/api/ok", ScriptedReply(200, R"({"ok":true})"));
  for (const auto& c : cases) {
    fake.reply_once("POST", "/api/flood", c.reply);
    auto reply = run(connection.request("POST", "/api/flood", std::string("t0k3n"), Json::object()));
    ASSERT_FALSE(reply) << c.what;
    EXPECT_THAT(reply.error().message, HasSubstr(c.error)) << c.what;
    // The server did send status 200, but a reply that cannot be read to its end is reported
    // without a status.
    EXPECT_EQ(reply.error().status, std::nullopt) << c.what;
    // Asked after each failure on the same connection, so an abandoned reply that blocked or
    // spoiled the client would show up at the row that caused it.
    EXPECT_EQ(run(connection.request("GET", "/api/ok", std::nullopt, std::nullopt)), Json({{"ok", true}})) << c.what;
  }
}

// ---- the rate limit ----

class RateLimitTest : public ::testing::Test {
 protected:
  // Wall time with 123,456,789 ns past the second: the pause is 1000 + 123456789 mod 2000 = 1789 ms.
  testsupport::FakeClock clock{std::chrono::steady_clock::time_point(std::chrono::hours(24)),
                               std::chrono::system_clock::time_point(std::chrono::seconds(1'735'689'600) +
                                                                     std::chrono::nanoseconds(123'456'789))};
  // Built from the clock above, so it must stay declared after it: members are initialised in
  // declaration order.
  app::backend::RateLimiter limiter{clock};

  // Starts the wait without blocking. A test calls get() at once when no pause is expected, or
  // keeps the future and moves the clock by hand while the coroutine sleeps.
  std::future<void> wait(std::string bucket) {
    return asio::co_spawn(core::shared_runtime().executor(), limiter.rate_limit_wait(std::move(bucket)),
                          asio::use_future);
  }
};

TEST_F(RateLimitTest, FiveRequestsAMinutePassThenOnePausePerCall) {
  testsupport::LogCapture logs;
  EXPECT_EQ(limiter.count_recent_requests("never-used"), 0u);
  // Each call completes before the next starts, and the fake clock stands still, so all five carry
  // the same time. A pause here would hang the test, since nothing advances the clock.
  for (int i = 0; i < 5; ++i) wait("microsoft-auth").get();
  EXPECT_EQ(limiter.count_recent_requests("microsoft-auth"), 5u);
  EXPECT_FALSE(logs.contains("[RateLimit]"));

  auto sixth = wait("microsoft-auth");
  // The coroutine must be asleep before the clock moves. Advancing earlier would start its pause
  // from the later time and shift every number below.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_THAT(logs.messages(), testing::Contains("[RateLimit] Attente de 1789ms pour microsoft-auth..."));
  EXPECT_EQ(limiter.count_recent_requests("microsoft-auth"), 5u);  // recorded only after the pause
  clock.advance(std::chrono::milliseconds(1788));
  EXPECT_EQ(clock.sleepers(), 1u);  // still pausing
  clock.advance(std::chrono::milliseconds(1));
  sixth.get();
  EXPECT_EQ(limiter.count_recent_requests("microsoft-auth"), 6u);

  // Other buckets are counted apart; a minute after the first five, they no longer count.
  wait("other").get();
  // This brings the clock to exactly 60,000 ms after the first five, which are then no longer
  // counted: the window excludes an age of a full minute. The sixth request, recorded at 1,789 ms,
  // is 58,211 ms old and remains.
  clock.advance(std::chrono::milliseconds(60'000 - 1789));
  EXPECT_EQ(limiter.count_recent_requests("microsoft-auth"), 1u);
  // With one request left in the window this passes at once; get() would never return if it had to
  // pause.
  wait("microsoft-auth").get();
  EXPECT_EQ(limiter.count_recent_requests("microsoft-auth"), 2u);
  EXPECT_EQ(limiter.count_recent_requests("other"), 1u);
}

// With a wall clock at -1,500 ms the variable part of the pause is zero, which leaves 1000 + 0 ms.
// A negative remainder must not shorten the pause.
TEST(RateLimitPause, IsOneSecondWhenTheClockReadsBeforeTheEpoch) {
  testsupport::FakeClock clock{std::chrono::steady_clock::time_point(std::chrono::hours(24)),
                               std::chrono::system_clock::time_point(-std::chrono::milliseconds(1500))};
  app::backend::RateLimiter limiter{clock};
  testsupport::LogCapture logs;
  // Running to completion is fine for the first five, which do not sleep. The sixth needs a
  // future, so that this thread stays free to advance the clock.
  for (int i = 0; i < 5; ++i) run(limiter.rate_limit_wait("b"));
  auto sixth = asio::co_spawn(core::shared_runtime().executor(), limiter.rate_limit_wait("b"), asio::use_future);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_TRUE(logs.contains("[RateLimit] Attente de 1000ms pour b..."));
  clock.advance(std::chrono::milliseconds(1000));
  sixth.get();
}

}  // namespace
