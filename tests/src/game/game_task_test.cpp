// The game task: launcher events in, page events out, the main window hidden and shown, the heartbeat told, the
// perf tracer fed and the launch slot given back.

#include <barrier>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/game/game_task.hpp"
#include "tests/src/game/game_fakes.hpp"
#include "tests/support/log_capture.hpp"

namespace app::game {
namespace {

using namespace game_testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Event = mcl::LauncherEvent;

constexpr std::string_view kToken = "AT-SECRET-1234";
constexpr std::string_view kLaunchToken = "LT-SECRET-5678";

TEST(GameTexts, SizesSpeedsTimesAndPercentages) {
  EXPECT_EQ(format_size(0), "0 B");
  EXPECT_EQ(format_size(1023), "1023 B");
  EXPECT_EQ(format_size(1024), "1.00 KB");
  EXPECT_EQ(format_size(1536), "1.50 KB");
  EXPECT_EQ(format_size(1048575), "1024.00 KB");
  EXPECT_EQ(format_size(5242880), "5.00 MB");
  EXPECT_EQ(format_size(1073741824), "1.00 GB");
  EXPECT_EQ(speed_text(0), "0.00 MB/s");
  EXPECT_EQ(speed_text(1572864), "1.50 MB/s");
  EXPECT_EQ(eta_text(59), "59s");
  EXPECT_EQ(eta_text(60), "1m 0s");
  EXPECT_EQ(eta_text(75), "1m 15s");
  EXPECT_EQ(eta_text(3725), "62m 5s");
  const std::tuple<std::uint64_t, std::uint64_t, std::int64_t> percents[] = {
      {5, 0, 0}, {150, 100, 150}, {1, 200, 1}, {3, 8, 38}, {1, 201, 0}, {UINT64_MAX, 1, INT64_MAX}};
  for (const auto& [done, total, expected] : percents) EXPECT_EQ(progress_percent(done, total), expected) << done;
}

TEST(GameOutputFilter, CompleteLinesMaskedAndRunawayLinesSkipped) {
  OutputFilter f{{}, {std::string(kToken), std::string(kLaunchToken), ""}, false};
  EXPECT_EQ(filter_game_output(f, "abc"), "") << "no line finished yet";
  EXPECT_EQ(filter_game_output(f, "def\n"), "abcdef\n");
  EXPECT_EQ(filter_game_output(f, "one\ntwo\nthree\n"), "one\ntwo\nthree\n");
  EXPECT_EQ(filter_game_output(f, "t=" + std::string(kLaunchToken) + " again " + std::string(kLaunchToken) + "\n"),
            "t=[masqué] again [masqué]\n");
  EXPECT_EQ(filter_game_output(f, "split AT-SECR"), "");
  EXPECT_EQ(filter_game_output(f, "ET-1234 end\n"), "split [masqué] end\n");

  // 65,535 bytes and a newline pass whole; one more byte and the line is replaced by one notice.
  const std::string fits(65535, 'x');
  EXPECT_EQ(filter_game_output(f, fits + "\n"), fits + "\n");
  EXPECT_EQ(filter_game_output(f, std::string(65536, 'y') + "\n"), "[Launcher] Ligne trop longue omise.\n");
  std::string out;
  for (int sent = 0; sent < 70000; sent += 8192) out += filter_game_output(f, std::string(8192, 'z'));
  out += filter_game_output(f, "tail\nnext\n");
  EXPECT_EQ(out, "[Launcher] Ligne trop longue omise.\nnext\n");

  // An unfinished line waits for the flush.
  EXPECT_EQ(filter_game_output(f, "last " + std::string(kToken)), "");
  EXPECT_EQ(flush_game_output(f), "last [masqué]");
  EXPECT_EQ(flush_game_output(f), "");
}

TEST(GameHelpers, AuthErrorsAndLauncherLines) {
  RecordingApp app;
  EXPECT_EQ(emit_auth_error(app, app::session_required()),
            "Authentification Microsoft requise - reconnectez-vous avec Microsoft");
  EXPECT_EQ(emit_auth_error(app, app::not_whitelisted()), "Vous n'êtes pas sur la whitelist de cette instance.");
  EXPECT_EQ(emit_auth_error(app, app::CommandError::text("A|b c")), "A|b c") << "no code: nothing announced";
  EXPECT_EQ(emit_auth_error(app, app::CommandError{"A", "b|c"}), "b|c");
  const auto sent = app.events("minecraft-auth-error");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].dump(),
            R"({"code":"SESSION_REQUIRED","message":"Authentification Microsoft requise - reconnectez-vous avec )"
            R"(Microsoft","requiresReconnection":true})");
  EXPECT_EQ(sent[1]["requiresReconnection"], false);
  EXPECT_EQ(sent[2].dump(), R"({"code":"A","message":"b|c","requiresReconnection":false})");
  for (const char* code : {"NO_ACCOUNT", "REFRESH_ERROR", "REFRESH_TOKEN_INVALID", "FINAL_VALIDATION_FAILED"}) {
    EXPECT_TRUE(requires_reconnection(code)) << code;
  }
  EXPECT_FALSE(requires_reconnection("MAINTENANCE"));
  EXPECT_FALSE(requires_reconnection("no_account"));

  testsupport::LogCapture logs(spdlog::level::warn);
  emit_minecraft_log(app, "launch-1", "");
  EXPECT_EQ(app.events("minecraft-log").at(0).dump(), R"({"launchId":"launch-1","text":"[Launcher] \n"})");
  EXPECT_THAT(logs.messages(), ElementsAre("[game] "));
}

