// The game launch road end to end: the launcher program under a private virtual display, a page of its front
// end (served by the loopback backend) that restores the player's session and launches the game through the
// bridge, the loopback mirror of the game's services whose client jar is the fake game (real Java 17), and the
// loopback backend answering the server's configuration, the launch token and the heartbeat.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "platform/protect/protect.hpp"
#include "src/game/stored_account.hpp"
#include "src/store/store.hpp"
#include "tests/src/backend/sample_account.hpp"
#include "tests/src/shell/e2e_harness.hpp"
#include "tests/src/shell/x11_probe.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/mc_mirror.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Contains;
using testing::HasSubstr;
using testing::Not;
using testsupport::eventually;
using testsupport::FakeBackend;
using testsupport::LauncherProcess;
using testsupport::ScriptedReply;
using namespace std::chrono_literals;

// Ten minutes in milliseconds, as text because it goes into environment variables. It is well
// beyond the 120 s that wait_for_report() allows by default, so neither the watchdog nor the
// fallback falls due during such a wait.
const std::string kNever = "600000";

// The front end: reports every game event it hears, numbered in arrival order, then runs the steps of its query
// one after the other: [report kind, command, arguments, event to wait for first (optional), how many of it].
constexpr const char* kFrontPage = R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>front</title></head>
<body><script>
(async function () {
  var ipc = window.__CORV_IPC__;
  var seq = 0;
  var seen = {};
  function report(kind, data) {
    return fetch('/report', {method: 'POST', body: JSON.stringify({kind: kind, seq: seq++, data: data === undefined ? null : data})});
  }
  async function call(command, args) {
    try { return {ok: true, value: await ipc.invoke(command, args)}; }
    catch (refusal) { return {ok: false, error: String(refusal)}; }
  }
  ['minecraft-log-reset', 'minecraft-download-progress', 'minecraft-log', 'minecraft-download-complete',
   'minecraft-game-started', 'minecraft-game-closed', 'minecraft-download-error', 'minecraft-auth-error'
  ].forEach(function (name) {
    ipc.listen(name, function (e) {
      seen[name] = (seen[name] || 0) + 1;
      report('event', {event: name, payload: e.payload});
    });
  });
  function waitFor(name, count) {
    return new Promise(function (resolve) {
      (function poll() { if ((seen[name] || 0) >= count) resolve(); else setTimeout(poll, 20); })();
    });
  }
  await call('frontend_ready', {});
  var steps = JSON.parse(new URLSearchParams(location.search).get('steps') || '[]');
  for (var i = 0; i < steps.length; i++) {
    var s = steps[i];
    if (s[3]) await waitFor(s[3], s[4] || 1);
    await report(s[0], await call(s[1], s[2]));
  }
  await report('done', null);
})();
</script></body></html>)HTML";

// Builds one entry of the list that the page runs. The count is the total heard since the page
// loaded, not since the previous step: step("second", ..., "minecraft-game-started", 2) waits for
// the second start of the whole test.
json step(std::string kind, std::string command, json args = json::object(), std::string after = {},
          int count = 1) {
  json s = json::array({kind, command, args});
  // Without an event the array ends after three items. The page then finds nothing at index 3 and
  // runs the step at once.
  if (!after.empty()) {
    s.push_back(after);
    s.push_back(count);
  }
  return s;
}

// The processes whose working directory is `folder` (the game runs in its instance folder).
std::vector<pid_t> processes_in(const fs::path& folder) {
  // Reads the cwd link of each process under /proc. The link holds a resolved path and is compared
  // as it stands, so the folder has to be given without symbolic links in it.
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only the entries of /proc that are named by digits are processes.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code link_error;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_error);
    // A process may end during the scan or belong to another user. Its link then cannot be read
    // and it is passed over.
    if (!link_error && cwd == folder) out.push_back(static_cast<pid_t>(std::stoi(name)));
  }
  return out;
}

