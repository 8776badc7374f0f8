/*
 * Finds the user's base folders from the environment, with a fallback below HOME; the public
 * functions differ only in the names they pass to base_folder.
 */
#include "platform/autostart/xdg_dirs.hpp"

#include <cstdlib>

namespace platform::xdg {

namespace {

std::expected<std::filesystem::path, std::string> base_folder(const char* variable, const char* below_home) {
  // An empty or relative value counts as unset: with XDG_CONFIG_HOME=conf and HOME=/home/u the
  // result is /home/u/.config.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return std::filesystem::path(value);
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return std::filesystem::path(home) / below_home;
  }
  return std::unexpected(std::string("unknown path: neither ") + variable + " nor HOME names an absolute folder");
}

}  // namespace

std::expected<std::filesystem::path, std::string> config_home() { return base_folder("XDG_CONFIG_HOME", ".config"); }

std::expected<std::filesystem::path, std::string> data_home() {
  return base_folder("XDG_DATA_HOME", ".local/share");
}

}  // namespace platform::xdg
