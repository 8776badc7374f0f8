// The dispatcher's name matching, the payload forms, concurrency of asynchronous calls and the single answer
// of a call whose body fails.

#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "src/dispatch/command_bodies.hpp"
#include "src/dispatch/dispatcher.hpp"
#include "tests/src/dispatch/fake_app.hpp"
#include "tests/src/dispatch/fake_bodies.hpp"

namespace {

using core::json::Json;
using testsupport::Answers;
using testsupport::BodyRecorder;
using testsupport::FakeApp;

// Fixture for the dispatcher tests. GoogleTest builds a fresh instance for each TEST_F, so a test
// may overwrite entries of bodies or drop app without affecting the others. Replacements have to
// be made before the dispatcher is constructed, which call() does anew on every use and some tests
// do themselves when they need control over its lifetime or executor.
class DispatcherTest : public ::testing::Test {
 protected:
  // Some bodies take a Window& or a StoreState& (window_close and game_launch below), so the
  // application is given one of each before any call is made.
  DispatcherTest() {
    app->windows["main"] = std::make_shared<testsupport::FakeWindow>("main");
    app->states().manage(std::make_shared<app::StoreState>());
  }

  // Sends one call and runs the asynchronous work, if any; returns every answer the call received.
  std::vector<app::CallReply> call(const std::string& name, app::CallArguments args, bool* found = nullptr) {
    Answers answers;
    app::Dispatcher dispatcher(bodies, io.get_executor());
    // The result says only whether the name was matched. It is independent of the answer: a
    // matched call may still be rejected, and an unmatched one leaves the list of replies empty.
    const bool was_found = dispatcher.invoke_handler(testsupport::make_call(name, std::move(args), app, answers.callback()));
    if (found != nullptr) *found = was_found;
    // An io_context that has run out of work stays stopped, and run() would then return at once.
    // Tests use call() several times on the same io, so without the restart the second
    // asynchronous call would never be answered. run() returns when no work is left, so a
    // synchronous or unmatched call does not block here.
    io.restart();
    io.run();
    std::vector<app::CallReply> replies;
    for (auto& answer : answers.received.snapshot()) replies.push_back(answer.reply);
    return replies;
  }

