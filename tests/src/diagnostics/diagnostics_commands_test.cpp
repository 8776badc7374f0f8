// The diagnostics commands' bodies, through the dispatcher where the reply's form matters: deep mode and its stored
// value, the page's errors, reports of one or every session, the upload's outcomes, and the system facts.

#include "src/diagnostics/diagnostics_commands.hpp"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <limits>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/protect/protect.hpp"
#include "src/diagnostics/diagnostics_module.hpp"
#include "src/dispatch/command_bodies.hpp"
#include "src/dispatch/dispatcher.hpp"
#include "src/store/store.hpp"
#include "tests/src/dispatch/fake_app.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/run_on.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/window_stub.hpp"

namespace {

namespace fs = std::filesystem;
using core::json::Json;
using namespace std::chrono_literals;

// A main window whose theme the test sets.
class ThemedWindow final : public testsupport::WindowStub {
 public:
  // Named "main" like the key the fixture files it under in the app's windows.
  ThemedWindow() : WindowStub("main") {}
  Result<platform::shell::Theme> theme() const override { return theme_answer; }
  // Starts as Dark. A test overwrites it between calls with another theme or with a refusal, and
  // the next theme() returns that.
  Result<platform::shell::Theme> theme_answer = platform::shell::Theme::Dark;
};

// What the fake upload saw.
struct Upload {
  std::string token;
  Json report;
};

// Fixture with its own data folder, store, tracer, window and app. Command bodies are called
// directly with `*store` and `*tracer`, or by name through call(), where the app supplies the same
// objects.
class DiagnosticsCommandsTest : public ::testing::Test {
 protected:
  // The app is given the same shared pointers the tests hold, so a session started on `tracer` or
  // a theme set on `window` is what a dispatched command sees.
  DiagnosticsCommandsTest() {
    app->states().manage(store);
    app->states().manage(tracer);
    app->windows["main"] = window;
  }

  // Reads the store back from its file, so a value survives this only if the command had written
  // it to disk. It replaces the fixture's pointer alone: the app keeps the StoreState it was given
  // in the constructor, so a dispatched command after a reload would not see the new one.
  void reload_store() { store = std::make_shared<app::StoreState>(app::store::store_load(store_path, protector)); }

  std::optional<std::string> stored(std::string_view key) {
    return app::store::get_config_value(*core::lock_or_recover(*store), key);
  }

  // Deps whose upload records what it is given and answers `answer`.
  app::DiagnosticsDeps deps_answering(std::expected<Json, std::string> answer) {
    app::DiagnosticsDeps deps;
    // Reports look for the log below this folder, at logs/main.log, so a test decides whether
    // there is one by writing that file.
    deps.app_data_dir = [this] { return std::optional<fs::path>(data.path()); };
    // No variable is ever set, which keeps the environment of the machine running the tests out of
    // the report.
    deps.report_sources.env = [](const char*) { return std::nullopt; };
    // The lambda is a coroutine and its captures live in the lambda object, not in the coroutine's
    // frame. The deps that hold it must therefore outlive the running upload, and the fixture must
    // too, because of `this`.
    deps.upload = [this, answer](std::string token, Json report,
                                 core::CancellationToken) -> core::Task<std::expected<Json, std::string>> {
      // Recorded before answering, so an upload that answers with an error still leaves its entry
      // in `uploads`.
      uploads.push_back({std::move(token), std::move(report)});
      co_return answer;
    };
    return deps;
  }

  // One call through the dispatcher; its answer.
  app::CallReply call(const app::CommandBodies& bodies, const std::string& command, const std::string& arguments) {
    // A new dispatcher for this one call: a test can change the window or the tracer between two
    // calls and nothing but the app's state carries over.
    app::Dispatcher dispatcher(bodies);
    testsupport::Answers answers;
    EXPECT_TRUE(dispatcher.invoke_handler(
        testsupport::make_call(command, app::CallArguments::json_text(arguments), app, answers.callback())));
    EXPECT_TRUE(answers.received.wait_for_count(1, 30s)) << command;
    // Closed and waited for before the answers are read and before the locals go out of scope,
    // since the callback handed out above belongs to `answers`.
    dispatcher.close();
    dispatcher.wait();
    const auto received = answers.received.snapshot();
    return received.empty() ? app::CallReply{app::CallReply::Kind::Reject, "none"} : received.front().reply;
  }

