// The launcher end to end: the program under a private virtual display, its front end on loopback.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/shell/e2e_harness.hpp"
#include "tests/src/shell/x11_probe.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using nlohmann::json;
using testsupport::eventually;
using testsupport::FakeFrontEnd;
using testsupport::LauncherProcess;
using namespace std::chrono_literals;

const std::string kNever = "600000";  // a delay no test waits for

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display.started()) << "Xvfb did not start";
    probe = std::make_unique<testsupport::X11Probe>(display.name());
    ASSERT_TRUE(probe->connected());
  }

  std::unique_ptr<LauncherProcess> start(std::map<std::string, std::string> env, std::vector<std::string> args = {}) {
    return std::make_unique<LauncherProcess>(LAUNCHER_TEST_PROGRAM, home.path(), display.name(),
                                             testsupport::admitting_loaded_front_end(std::move(env)), std::move(args));
  }

  bool shown(LauncherProcess& p) { return probe->viewable_window(p.pid()).has_value(); }
  std::vector<std::string> log() { return LauncherProcess::log_lines(home.path()); }
  bool logged(const std::string& line) {
    auto lines = log();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::size_t count_logged(const std::string& line) {
    auto lines = log();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  // The program's log, for a failure's message.
  std::string log_text() {
    std::string text;
    for (const std::string& line : log()) text += line + "\n";
    return text;
  }

  testsupport::TempDir home;
  testsupport::VirtualDisplay display;
  std::unique_ptr<testsupport::X11Probe> probe;
};

TEST_F(LauncherTest, TheWindowStaysHiddenUntilThePageReportsReadyThenShowsOnce) {
  FakeFrontEnd front;
  ASSERT_TRUE(front.start());
  auto launcher = start({{"CORV_FRONTEND_URL", front.url("/?mode=gate")},
                         {"AMBERVALE_TEST_WATCHDOG_MS", kNever},
                         {"AMBERVALE_TEST_FALLBACK_MS", kNever}});

  ASSERT_TRUE(front.wait_for_report("loaded")) << launcher->output();
  const auto loaded = front.reports("loaded").front();
  EXPECT_EQ(loaded["bridge"], "object");
  EXPECT_EQ(loaded["brand"], "undefined");  // the brand values are for the launcher's own pages only
  EXPECT_EQ(loaded["frontendUrl"], front.url("/?mode=gate"));
  // The page is loaded, and has not reported ready: the window is still hidden.
  ASSERT_TRUE(eventually([&] { return logged("[INFO] fenetre principale prete"); }));
  EXPECT_FALSE(shown(*launcher));

  front.open_gate();
  ASSERT_TRUE(front.wait_for_report("ready", 2));
  for (const auto& r : front.reports("ready")) EXPECT_EQ(r, json({{"ok", true}, {"value", {{"success", true}}}}));
  ASSERT_TRUE(eventually([&] { return shown(*launcher); }));
  // Reported twice, revealed once.
  EXPECT_EQ(count_logged("[INFO] bascule vers la fenetre principale"), 1u);

  // A command round trip through the dispatcher and the store.
  ASSERT_TRUE(front.wait_for_report("theme"));
  EXPECT_EQ(front.reports("theme").front(), json({{"ok", true}, {"value", {{"success", true}, {"data", "dark"}}}}));

  // A window event reaches the page: resizing the window tells whether it is maximised.
  const auto window = probe->viewable_window(launcher->pid());
  ASSERT_TRUE(window.has_value());
  probe->resize(*window, 1000, 700);
  ASSERT_TRUE(front.wait_for_report("event"));
  EXPECT_EQ(front.reports("event").back(), json({{"name", "window-maximized-changed"}, {"payload", false}}));

  // The setup step's lines, in order.
  EXPECT_THAT(log(), testing::IsSupersetOf({"[INFO] demarrage AmbervaleMC v1.0.17"}));
  std::vector<std::string> setup;
  for (const auto& line : log()) {
    if (line.find("demarrage AmbervaleMC") != std::string::npos || line.find("ecran de demarrage") != std::string::npos ||
        line.find("icones appliquees") != std::string::npos || line.find("fenetre principale prete") != std::string::npos) {
      setup.push_back(line);
    }
  }
  EXPECT_THAT(setup, testing::ElementsAre(
                         "[INFO] demarrage AmbervaleMC v1.0.17",
                         "[INFO] marque sans ecran de demarrage : la fenetre principale s affiche des que l interface "
                         "repond",
                         testing::StartsWith("[INFO] icones appliquees pour le theme "),
                         "[INFO] fenetre principale prete"));
}

// The program ends in its order while the page's calls keep coming: every task has ended and every thread of the
// program's own is joined before it exits, and no store write is cut short. (Built with LAUNCHER_SANITIZE, a use
// of anything after the shell is gone would end it with a report instead of the exit code.)
TEST_F(LauncherTest, QuittingEndsEveryTaskAndJoinsEveryThreadOfItsOwnBeforeTheProgramExits) {
  FakeFrontEnd front;
  ASSERT_TRUE(front.start());
  // The watchdog and the fallback are still waiting when the program quits: the quit ends them.
  auto launcher = start({{"CORV_FRONTEND_URL", front.url("/?mode=busy")},
                         {"AMBERVALE_TEST_EXIT_REPORT", "1"},
                         {"AMBERVALE_TEST_WATCHDOG_MS", kNever},
                         {"AMBERVALE_TEST_FALLBACK_MS", kNever}});
  ASSERT_TRUE(front.wait_for_report("ready")) << launcher->output();
  ASSERT_TRUE(eventually([&] { return logged("[INFO] fenetre principale prete"); }));
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(LauncherProcess::app_data_dir(home.path()) / "ambervale.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.find("busy19") != std::string::npos;
  })) << "the page's writes have begun";

  launcher->terminate();
  EXPECT_EQ(launcher->wait(), 0) << launcher->output();
  const std::string out = launcher->output();
  EXPECT_THAT(out, testing::HasSubstr("[exit] tasks still running: 0\n"));
  EXPECT_THAT(out, testing::HasSubstr("[exit] own threads still there: none\n"));
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("AddressSanitizer")));
  std::ifstream in(LauncherProcess::app_data_dir(home.path()) / "ambervale.json");
  EXPECT_FALSE(json::parse(in, nullptr, false).is_discarded()) << "the store file reads";
}