  // Held by shared_ptr so that a pending call can share ownership; one test below resets this
  // member while a call is outstanding.
  std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
  // Must stay declared before bodies, whose initializer uses it: members are initialized in
  // declaration order.
  std::shared_ptr<BodyRecorder> rec = std::make_shared<BodyRecorder>();
  app::CommandBodies bodies = testsupport::recording_bodies(rec);
  asio::io_context io;
};

TEST_F(DispatcherTest, OnlyTheExactNameIsFound) {
  // Near misses: a shortened name, other letter case, surrounding white space, one extra
  // character, other separators. The explicit length 7 keeps the trailing NUL in the string; built
  // from the literal alone it would end at the NUL and equal "notify", which is a real command.
  const std::vector<std::string> not_commands = {
      "",
      "notif",                                // 5 characters
      "Notify",
      "NOTIFY",
      " notify",
      "notify ",
      "notify\n",
      std::string("notify\0", 7),
      "db_get_theme2",
      "discord_set_disconnected_activityx",  // 34 characters
      "db-get-theme",
      "hide_to_tra",
  };
  for (const auto& name : not_commands) {
    SCOPED_TRACE(name);
    // Starts at the opposite of the expected result, so the check cannot pass merely because
    // call() left the flag untouched. The positive check below starts from false for the same
    // reason.
    bool found = true;
    EXPECT_TRUE(call(name, app::CallArguments::json_text("{}"), &found).empty());
    EXPECT_FALSE(found);
  }
  EXPECT_TRUE(rec->calls().empty());
  bool found = false;
  // Counter-check with the same arguments: it shows that the refusals above come from the names
  // and not from the setup.
  EXPECT_EQ(call("notify", app::CallArguments::json_text("{}"), &found).size(), 1u);
  EXPECT_TRUE(found);
}

// What a payload form hands to the body for one argument object, or how it refuses it.
struct FormCase {
  // The JSON text of the whole argument object, passed on as it stands; some cases are
  // deliberately malformed or not an object at all.
  std::string arguments;
  // Per form (value?, value, text?, text, u32): "none" (no payload), "=<JSON>" (that value), or "!<words of the
  // rejection>".
  std::array<std::string, 5> outcome;
};

TEST_F(DispatcherTest, EachPayloadFormAcceptsAndRefusesWhatItShould) {
  // 200 opening and 200 closing brackets are balanced, so this is well-formed JSON. The refusal
  // expected for it comes from its nesting depth, not from its syntax.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Rules the rows pin down: null counts as absent for the optional forms, but the required value
  // form hands it on as null. The u32 form takes 0 to 4294967295; -1 and 4294967296 are out of
  // range, while 5.0 and 1e3 have the wrong type although their values are whole. The key is
  // case-sensitive, and a top-level array or string counts as having no payload. Text that does
  // not parse is refused by the optional forms too, not treated as "none".
  const std::vector<FormCase> cases = {
      {R"({})", {"none", "!missing", "none", "!missing", "!missing"}},
      {R"({"payload":null})", {"none", "=null", "none", "!wrong JSON type", "!wrong JSON type"}},
      {R"({"payload":0})", {"=0", "=0", "!wrong JSON type", "!wrong JSON type", "=0"}},
      {R"({"payload":false})", {"=false", "=false", "!wrong JSON type", "!wrong JSON type", "!wrong JSON type"}},
      {R"({"payload":""})", {"=\"\"", "=\"\"", "=\"\"", "=\"\"", "!wrong JSON type"}},
      {R"({"payload":"3"})", {"=\"3\"", "=\"3\"", "=\"3\"", "=\"3\"", "!wrong JSON type"}},
      {R"({"payload":3,"other":true})", {"=3", "=3", "!wrong JSON type", "!wrong JSON type", "=3"}},
      {R"({"payload":-1})", {"=-1", "=-1", "!wrong JSON type", "!wrong JSON type", "!out of range"}},
      {R"({"payload":4294967295})", {"=4294967295", "=4294967295", "!wrong JSON type", "!wrong JSON type", "=4294967295"}},
      {R"({"payload":4294967296})", {"=4294967296", "=4294967296", "!wrong JSON type", "!wrong JSON type", "!out of range"}},
      {R"({"payload":5.0})", {"=5.0", "=5.0", "!wrong JSON type", "!wrong JSON type", "!wrong JSON type"}},
      {R"({"payload":1e3})", {"=1e3", "=1e3", "!wrong JSON type", "!wrong JSON type", "!wrong JSON type"}},
      {R"({"payload":[1]})", {"=[1]", "=[1]", "!wrong JSON type", "!wrong JSON type", "!wrong JSON type"}},
      {R"({"payload":{"a":1}})", {"={\"a\":1}", "={\"a\":1}", "!wrong JSON type", "!wrong JSON type", "!wrong JSON type"}},
      {R"({"Payload":1})", {"none", "!missing", "none", "!missing", "!missing"}},
      {R"([{"payload":1}])", {"none", "!missing", "none", "!missing", "!missing"}},
      {R"("payload")", {"none", "!missing", "none", "!missing", "!missing"}},
      {R"({"payload":)", {"!not valid JSON", "!not valid JSON", "!not valid JSON", "!not valid JSON", "!not valid JSON"}},
      {R"({"payload":)" + deep + "}",
       {"!not valid JSON", "!not valid JSON", "!not valid JSON", "!not valid JSON", "!not valid JSON"}},
  };
  // One command per form; the argument before the payload (if any) is always available.
  const std::array<std::string, 5> commands = {"get_preference", "check_username", "app_open_external", "db_set_theme",
                                               "db_set_volume"};
  for (const auto& c : cases) {
    // The index form selects both the command and the column of outcome, so the two arrays must
    // keep the same order.
    for (std::size_t form = 0; form < commands.size(); ++form) {
      // The cut at 40 characters keeps the deeply nested case from flooding the failure output.
      SCOPED_TRACE(commands[form] + " with " + c.arguments.substr(0, 40));
      // The recorder is shared by all iterations; without clearing it, calls left from an earlier
      // case would break the counts below.
      rec->clear();
      const auto replies = call(commands[form], app::CallArguments::json_text(c.arguments));
      ASSERT_EQ(replies.size(), 1u);
      const std::string& expected = c.outcome[form];
      const auto calls = rec->calls();
      // A refusal must happen before the body runs, so no call is recorded. Its text has to hold
      // three things: the reason, the word payload and the command name. For {} sent to
      // check_username these are "missing", "payload" and "check_username".
      if (expected.starts_with("!")) {
        EXPECT_FALSE(replies[0].resolved());
        EXPECT_TRUE(calls.empty());
        const std::string text = replies[0].error_text();
        EXPECT_NE(text.find(expected.substr(1)), std::string::npos) << text;
        EXPECT_NE(text.find("payload"), std::string::npos) << text;
        EXPECT_NE(text.find(commands[form]), std::string::npos) << text;
        continue;
      }
      EXPECT_TRUE(replies[0].resolved()) << replies[0].json;
      ASSERT_EQ(calls.size(), 1u);
      // The payload is the last recorded argument, whatever precedes it, and is recorded as an
      // optional Json for all five forms, text and u32 included, so one comparison serves them
      // all.
      const auto& received = std::get<std::optional<Json>>(calls[0].args.back());
      if (expected == "none") {
        // The streamed dump() is evaluated only when the expectation fails, that is when received
        // holds a value, so an empty optional is not dereferenced.
        EXPECT_FALSE(received.has_value()) << received->dump();
      } else {
        ASSERT_TRUE(received.has_value());
        const auto want = core::json::parse(expected.substr(1));
        ASSERT_TRUE(want.has_value());
        EXPECT_EQ(*received, *want);
        // The type is compared besides the value, so that 5.0 arriving as the integer 5 is caught
        // even where equality treats the two numbers as the same.
        EXPECT_EQ(received->type(), want->type());
      }
    }
  }
}

TEST_F(DispatcherTest, AParsedArgumentObjectIsTakenLikeItsText) {
  // This number is built from a signed C++ int instead of being parsed from text. The u32 form
  // still has to judge it by range: 7 fits, -7 does not.
  const auto replies = call("db_set_volume", app::CallArguments::json(Json{{"payload", 7}}));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_TRUE(replies[0].resolved());
  const auto negative = call("db_set_volume", app::CallArguments::json(Json{{"payload", -7}}));
  ASSERT_EQ(negative.size(), 1u);
  EXPECT_FALSE(negative[0].resolved());
}

TEST_F(DispatcherTest, ABodyThatThrowsStillGetsExactlyOneAnswer) {
  bodies.gate.frontend_ready = [](app::AppHandle&) -> Json { throw std::runtime_error("broken"); };
  // This lambda contains no co_await or co_return, so it is not a coroutine: it throws while being
  // called, before any Task exists. The dispatcher therefore has to guard the call of the body as
  // well as the awaiting of its task.
  bodies.signin.check_username = [](Json) -> core::Task<Json> { throw std::runtime_error("broken"); };
  for (const char* name : {"frontend_ready", "check_username"}) {
    SCOPED_TRACE(name);
    const auto replies = call(name, app::CallArguments::json_text(R"({"payload":1})"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_FALSE(replies[0].resolved());
    // The exception's own text, "broken", must not reach the page; the answer carries only the
    // command name and a fixed wording.
    EXPECT_EQ(replies[0].error_text(), std::string("command ") + name + " failed: internal error");
  }
}

TEST_F(DispatcherTest, AReplyThatCannotBeWrittenIsRejectedWithTheWritersWords) {
  // The byte 0xFF cannot occur in UTF-8. The body itself succeeds, and the failure arises only
  // when its reply is written out as JSON.
  bodies.signin.get_rate_limit_info = []() -> Json { return std::string("\xff"); };
  const auto replies = call("get_rate_limit_info", app::CallArguments::json_text("{}"));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].resolved());
  EXPECT_NE(replies[0].error_text().find("UTF-8"), std::string::npos) << replies[0].error_text();
}

// Each call waits inside its body until the other has arrived: only concurrent calls both finish in time.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by mutex; counts the calls that have entered the body.
  int arrived = 0;
};

