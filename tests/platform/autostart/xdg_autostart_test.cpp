// The XDG autostart entry: its text passes desktop-file-validate, the desktop's own launcher (GIO) starts exactly
// the program with exactly "--hidden" even from an awkward folder, and enabling, querying and removing it.

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "core/fs/fs.hpp"
#include "core/json/json.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/autostart/xdg_dirs.hpp"
#include "platform/process/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace platform::autostart;
namespace fs = std::filesystem;

// Folder names a user may well have, and the characters the entry format reserves.
const std::vector<std::string>& awkward_folders() {
  static const std::vector<std::string> folders = {
      "plain",
      "with space",
      "Téléchargements été",
      R"(quote " double)",
      "quote ' single",
      R"(back\slash)",
      "dollar $HOME",
      "percent 100% %U %f",
      "tick `id`",
      "semi;amp&pipe|gt>lt<",
      "tilde~star*q?hash#(paren)",
      " leading space",
  };
  return folders;
}

std::string read(const fs::path& path) {
  auto text = core::fs::read_file(path);
  return text ? *text : std::string();
}

struct Validation {
  int code = -1;
  std::string output;
};

Validation desktop_file_validate(const fs::path& file) {
  platform::ProcessSpec spec;
  spec.program = "desktop-file-validate";
  spec.arguments = {file.string()};
  spec.environment = platform::current_environment();
  spec.stdout_mode = platform::Stdio::Pipe;
  spec.stderr_mode = platform::Stdio::Pipe;
  auto child = platform::spawn(spec);
  if (!child) return {};
  Validation v;
  // The entry is small: the tool's output fits the pipes, so reading them one after the other cannot stall.
  platform::OwnedFd streams[] = {child->take_stdout(), child->take_stderr()};
  for (const auto& fd : streams) {
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) v.output.append(buffer, static_cast<std::size_t>(n));
  }
  auto code = child->wait();
  v.code = code ? *code : -1;
  return v;
}

class XdgAutostartTest : public ::testing::Test {
 protected:
  XdgAutostartOptions options(fs::path executable) const {
    return {.file_id = "com.example.launcher",
            .name = "AmbervaleMC",
            .executable = std::move(executable),
            .arguments = {"--hidden"},
            .config_home = config.path()};
  }
  fs::path entry() const { return config / "autostart" / "com.example.launcher.desktop"; }

  testsupport::TempDir config;
};

TEST_F(XdgAutostartTest, TheEntryIsValidForEveryAwkwardProgramPath) {
  for (const auto& folder : awkward_folders()) {
    const fs::path program = fs::path("/opt") / folder / "Ambervale MC";
    auto login = make_xdg_autostart(options(program));
    ASSERT_TRUE(login->enable().has_value()) << folder;
    const auto v = desktop_file_validate(entry());
    EXPECT_EQ(v.code, 0) << folder << "\n" << read(entry()) << v.output;
    EXPECT_EQ(v.output, "") << folder;
  }
}