  // Copies the deps into shared ownership for the coroutine and blocks until it has replied, so
  // `uploads` can be read as soon as this returns.
  Json submit(const app::DiagnosticsDeps& deps) {
    auto shared = std::make_shared<const app::DiagnosticsDeps>(deps);
    return testsupport::run_on(core::shared_runtime().executor(),
                               app::perf_submit_report(*app, *store, *tracer, shared));
  }

  // Must stay the first member: the store's path, the protector's key folder and the store itself
  // are initialised from it, in the order of declaration.
  testsupport::TempDir data;
  fs::path store_path = data / "ambervale.json";
  std::shared_ptr<platform::DataProtector> protector = platform::make_key_file_data_protector(data / "keys");
  std::shared_ptr<app::StoreState> store =
      std::make_shared<app::StoreState>(app::store::store_load(store_path, protector));
  std::shared_ptr<app::TracerState> tracer = std::make_shared<app::TracerState>();
  std::shared_ptr<ThemedWindow> window = std::make_shared<ThemedWindow>();
  std::shared_ptr<testsupport::FakeApp> app = std::make_shared<testsupport::FakeApp>();
  std::vector<Upload> uploads;
};

TEST_F(DiagnosticsCommandsTest, DeepModeTakesOnlyABooleanEnabledAndIsStoredForTheNextStart) {
  struct Case {
    Json payload;
    bool deep;
  };
  // The order matters. The second true switches deep mode back on, so the empty object after it is
  // seen to switch it off and not merely to leave it as it was. The text "true" and the number 1
  // count as false, as do payloads that are not objects.
  const Case cases[] = {
      {{{"enabled", true}}, true},
      {{{"enabled", "true"}}, false},
      {{{"enabled", true}}, true},
      {Json::object(), false},
      {{{"enabled", 1}}, false},
      {Json::array({true}), false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    // A payload of the wrong form is no error: the reply is still a success and tells the mode now
    // in force.
    EXPECT_EQ(app::perf_set_deep(*store, *tracer, c.payload),
              (Json{{"success", true}, {"data", {{"deep", c.deep}}}}))
        << c.payload;
    EXPECT_EQ(core::lock_or_recover(*tracer)->deep, c.deep);
    reload_store();  // what the next start reads
    EXPECT_EQ(stored(app::kPerfDeepModeKey), c.deep ? "true" : "false") << c.payload;
  }
}

TEST_F(DiagnosticsCommandsTest, PageErrorsBecomeMarksOfOneClientSessionListedNewestFirst) {
  // With no session yet the list is an empty array, not null.
  EXPECT_EQ(app::perf_get_sessions(*tracer), (Json{{"success", true}, {"data", Json::array()}}));
  std::vector<std::string> events;
  app::perf::set_perf_event_sink(*core::lock_or_recover(*tracer),
                                 [&](std::string_view name, const core::json::OrderedJson&) {
                                   events.emplace_back(name);
                                 });
  // A session already ended when the errors arrive: they must open a session of their own, and
  // this older one must come second in the list.
  const std::string boot = app::perf::start_perf_session(*core::lock_or_recover(*tracer), "boot");
  app::perf::end_perf_session(*core::lock_or_recover(*tracer), boot);

  EXPECT_EQ(app::perf_client_error(*tracer, Json{{"message", "a"}}), (Json{{"success", true}}));
  EXPECT_EQ(app::perf_client_error(*tracer, "plain text"), (Json{{"success", true}}));
  // The boot session's start and end, the client session's start, one mark each.
  EXPECT_EQ(events, (std::vector<std::string>{"perf:session", "perf:session", "perf:session", "perf:span",
                                              "perf:span"}));

  const Json sessions = app::perf_get_sessions(*tracer)["data"];
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["type"], "client");
  // Nothing ends the client session, so the second error finds it still running and adds its mark
  // there.
  EXPECT_EQ(sessions[0]["status"], "running");
  ASSERT_EQ(sessions[0]["spans"].size(), 2u);
  EXPECT_EQ(sessions[0]["spans"][0]["name"], "clientError");
  EXPECT_EQ(sessions[0]["spans"][0]["meta"], (Json{{"message", "a"}}));
  // The payload becomes the mark's meta unchanged, so plain text stays a string and is not wrapped
  // in an object.
  EXPECT_EQ(sessions[0]["spans"][1]["meta"], "plain text");
  EXPECT_EQ(sessions[1]["id"], boot);
}

TEST_F(DiagnosticsCommandsTest, AReportOfOneSessionOrSessionNotFound) {
  std::string launch;
  {
    // One lock for the whole batch of starts. The block ends it before the next statement locks
    // the same tracer again.
    auto t = core::lock_or_recover(*tracer);
    launch = app::perf::start_perf_session(*t, "launch");
    (void)app::perf::start_perf_span(*t, launch, "download /lib/x.jar", "download");
    for (int i = 0; i < 10; ++i) app::perf::start_perf_session(*t, "launch");  // pushes `launch` out
  }
  // The session started last is the current one. The id is copied out while the temporary lock
  // still lives, to the end of the statement.
  const std::string newest = *core::lock_or_recover(*tracer)->current_session;
  const auto deps = deps_answering(Json::object());

  const Json found = app::perf_build_report(*app, *tracer, Json{{"sessionId", newest}}, deps);
  ASSERT_EQ(found["success"], true);
  EXPECT_EQ(found["data"]["meta"]["appVersion"], app->version_text);
  ASSERT_EQ(found["data"]["sessions"].size(), 1u);
  EXPECT_EQ(found["data"]["sessions"][0]["id"], newest);
  EXPECT_FALSE(found["data"].contains("logFile"));

  const Json not_found = {{"success", false}, {"error", "session-not-found"}};
  // One reply for all of these: an id that ten later sessions pushed out, an id that is a number,
  // an empty id, no id, a valid id given bare instead of inside an object, and null.
  for (const Json& payload : {Json{{"sessionId", launch}}, Json{{"sessionId", 5}}, Json{{"sessionId", ""}},
                              Json::object(), Json(newest), Json(nullptr)}) {
    EXPECT_EQ(app::perf_build_report(*app, *tracer, payload, deps), not_found) << payload;
  }
}

TEST_F(DiagnosticsCommandsTest, TheRecentReportTrimsFileStepsAndCarriesTheLogTail) {
  // No log yet, no session: an empty report without a log.
  auto deps = deps_answering(Json::object());
  Json empty = app::perf_get_recent_report(*app, *tracer, deps);
  EXPECT_EQ(empty["success"], true);
  EXPECT_EQ(empty["data"]["sessions"], Json::array());
  EXPECT_FALSE(empty["data"].contains("logFile"));

  fs::create_directories(data / "logs");
  std::ofstream(data / "logs" / "main.log") << "[INFO] demarrage\n";
  {
    auto t = core::lock_or_recover(*tracer);
    const std::string s = app::perf::start_perf_session(*t, "launch");
    (void)app::perf::start_perf_span(*t, s, "download /lib/x.jar", "download");
    (void)app::perf::start_perf_span(*t, s, "Prepare", "other");
  }
  const Json recent = app::perf_get_recent_report(*app, *tracer, deps)["data"];
  ASSERT_EQ(recent["sessions"].size(), 1u);
  // Two spans went in and one comes out: the "download" step is left out, the "other" one stays.
  ASSERT_EQ(recent["sessions"][0]["spans"].size(), 1u);
  EXPECT_EQ(recent["sessions"][0]["spans"][0]["name"], "Prepare");
  EXPECT_EQ(recent["logFile"]["sizeBytes"], 16);
  EXPECT_EQ(recent["logFile"]["truncated"], false);
  // The tracer still holds both spans: reports copy, never change it.
  EXPECT_EQ(app::perf::snapshot_perf_sessions(*core::lock_or_recover(*tracer)).front().spans.size(), 2u);
}

TEST_F(DiagnosticsCommandsTest, TheUploadSendsTheFullReportWithTheStoredTokenAndRepliesTheBackendsId) {
  // No session: nothing is sent.
  EXPECT_EQ(submit(deps_answering(Json{{"id", "r1"}})), (Json{{"success", false}, {"error", "no-sessions"}}));
  // The refusal comes before the upload is called, not from its answer.
  EXPECT_TRUE(uploads.empty());

  app::perf::start_perf_session(*core::lock_or_recover(*tracer), "boot");
  // No stored token: the empty one is sent all the same.
  EXPECT_EQ(submit(deps_answering(Json{{"id", "r1"}})), (Json{{"success", true}, {"data", {{"id", "r1"}}}}));
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].token, "");
  EXPECT_EQ(uploads[0].report.size(), 3u);  // meta, sessions, generatedAt: no log here
  EXPECT_EQ(uploads[0].report["sessions"][0]["type"], "boot");

  app::store::set_auth_value(*core::lock_or_recover(*store), app::kBackendTokenKey, "tok-123", "token", std::nullopt);
  fs::create_directories(data / "logs");
  std::ofstream(data / "logs" / "main.log") << "[INFO] x\n";
  struct Case {
    std::expected<Json, std::string> answer;
    Json reply;
  };
  // An accepted upload stays a success even when the answer has no usable id: a number, null or an
  // array all give the empty id. A failure's text is passed on as the error, known code or not.
  const Case cases[] = {
      {Json{{"id", 5}}, {{"success", true}, {"data", {{"id", ""}}}}},
      {Json{{"id", nullptr}, {"other", "x"}}, {{"success", true}, {"data", {{"id", ""}}}}},
      {Json::array(), {{"success", true}, {"data", {{"id", ""}}}}},
      {std::unexpected(std::string("TOO_MANY_REQUESTS")), {{"success", false}, {"error", "TOO_MANY_REQUESTS"}}},
      {std::unexpected(std::string("x")), {{"success", false}, {"error", "x"}}},
  };
  for (const auto& c : cases) {
    // Emptied for each case, so that entry 0 below is this case's upload.
    uploads.clear();
    EXPECT_EQ(submit(deps_answering(c.answer)), c.reply);
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].token, "tok-123");
    EXPECT_TRUE(uploads[0].report.contains("logFile"));
    // Searches the whole serialised report: the token travels as its own argument and must not
    // appear in what is reported.
    EXPECT_EQ(uploads[0].report.dump().find("tok-123"), std::string::npos);
  }
}