// The shared_ptr is taken by value, so the coroutine frame holds its own reference for as long as
// the call runs.
core::Task<Json> meet_the_other_call(std::shared_ptr<Rendezvous> meet, Json payload) {
  bool both = false;
  {
    std::unique_lock lock(meet->mutex);
    ++meet->arrived;
    meet->cv.notify_all();
    // The wait blocks its thread instead of suspending the coroutine, so both calls finish only if
    // the runtime runs them on different threads. The first call sees arrived == 1 and waits; the
    // second raises it to 2, wakes the first and passes at once. If no partner comes, the result
    // is false after 20 seconds, so the test fails instead of hanging.
    both = meet->cv.wait_for(lock, std::chrono::seconds(20), [&] { return meet->arrived >= 2; });
  }
  co_return Json{{"both", both}, {"echo", payload}};
}

TEST_F(DispatcherTest, AnAsynchronousCommandCalledTwiceRunsBothCallsAtOnceOnTheSharedRuntime) {
  auto meet = std::make_shared<Rendezvous>();
  // A plain function that passes its capture on as a parameter, so the running coroutine does not
  // depend on the lambda object staying alive.
  bodies.signin.check_username = [meet](Json payload) { return meet_the_other_call(meet, std::move(payload)); };
  app::Dispatcher dispatcher(bodies);  // the shared async runtime
  Answers first, second;
  ASSERT_TRUE(dispatcher.invoke_handler(
      testsupport::make_call("check_username", app::CallArguments::json_text(R"({"payload":1})"), app, first.callback())));
  ASSERT_TRUE(dispatcher.invoke_handler(
      testsupport::make_call("check_username", app::CallArguments::json_text(R"({"payload":2})"), app, second.callback())));
  // Longer than the 20 seconds inside the body, so calls that run one after the other show up as a
  // reply with "both":false rather than as a missing answer.
  ASSERT_TRUE(first.received.wait_for_count(1, std::chrono::seconds(30)));
  ASSERT_TRUE(second.received.wait_for_count(1, std::chrono::seconds(30)));
  EXPECT_EQ(first.received.snapshot().at(0).reply.json, R"({"both":true,"echo":1})");
  EXPECT_EQ(second.received.snapshot().at(0).reply.json, R"({"both":true,"echo":2})");
  // The answer is delivered from a runtime thread, not from the thread that made the call.
  EXPECT_NE(first.received.snapshot().at(0).thread, std::this_thread::get_id());
  EXPECT_EQ(first.received.size(), 1u);
  EXPECT_EQ(second.received.size(), 1u);
}

