#pragma once
// Opening an address or a folder with the user's default handler (through GIO, never through a shell).

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform::shell {

// Hands `uri` as it stands to the default handler of its scheme. The caller decides which schemes it lets
// through; this function opens whatever it is given. The error is the system's text.
std::expected<void, std::string> open_uri(std::string_view uri);

// Opens a folder (or file) in the default file manager.
std::expected<void, std::string> open_path(const std::filesystem::path& path);

}  // namespace platform::shell
