// The road a front-end author follows with nothing but the README: scripts/dev-services starts the stand-ins over
// https (the README's example page as the backend's "/"), and the launcher runs with what the script printed: its
// front end and backend hosts, the sign-in services, the game's services and the Fabric metadata. The page restores
// the session, signs in, logs in on the backend, keeps the token, launches the Fabric instance "demo", follows the
// game to its end and quits through the close question. The launcher is the program's test build, given the
// printed settings through its environment, and trusts the development authority as the README has the machine do.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mc-launcher/minecraft/services.hpp"
#include "tests/src/shell/e2e_harness.hpp"
#include "tests/src/shell/x11_probe.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::eventually;
using testsupport::LauncherProcess;
using testsupport::TestCertificates;
using namespace std::chrono_literals;

const std::string kNever = "600000";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The example page of the README's "Writing a front end" section.
std::string readme_example() {
  const std::string readme = read_text(README_FILE);
  const auto section = readme.find("## Writing a front end");
  const auto start = readme.find("```html\n", section);
  const auto end = readme.find("```\n", start + 8);
  if (section == std::string::npos || start == std::string::npos || end == std::string::npos) return {};
  return readme.substr(start + 8, end - start - 8);
}

// scripts/dev-services in a child process, on ports the system picks, with the programs of this build; its output
// goes to a file. Ended with SIGTERM (the script hands its process over to the services' program).
class DevServices {
 public:
  DevServices(const fs::path& folder, const fs::path& page) : output_(folder / "dev-services.out") {
    std::vector<std::string> args = {"bash",   DEV_SERVICES_SCRIPT, folder.string(), "--first-port", "0",
                                     "--page", page.string(),       "--sign-in-at-once"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = {"DEV_SERVICES_BUILD=" DEV_SERVICES_BUILD, "DEV_SERVICES_PREBUILT=1"};
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      if (!entry.starts_with("DEV_SERVICES_")) env_text.emplace_back(entry);
    }
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, "bash", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~DevServices() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  DevServices(const DevServices&) = delete;
  DevServices& operator=(const DevServices&) = delete;

  // Waits for "ready"; the printed settings (NAME=value lines), or nothing when the services did not come up.
  std::map<std::string, std::string> settings() {
    if (pid_ <= 0) return {};
    const bool ready = eventually([&] { return output().find("\nready\n") != std::string::npos || ended(); }, 60s);
    if (!ready || output().find("\nready\n") == std::string::npos) return {};
    std::map<std::string, std::string> found;
    std::istringstream lines(output());
    for (std::string line; std::getline(lines, line);) {
      const auto equals = line.find('=');
      if (line.starts_with("AMBERVALE_") && equals != std::string::npos) {
        found[line.substr(0, equals)] = line.substr(equals + 1);
      }
    }
    return found;
  }
  std::string output() const { return read_text(output_); }

 private:
  bool ended() {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
  }

  fs::path output_;
  pid_t pid_ = -1;
};

class DevServicesRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = LauncherProcess::private_trust_store_unavailable()) GTEST_SKIP() << *why;
    ASSERT_TRUE(display.started()) << "Xvfb did not start";
    // The folder the README names: the certificate made by the same script dev-services would run.
    certificates = TestCertificates::make(folder.path());
    ASSERT_TRUE(certificates.has_value()) << "scripts/dev-certificate failed";
    const std::string page = readme_example();
    ASSERT_FALSE(page.empty()) << "no example page in the README";
    std::ofstream(folder.path() / "my-page.html") << page;
  }

  // The launcher's environment from the printed build settings.
  static std::map<std::string, std::string> launcher_env(std::map<std::string, std::string> s) {
    return {
        {"AMBERVALE_TEST_FRONTEND_HOSTS", s["AMBERVALE_FRONTEND_HOST"] + " " + s["AMBERVALE_FRONTEND_HOST_2"]},
        {"CORV_FRONTEND_URL", "https://" + s["AMBERVALE_FRONTEND_HOST"] + "/?road=1"},
        {"AMBERVALE_TEST_BACKEND_URLS",
         "https://" + s["AMBERVALE_BACKEND_HOST"] + " https://" + s["AMBERVALE_BACKEND_HOST_2"]},
        // The release program signs the front gate's request with its own device key.
        {"AMBERVALE_TEST_FRONT_SIGNER", "device"},
        {"AMBERVALE_TEST_MICROSOFT_BASE", s["AMBERVALE_MICROSOFT_AUTH_BASE"]},
        {"AMBERVALE_TEST_GAME_SERVICES",
         s["AMBERVALE_VERSION_MANIFEST_BASE"] + std::string(mcl::kVersionManifestPath) + " " +
             s["AMBERVALE_ASSET_OBJECTS_BASE"] + " " + s["AMBERVALE_JAVA_RUNTIME_MANIFEST_BASE"] +
             std::string(mcl::kRuntimeManifestPath) + " " + s["AMBERVALE_JAVA_PACKAGE_SERVICE_BASE"] +
             std::string(mcl::kPackageServicePath)},
        {"AMBERVALE_TEST_FABRIC_META_BASE", s["AMBERVALE_FABRIC_META_BASE"]},
        {"AMBERVALE_TEST_MEMORY_GB", "32:20"},
        {"AMBERVALE_TEST_CONSOLE", "1"},
        {"AMBERVALE_TEST_WATCHDOG_MS", kNever},
        {"AMBERVALE_TEST_FALLBACK_MS", kNever},
    };
  }

  // The page's console lines (copied to the program's output), in order.
  static std::vector<std::string> console(const LauncherProcess& launcher) {
    std::vector<std::string> lines;
    std::istringstream out(launcher.output());
    for (std::string line; std::getline(out, line);) {
      const auto at = line.find("CONSOLE LOG ");
      if (at != std::string::npos) lines.push_back(line.substr(at + 12));
    }
    return lines;
  }
  // The first console line that starts with `head`, or "".
  static std::string line_starting(const std::vector<std::string>& lines, const std::string& head) {
    for (const auto& line : lines) {
      if (line.starts_with(head)) return line;
    }
    return {};
  }

  testsupport::TempDir home;
  testsupport::TempDir folder;
  testsupport::VirtualDisplay display;
  std::optional<TestCertificates> certificates;
};