TEST_F(DispatcherTest, AnAsynchronousCallKeepsTheApplicationAliveUntilItAnswers) {
  std::weak_ptr<FakeApp> watch = app;
  Answers answers;
  // The dispatcher owns its calls: it lives until they have ended.
  app::Dispatcher dispatcher(bodies, io.get_executor());
  ASSERT_TRUE(dispatcher.invoke_handler(
      testsupport::make_call("db_get_app_version", app::CallArguments::json_text("{}"), app, answers.callback())));
  // io has not run yet, so the call is still pending. Once the fixture gives up its reference,
  // only that call can keep the application alive.
  app.reset();
  EXPECT_FALSE(watch.expired());
  io.run();
  ASSERT_EQ(answers.received.size(), 1u);
  EXPECT_EQ(answers.received.snapshot()[0].reply.json, R"({"success":true,"data":"db_get_app_version"})");
  // The finished call must also release its reference; otherwise the application would outlive its
  // last use.
  EXPECT_TRUE(watch.expired());
}

// A body's failure is a typed value; the wrapper alone writes it, in the form of the command's reply kind.
TEST_F(DispatcherTest, ABodysFailureReachesThePageInTheFormOfItsReplyKind) {
  const app::CommandError coded = app::session_required();
  const app::CommandError plain = app::CommandError::text("Aucun compte");
  using LaunchReply = std::expected<Json, app::CommandError>;
  // An asynchronous body with a coded error, against a synchronous one with an uncoded error
  // below: the rejection reads code, bar, message in the first case and the bare message in the
  // second.
  bodies.game.game_launch = [coded](app::AppHandle&, app::StoreState&, Json) -> core::Task<LaunchReply> {
    co_return std::unexpected(coded);
  };
  bodies.window.window_close = [plain](app::Window&) -> std::expected<bool, app::CommandError> {
    return std::unexpected(plain);
  };
  const auto launch = call("game_launch", app::CallArguments::json_text(R"({"payload":{}})"));
  ASSERT_EQ(launch.size(), 1u);
  EXPECT_FALSE(launch[0].resolved());
  EXPECT_EQ(launch[0].json,
            R"("SESSION_REQUIRED|Authentification Microsoft requise - reconnectez-vous avec Microsoft")");
  const auto close = call("window_close", app::CallArguments::json_text("{}"));
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(close[0].json, R"("Aucun compte")");

  // Inside a value reply: the failure object, with the code only when there is one.
  EXPECT_EQ(app::failure_reply(coded).dump(),
            R"({"code":"SESSION_REQUIRED","error":"Authentification Microsoft requise - reconnectez-vous avec Microsoft",)"
            R"("success":false})");
  EXPECT_EQ(app::failure_reply(plain).dump(), R"({"error":"Aucun compte","success":false})");
}

