// The launcher program updating itself at start-up, end to end: a copy of the program in a folder of its own,
// a loopback update server offering a signed newer program, and the restart that starts the new file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/src/shell/e2e_harness.hpp"
#include "tests/src/update/program_files.hpp"
#include "tests/support/minisign_signer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_server_fake.hpp"

namespace {

using testing::HasSubstr;
using testsupport::LauncherProcess;

TEST(SelfUpdateEndToEnd, AnUpdateFoundAtStartUpIsInstalledAndTheNewProgramStarts) {
  testsupport::VirtualDisplay display;
  ASSERT_TRUE(display.started()) << "Xvfb did not start";
  testsupport::TempDir home;
  testsupport::TempDir install;
  const auto program = install / "AmbervaleMC";
  std::filesystem::copy_file(LAUNCHER_TEST_PROGRAM, program);
  const auto mode = std::filesystem::status(program).permissions();

  // The "new version": a small program of its own that says it started and ends with 42.
  const std::string package = testsupport::probe_program();
  testsupport::MinisignSigner signer;
  testsupport::UpdateServerFake updates;
  updates.put_package("AmbervaleMC-99.0.0", package);
  ASSERT_TRUE(updates.start());
  updates.set_feed({{"version", "99.0.0"},
                    {"notes", "Tout neuf"},
                    {"platforms", {{"linux-x86_64", {{"url", updates.package_url("AmbervaleMC-99.0.0")},
                                                     {"signature", signer.sign(package)}}}}}});

  LauncherProcess launcher(program, home.path(), display.name(),
                           {{"AMBERVALE_TEST_UPDATE_FEED", updates.feed_url()},
                            {"AMBERVALE_TEST_UPDATE_PUBKEY", signer.public_key_setting()},
                            {"AMBERVALE_TEST_WATCHDOG_MS", "600000"},
                            {"AMBERVALE_TEST_FALLBACK_MS", "600000"}},
                           {"--hidden"});
  const auto status = launcher.wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << launcher.output();
  // The process that ended is the new program, started in place of the old one with the same arguments.
  EXPECT_EQ(*status, 42) << launcher.output();
  EXPECT_THAT(launcher.output(), HasSubstr("update probe started: --hidden"));
  EXPECT_EQ(testsupport::read_bytes(program), package);
  EXPECT_EQ(std::filesystem::status(program).permissions(), mode);
  std::vector<std::string> entries;
  for (const auto& entry : std::filesystem::directory_iterator(install.path())) {
    entries.push_back(entry.path().filename());
  }
  EXPECT_THAT(entries, testing::ElementsAre("AmbervaleMC"));

  const auto log = LauncherProcess::log_lines(home.path());
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line.ends_with("mise a jour disponible au demarrage : telechargement");
  }));
  EXPECT_EQ(updates.count("/packages/AmbervaleMC-99.0.0"), 1u);
}

}  // namespace
