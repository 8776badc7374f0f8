#pragma once
// The user's XDG base folders, as the XDG Base Directory rules define them: the variable when it
// holds an absolute path, otherwise the default below $HOME.

#include <expected>
#include <filesystem>
#include <string>

namespace platform::xdg {

// $XDG_CONFIG_HOME, else $HOME/.config.
std::expected<std::filesystem::path, std::string> config_home();
// $XDG_DATA_HOME, else $HOME/.local/share. The Linux counterpart of the roaming application-data folder.
std::expected<std::filesystem::path, std::string> data_home();

}  // namespace platform::xdg