// One game task fed by hand, on the shared runtime.
class GameTaskRun {
 public:
  explicit GameTaskRun(RecordingApp& app, bool debug = false, bool preloaded = false,
                       std::shared_ptr<LaunchPerf> tracer = nullptr, std::string session = "session-1",
                       std::string download = "download-span",
                       std::function<core::Task<void>()> before_release = {}) {
    std::shared_ptr<LaunchPerf> used = tracer ? tracer : std::shared_ptr<LaunchPerf>(perf);
    auto [sender, receiver] = core::make_channel<Event>();
    sender_ = sender;
    handle_ = mcl::LaunchHandle{abort, kill, sender, nullptr};
    std::optional<LaunchSlotClaim> claim = claim_launch_slot(slot);
    EXPECT_TRUE(claim);
    store_launch_handle(*slot, handle_);
    GameTaskContext context;
    context.app = std::shared_ptr<AppHandle>(&app, [](AppHandle*) {});
    context.launch_id = "launch-42";
    context.events = std::move(receiver);
    context.perf_session = session;
    context.download_span = download;
    context.debug_mode = debug;
    context.preloaded->store(preloaded);
    context.output_filter.masked_values = {std::string(kToken), std::string(kLaunchToken)};
    if (claim) context.slot_claim = std::move(*claim);
    GameTaskServices services{slot, used, [this](bool running) { running_.push(running); }, std::move(before_release)};
    done_ = asio::co_spawn(core::shared_runtime().executor(), run_game_task(std::move(context), std::move(services)),
                           asio::use_future);
  }
  void send(Event e) { sender_.send(std::move(e)); }
  // Every sender gone: the channel closes once the task has taken the handle out.
  void close() {
    sender_ = {};
    handle_ = {};
  }
  bool ended(std::chrono::seconds within = std::chrono::seconds(10)) {
    return done_.wait_for(within) == std::future_status::ready;
  }
  std::vector<bool> running() const { return running_.snapshot(); }

  core::CancellationToken abort, kill;
  std::shared_ptr<GameProcState> slot = std::make_shared<GameProcState>();
  std::shared_ptr<RecordingPerf> perf = std::make_shared<RecordingPerf>();

 private:
  mcl::EventSender sender_;
  mcl::LaunchHandle handle_;
  testsupport::EventRecorder<bool> running_;
  std::future<void> done_;
};