TEST_F(DiagnosticsCommandsTest, AnUploadStillWaitingWhenTheModuleStopsAnswersAborted) {
  app::perf::start_perf_session(*core::lock_or_recover(*tracer), "boot");
  app::DiagnosticsDeps deps = deps_answering(Json::object());
  // A backend that does not answer, in a wait that no cancellation reaches.
  auto entered = std::make_shared<std::promise<void>>();
  auto release = std::make_shared<std::promise<void>>();
  // A shared future can be copied, which the lambda needs: the deps holding it are copied below.
  deps.upload = [entered, answer = release->get_future().share()](
                    std::string, Json, core::CancellationToken) -> core::Task<std::expected<Json, std::string>> {
    // The blocking work takes its own copies of both captures, so it does not depend on the
    // coroutine that started it.
    auto wait = [entered, answer] {
      entered->set_value();
      answer.wait();
    };
    co_await core::run_blocking(std::move(wait));
    co_return Json{{"id", "late"}};
  };
  auto shared = std::make_shared<const app::DiagnosticsDeps>(deps);
  auto reply = asio::co_spawn(core::shared_runtime().executor(),
                              app::perf_submit_report(*app, *store, *tracer, shared), asio::use_future);
  // Cancelling earlier could stop the command before its upload began, and the test would then not
  // cover a waiting one.
  entered->get_future().wait();
  // Cancels through the local deps although the command holds a copy: both tokens share one state.
  deps.token.cancel();
  // Answered while the upload is still blocked, which shows that the reply does not wait for it.
  // The id "late" must not be seen.
  EXPECT_EQ(reply.get(), (Json{{"success", false}, {"error", "aborted"}}));
  // Comes after the reply on purpose, and must not be dropped: the runtime's blocked thread would
  // otherwise never be given back.
  release->set_value();
}

