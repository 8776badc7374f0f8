// The launcher as installed: `cmake --install` into a folder of the build (nothing from the build folder, a
// valid desktop entry naming the installed program, the icon), the Debian package made from the same rules
// (the same files, its control fields, dependencies that resolve), the installed program's first words, and
// start at login naming the program where it is installed.

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process/process.hpp"
#include "tests/src/shell/e2e_harness.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testsupport::eventually;
using testsupport::LauncherProcess;

const fs::path kPrefix = INSTALLED_PREFIX;
const std::string kDesktopEntry = "share/applications/com.corvantide.ambervale.desktop";
const std::set<std::string> kInstalledFiles = {
    "bin/AmbervaleMC",
    kDesktopEntry,
    "share/icons/hicolor/256x256/apps/com.corvantide.ambervale.png",
};

struct Run {
  int code = -1;
  std::string output;  // standard output
};

// Runs a tool with an argument list; its standard error is dropped.
Run run(std::string program, std::vector<std::string> arguments) {
  platform::ProcessSpec spec;
  spec.program = std::move(program);
  spec.arguments = std::move(arguments);
  spec.environment = platform::current_environment();
  spec.stdout_mode = platform::Stdio::Pipe;
  spec.stderr_mode = platform::Stdio::Null;
  auto child = platform::spawn(spec);
  if (!child) return {};
  Run r;
  const auto out = child->take_stdout();
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(out.get(), buffer, sizeof buffer)) > 0) r.output.append(buffer, static_cast<std::size_t>(n));
  auto code = child->wait();
  r.code = code ? *code : -1;
  return r;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of `key` in a desktop entry's text; empty when absent.
std::string entry_value(const std::string& entry, const std::string& key) {
  std::istringstream lines(entry);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return {};
}

// Regular files below `root`, as relative paths.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory()) files.insert(fs::relative(e.path(), root).string());
  }
  return files;
}

fs::path package_file() {
  for (const auto& e : fs::directory_iterator(PACKAGE_FOLDER)) {
    if (e.path().extension() == ".deb") return e.path();
  }
  return {};
}

std::string control_field(const fs::path& deb, const std::string& field) {
  auto r = run("dpkg-deb", {"--field", deb.string(), field});
  while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
  return r.output;
}

TEST(Install, LaysOutTheProgramItsDesktopEntryAndItsIconAndNothingElse) {
  EXPECT_EQ(files_below(kPrefix), kInstalledFiles);
  EXPECT_EQ(::access((kPrefix / "bin/AmbervaleMC").c_str(), X_OK), 0);

  const std::string entry = read_file(kPrefix / kDesktopEntry);
  auto validated = run("desktop-file-validate", {(kPrefix / kDesktopEntry).string()});
  EXPECT_EQ(validated.code, 0) << validated.output;
  EXPECT_EQ(entry_value(entry, "Exec"), (kPrefix / "bin/AmbervaleMC").string());
  EXPECT_EQ(entry_value(entry, "Type"), "Application");
  EXPECT_EQ(entry_value(entry, "Name"), "AmbervaleMC");
  EXPECT_EQ(entry_value(entry, "Icon"), "com.corvantide.ambervale");
  // The windows' class is the entry's name, so the desktop shows them under this entry and its icon.
  EXPECT_EQ(entry_value(entry, "StartupWMClass"), "com.corvantide.ambervale");
  // Nothing in it leads into the build folder (in which this test's prefix happens to lie).
  std::string outside_prefix = entry;
  for (auto at = outside_prefix.find(kPrefix.string()); at != std::string::npos;
       at = outside_prefix.find(kPrefix.string())) {
    outside_prefix.replace(at, kPrefix.string().size(), "<prefix>");
  }
  EXPECT_THAT(outside_prefix, testing::Not(HasSubstr(BUILD_FOLDER)));

  // The icon is the program's own 256 x 256 image, in the theme folder of its size.
  const std::string png = read_file(kPrefix / "share/icons/hicolor/256x256/apps/com.corvantide.ambervale.png");
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 256u);  // width and height of the image header
  EXPECT_EQ(be32(20), 256u);
  EXPECT_EQ(png, read_file(ICON_SOURCE));
}

