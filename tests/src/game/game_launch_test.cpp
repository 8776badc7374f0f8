// game_launch through the real launcher: the page's reply, the events a launch sends, the slot, the refusals, a
// preload, the memory re-check and quitting, with the fake game (Java 17) started from the loopback mirror.

#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/game/check_installed.hpp"
#include "src/game/launch_slot.hpp"
#include "tests/src/game/launch_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace game_testing {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Where the first event of that name stands among the page events (the end when there is none).
std::size_t first(const std::vector<std::string>& names, std::string_view name) {
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

TEST_F(LaunchFixture, ALaunchRepliesAtOnceThenPlaysTheGame) {
  // The mirror holds its first request until the reply has arrived: the reply cannot wait for a download.
  std::promise<void> replied;
  std::shared_future<void> replied_future = replied.get_future().share();
  mirror_.on_request([replied_future](const std::string&) { replied_future.wait(); });

  auto reply = launch(payload());
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  replied.set_value();
  const std::string launch_id = (*reply)["data"]["launchId"];
  EXPECT_THAT(launch_id, ::testing::StartsWith("launch-"));
  EXPECT_EQ(*reply, (Json{{"success", true}, {"data", {{"launchId", launch_id}}}}));

  ASSERT_TRUE(wait_for_event("minecraft-game-closed")) << ::testing::PrintToString(app_->names());
  ASSERT_TRUE(wait_slot_free());
  const auto names = app_->names();
  const std::vector<std::string_view> order = {"minecraft-log-reset",    "minecraft-download-progress",
                                               "minecraft-download-complete", "minecraft-game-started",
                                               "window:hide",            "minecraft-game-closed",
                                               "window:show",            "window:focus"};
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    EXPECT_LT(first(names, order[i]), first(names, order[i + 1])) << order[i] << " before " << order[i + 1];
  }
  EXPECT_EQ(names.front(), "minecraft-log-reset");
  EXPECT_EQ(names.back(), "window:focus");
  EXPECT_EQ(app_->events("minecraft-log-reset")[0], (OrderedJson{{"launchId", launch_id}}));
  EXPECT_EQ(app_->events("minecraft-game-closed")[0], (OrderedJson{{"launchId", launch_id}, {"code", 0}}));
  const std::string log = page_log();
  EXPECT_THAT(log, HasSubstr("FAKE-GAME REPORT END"));
  EXPECT_THAT(log, HasSubstr("PROP launcher.token=[masqué]"));
  EXPECT_THAT(log, HasSubstr("[masqué]"));
  EXPECT_THAT(log, Not(HasSubstr(std::string(kLaunchToken))));
  EXPECT_THAT(log, Not(HasSubstr(std::string(kAccessToken))));
  EXPECT_THAT(log, HasSubstr("JVM -Xms1024M"));
  EXPECT_THAT(log, HasSubstr("JVM -Xmx3072M"));
  EXPECT_THAT(running_.snapshot(), ElementsAre(true, false));
  EXPECT_EQ(perf_->calls().front(), "session launch {\"instance\":\"Survie\"}");
  EXPECT_THAT(perf_->calls(), Contains("end session-1 {\"code\":0}"));
  EXPECT_TRUE(fs::exists(instance() / ".corvan-instance-id.json"));

  // The installation check now finds the instance; an empty data folder has none.
  const Json check = {{"name", "Survie"}, {"id", "survie"},
                      {"loadder", {{"minecraft_version", std::string(testsupport::McMirror::kRelease)}}}};
  fs::create_directories(instance() / "saves");
  game::LaunchSystem system;
  system.roaming_folder = [this] { return std::expected<fs::path, std::string>(roaming()); };
  EXPECT_EQ(game::game_check_installed(check, [] { return std::optional<app::CommandError>(); }, system),
            (Json{{"success", true}, {"installed", true}}));
  Json elsewhere = check;
  elsewhere["dataDirectory"] = "Empty";
  EXPECT_EQ(game::game_check_installed(elsewhere, [] { return std::optional<app::CommandError>(); }, system),
            (Json{{"success", true}, {"installed", false}}));
}

