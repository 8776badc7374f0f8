// The launcher as a front-end author meets it: the README's example page served over https from a loopback
// host built in as the front-end host, the same page from an origin that is not admitted, an address that is
// not valid, and the offline page's close button. The test authority is trusted the way the README says (the
// system's trust store), inside a mount namespace of the launcher's own so the machine's store is untouched.

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/shell/e2e_harness.hpp"
#include "tests/src/shell/x11_probe.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testsupport::eventually;
using testsupport::FakeFrontEnd;
using testsupport::LauncherProcess;
using testsupport::TestCertificates;
using namespace std::chrono_literals;

const std::string kNever = "600000";  // a delay no test waits for

// The example page of the README's "Writing a front end" section.
std::string readme_example() {
  std::ifstream in(README_FILE);
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  const auto section = readme.find("## Writing a front end");
  const auto start = readme.find("```html\n", section);
  const auto end = readme.find("```\n", start + 8);
  if (section == std::string::npos || start == std::string::npos || end == std::string::npos) return {};
  return readme.substr(start + 8, end - start - 8);
}

class FrontendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(display.started()) << "Xvfb did not start";
    probe = std::make_unique<testsupport::X11Probe>(display.name());
    ASSERT_TRUE(probe->connected());
  }

  // An https front end on loopback serving the README's example at "/", with a test certificate for 127.0.0.1
  // and localhost that the launcher trusts.
  void start_https_front_end() {
    if (auto why = LauncherProcess::private_trust_store_unavailable()) GTEST_SKIP() << *why;
    certificates = TestCertificates::make(certs.path());
    ASSERT_TRUE(certificates.has_value()) << "scripts/dev-certificate failed";
    const std::string example = readme_example();
    ASSERT_FALSE(example.empty()) << "no example page in the README";
    front.serve("/", example);
    ASSERT_TRUE(front.start(0, &*certificates));
  }

  std::unique_ptr<LauncherProcess> start(std::map<std::string, std::string> env, bool trusting = false) {
    return std::make_unique<LauncherProcess>(LAUNCHER_TEST_PROGRAM, home.path(), display.name(), std::move(env),
                                             std::vector<std::string>{},
                                             trusting ? std::optional(certificates->trust_store) : std::nullopt);
  }

  bool shown(LauncherProcess& p) { return probe->viewable_window(p.pid()).has_value(); }
  std::vector<std::string> log() { return LauncherProcess::log_lines(home.path()); }
  std::size_t count_logged(const std::string& line) {
    auto lines = log();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  std::size_t count_logged_starting(const std::string& head) {
    auto lines = log();
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(head); }));
  }
  std::string log_path() const {
    return (LauncherProcess::app_data_dir(home.path()) / "logs" / "main.log").string();
  }
  // Waits until the page's console (copied to the program's output) has shown `line`.
  bool console_shows(LauncherProcess& p, const std::string& line) {
    return eventually([&] { return p.output().find("CONSOLE LOG " + line) != std::string::npos; },
                      std::chrono::seconds(60));
  }

  // Waits for the window, then for the offline page to be drawn in it (light texts on a dark page).
  std::optional<unsigned long> offline_page_drawn(LauncherProcess& p) {
    std::optional<unsigned long> window;
    if (!eventually([&] { return (window = probe->viewable_window(p.pid())).has_value(); })) return std::nullopt;
    const bool drawn = eventually([&] {
      auto shot = probe->capture(*window);
      return shot && shot->bright > 500 && shot->distinct_rows > 40;
    });
    return drawn ? window : std::nullopt;
  }

  // Clicks the offline page's close button (top right of its title bar) and waits for the close dialog, which
  // dims the page behind it.
  bool close_dialog_opened(unsigned long window) {
    const auto size = probe->size(window);
    const auto before = probe->capture(window);
    if (!size || !before || !probe->click(window, size->first - 23, 18)) return false;
    return eventually([&] {
      auto now = probe->capture(window);
      return now && now->bright * 10 < before->bright * 8;
    });
  }

  testsupport::TempDir home;
  testsupport::TempDir certs;
  testsupport::VirtualDisplay display;
  std::unique_ptr<testsupport::X11Probe> probe;
  std::optional<TestCertificates> certificates;
  FakeFrontEnd front;
};

TEST_F(FrontendTest, TheReadmeExampleServedFromTheBuiltInHttpsHostCallsCommands) {
  start_https_front_end();
  if (IsSkipped()) return;
  // The front-end host is given the way the build settings give it; the program loads https://<host>/.
  const std::string host = "127.0.0.1:" + std::to_string(front.port());
  auto launcher = start({{"AMBERVALE_TEST_FRONTEND_HOSTS", host},
                         {"AMBERVALE_TEST_CONSOLE", "1"},
                         {"AMBERVALE_TEST_WATCHDOG_MS", kNever},
                         {"AMBERVALE_TEST_FALLBACK_MS", kNever}},
                        true);

  ASSERT_TRUE(console_shows(*launcher, R"(frontend_ready -> {"success":true})")) << launcher->output();
  ASSERT_TRUE(console_shows(*launcher,
                            R"(bridge_ping -> {"ok":true,"source":"corv-shell","echo":{"hello":"launcher"}})"))
      << launcher->output();
  EXPECT_TRUE(eventually([&] { return shown(*launcher); }));

  // One line on stderr says where the log is; nothing was refused or warned about.
  EXPECT_THAT(launcher->output(), testing::HasSubstr("[boot] journal : " + log_path() + "\n"));
  EXPECT_EQ(count_logged_starting("[WARN] [ipc]"), 0u);
  EXPECT_EQ(count_logged_starting("[WARN] [boot]"), 0u);
}

