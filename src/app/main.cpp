// Program entry. The window shell is not part of the Linux build yet: the program opens its log file
// in the application data folder and ends.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "core/log/log.hpp"

namespace {

constexpr const char* kIdentifier = "com.corvantide.ambervale";

// $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>, as the XDG base directories say.
std::filesystem::path app_data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && *xdg == '/') {
    return std::filesystem::path(xdg) / kIdentifier;
  }
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : ".") / ".local" / "share" / kIdentifier;
}

}  // namespace

int main() {
  const auto data_dir = app_data_dir();
  core::log::init_logger(data_dir);
  std::fprintf(stderr, "AmbervaleMC: no window shell in this build; running headless (log: %s)\n",
               (data_dir / "logs" / "main.log").c_str());
  spdlog::shutdown();
  return 0;
}