TEST_F(LaunchFixture, ASecondLaunchDuringTheGameIsRefusedAndQuittingKillsTheGame) {
  auto first = launch(payload({"FAKE_GAME_WAIT=1"}));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(wait_for_event("minecraft-game-started"));

  const auto calls_before = perf_->calls().size();
  EXPECT_EQ(launch(payload()), (Json{{"success", false}, {"error", "Un lancement est deja en cours"}}));
  EXPECT_TRUE(slot_->busy);
  EXPECT_TRUE(core::lock_or_recover(slot_->handle)->has_value()) << "the running launch keeps its handle";
  EXPECT_EQ(perf_->calls().size(), calls_before) << "no perf record";
  EXPECT_EQ(app_->events("minecraft-log-reset").size(), 1u) << "no page event of the refused call";
  EXPECT_TRUE(app_->events("minecraft-auth-error").empty());

  game::quit_active_launch(*slot_);
  ASSERT_TRUE(wait_for_event("minecraft-game-closed"));
  EXPECT_EQ(app_->events("minecraft-game-closed")[0]["code"], 1);
  EXPECT_TRUE(wait_slot_free());
}

// Stopping for the data cleanup while the preparation downloads: the preparation is aborted, and the stop answers
// only once the launcher thread has ended, so nothing of the launch writes any more when the folders go.
TEST_F(LaunchFixture, StoppingDuringThePreparationWaitsForTheLauncherThread) {
  std::set<std::string> objects;
  for (const auto& file : mirror_.asset_files()) objects.insert(file.url_path);
  auto held = std::make_shared<std::promise<void>>();
  auto gate = std::make_shared<std::promise<void>>();
  const std::shared_future<void> release = gate->get_future().share();
  struct Open {  // the mirror's held requests go on once the test is over, whatever happened
    std::shared_ptr<std::promise<void>> gate;
    ~Open() { gate->set_value(); }
  } open{gate};
  auto once = std::make_shared<std::once_flag>();
  mirror_.on_request([objects, held, once, release](const std::string& path) {
    if (!objects.contains(path)) return;
    std::call_once(*once, [&held] { held->set_value(); });
    (void)release.wait_for(std::chrono::seconds(60));
  });

  ASSERT_TRUE(launch(payload()).has_value());
  ASSERT_EQ(held->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const bool stopped = testsupport::run_on(
      core::shared_runtime().executor(),
      game::stop_launches_and_wait(*slot_, launches_, core::real_clock(), std::chrono::seconds(30)));
  EXPECT_TRUE(stopped);
  for (const auto& launch : launches_) EXPECT_TRUE(mcl::launch_ended(launch).is_cancelled());

  ASSERT_TRUE(wait_for_event("minecraft-game-closed"));
  EXPECT_EQ(app_->events("minecraft-game-closed")[0]["code"], 1);
  EXPECT_TRUE(app_->events("minecraft-game-started").empty());
  EXPECT_THAT(page_log(), AllOf(HasSubstr("Minecraft kill\n"), HasSubstr("Launch aborted\n")));
  EXPECT_TRUE(wait_slot_free());
}

TEST_F(LaunchFixture, ThePlayersMemoryIsCheckedAgainJustBeforeTheGame) {
  memory_readings({{32.0, 20.0}, {32.0, 3.5}});
  ASSERT_TRUE(launch(payload()).has_value());
  ASSERT_TRUE(wait_for_event("minecraft-game-closed"));
  const std::string log = page_log();
  EXPECT_THAT(log, HasSubstr("[Launcher] Mémoire : 3 Go réglés, 2 Go alloués pour ce lancement"));
  // The lowered heap comes after the launcher's own; the Java runtime takes the last one.
  const auto first = log.find("JVM -Xmx3072M");
  const auto lowered = log.find("JVM -Xmx2048M");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(lowered, std::string::npos);
  EXPECT_LT(first, lowered);
}

TEST_F(LaunchFixture, APreloadStopsOnceTheFilesAreReady) {
  Json request = payload();
  request["preloadOnly"] = true;
  ASSERT_TRUE(launch(request).has_value());
  ASSERT_TRUE(wait_for_event("minecraft-download-complete"));
  ASSERT_TRUE(wait_slot_free());
  const auto complete = app_->events("minecraft-download-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["preload"], true);
  EXPECT_THAT(app_->names(), AllOf(Not(Contains("minecraft-game-started")), Not(Contains("window:hide")),
                                   Not(Contains("minecraft-game-closed"))));
  EXPECT_THAT(perf_->calls(), Contains("end session-1 {\"preload\":true}"));
  EXPECT_THAT(running_.snapshot(), IsEmpty());
}

TEST_F(LaunchFixture, EachRefusalAnswersFreesTheSlotAndRecordsItself) {
  struct Case {
    const char* what;
    std::function<void(LaunchFixture&, Json&)> arrange;
    std::string error;
    std::size_t auth_errors;
    std::string recorded = {};  // the text recorded, when not the error itself (a coded refusal)
  };
  const Case cases[] = {
      {"no account", [](LaunchFixture& f, Json&) { f.account_refusal = app::no_account_for_launch(); },
       "Aucun compte Microsoft connecte - veuillez vous connecter avec Microsoft", 1,
       "NO_ACCOUNT|Aucun compte Microsoft connecte - veuillez vous connecter avec Microsoft"},
      {"unreadable account",
       [](LaunchFixture& f, Json&) {
         f.account_refusal = app::CommandError::text("compte Microsoft incomplet: missing field `meta`");
       },
       "compte Microsoft incomplet: missing field `meta`", 0},
      {"not whitelisted",
       [](LaunchFixture& f, Json&) {
         f.config_reply = instance_validation::ConfigReply{
             200, R"({"instances":[{"id":"survie","whitelist_active":true,"whitelist":["someone"]}]})"};
       },
       "Vous n'êtes pas sur la whitelist de cette instance.", 1,
       "NOT_WHITELISTED|Vous n'êtes pas sur la whitelist de cette instance."},
      {"maintenance",
       [](LaunchFixture& f, Json&) {
         f.config_reply = instance_validation::ConfigReply{
             200, R"({"instances":[{"id":"survie","maintenance":{"active":true,"message":"Retour a 18h"}}]})"};
       },
       "Retour a 18h", 1, "MAINTENANCE|Retour a 18h"},
      {"no launch token",
       [](LaunchFixture& f, Json&) { f.token_failure = "Reponse backend sans token"; }, "Reponse backend sans token",
       0},
      {"bad data folder", [](LaunchFixture&, Json& p) { p["instanceConfig"]["dataDirectory"] = "../x"; },
       "Nom de dossier de données invalide", 0},
      {"bad instance name", [](LaunchFixture&, Json& p) { p["instanceConfig"]["name"] = "Sur/vie"; },
       "invalid instance name: Sur/vie", 0},
      {"no application folder", [](LaunchFixture& f, Json&) { f.app_data_failure = "unknown path"; },
       "app_data_dir: unknown path", 0},
  };
  for (const auto& c : cases) {
    account_refusal.reset();
    config_reply = instance_validation::ConfigReply{200, "{}"};
    token_failure.reset();
    app_data_failure.reset();
    app_->sent.clear();
    Json request = payload();
    c.arrange(*this, request);
    const auto calls_before = perf_->calls().size();
    auto reply = launch(request);
    ASSERT_TRUE(reply.has_value()) << c.what;
    EXPECT_EQ(*reply, (Json{{"success", false}, {"error", c.error}})) << c.what;
    EXPECT_FALSE(slot_->busy) << c.what;
    EXPECT_EQ(app_->events("minecraft-auth-error").size(), c.auth_errors) << c.what;
    EXPECT_THAT(app_->names(), Not(Contains("minecraft-log-reset"))) << c.what;
    const auto calls = perf_->calls();
    ASSERT_GE(calls.size(), calls_before + 3) << c.what;
    const std::string recorded = c.recorded.empty() ? c.error : c.recorded;
    EXPECT_EQ(calls[calls.size() - 2], "mark launchError " + (Json{{"message", recorded}}).dump()) << c.what;
    EXPECT_EQ(calls.back(), "end session-1 {\"failed\":true}") << c.what;
  }
  EXPECT_EQ(mirror_.file_requests(), 0u) << "no refused launch downloads anything";
  EXPECT_FALSE(fs::exists(data() / "instances" / "Sur")) << "a refused name creates nothing";
}

TEST_F(LaunchFixture, AFailedServerPackArchiveRejectsTheCall) {
  fs::create_directories(instance() / ".corvan-nexo" / "survie" / "pack.zip");  // a folder where the archive goes
  Json request = payload();
  request["instanceConfig"]["resource_packs"] = Json::array(
      {{{"name", "nexo-survie.zip"}, {"managed_by", "nexo"}, {"forced", true}, {"sha1", std::string(40, 'a')}}});
  config_reply = instance_validation::ConfigReply{
      200, Json{{"instances", {{{"id", "survie"}, {"resource_packs", request["instanceConfig"]["resource_packs"]}}}}}
               .dump()};
  auto reply = launch(request);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), app::CommandError::text("Archive du pack Nexo invalide."));
  EXPECT_FALSE(slot_->busy);
  EXPECT_THAT(perf_->calls(), Not(Contains(::testing::StartsWith("end session-1"))))
      << "the perf session stays open";
}

}  // namespace
}  // namespace game_testing