TEST_F(FrontendTest, FromAnOriginThatIsNotAdmittedCallsAreRefusedAndTheLogSaysSoOnce) {
  start_https_front_end();
  if (IsSkipped()) return;
  const std::string host = "127.0.0.1:" + std::to_string(front.port());
  const std::string other_origin = "https://localhost:" + std::to_string(front.port());
  // The same page in the main window and in a second window: every call is refused, each pair of command and
  // origin is written once.
  auto launcher = start({{"AMBERVALE_TEST_FRONTEND_HOSTS", host},
                         {"CORV_FRONTEND_URL", other_origin + "/"},
                         {"AMBERVALE_TEST_EXTRA_WINDOW_URL", other_origin + "/"},
                         {"AMBERVALE_TEST_CONSOLE", "1"},
                         {"AMBERVALE_TEST_WATCHDOG_MS", kNever},
                         {"AMBERVALE_TEST_FALLBACK_MS", kNever}},
                        true);

  const std::string warning = "[boot] le front end " + other_origin +
                              " n est pas une origine admise : ses commandes seront refusees";
  ASSERT_TRUE(eventually([&] {
    const std::string out = launcher->output();
    std::size_t refusals = 0;
    for (auto at = out.find("refused: \"Command "); at != std::string::npos; at = out.find("refused: \"Command ", at + 1)) {
      ++refusals;
    }
    return refusals >= 4;  // two commands, two pages
  }, std::chrono::seconds(60))) << launcher->output();
  EXPECT_THAT(launcher->output(), testing::HasSubstr(R"(frontend_ready refused: "Command frontend_ready not allowed by ACL")"));
  EXPECT_THAT(launcher->output(), testing::HasSubstr(R"(bridge_ping refused: "Command bridge_ping not allowed by ACL")"));

  EXPECT_EQ(count_logged("[WARN] " + warning), 1u);
  EXPECT_THAT(launcher->output(), testing::HasSubstr(warning + "\n"));
  std::vector<std::string> refusals;
  for (const auto& line : log()) {
    if (line.starts_with("[WARN] [ipc]")) refusals.push_back(line);
  }
  // Whichever window called first is named. The page's listen() asks first, and is refused too.
  EXPECT_THAT(refusals,
              testing::UnorderedElementsAre(
                  testing::StartsWith("[WARN] [ipc] appel refuse : commande plugin:event|listen depuis " + other_origin + " ("),
                  testing::StartsWith("[WARN] [ipc] appel refuse : commande frontend_ready depuis " + other_origin + " ("),
                  testing::StartsWith("[WARN] [ipc] appel refuse : commande bridge_ping depuis " + other_origin + " (")));
  EXPECT_FALSE(shown(*launcher)) << "a refused frontend_ready shows nothing";
}

TEST_F(FrontendTest, AnInvalidAddressIsSaidAtStartAndTheOfflinePageShowsInstead) {
  auto launcher = start({{"CORV_FRONTEND_URL", "zzz sans schema zzz"},
                         {"AMBERVALE_TEST_WATCHDOG_MS", "300"},
                         {"AMBERVALE_TEST_FALLBACK_MS", kNever}});
  const std::string warning = "[boot] CORV_FRONTEND_URL n est pas une adresse http(s) valide : page hors ligne";
  ASSERT_TRUE(offline_page_drawn(*launcher).has_value()) << launcher->output();
  EXPECT_THAT(launcher->output(), testing::HasSubstr(warning + "\n"));
  EXPECT_EQ(count_logged("[WARN] " + warning), 1u);
  EXPECT_THAT(launcher->output(), testing::Not(testing::HasSubstr("zzz sans schema zzz")));
}

TEST_F(FrontendTest, WithNothingStoredAndNoTrayHostTheCloseButtonThenQuitEndsTheProgram) {
  auto launcher = start({{"CORV_FRONTEND_URL", "zzz sans schema zzz"},
                         {"AMBERVALE_TEST_WATCHDOG_MS", "300"},
                         {"AMBERVALE_TEST_FALLBACK_MS", kNever}});
  const auto window = offline_page_drawn(*launcher);
  ASSERT_TRUE(window.has_value()) << launcher->output();

  // The title bar's close button asks; the dialog's first choice, "Quitter", has the focus.
  ASSERT_TRUE(close_dialog_opened(*window)) << launcher->output();
  ASSERT_TRUE(probe->press_key(*window, "Return"));
  EXPECT_EQ(launcher->wait(), 0) << launcher->output();
  // The choice was not remembered.
  std::ifstream store(LauncherProcess::app_data_dir(home.path()) / "ambervale.json");
  std::stringstream text;
  text << store.rdbuf();
  EXPECT_THAT(text.str(), testing::Not(testing::HasSubstr("close_behavior")));
}

TEST_F(FrontendTest, WithATrayHostTheCloseDialogCanKeepTheProgramRunningInTheTray) {
  auto launcher = start({{"CORV_FRONTEND_URL", "zzz sans schema zzz"},
                         {"AMBERVALE_TEST_TRAY_HOST", "1"},
                         {"AMBERVALE_TEST_WATCHDOG_MS", "300"},
                         {"AMBERVALE_TEST_FALLBACK_MS", kNever}});
  const auto window = offline_page_drawn(*launcher);
  ASSERT_TRUE(window.has_value()) << launcher->output();

  // The second choice, "Garder dans la zone de notification", hides the window and the program runs on.
  ASSERT_TRUE(close_dialog_opened(*window)) << launcher->output();
  ASSERT_TRUE(probe->press_key(*window, "Tab"));
  ASSERT_TRUE(probe->press_key(*window, "Return"));
  EXPECT_TRUE(eventually([&] { return !shown(*launcher); })) << launcher->output();
  EXPECT_TRUE(launcher->running());
}

}  // namespace