// The upload through the real backend connection, against the loopback backend.
TEST_F(DiagnosticsCommandsTest, TheBackendsAnswersBecomeTheReply) {
  testsupport::FakeBackend backend;
  ASSERT_TRUE(backend.start());
  app::backend::ConnectionSettings settings;
  settings.fallback_address = backend.url("");
  // No environment value can take the place of the loopback address set above.
  settings.environment = [](const char*) { return std::nullopt; };
  app::backend::BackendConnection connection(settings);
  app::DiagnosticsDeps deps = deps_answering(Json::object());
  // Replaces the recording upload, so `uploads` stays empty here and the requests are checked at
  // the backend instead.
  deps.upload = app::backend_perf_upload(connection);
  app::perf::start_perf_session(*core::lock_or_recover(*tracer), "boot");

  // No stored token: the header is sent all the same, with nothing after the scheme.
  EXPECT_EQ(submit(deps), (Json{{"success", true}, {"data", {{"id", "r1"}}}}));
  auto sent = backend.requests("POST", "/api/launcher-client/perf-report");
  ASSERT_EQ(sent.size(), 1u);
  const auto bare = sent[0].header("authorization");
  ASSERT_TRUE(bare.has_value());
  // The space after the scheme may be lost on the way when nothing follows it, so both forms are
  // accepted.
  EXPECT_THAT(*bare, testing::MatchesRegex("Bearer ?"));
  EXPECT_EQ(Json::parse(sent[0].body)["sessions"][0]["type"], "boot");

  app::store::set_auth_value(*core::lock_or_recover(*store), app::kBackendTokenKey, "tok-9", "token", std::nullopt);
  struct Case {
    testsupport::ScriptedReply answer;
    Json reply;
  };
  // The 429 has no body and still gives a fixed code, while the 500's error text comes from its
  // body.
  const Case cases[] = {
      {{200, R"({"id":5})"}, {{"success", true}, {"data", {{"id", ""}}}}},
      {{429}, {{"success", false}, {"error", "TOO_MANY_REQUESTS"}}},
      {{500, R"({"error":"x"})"}, {{"success", false}, {"error", "x"}}},
  };
  for (const auto& c : cases) {
    backend.reply_once("POST", "/api/launcher-client/perf-report", c.answer);
    EXPECT_EQ(submit(deps), c.reply) << c.answer.status;
    // The backend keeps the earlier requests too, so the last one is this case's.
    EXPECT_EQ(backend.requests("POST", "/api/launcher-client/perf-report").back().header("authorization"),
              "Bearer tok-9");
  }
}