mcl::ProgressStep step_start(std::string id, std::string label, std::string category,
                             std::optional<std::string> parent = std::nullopt) {
  mcl::ProgressStep s;
  s.id = std::move(id);
  s.label = std::move(label);
  s.phase = "start";
  s.category = std::move(category);
  s.parent_id = std::move(parent);
  return s;
}
mcl::ProgressStep step_end(std::string id, std::optional<std::string> status, std::optional<std::string> message = {}) {
  mcl::ProgressStep s;
  s.id = std::move(id);
  s.phase = "end";
  s.status = std::move(status);
  s.message = std::move(message);
  s.detail = Json{{"files", 3}};
  return s;
}

TEST(GameTask, APlayedGameFromFirstByteToClosedWindow) {
  RecordingApp app;
  testsupport::LogCapture logs;
  GameTaskRun run(app);
  run.send(step_start("pkg-1", "Prepare", "prepare"));
  run.send(Event::Progress{std::nullopt, 0, 2048});
  run.send(Event::Speed{1572864});
  run.send(Event::Eta{75});
  run.send(Event::Status{"Extracting a..."});
  run.send(Event::InstallerOutput{"processor"});
  run.send(Event::Progress{std::string("Libraries"), 1024, 2048});
  run.send(Event::VerifyProgress{"libraries", 3, 8});
  run.send(step_end("pkg-1", std::nullopt));
  run.send(Event::GameStarted{1234});
  run.send(Event::GameStarted{1234});
  run.send(Event::Log{"hello " + std::string(kToken) + "\n"});
  run.send(Event::Log{"partial " + std::string(kToken)});  // a stream's last line, without its newline
  run.send(Event::Finished{0, false});
  ASSERT_TRUE(app.sent.wait_until([](const auto& s) { return s.size() >= 11; }));
  EXPECT_TRUE(run.slot->busy) << "busy until the event stream ends";
  EXPECT_FALSE(core::lock_or_recover(run.slot->handle)->has_value()) << "the handle has left the slot";
  run.close();
  ASSERT_TRUE(run.ended());
  EXPECT_FALSE(run.slot->busy);
  EXPECT_TRUE(logs.contains("[game] slot de lancement relache"));

  EXPECT_THAT(app.names(), ElementsAre("minecraft-download-progress", "minecraft-download-progress",
                                       "minecraft-download-progress", "minecraft-download-complete",
                                       "minecraft-game-started", "window:hide", "minecraft-log", "minecraft-log",
                                       "minecraft-game-closed", "window:show", "window:focus"));
  const auto progress = app.events("minecraft-download-progress");
  EXPECT_EQ(progress[0].dump(),
            R"({"id":"launch-42","progress":0,"status":"downloading","speed":"0 MB/s","eta":"Calcul en cours...",)"
            R"("downloadedSize":"0 B","totalSize":"2.00 KB"})");
  EXPECT_EQ(progress[1].dump(),
            R"({"id":"launch-42","progress":50,"status":"downloading","speed":"1.50 MB/s","eta":"1m 15s",)"
            R"("downloadedSize":"1.00 KB","totalSize":"2.00 KB"})");
  EXPECT_EQ(progress[2].dump(),
            R"({"id":"launch-42","progress":38,"status":"downloading","speed":"1.50 MB/s","eta":"Verification...",)"
            R"("downloadedSize":"3 B","totalSize":"8 B","phase":"verification"})");
  EXPECT_EQ(app.events("minecraft-download-complete")[0].dump(), R"({"id":"launch-42"})");
  EXPECT_EQ(app.events("minecraft-game-started")[0].dump(), R"({"launchId":"launch-42"})");
  const auto logs_sent = app.events("minecraft-log");
  EXPECT_EQ(logs_sent[0]["text"], "hello [masqué]\n");
  EXPECT_EQ(logs_sent[1]["text"], "partial [masqué]\n") << "a last line is a line of its own, masked";
  EXPECT_EQ(app.events("minecraft-game-closed")[0].dump(), R"({"launchId":"launch-42","code":0})");
  EXPECT_THAT(run.running(), ElementsAre(true, false));
  EXPECT_THAT(run.perf->calls(),
              ElementsAre("span+ span-1 Prepare prepare - -", "span- span-1 ok - {\"files\":3}",
                          "span- download-span ok - -", "mark spawn -", "end session-1 {\"code\":0}"));
  EXPECT_TRUE(logs.contains("[game] launcher masque (Minecraft en cours)"));
  EXPECT_TRUE(logs.contains("[game] jeu ferme (reason=Closed, code=0)"));
  EXPECT_TRUE(logs.contains("[game] launcher re-affiche (Minecraft ferme)"));
  EXPECT_FALSE(logs.contains(std::string(kToken))) << "the game's output never reaches the log";
}