// Joins the launcher process, its front page, the loopback backend and the game mirror. A test
// seeds the player, prepares the servers, and passes start() a list of steps that the page carries
// out through the bridge. The page posts each result and event back to the backend, and the
// helpers rebuild the course of the launch from those recorded requests. Since nothing else tells
// a test where the launcher is, it waits for the "done" report before it checks the results.
class GameEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The display comes first: the probe connects to it by name, and the launcher is later given
    // the same name.
    ASSERT_TRUE(display.started()) << "Xvfb did not start";
    probe = std::make_unique<testsupport::X11Probe>(display.name());
    ASSERT_TRUE(probe->connected());
    backend.set_front_page(kFrontPage);
    backend.route("POST", "/report", [this](const testsupport::RecordedRequest& request) {
      auto report = json::parse(request.body, nullptr, false);
      // Parsed without exceptions: a body that is not JSON gives a value that is no object, and is
      // ignored.
      if (report.is_object() && report["kind"] == "launch" && !launch_replied_set_) {
        // A promise can be fulfilled only once and throws the second time, so the flag lets only
        // the first "launch" report through.
        launch_replied_set_ = true;
        launch_replied_.set_value();
      }
      return ScriptedReply(204);
    });
    // The page and the report route are in place before the server starts to answer.
    ASSERT_TRUE(backend.start());
    ASSERT_TRUE(mirror.start());
  }

  // Static because it supplies the initializer of mirror. The fake game takes the place of the
  // client jar, so the launcher downloads and starts it like a real one.
  static testsupport::McMirror::Options mirror_options() {
    testsupport::McMirror::Options o;
    o.asset_objects = 20;
    o.client_jar = FAKE_GAME_JAR;
    return o;
  }

  // The signed-in player Steve: a Minecraft token good for an hour, a backend token for a week, staying connected.
  void seed_player() {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The claim counts in seconds, now + 604'800 for seven days, while the account's expiry
    // further down is in milliseconds.
    const std::string claims = R"({"exp":)" + std::to_string(now + 7 * 86400) + "}";
    // Three parts joined by dots. Only the middle one is computed, since it holds the expiry, and
    // the outer two are fixed.
    const std::string backend_token =
        "eyJhbGciOiJIUzI1NiJ9." +
        core::crypto::base64url_encode({reinterpret_cast<const std::uint8_t*>(claims.data()), claims.size()}) +
        ".c2ln";
    const auto data = LauncherProcess::app_data_dir(home.path());
    fs::create_directories(data);
    // The key file lies in the data folder itself, next to the store it protects.
    auto store = app::store::store_load(data / "ambervale.json", platform::make_key_file_data_protector(data));
    app::store::set_auth_value(store, "corv_token", backend_token, "token", std::nullopt);
    app::store::set_auth_value(store, "stay_connected", "true", "token", std::nullopt);
    app::store::create_account(store,
                               app::build_stored_microsoft_account(testsupport::sample_account(now * 1000 + 3'600'000)));
  }

  // Starts the launcher with its environment aimed at the loopback servers. emplace leaves an
  // existing key alone, so a variable passed by the test wins over the default set here.
  std::unique_ptr<LauncherProcess> start(const json& steps, std::map<std::string, std::string> env = {}) {
    env.emplace("AMBERVALE_TEST_FRONTEND_ORIGINS", backend.url(""));
    env.emplace("CORV_BACKEND_URL", backend.url(""));
    // The steps travel as JSON in the page's address, so they have to be encoded: quotes, braces
    // and accents would not survive otherwise.
    env.emplace("CORV_FRONTEND_URL", backend.url("/?steps=" + url_encode(steps.dump())));
    env.emplace("AMBERVALE_TEST_WATCHDOG_MS", kNever);
    env.emplace("AMBERVALE_TEST_FALLBACK_MS", kNever);
    // One variable carries the four addresses, separated by spaces.
    env.emplace("AMBERVALE_TEST_GAME_SERVICES", mirror.version_manifest_url() + " " + mirror.asset_object_base() + " " +
                                                    mirror.runtime_manifest_url() + " " + mirror.package_service_url());
    env.emplace("AMBERVALE_TEST_MEMORY_GB", "32:20");
    return std::make_unique<LauncherProcess>(LAUNCHER_TEST_PROGRAM, home.path(), display.name(), std::move(env));
  }

  // Percent-encodes byte by byte and keeps only letters, digits and - _ . ~ as they are. A space
  // becomes %20, and an é in UTF-8 becomes the two groups %C3%A9.
  static std::string url_encode(const std::string& text) {
    std::string out;
    // Unsigned, because isalnum is undefined for negative values, which the bytes of an accented
    // letter would be as a signed char.
    for (const unsigned char c : text) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
    return out;
  }

  // The page's instance configuration and player settings for the mirror's release.
  json launch_args(std::vector<std::string> env = {}, json instance_extra = json::object()) const {
    json jvm = json::array({"FAKE_GAME_MKDIR=saves"});
    for (auto& e : env) jvm.push_back(e);
    json instance = {{"id", "survie"},
                     {"name", "Survie"},
                     {"loadder", {{"minecraft_version", std::string(testsupport::McMirror::kRelease)}}},
                     {"url", mirror.custom_assets_url()}};
    // Replaces or adds top-level fields of the instance, such as the dataDirectory that some steps
    // set.
    instance.update(instance_extra);
    return {{"payload",
             {{"instanceConfig", instance},
              {"configClient",
               {{"java_config", {{"java_path", TEST_JAVA_EXECUTABLE}, {"java_memory", {{"min", 1}, {"max", 3}}},
                                 {"jvm_args", jvm}}}}}}}};
  }

  // Gathers the data of the reports of one kind, in the order the page made them. Each call reads
  // the backend's record afresh, so it can be repeated while the launcher is running.
  std::vector<json> reports(const std::string& kind) {
    std::vector<std::pair<long, json>> found;
    for (const auto& request : backend.requests("POST", "/report")) {
      auto report = json::parse(request.body, nullptr, false);
      if (report.is_object() && report["kind"] == kind) found.emplace_back(report["seq"].get<long>(), report["data"]);
    }
    // The page does not wait for its event reports to be delivered, so they may arrive out of
    // turn. The number that each one took when it was made restores the order.
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<json> out;
    for (auto& [seq, data] : found) out.push_back(std::move(data));
    return out;
  }
  // Polls until at least this many reports are in and gives false when the time runs out. The long
  // default leaves room for a whole launch with its download.
  bool wait_for_report(const std::string& kind, std::size_t count = 1, std::chrono::milliseconds timeout = 120s) {
    return eventually([&] { return reports(kind).size() >= count; }, timeout);
  }
  // The names of the game events the page heard, in order.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    for (const auto& e : reports("event")) out.push_back(e["event"]);
    return out;
  }
  // Joins the texts exactly as they came, with no separator added. The tests on line breaks rely
  // on that: a line that fails to end shows up glued to the next one.
  std::string page_log() {
    std::string out;
    for (const auto& e : reports("event")) {
      if (e["event"] == "minecraft-log") out += e["payload"]["text"].get<std::string>();
    }
    return out;
  }
  // A log file that does not exist gives an empty text, not an error.
  std::string whole_log() {
    std::ifstream in(LauncherProcess::app_data_dir(home.path()) / "logs" / "main.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Keeps the order of arrival and leaves out beats whose game_running is missing or not a
  // boolean.
  std::vector<bool> heartbeats() {
    std::vector<bool> out;
    for (const auto& beat : backend.requests("POST", "/api/launcher/heartbeat")) {
      auto body = json::parse(beat.body, nullptr, false);
      if (body.is_object() && body["game_running"].is_boolean()) out.push_back(body["game_running"]);
    }
    return out;
  }
  fs::path game_data() const { return home.path() / ".local/share/.AmbervaleMC Launcher"; }
  // The game's working directory as well, which is how processes_in() finds the running game.
  fs::path instance() const { return game_data() / "instances" / "Survie"; }

  // A test holds its launcher in a local variable, so the process object is gone before this
  // folder and the servers are taken down.
  testsupport::TempDir home;
  testsupport::VirtualDisplay display;
  std::unique_ptr<testsupport::X11Probe> probe;
  FakeBackend backend;
  testsupport::McMirror mirror{mirror_options()};
  // Each test gets a new fixture, so the promise is unused at its start.
  std::promise<void> launch_replied_;
  bool launch_replied_set_ = false;
};

// A played game from the page's command to the shown window; then a second launch while the game runs is
// refused, and quitting the launcher kills the game.
TEST_F(GameEndToEnd, ThePageLaunchesTheGameAndFollowsItToItsEnd) {
  // Seeded before start(), as the launcher restores the session from this store.
  seed_player();
  // The mirror holds the first download until the page has the launch's reply.
  std::shared_future<void> replied = launch_replied_.get_future().share();
  // Each request to the mirror waits here until the page has reported the launch's reply, which
  // shows that game_launch answers without waiting for the download. The 60 s limit lets a launch
  // that never replies fail the test instead of hanging it. The future is shared because many
  // requests wait on it.
  mirror.on_request([replied](const std::string&) { (void)replied.wait_for(60s); });

  // The steps cover two games. "installed" waits for the first one to close. "waiting" starts a
  // second game that keeps running, and "second" goes out only at the second start in total, so it
  // meets a launch that is surely in progress.
  const json steps = json::array(
      {step("restore", "session_restore"), step("launch", "game_launch", launch_args()),
       step("installed", "game_check_installed", {{"payload", launch_args()["payload"]["instanceConfig"]}},
            "minecraft-game-closed"),
       step("perf", "perf_get_sessions"),
       step("elsewhere", "game_check_installed",
            {{"payload", launch_args({}, {{"dataDirectory", "Empty"}})["payload"]["instanceConfig"]}}),
       step("waiting", "game_launch", launch_args({"FAKE_GAME_WAIT=1"})),
       step("second", "game_launch", launch_args(), "minecraft-game-started", 2)});
  // Given here, the value takes the place of the single pair from start(). The lower figure in its
  // second pair is what brings the heap down from 3 to 2 GB in the log checked below.
  auto launcher = start(steps, {{"AMBERVALE_TEST_MEMORY_GB", "32:20 32:3.5"}});
  // The page posts "done" after its last step, so every result is in by then. If it never comes,
  // the launcher's own output is shown.
  ASSERT_TRUE(wait_for_report("done")) << launcher->output();

  EXPECT_EQ(reports("restore").at(0)["value"]["status"], "valid");
  const json launch = reports("launch").at(0);
  ASSERT_EQ(launch["ok"], true) << launch;
  // Kept for comparison with the identifier in the closing event.
  const std::string launch_id = launch["value"]["data"]["launchId"];
  EXPECT_THAT(launch_id, testing::StartsWith("launch-"));

  // The first launch's events, in the order the page heard them.
  std::vector<std::string> names = event_names();
  const auto closed = std::find(names.begin(), names.end(), "minecraft-game-closed");
  // Has to stop the test, because the next line steps one past this position.
  ASSERT_NE(closed, names.end());
  // Cuts off the second game's events, which follow in the same list.
  names.erase(closed + 1, names.end());
  // Runs of the same event shrink to one, so hundreds of progress or log events do not hide the
  // order.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(names.front(), "minecraft-log-reset");
  // Position of the first event with this name. A missing event gives the list's length, which is
  // greater than the position of any event present, so it fails when it stands on the left of a
  // comparison.
  const auto at = [&names](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(at("minecraft-log-reset"), at("minecraft-download-progress"));
  EXPECT_LT(at("minecraft-download-progress"), at("minecraft-download-complete"));
  EXPECT_LT(at("minecraft-download-complete"), at("minecraft-game-started"));
  EXPECT_LT(at("minecraft-game-started"), at("minecraft-game-closed"));
  // The closing event is last after the cut, so the one before it is the last kind of event heard
  // during the game.
  EXPECT_EQ(names[names.size() - 2], "minecraft-log") << "the game's output comes before its end";
  for (const auto& e : reports("event")) {
    // Only the first closing event belongs to this launch identifier, so the loop stops there.
    if (e["event"] == "minecraft-game-closed") {
      EXPECT_EQ(e["payload"], json({{"launchId", launch_id}, {"code", 0}}));
      break;
    }
  }
  const std::string game_log = page_log();
  // The fake game prints the properties and arguments it received, so this shows both that the
  // token reached it and that it was masked on its way to the page.
  EXPECT_THAT(game_log, HasSubstr("PROP launcher.token=[masqué]"));
  EXPECT_THAT(game_log, HasSubstr("=[masqué]")) << "the access token among the game's arguments";
  EXPECT_THAT(game_log, Not(HasSubstr("launch-token")));
  EXPECT_THAT(game_log, Not(HasSubstr("mc-access-secret")));
  // The memory re-check lowered the heap the game sees: its last -Xmx wins.
  EXPECT_THAT(game_log, HasSubstr("[Launcher] Mémoire : 3 Go réglés, 2 Go alloués"));
  // 3 GB is written as 3072M and 2 GB as 2048M. Both options are passed, and the lowered one has
  // to come later to take effect.
  EXPECT_LT(game_log.find("JVM -Xmx3072M"), game_log.find("JVM -Xmx2048M"));

  // The first game created the saves folder and its download left the jar, so the instance now
  // counts as installed.
  EXPECT_EQ(reports("installed").at(0)["value"], json({{"success", true}, {"installed", true}}));
  // The tracer holds the launch: its checks, its download, the game's start, its end code.
  const json sessions = reports("perf").at(0)["value"]["data"];
  const auto session = std::find_if(sessions.begin(), sessions.end(), [](const json& s) { return s["type"] == "launch"; });
  ASSERT_NE(session, sessions.end()) << sessions;
  // The same end code 0 that the closing event carried.
  EXPECT_EQ((*session)["meta"], json({{"instance", "Survie"}, {"code", 0}}));
  std::vector<std::string> spans;
  for (const auto& span : (*session)["spans"]) spans.push_back(span["name"]);
  // Further spans may be recorded. These are the ones that have to be there.
  EXPECT_THAT(spans, testing::IsSupersetOf({"validation", "download", "spawn", "Re-vérif pré-launch", "JVM spawn"}));
  // The same instance under another data folder: the valid but empty place is reported as not
  // installed, without an error.
  EXPECT_EQ(reports("elsewhere").at(0)["value"], json({{"success", true}, {"installed", false}}));

  // The second game runs: a third launch is refused and changes nothing; the window is hidden.
  EXPECT_EQ(reports("second").at(0)["value"], json({{"success", false}, {"error", "Un lancement est deja en cours"}}));
  ASSERT_EQ(reports("waiting").at(0)["value"]["success"], true);
  // The game is recognized by its working directory, the instance folder. Finding it now gives the
  // later check for its absence a meaning.
  ASSERT_TRUE(eventually([&] { return !processes_in(instance()).empty(); }));
  // Polled, since the window is hidden at some point after the game has started.
  EXPECT_TRUE(eventually([&] { return !probe->viewable_window(launcher->pid()).has_value(); }))
      << "hidden while the game runs";

  // The heartbeat heard the first game start and end, then the second start.
  ASSERT_TRUE(eventually([&] {
    const auto beats = heartbeats();
    const auto first_true = std::find(beats.begin(), beats.end(), true);
    // Beats from before the game may say false as well, so the false that marks its end is looked
    // for only from the first true onward.
    return first_true != beats.end() && std::find(first_true, beats.end(), false) != beats.end() &&
           std::count(beats.begin(), beats.end(), true) >= 2;
  })) << testing::PrintToString(heartbeats());

  // Quitting kills the game.
  launcher->terminate();
  // An exit code of 0 shows that the launcher shut down in order, and the game has to be gone soon
  // after.
  EXPECT_EQ(launcher->wait(), 0);
  EXPECT_TRUE(eventually([&] { return processes_in(instance()).empty(); }, 10s)) << "the game outlived the launcher";

  // Read only once the process has ended, so the lines written while quitting are included.
  const std::string log = whole_log();
  EXPECT_THAT(log, HasSubstr("[game] launcher masque (Minecraft en cours)"));
  EXPECT_THAT(log, HasSubstr("[game] launcher re-affiche (Minecraft ferme)"));
  EXPECT_THAT(log, HasSubstr("[game] quit : arret du launch actif (kill JVM)"));
  EXPECT_THAT(log, HasSubstr("[game] slot de lancement relache"));
  EXPECT_THAT(log, Not(HasSubstr("launch-token")));
  EXPECT_THAT(log, Not(HasSubstr("mc-access-secret")));
  EXPECT_THAT(log, Not(HasSubstr("FAKE-GAME REPORT END"))) << "the game's output stays out of the log";
}

// A pack file the mirror cannot serve. One asset object: the page sees the failure and the preparation's verdict,
// each as a line of its own, and the game starts all the same.
TEST_F(GameEndToEnd, AMissingAssetObjectIsALineAndTheGameStarts) {
  seed_player();
  // Marked as failing before the launcher starts, so the first download already meets it.
  const auto missing = mirror.asset_files().front();
  mirror.fail(missing.url_path);
  // The last step is there for its wait: it holds back "done" until the game has closed, so the
  // whole log has been reported. Its own result is not looked at.
  const json steps = json::array({step("restore", "session_restore"), step("launch", "game_launch", launch_args()),
                                  step("after", "game_check_installed",
                                       {{"payload", launch_args()["payload"]["instanceConfig"]}},
                                       "minecraft-game-closed")});
  auto launcher = start(steps);
  ASSERT_TRUE(wait_for_report("done")) << launcher->output();
  // The command's reply says only that the launch began. Trouble with the download reaches the
  // page later, as events.
  ASSERT_EQ(reports("launch").at(0)["value"]["success"], true);

  const auto names = event_names();
  EXPECT_THAT(names, Contains("minecraft-game-started"));
  EXPECT_THAT(names, Not(Contains("minecraft-download-error")));
  const std::string log = page_log();
  // The line breaks at both ends are part of the check: the verdict may not share a line with
  // other output.
  EXPECT_THAT(log, HasSubstr("\n1 fichier(s) non critique(s) non telecharge(s), lancement poursuivi\n"));
  const auto reported = log.find(missing.url_path);
  ASSERT_NE(reported, std::string::npos) << log;
  // The left side finds the line break that opens the line with the path, the right side the
  // nearest break followed directly by "http error: ". If the message starts its own line, with
  // the break at 120 and the text at 121, both give 120. If it were stuck to the end of another
  // line, they would differ.
  EXPECT_EQ(log.rfind('\n', reported), log.rfind("\nhttp error: ", reported)) << "a line of its own";
  EXPECT_THAT(log, HasSubstr("Vérification de l'intégrité réussie\nLaunching with arguments "))
      << "the launcher's own lines each end where they end";

  launcher->terminate();
  EXPECT_EQ(launcher->wait(), 0);
}

// A library the mirror cannot serve ends the launch with its error, and the slot is free for the next launch.
TEST_F(GameEndToEnd, AMissingLibraryEndsTheLaunchAndFreesTheSlot) {
  seed_player();
  // The mirror goes on refusing this file, so the second launch below fails in the same way.
  mirror.fail(mirror.library_files().front().url_path);
  // "again" is sent after the first download error, when the slot has to be free. "second-end"
  // only waits for the second error, so that both failures are reported before "done".
  const json steps = json::array({step("restore", "session_restore"), step("launch", "game_launch", launch_args()),
                                  step("again", "game_launch", launch_args(), "minecraft-download-error"),
                                  step("second-end", "game_check_installed",
                                       {{"payload", launch_args()["payload"]["instanceConfig"]}},
                                       "minecraft-download-error", 2)});
  auto launcher = start(steps);
  ASSERT_TRUE(wait_for_report("done")) << launcher->output();
  // The launch was accepted, and its failure comes afterwards as an event.
  ASSERT_EQ(reports("launch").at(0)["value"]["success"], true);
  EXPECT_EQ(reports("again").at(0)["value"]["success"], true) << "the failed launch gave the slot back";

  std::vector<json> errors;
  for (const auto& e : reports("event")) {
    if (e["event"] == "minecraft-download-error") errors.push_back(e["payload"]);
  }
  // One error for each of the two launches. Stopping here also protects the access to errors[0].
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0]["error"].get<std::string>(), HasSubstr("1 fichier(s) critique(s) non telecharge(s)"));
  EXPECT_THAT(event_names(), Not(Contains("minecraft-game-started")));

  launcher->terminate();
  EXPECT_EQ(launcher->wait(), 0);
}