TEST(CpuLoad, IsClampedAndRoundedToOneDecimalHalvesAwayFromZero) {
  struct Case {
    float measured;
    double answered;
  };
  // 12.25 is exact in binary, so it is a true half: 122.5 tenths go up to 123, giving 12.3 where
  // rounding to even would give 12.2. 99.96 reaches 100.0 by rounding, not by the clamp. Infinity
  // answers 0 like NaN and is not clamped to 100.
  const Case cases[] = {{100.4F, 100.0},   {-3.0F, 0.0},   {12.25F, 12.3},         {99.96F, 100.0}, {0.04F, 0.0},
                        {37.0F, 37.0},     {0.05F, 0.1},
                        {std::numeric_limits<float>::quiet_NaN(), 0.0},
                        {std::numeric_limits<float>::infinity(), 0.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(app::round_cpu_load(c.measured), c.answered) << c.measured;
}

TEST(SystemCommands, TheLoadIsMeasuredOverTwoHundredMillisecondsOfTheClock) {
  testsupport::FakeClock clock;
  int samples = 0;
  app::DiagnosticsDeps deps;
  deps.clock = [&clock] { return &clock; };
  deps.cpu_times = [&samples]() -> std::optional<platform::sysinfo::CpuTimes> {
    // 1000 ticks pass, 500 of them idle or waiting.
    return ++samples == 1 ? platform::sysinfo::CpuTimes{1000, 800} : platform::sysinfo::CpuTimes{2000, 1300};
  };
  auto shared = std::make_shared<const app::DiagnosticsDeps>(deps);
  auto load = asio::co_spawn(core::shared_runtime().executor(), app::system_get_cpu_usage(shared), asio::use_future);
  // The first sample is taken and the command sleeps. Advancing before that would be lost on it,
  // as its 200 ms would start from the later time.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(199ms);
  // 50 ms of real time for a wrong early answer to show up; the fake clock stands 1 ms short.
  EXPECT_EQ(load.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(samples, 1);
  clock.advance(1ms);
  // Between the samples the total grows by 2000 - 1000 = 1000 and the idle part by 1300 - 800 =
  // 500, so 500 of 1000 ticks were busy: 50 %.
  EXPECT_EQ(load.get(), Json(50.0));
  EXPECT_EQ(samples, 2);

  // Counters that cannot be read: 0.
  deps.cpu_times = [] { return std::nullopt; };
  // The fake clock is taken out, since nobody would advance it while run_on blocks.
  deps.clock = {};
  auto unreadable = std::make_shared<const app::DiagnosticsDeps>(deps);
  EXPECT_EQ(testsupport::run_on(core::shared_runtime().executor(), app::system_get_cpu_usage(unreadable)), Json(0.0));
}

TEST_F(DiagnosticsCommandsTest, SystemFactsAndTheThemeComeBareThroughTheDispatcher) {
  app::CommandBodies bodies;
  app::add_diagnostics_bodies(bodies.diagnostics, app::DiagnosticsDeps{});

  const auto info = call(bodies, "system_get_info", "{}");
  ASSERT_TRUE(info.resolved()) << info.json;
  const Json facts = Json::parse(info.json);
  EXPECT_EQ(facts["platform"], "linux");
  EXPECT_EQ(facts["arch"], "x64");
  EXPECT_EQ(facts["isAppleSilicon"], false);
  EXPECT_EQ(facts["version"], "ambervale-shell");
  EXPECT_GT(facts["freeMemory"].get<std::uint64_t>(), 0u);
  EXPECT_LE(facts["freeMemory"].get<std::uint64_t>(), facts["totalMemory"].get<std::uint64_t>());
  EXPECT_EQ(facts["cpus"].get<long>(), ::sysconf(_SC_NPROCESSORS_ONLN));
  // Compared as text to fix the order of the keys, which is alphabetical.
  EXPECT_THAT(info.json, testing::StartsWith(R"({"arch":"x64","cpus":)"));

  const auto load = call(bodies, "system_get_cpu_usage", "{}");
  ASSERT_TRUE(load.resolved()) << load.json;
  const double percent = Json::parse(load.json).get<double>();
  // The real counters are read here, so only the range can be checked.
  EXPECT_GE(percent, 0.0);
  EXPECT_LE(percent, 100.0);

  EXPECT_EQ(call(bodies, "system_get_theme", "{}").json, R"("dark")");
  window->theme_answer = platform::shell::Theme::Light;
  EXPECT_EQ(call(bodies, "system_get_theme", "{}").json, R"("light")");
  // A window that cannot tell its theme gives "dark" and no error. The light answer just before
  // shows that this is not a value left over from the last call.
  window->theme_answer = testsupport::window_refusal("no settings");
  EXPECT_EQ(call(bodies, "system_get_theme", "{}").json, R"("dark")");

  // Without an upload the report's upload is not available; the other perf commands are.
  EXPECT_THAT(call(bodies, "perf_submit_report", "{}").json, testing::HasSubstr("not available"));
  EXPECT_EQ(call(bodies, "perf_get_sessions", "{}").json, R"({"data":[],"success":true})");
}

}  // namespace