// A restart asked while the page's store writes are under way: the program starts again in place only once the
// writes it took are on disk and every task and thread of the run has ended, and the new start reads them back.
TEST_F(LauncherTest, ARestartStartsTheProgramAgainOnlyOnceTheStoreIsFlushedAndEveryTaskHasEnded) {
  FakeFrontEnd front;
  ASSERT_TRUE(front.start());
  auto launcher = start({{"CORV_FRONTEND_URL", front.url("/?mode=restart")},
                         {"AMBERVALE_TEST_EXIT_REPORT", "1"},
                         {"AMBERVALE_TEST_WATCHDOG_MS", kNever},
                         {"AMBERVALE_TEST_FALLBACK_MS", kNever}});
  ASSERT_TRUE(front.wait_for_report("again", 1, std::chrono::seconds(90))) << launcher->output();
  EXPECT_EQ(front.reports("again").front(), json({{"ok", true}, {"value", {{"success", true}, {"data", "19"}}}}));
  EXPECT_EQ(front.reports("loaded").size(), 2u);
  EXPECT_EQ(count_logged("[INFO] send-message: restart-app -> redemarrage de l'application"), 1u);
  EXPECT_TRUE(launcher->running()) << "the same process runs the new start";

  launcher->terminate();
  EXPECT_EQ(launcher->wait(), 0) << launcher->output();
  const std::string out = launcher->output();
  EXPECT_THAT(out, testing::HasSubstr("[restart] tasks still running: 0\n[restart] own threads still there: none\n"));
  EXPECT_THAT(out, testing::HasSubstr("[exit] tasks still running: 0\n"));
  EXPECT_THAT(out, testing::Not(testing::HasSubstr("AddressSanitizer")));
}