// The page tells the coded failures apart by these exact texts; the two "no account" wordings differ by an accent
// and each command keeps its own.
TEST(CommandErrors, ThePagesCodedTextsAreKeptToTheByte) {
  // In the last case the message contains a bar itself and is not escaped, so only the first bar
  // separates the code: MAINTENANCE, then "Retour a 18h | bientot".
  const std::pair<app::CommandError, std::string_view> cases[] = {
      {app::session_required(),
       "SESSION_REQUIRED|Authentification Microsoft requise - reconnectez-vous avec Microsoft"},
      {app::no_account_for_launch(),
       "NO_ACCOUNT|Aucun compte Microsoft connecte - veuillez vous connecter avec Microsoft"},
      {app::no_account(), "NO_ACCOUNT|Aucun compte Microsoft connecté - veuillez vous connecter avec Microsoft"},
      {app::refresh_token_invalid(),
       "REFRESH_TOKEN_INVALID|Token de rafraichissement invalide - veuillez vous reconnecter avec Microsoft"},
      {app::refresh_error(),
       "REFRESH_ERROR|Erreur lors du rafraichissement - veuillez vous reconnecter avec Microsoft"},
      {app::too_many_microsoft_requests(),
       "TOO_MANY_REQUESTS|Trop de requêtes Microsoft. Veuillez patienter quelques minutes avant de réessayer."},
      {app::not_whitelisted(), "NOT_WHITELISTED|Vous n'êtes pas sur la whitelist de cette instance."},
      {app::maintenance("Retour a 18h | bientot"), "MAINTENANCE|Retour a 18h | bientot"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(app::rejection_text(error), text);
}

TEST_F(DispatcherTest, ClosingTakesNoNewCallAndWaitsForTheCallsStillRunningToAnswer) {
  // started tells the test that the job is running; release holds the job until the test lets it
  // end. Both are shared because the job uses them from another thread.
  auto started = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  bodies.signin.check_username = [started, release](Json) -> core::Task<Json> {
    auto job = [started, release] {
      started->count_down();
      release->wait();
    };
    co_await core::run_blocking(std::move(job));
    co_return Json("done");
  };
  app::Dispatcher dispatcher(bodies);  // the shared async runtime
  Answers running, late;
  const auto args = app::CallArguments::json_text(R"({"payload":1})");
  ASSERT_TRUE(dispatcher.invoke_handler(testsupport::make_call("check_username", args, app, running.callback())));
  // Without this wait, close() could come before the body has begun, and the test would no longer
  // cover a call that is already running.
  started->wait();
  // close() has to return while the job is still blocked, since release is counted down only
  // further below.
  dispatcher.close();
  // Taken by name, but not run: the call is dropped without an answer.
  ASSERT_TRUE(dispatcher.invoke_handler(testsupport::make_call("check_username", args, app, late.callback())));
  // Must come before wait(): the job cannot end until the latch opens, and wait() returns only
  // once the job's call has ended.
  release->count_down();
  dispatcher.wait();
  // wait() returned: the running call has ended, and answered once.
  ASSERT_EQ(running.received.size(), 1u);
  EXPECT_EQ(running.received.snapshot()[0].reply.json, R"("done")");
  EXPECT_EQ(late.received.size(), 0u);
}

}  // namespace