TEST_F(DevServicesRoad, TheReadmePageSignsInLaunchesTheFabricInstanceAndQuits) {
  DevServices services(folder.path(), folder.path() / "my-page.html");
  auto settings = services.settings();
  ASSERT_FALSE(settings.empty()) << services.output();
  // One stand-in answers for the four sign-in services; the launcher's test build has one setting for them.
  for (const char* name :
       {"AMBERVALE_XBOX_USER_AUTH_BASE", "AMBERVALE_XSTS_BASE", "AMBERVALE_MINECRAFT_SERVICES_BASE"}) {
    EXPECT_EQ(settings[name], settings["AMBERVALE_MICROSOFT_AUTH_BASE"]) << name;
  }

  LauncherProcess launcher(LAUNCHER_TEST_PROGRAM, home.path(), display.name(), launcher_env(settings), {},
                           certificates->trust_store);
  // Downloads, a Java start and a sign-in window on a loaded machine: the page quits by itself at the end.
  const auto status = launcher.wait(240s);
  ASSERT_TRUE(status.has_value()) << launcher.output() << "\n--- dev-services:\n" << services.output();
  const auto lines = console(launcher);
  const std::string all = launcher.output();
  EXPECT_EQ(*status, 0) << all;

  EXPECT_THAT(line_starting(lines, "frontend_ready -> "), HasSubstr(R"("success":true)")) << all;
  EXPECT_THAT(line_starting(lines, "session_restore -> "), HasSubstr(R"("status":"signed_out")")) << all;
  EXPECT_THAT(line_starting(lines, "auth_with_microsoft -> "), HasSubstr(R"("success":true)")) << all;
  EXPECT_THAT(line_starting(lines, "login_microsoft_account -> "), HasSubstr(R"("token":)")) << all;
  EXPECT_THAT(line_starting(lines, "sync_microsoft_account -> "), HasSubstr(R"({"success":true})")) << all;
  EXPECT_THAT(line_starting(lines, "game_launch -> "), HasSubstr(R"("launchId":"launch-)")) << all;
  EXPECT_NE(line_starting(lines, "progress: "), "") << all;
  EXPECT_NE(line_starting(lines, "minecraft-game-started: "), "") << all;
  // The profile's main class is the loader stand-in's, which starts the stand-in game; the game's lines reach the
  // page (several lines to an event: only the page's console copies them to the program's output).
  EXPECT_NE(line_starting(lines, "game: "), "") << all;
  EXPECT_THAT(all, HasSubstr("FAKE-LOADER fabric\n")) << all;
  EXPECT_THAT(all, HasSubstr("FAKE-GAME REPORT END\n")) << all;
  EXPECT_THAT(all, HasSubstr("PROP launcher.token=[masqué]\n")) << all;
  EXPECT_THAT(line_starting(lines, "minecraft-game-closed: "), HasSubstr(R"("code":0)")) << all;
  EXPECT_NE(line_starting(lines, "road done"), "") << all;
  // Nothing stored a close behaviour, so closing asked the page, whose answer "quit" ended the program.
  EXPECT_NE(line_starting(lines, "close-requested: {\"trayAvailable\":"), "") << all;

  const auto log = LauncherProcess::log_lines(home.path());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "[INFO] [boot] arret du launcher (code 0)");
}

}  // namespace