TEST(GameTask, HowAGameEndedDecidesItsCodeAndPerfRecord) {
  struct Case {
    std::optional<std::int32_t> exit_code;
    bool aborted;
    std::int64_t code;
    std::vector<std::string> perf;
  };
  const Case cases[] = {
      {0, false, 0, {"end session-1 {\"code\":0}"}},
      {1, false, 1,
       {"span+ span-1 JVM crash spawn {\"exitCode\":1} -", "span- span-1 error exit code 1 -",
        "end session-1 {\"code\":1}"}},
      {std::nullopt, true, 1,
       {"span+ span-1 abort spawn - -", "span- span-1 error aborted -", "end session-1 {\"code\":1}"}},
      {std::nullopt, false, 0, {"end session-1 {\"code\":0}"}},
  };
  for (const auto& c : cases) {
    RecordingApp app;
    GameTaskRun run(app);
    run.send(Event::Finished{c.exit_code, c.aborted});
    run.close();
    ASSERT_TRUE(run.ended());
    EXPECT_EQ(app.events("minecraft-game-closed").at(0)["code"], c.code);
    EXPECT_EQ(run.perf->calls(), c.perf);
  }
}

TEST(GameTask, AnErrorBeforeTheGameLeavesTheWindowAloneAndAbortsTheLaunch) {
  RecordingApp app;
  GameTaskRun run(app);
  run.send(Event::Progress{std::nullopt, 1, 2});
  run.send(Event::Error{mcl::LauncherError::http("Failed to fetch custom assets: HTTP 404")});
  ASSERT_TRUE(run.ended()) << "an error ends the task at once";
  EXPECT_FALSE(run.slot->busy);
  EXPECT_FALSE(core::lock_or_recover(run.slot->handle)->has_value());
  EXPECT_TRUE(run.abort.is_cancelled()) << "the launch is aborted through its handle";
  EXPECT_THAT(app.names(), ElementsAre("minecraft-download-progress", "minecraft-download-error"));
  EXPECT_EQ(app.events("minecraft-download-error")[0].dump(),
            R"({"id":"launch-42","error":"http error: Failed to fetch custom assets: HTTP 404"})");
  EXPECT_THAT(run.running(), ElementsAre(false));
  EXPECT_THAT(run.perf->calls(),
              ElementsAre("span+ span-1 launchError spawn - -",
                          "span- span-1 error http error: Failed to fetch custom assets: HTTP 404 -",
                          "end session-1 {\"failed\":true}"));
}

TEST(GameTask, AnErrorAfterTheStartShowsTheWindowAgain) {
  RecordingApp app;
  GameTaskRun run(app);
  run.send(Event::GameStarted{});
  run.send(Event::Error{mcl::LauncherError::process("boom")});
  ASSERT_TRUE(run.ended());
  EXPECT_THAT(app.names(), ElementsAre("minecraft-download-complete", "minecraft-game-started", "window:hide",
                                       "minecraft-download-error", "window:show", "window:focus"));
  EXPECT_THAT(run.running(), ElementsAre(true, false));
}