// Refusals from the page free the slot each time; a preload stops once the files are ready; a player signed out
// gets NO_ACCOUNT.
TEST_F(GameEndToEnd, RefusalsFreeTheSlotAndAPreloadStopsAfterPreparation) {
  seed_player();
  // Two single replies are lined up for the configuration. The first meets the "whitelist" launch:
  // its list is active but empty, so no player is on it. The second meets the "maintenance"
  // launch. Both name the id "survie" that launch_args() sends, and the launches after them get
  // the backend's usual answer.
  backend.reply_once("GET", "/api/launcher-client/config",
                     ScriptedReply(200, R"({"instances":[{"id":"survie","whitelist_active":true,"whitelist":[]}]})"));
  backend.reply_once("GET", "/api/launcher-client/config",
                     ScriptedReply(200, R"({"instances":[{"id":"survie","maintenance":{"active":true}}]})"));
  json preload = launch_args();
  preload["payload"]["preloadOnly"] = true;
  // Each launch follows directly on the refusal before it, so a slot that stayed taken would
  // change the next answer to "already in progress". The logout waits for the preload to complete,
  // so the account is not removed under a running preparation.
  const json steps = json::array(
      {step("restore", "session_restore"), step("whitelist", "game_launch", launch_args()),
       step("maintenance", "game_launch", launch_args()),
       step("folder", "game_launch", launch_args({}, {{"dataDirectory", "../x"}})),
       step("preload", "game_launch", preload),
       step("logout", "db_logout_user", json::object(), "minecraft-download-complete"),
       step("account", "game_launch", launch_args())});
  auto launcher = start(steps);
  ASSERT_TRUE(wait_for_report("done")) << launcher->output();

  EXPECT_EQ(reports("whitelist").at(0)["value"],
            json({{"success", false}, {"error", "Vous n'êtes pas sur la whitelist de cette instance."}}));
  EXPECT_EQ(reports("maintenance").at(0)["value"],
            json({{"success", false}, {"error", "Serveur en maintenance"}}));
  // The folder name is turned down before anything is prepared, and the preload after it still
  // gets the slot.
  EXPECT_EQ(reports("folder").at(0)["value"],
            json({{"success", false}, {"error", "Nom de dossier de données invalide"}}));
  // The reply is the same as for a full launch. That it stopped early is seen in the events below.
  EXPECT_EQ(reports("preload").at(0)["value"]["success"], true);
  EXPECT_EQ(reports("account").at(0)["value"],
            json({{"success", false},
                  {"error", "Aucun compte Microsoft connecte - veuillez vous connecter avec Microsoft"}}));

  std::vector<json> auth_errors;
  std::vector<json> complete;
  for (const auto& e : reports("event")) {
    if (e["event"] == "minecraft-auth-error") auth_errors.push_back(e["payload"]);
    if (e["event"] == "minecraft-download-complete") complete.push_back(e["payload"]);
  }
  // Whitelist, maintenance and missing account each send this event. The invalid folder name is
  // answered in the reply alone.
  ASSERT_EQ(auth_errors.size(), 3u);
  EXPECT_EQ(auth_errors[0]["code"], "NOT_WHITELISTED");
  EXPECT_EQ(auth_errors[0]["requiresReconnection"], false);
  EXPECT_EQ(auth_errors[1]["code"], "MAINTENANCE");
  EXPECT_EQ(auth_errors[2]["code"], "NO_ACCOUNT");
  // Of the three, only the missing account can be solved by signing in again, so only this one
  // asks the page for it.
  EXPECT_EQ(auth_errors[2]["requiresReconnection"], true);
  // The refused launches never got as far as a download, so the single completion is the
  // preload's, and its payload says so.
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0]["preload"], true);
  EXPECT_THAT(event_names(), Not(Contains("minecraft-game-started")));
  EXPECT_TRUE(fs::exists(game_data() / "versions" / std::string(testsupport::McMirror::kRelease)))
      << "the preload prepared the files";
  EXPECT_FALSE(fs::exists(home.path() / ".local/share/x")) << "a refused data folder is never made";

  launcher->terminate();
  EXPECT_EQ(launcher->wait(), 0);
}

}  // namespace