TEST_F(LauncherTest, WithoutAReadyReportTheWindowShowsAtTheForcedDeadline) {
  FakeFrontEnd front;
  ASSERT_TRUE(front.start());
  auto launcher = start({{"CORV_FRONTEND_URL", front.url("/?mode=silent")},
                         {"AMBERVALE_TEST_WATCHDOG_MS", kNever},
                         {"AMBERVALE_TEST_FALLBACK_MS", "1000"}});
  ASSERT_TRUE(front.wait_for_report("loaded")) << launcher->output();
  ASSERT_TRUE(eventually([&] { return shown(*launcher); })) << launcher->output();
  EXPECT_TRUE(logged("[WARN] bascule forcee apres 1000ms d ecran de demarrage"));
  EXPECT_EQ(count_logged("[INFO] bascule vers la fenetre principale"), 1u);

  // The end of the session ends the event loop, and the program with it, normally.
  launcher->terminate();
  EXPECT_EQ(launcher->wait(), 0);
}

TEST_F(LauncherTest, WithTheFrontEndDownTheOfflinePageShowsAndTheWindowReturnsWhenItComesBack) {
  const int port = FakeFrontEnd::free_port();
  ASSERT_GT(port, 0);
  const std::string front_url = "http://127.0.0.1:" + std::to_string(port) + "/?mode=ready";
  auto launcher = start({{"CORV_FRONTEND_URL", front_url},
                         {"AMBERVALE_TEST_WATCHDOG_MS", "1000"},
                         {"AMBERVALE_TEST_FALLBACK_MS", kNever}});

  ASSERT_TRUE(eventually([&] { return logged("[WARN] frontend non charge apres 1000ms -> page hors-ligne"); }))
      << launcher->output();
  ASSERT_TRUE(eventually([&] { return shown(*launcher); }));
  const auto window = probe->viewable_window(launcher->pid());
  ASSERT_TRUE(window.has_value());
  // The offline page is drawn: its texts are light on a dark page, spread over many rows.
  std::optional<testsupport::X11Probe::Shot> shot;
  ASSERT_TRUE(eventually([&] {
    shot = probe->capture(*window);
    return shot && shot->bright > 500 && shot->distinct_rows > 40;
  })) << "bright pixels: " << (shot ? shot->bright : 0) << ", rows: " << (shot ? shot->distinct_rows : 0);
  EXPECT_EQ(shot->width, 1280);
  EXPECT_EQ(shot->height, 800);

  // The front end comes back: the offline page's next attempt takes the window back to it.
  FakeFrontEnd front;
  ASSERT_TRUE(front.start(port));
  ASSERT_TRUE(front.wait_for_report("loaded", 1, std::chrono::seconds(90))) << launcher->output() << log_text();
  EXPECT_EQ(front.reports("loaded").front()["frontendUrl"], front_url);
  ASSERT_TRUE(front.wait_for_report("ready"));
  EXPECT_EQ(count_logged("[INFO] bascule vers la fenetre principale"), 1u);
}

TEST_F(LauncherTest, AHiddenStartStaysHiddenAndASecondStartRaisesTheWindow) {
  FakeFrontEnd front;
  ASSERT_TRUE(front.start());
  const std::map<std::string, std::string> env = {{"CORV_FRONTEND_URL", front.url("/?mode=silent")},
                                                  {"AMBERVALE_TEST_WATCHDOG_MS", "500"},
                                                  {"AMBERVALE_TEST_FALLBACK_MS", kNever}};
  auto launcher = start(env, {"--hidden"});
  ASSERT_TRUE(eventually([&] { return logged("[WARN] frontend non charge apres 500ms -> page hors-ligne"); }))
      << launcher->output();
  EXPECT_TRUE(logged("[INFO] demarrage automatique (--hidden) : pas d ecran de demarrage"));
  // The watchdog has loaded the offline page into the hidden window, which the offline page takes back to the
  // (reachable) front end; the window stays hidden throughout. On a busy machine the first load may still be
  // under way when the watchdog replaces it, so count only the loads from here on.
  const std::size_t loads_before = front.reports("loaded").size();
  ASSERT_TRUE(front.wait_for_report("loaded", loads_before + 1));
  EXPECT_FALSE(shown(*launcher));
  EXPECT_FALSE(logged("[INFO] bascule vers la fenetre principale"));

  auto second = start(env, {"--hidden"});
  EXPECT_EQ(second->wait(), 0);
  EXPECT_TRUE(launcher->running());
  ASSERT_TRUE(eventually([&] { return shown(*launcher); })) << launcher->output();
  EXPECT_TRUE(logged("[INFO] [boot] instance deja ouverte : remontee de la fenetre existante"));
  EXPECT_EQ(count_logged("[INFO] demarrage AmbervaleMC v1.0.17"), 1u);  // the second start never set up
}