TEST(DebianPackage, HoldsTheSameFilesAndDeclaresItsVersionAndDependencies) {
  const fs::path deb = package_file();
  ASSERT_FALSE(deb.empty()) << "no package in " << PACKAGE_FOLDER;
  EXPECT_EQ(deb.filename().string(),
            "ambervalemc_" + std::string(PROJECT_VERSION_TEXT) + "_" + control_field(deb, "Architecture") + ".deb");

  // The same files, below /usr.
  auto listing = run("dpkg-deb", {"--contents", deb.string()});
  ASSERT_EQ(listing.code, 0);
  std::set<std::string> packaged;
  std::istringstream lines(listing.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == 'd') continue;  // folders
    const auto path = line.substr(line.rfind(' ') + 1);
    ASSERT_TRUE(path.starts_with("./usr/")) << path;
    packaged.insert(path.substr(6));
  }
  EXPECT_EQ(packaged, kInstalledFiles);

  EXPECT_EQ(control_field(deb, "Package"), "ambervalemc");
  EXPECT_EQ(control_field(deb, "Version"), PROJECT_VERSION_TEXT);
  EXPECT_EQ(control_field(deb, "Architecture"), [] {
    auto arch = run("dpkg", {"--print-architecture"}).output;
    return arch.substr(0, arch.find('\n'));
  }());
  EXPECT_EQ(control_field(deb, "Section"), "games");
  EXPECT_THAT(control_field(deb, "Maintainer"), testing::MatchesRegex(".+ <.+@.+>"));
  const std::string depends = control_field(deb, "Depends");
  for (const char* needed : {"libwebkit2gtk-4.1-0", "libgtk-3-0", "libayatana-appindicator3-1", "libnotify4",
                             "libsecret-1-0", "ca-certificates"}) {
    EXPECT_THAT(depends, HasSubstr(needed));
  }

  // In the package the desktop entry names the program where the package puts it.
  testsupport::TempDir unpacked;
  ASSERT_EQ(run("dpkg-deb", {"--extract", deb.string(), unpacked.path().string()}).code, 0);
  EXPECT_EQ(entry_value(read_file(unpacked / "usr" / kDesktopEntry), "Exec"), "/usr/bin/AmbervaleMC");
  EXPECT_EQ(run("desktop-file-validate", {(unpacked / "usr" / kDesktopEntry).string()}).code, 0);
}

TEST(DebianPackage, ItsDependenciesResolveOnThisDebian) {
  const fs::path deb = package_file();
  ASSERT_FALSE(deb.empty());
  // A simulation: apt works out what installing it takes and changes nothing.
  auto simulated = run("apt-get", {"install", "--simulate", "--no-install-recommends", deb.string()});
  EXPECT_EQ(simulated.code, 0) << simulated.output;
  EXPECT_THAT(simulated.output, HasSubstr("Inst ambervalemc (" + std::string(PROJECT_VERSION_TEXT)));
}

class InstalledProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(display.started()) << "Xvfb did not start"; }

  testsupport::TempDir home;
  testsupport::VirtualDisplay display;
};

TEST_F(InstalledProgramTest, SaysWhereItsLogIsAndLogsThePackagesVersion) {
  const fs::path deb = package_file();
  ASSERT_FALSE(deb.empty());
  const std::string version = control_field(deb, "Version");
  // An address it cannot load: the program stays off the network.
  LauncherProcess launcher(kPrefix / "bin/AmbervaleMC", home.path(), display.name(),
                           {{"CORV_FRONTEND_URL", "hors ligne"}});
  const fs::path log = LauncherProcess::app_data_dir(home.path()) / "logs" / "main.log";
  ASSERT_TRUE(eventually([&] {
    auto lines = LauncherProcess::log_lines(home.path());
    return std::find(lines.begin(), lines.end(), "[INFO] demarrage AmbervaleMC v" + version) != lines.end();
  })) << launcher.output();
  ASSERT_TRUE(eventually([&] { return launcher.output().find("\n") != std::string::npos; }));
  const std::string first_line = launcher.output().substr(0, launcher.output().find('\n'));
  EXPECT_EQ(first_line, "[boot] journal : " + log.string());
  launcher.terminate();
  EXPECT_EQ(launcher.wait(), 0);
}

TEST_F(InstalledProgramTest, StartAtLoginStartsTheProgramFromWhereItIsInstalled) {
  // The program placed in a prefix of its own (the test build, whose front-end origins are loopback).
  testsupport::TempDir prefix;
  const fs::path program = prefix / "bin" / "AmbervaleMC";
  fs::create_directories(program.parent_path());
  fs::copy_file(LAUNCHER_TEST_PROGRAM, program);
  fs::permissions(program, fs::perms::owner_all);

  testsupport::FakeFrontEnd front;
  ASSERT_TRUE(front.start());
  LauncherProcess launcher(program, home.path(), display.name(),
                           testsupport::admitting_loaded_front_end({{"CORV_FRONTEND_URL", front.url("/?mode=login")}}));
  ASSERT_TRUE(front.wait_for_report("login")) << launcher.output();
  EXPECT_EQ(front.reports("login").front(),
            nlohmann::json({{"ok", true}, {"value", {{"success", true}, {"enabled", true}}}}));

  const std::string entry = read_file(home / ".config/autostart/com.corvantide.ambervale.desktop");
  EXPECT_EQ(entry_value(entry, "Exec"), program.string() + " --hidden");
}

}  // namespace