// What a part of the launcher reports on its own (a file that could not be downloaded, a library not found, a
// failed processor) is a line of the launch log; the launch goes on to its own end.
TEST(GameTask, AReportedFailureIsALineOfItsOwnAndEndsNothing) {
  RecordingApp app;
  GameTaskRun run(app);
  run.send(Event::Log{"Telechargement"});
  run.send(mcl::LauncherEvent::part_error(mcl::LauncherError::http("HTTP 404 for https://x/" + std::string(kToken))));
  run.send(Event::GameStarted{7});
  run.send(Event::Log{"Minecraft kill"});
  run.send(Event::Log{"bye\n"});
  run.send(Event::Finished{0, false});
  run.close();
  ASSERT_TRUE(run.ended());
  EXPECT_THAT(app.names(), ElementsAre("minecraft-log", "minecraft-log", "minecraft-download-complete",
                                       "minecraft-game-started", "window:hide", "minecraft-log", "minecraft-log",
                                       "minecraft-game-closed", "window:show", "window:focus"));
  std::vector<std::string> texts;
  for (const auto& e : app.events("minecraft-log")) texts.push_back(e["text"].get<std::string>());
  EXPECT_THAT(texts, ElementsAre("Telechargement\n", "http error: HTTP 404 for https://x/[masqué]\n",
                                 "Minecraft kill\n", "bye\n"));
  EXPECT_FALSE(run.abort.is_cancelled());
}

// The task frees its claim once: a launch that took the slot between the task's release after an Error and the
// task's own end keeps it, so no third launch can start beside it.
TEST(GameTask, ALaterLaunchKeepsTheSlotItTookWhileTheTaskEnded) {
  RecordingApp app;
  core::CancellationToken resume;
  std::promise<void> paused;
  auto pause = [&]() -> core::Task<void> {
    paused.set_value();
    co_await resume.wait();
  };
  GameTaskRun run(app, false, false, nullptr, "session-1", "download-span", pause);
  run.send(Event::Error{mcl::LauncherError::process("boom")});
  paused.get_future().wait();
  std::optional<LaunchSlotClaim> second = claim_launch_slot(run.slot);
  ASSERT_TRUE(second) << "the failed launch gave the slot back";
  resume.cancel();
  ASSERT_TRUE(run.ended());
  EXPECT_TRUE(run.slot->busy) << "the ended task did not free the second launch's claim";
  EXPECT_FALSE(claim_launch_slot(run.slot)) << "no third launch";
  second.reset();
  EXPECT_FALSE(run.slot->busy);
}

TEST(GameTask, DebugModeKeepsTheWindowAndAFailedShowIsOnlyLogged) {
  RecordingApp app;
  app.main->fail_show = true;
  testsupport::LogCapture logs;
  GameTaskRun run(app, /*debug=*/true);
  run.send(Event::GameStarted{});
  run.send(Event::Finished{0, false});
  run.close();
  ASSERT_TRUE(run.ended());
  EXPECT_THAT(app.names(), ElementsAre("minecraft-download-complete", "minecraft-game-started",
                                       "minecraft-game-closed", "window:show", "window:focus"));
  EXPECT_TRUE(logs.contains("[game] echec re-affichage du launcher: fenetre indisponible"));
  EXPECT_TRUE(logs.contains("[game] launcher re-affiche (Minecraft ferme)"));

  RecordingApp windowless(/*with_main_window=*/false);
  GameTaskRun second(windowless);
  second.send(Event::GameStarted{});
  second.send(Event::Finished{0, false});
  second.close();
  ASSERT_TRUE(second.ended());
  EXPECT_THAT(windowless.names(),
              ElementsAre("minecraft-download-complete", "minecraft-game-started", "minecraft-game-closed"));
}

TEST(GameTask, APreloadReportsItselfAndEndsAtItsFinish) {
  RecordingApp app;
  GameTaskRun run(app, false, /*preloaded=*/true);
  run.send(Event::Finished{std::nullopt, true});
  ASSERT_TRUE(run.ended()) << "a preload ends the task without waiting for the channel";
  EXPECT_FALSE(run.slot->busy);
  EXPECT_FALSE(run.kill.is_cancelled());
  EXPECT_FALSE(run.abort.is_cancelled()) << "the handle is dropped, not aborted";
  EXPECT_THAT(app.names(), ElementsAre("minecraft-download-complete"));
  EXPECT_EQ(app.events("minecraft-download-complete")[0].dump(), R"({"id":"launch-42","preload":true})");
  EXPECT_THAT(run.perf->calls(), ElementsAre("end session-1 {\"preload\":true}"));
  EXPECT_THAT(run.running(), IsEmpty());
}