TEST_F(LauncherTest, CallsFromACrossOriginFrameOrAnotherWindowAreRefused) {
  FakeFrontEnd front;
  ASSERT_TRUE(front.start());
  const std::string frame = "http://localhost:" + std::to_string(front.port()) + "/frame";
  auto launcher = start({{"CORV_FRONTEND_URL", front.url("/?mode=iframe&frame=" + frame)},
                         {"AMBERVALE_TEST_EXTRA_WINDOW_URL", front.url("/?mode=probe")},
                         {"AMBERVALE_TEST_WATCHDOG_MS", kNever},
                         {"AMBERVALE_TEST_FALLBACK_MS", kNever}});
  ASSERT_TRUE(front.wait_for_report("theme")) << launcher->output();
  EXPECT_EQ(front.reports("theme").front()["ok"], true);

  ASSERT_TRUE(front.wait_for_report("frame"));
  const auto from_frame = front.reports("frame").front();
  EXPECT_NE(from_frame["status"], 200);
  EXPECT_EQ(json::parse(from_frame["body"].get<std::string>()), "Command db_get_theme not allowed by ACL");

  ASSERT_TRUE(front.wait_for_report("probe"));
  EXPECT_EQ(front.reports("probe").front(), json({{"ok", false}, {"error", "Command db_get_theme not allowed by ACL"}}));
}

TEST_F(LauncherTest, AFreshStartLeavesNothingUnderTheDataAndCacheFoldersThatAnotherUserCanRead) {
  namespace fs = std::filesystem;
  const fs::path data = LauncherProcess::app_data_dir(home.path());
  const fs::path cache = home.path() / ".cache" / "com.corvantide.ambervale";
  // An older version left the cache folder open to others; the data folder is new.
  fs::create_directories(cache / "old");
  { std::ofstream(cache / "old" / "entry") << "x"; }
  for (const auto& p : {cache, cache / "old"}) fs::permissions(p, fs::perms(0755));
  fs::permissions(cache / "old" / "entry", fs::perms(0644));
  const mode_t mask_before = ::umask(022);  // the launcher must not rely on the mask it is given

  FakeFrontEnd front;
  ASSERT_TRUE(front.start());
  auto launcher = start({{"CORV_FRONTEND_URL", front.url("/?mode=storage")},
                         {"AMBERVALE_TEST_WATCHDOG_MS", kNever},
                         {"AMBERVALE_TEST_FALLBACK_MS", kNever}});
  ::umask(mask_before);
  ASSERT_TRUE(front.wait_for_report("stored")) << launcher->output();
  EXPECT_EQ(front.reports("stored").front(), json({{"ok", true}, {"value", {{"success", true}, {"data", "light"}}}}));
  launcher->terminate();
  EXPECT_EQ(launcher->wait(), 0);

  // What is checked is there: the store, the log, the web view's cookie jar and storage.
  for (const auto& p : {data / "ambervale.json", data / "logs" / "main.log", data / "webview" / "cookies.sqlite",
                        data / "webview" / "localstorage"}) {
    EXPECT_TRUE(fs::exists(p)) << p;
  }
  std::vector<std::string> open_to_others;
  std::size_t files = 0;
  for (const auto& top : {data, cache}) {
    const auto check = [&](const fs::path& p) {
      const auto status = fs::symlink_status(p);
      const auto mode = status.permissions() & fs::perms::all;
      if (fs::is_directory(status)) {
        if (mode != fs::perms(0700)) open_to_others.push_back(p.string());
      } else if (fs::is_regular_file(status)) {
        ++files;
        if (mode != fs::perms(0600)) open_to_others.push_back(p.string());
      } else {
        open_to_others.push_back("unexpected kind of entry: " + p.string());
      }
    };
    check(top);
    for (const auto& e : fs::recursive_directory_iterator(top)) check(e.path());
  }
  EXPECT_THAT(open_to_others, testing::IsEmpty());
  EXPECT_GT(files, 5u);
  EXPECT_EQ(count_logged("[WARN] [boot] droits d'acces restreints au seul utilisateur pour 3 element(s) des "
                         "dossiers de donnees et de cache"),
            1u);
}

}  // namespace