TEST_F(XdgAutostartTest, TheEntryTextIsExactForAPlainPath) {
  auto text = desktop_entry_text(options("/usr/lib/ambervale/AmbervaleMC"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=AmbervaleMC\n"
            "Exec=/usr/lib/ambervale/AmbervaleMC --hidden\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(exec_argument(R"(a "b" $c `d` \e 5%)"), R"("a \\"b\\" \\$c \\`d\\` \\\\e 5%%")");
}

// The session starts autostart entries through GIO; so does this test, with the real program copied into each
// awkward folder. The program writes the arguments it received. GIO checks that the program exists before it
// expands "%%" back to "%", so it refuses any entry whose program path holds a percent sign (the entry is still
// written as the format requires, and validated above).
TEST_F(XdgAutostartTest, TheDesktopStartsExactlyTheProgramWithTheHiddenArgument) {
  testsupport::TempDir root;
  for (const auto& folder : awkward_folders()) {
    if (folder.find('%') != std::string::npos) continue;
    const fs::path dir = root / folder;
    fs::create_directories(dir);
    const fs::path program = dir / "Ambervale MC";
    fs::copy_file(ARGV_PROBE, program);
    const fs::path out = root / "seen.json";
    fs::remove(out);
    ::setenv("CORV_ARGV_PROBE_OUT", out.c_str(), 1);

    ASSERT_TRUE(make_xdg_autostart(options(program))->enable().has_value()) << folder;
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
    ASSERT_NE(info, nullptr) << folder << "\n" << read(entry());
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    if (error != nullptr) ADD_FAILURE() << folder << ": " << error->message;
    g_clear_error(&error);
    g_object_unref(info);
    ASSERT_TRUE(launched) << folder;

    // Generous: the program is started asynchronously.
    for (int i = 0; i < 3000 && read(out).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto seen = core::json::parse(read(out));
    ASSERT_TRUE(seen.has_value()) << folder;
    EXPECT_EQ(*seen, (core::json::Json{program.string(), "--hidden"})) << folder;
  }
  ::unsetenv("CORV_ARGV_PROBE_OUT");
}

TEST_F(XdgAutostartTest, EnableQueryAndDisable) {
  auto login = make_xdg_autostart(options("/opt/ambervale/AmbervaleMC"));
  EXPECT_EQ(login->is_enabled(), false);
  ASSERT_TRUE(login->disable().has_value()) << "nothing to remove is fine";

  ASSERT_TRUE(login->enable().has_value());
  EXPECT_EQ(login->is_enabled(), true);
  struct stat st{};
  ASSERT_EQ(::stat(entry().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Desktops switch an entry off by editing it; it then no longer counts, and enabling rewrites it.
  for (const std::string& off : {std::string("Hidden=true"), std::string("X-GNOME-Autostart-enabled=false")}) {
    std::ofstream(entry(), std::ios::app) << off << "\n";
    EXPECT_EQ(login->is_enabled(), false) << off;
    ASSERT_TRUE(login->enable().has_value());
    EXPECT_EQ(login->is_enabled(), true) << off;
  }
  // The same keys in another group do not count.
  std::ofstream(entry(), std::ios::app) << "[Desktop Action other]\nHidden=true\n";
  EXPECT_EQ(login->is_enabled(), true);

  ASSERT_TRUE(login->disable().has_value());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_EQ(login->is_enabled(), false);
}

TEST_F(XdgAutostartTest, EntriesThatCannotBeWrittenCorrectlyAreRefused) {
  const std::vector<std::pair<std::string, fs::path>> bad = {
      {"relative", "bin/AmbervaleMC"},
      {"equal sign", "/opt/a=b/AmbervaleMC"},
      {"line break", "/opt/a\nb/AmbervaleMC"},
      {"tab", "/opt/a\tb/AmbervaleMC"},
      {"not UTF-8", fs::path(std::string("/opt/\xFF/AmbervaleMC"))},
  };
  for (const auto& [what, program] : bad) {
    EXPECT_FALSE(desktop_entry_text(options(program)).has_value()) << what;
    EXPECT_FALSE(make_xdg_autostart(options(program))->enable().has_value()) << what;
    EXPECT_FALSE(fs::exists(entry())) << what;
  }
  auto no_name = options("/opt/x");
  no_name.file_id = "../escape";
  EXPECT_FALSE(make_xdg_autostart(no_name)->enable().has_value());
}

TEST(XdgDirs, TheVariableWhenAbsoluteOtherwiseBelowHome) {
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  ::setenv("HOME", "/home/player", 1);
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  ::setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(platform::xdg::config_home(), fs::path("/cfg"));
  EXPECT_EQ(platform::xdg::data_home(), fs::path("/home/player/.local/share"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(platform::xdg::config_home(), fs::path("/home/player/.config"));
  ::setenv("HOME", "", 1);
  EXPECT_FALSE(platform::xdg::config_home().has_value());
  EXPECT_FALSE(platform::xdg::data_home().has_value());
  for (const auto& s : saved) {
    if (s.value) ::setenv(s.name.c_str(), s.value->c_str(), 1);
    else ::unsetenv(s.name.c_str());
  }
}

}  // namespace