TEST(GameTask, StepsBecomeSpansUnderTheirParents) {
  RecordingApp app;
  GameTaskRun run(app);
  run.send(step_start("pkg-1", "Outer", "prepare"));
  run.send(step_start("pkg-2", "Inner", "download", "pkg-1"));
  run.send(step_start("pkg-3", "Orphan", "verify", "pkg-99"));
  run.send(step_end("pkg-2", "error", "io error: x"));
  run.send(step_end("pkg-1", "warn"));
  run.send(step_end("pkg-7", "ok"));
  run.send(Event::Error{mcl::LauncherError::aborted()});
  ASSERT_TRUE(run.ended());
  EXPECT_THAT(run.perf->calls(),
              ElementsAre("span+ span-1 Outer prepare - -", "span+ span-2 Inner download - span-1",
                          "span+ span-3 Orphan verify - -", "span- span-2 error io error: x {\"files\":3}",
                          "span- span-1 ok - {\"files\":3}", "span+ span-4 launchError spawn - -",
                          "span- span-4 error aborted -", "end session-1 {\"failed\":true}"));

  RecordingApp quiet;
  GameTaskRun refused(quiet);
  refused.perf->refuse_spans = true;
  refused.send(step_start("pkg-1", "Outer", "prepare"));
  refused.send(step_end("pkg-1", "ok"));
  refused.send(Event::Finished{1, false});
  refused.close();
  ASSERT_TRUE(refused.ended());
  EXPECT_THAT(refused.perf->calls(), ElementsAre("end session-1 {\"code\":1}"));
}

TEST(GameTask, TheLaunchIsRecordedInTheTracer) {
  auto tracer = std::make_shared<TracerState>();
  std::shared_ptr<LaunchPerf> perf = tracer_perf(tracer);
  const std::string session = perf->start_session("launch", Json{{"instance", "Survie"}});
  const auto download = perf->start_span(session, "download", "download", std::nullopt, std::nullopt);
  ASSERT_TRUE(download);

  RecordingApp app;
  GameTaskRun run(app, false, false, perf, session, *download);
  run.send(step_start("pkg-1", "Prepare", "prepare"));
  run.send(step_end("pkg-1", "error", "io error: x"));
  run.send(Event::GameStarted{});
  run.send(Event::Finished{1, false});
  run.close();
  ASSERT_TRUE(run.ended());

  const auto sessions = perf::snapshot_perf_sessions(*core::lock_or_recover(*tracer));
  ASSERT_EQ(sessions.size(), 1u);
  const perf::PerfSession& launch = sessions[0];
  EXPECT_EQ(launch.type, "launch");
  EXPECT_EQ(launch.status, perf::PerfStatus::Error) << "a failed step and a crash";
  EXPECT_TRUE(launch.total_duration_ms.has_value());
  EXPECT_EQ(launch.meta, (Json{{"instance", "Survie"}, {"code", 1}}));
  std::vector<std::string> spans;
  for (const auto& s : launch.spans) spans.push_back(s.name + ":" + std::string(perf::status_text(s.status)));
  EXPECT_THAT(spans, ElementsAre("download:ok", "Prepare:error", "spawn:ok", "JVM crash:error"));
}

TEST(GameTask, TenThousandProgressEventsArriveInOrder) {
  RecordingApp app;
  GameTaskRun run(app);
  constexpr std::uint64_t kEvents = 10000;
  for (std::uint64_t i = 1; i <= kEvents; ++i) run.send(Event::Progress{std::nullopt, i, kEvents});
  run.send(Event::Finished{0, false});
  run.close();
  ASSERT_TRUE(run.ended(std::chrono::seconds(60)));
  const auto progress = app.events("minecraft-download-progress");
  ASSERT_EQ(progress.size(), kEvents);
  for (std::uint64_t i = 0; i < kEvents; ++i) {
    ASSERT_EQ(progress[i]["downloadedSize"], format_size(i + 1)) << i;
  }
  EXPECT_EQ(progress.back()["progress"], 100);
  EXPECT_EQ(app.names().back(), "window:focus");
}

}  // namespace
}  // namespace app::game
