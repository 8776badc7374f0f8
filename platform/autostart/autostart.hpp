#pragma once
// Start at login: the registration that makes the desktop session start the launcher when the user logs in.
//
// On Linux the registration is an XDG autostart entry, "<file_id>.desktop" in $XDG_CONFIG_HOME/autostart,
// whose command runs the launcher's executable with the configured arguments. Its Exec line is written per the
// Desktop Entry rules (each argument quoted, reserved characters escaped), so a path holding spaces,
// quotes, dollars or percent signs starts exactly that program with exactly those arguments.
//
//     auto login = platform::autostart::make_xdg_autostart({.file_id = "com.example.app", .name = "App",
//                                                           .executable = "/opt/app/app", .arguments = {"--hidden"}});
//     login->enable();   login->is_enabled();   login->disable();

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace platform::autostart {

class LoginStart {
 public:
  virtual ~LoginStart() = default;
  // Whether the registration exists (and the desktop has not been told to skip it).
  virtual std::expected<bool, std::string> is_enabled() = 0;
  // Creates or rewrites the registration.
  virtual std::expected<void, std::string> enable() = 0;
  // Removes the registration; succeeds when there is none.
  virtual std::expected<void, std::string> disable() = 0;
};

struct XdgAutostartOptions {
  std::string file_id;                 // the entry's file name without ".desktop" (reverse-DNS style)
  std::string name;                    // the entry's Name, shown in the desktop's start-up settings
  std::filesystem::path executable;    // absolute path of the program to start
  std::vector<std::string> arguments;  // after the program, one entry per argument
  // The folder that holds "autostart"; empty: the XDG configuration folder ($XDG_CONFIG_HOME or ~/.config).
  std::filesystem::path config_home;
};

std::unique_ptr<LoginStart> make_xdg_autostart(XdgAutostartOptions options);

// The entry's full path for these options (fails when the configuration folder cannot be found).
std::expected<std::filesystem::path, std::string> autostart_entry_path(const XdgAutostartOptions& options);

// The entry's text. Fails when the executable is not an absolute path, or when the name, the path or an
// argument is not UTF-8 or holds a NUL or another control character that an entry cannot carry.
std::expected<std::string, std::string> desktop_entry_text(const XdgAutostartOptions& options);

// One argument of an Exec line as it stands in the file: quoted when needed, with the quoting escapes, the
// "%%" for a percent sign and the string escapes of the entry format applied.
std::expected<std::string, std::string> exec_argument(std::string_view argument);

}  // namespace platform::autostart
