#pragma once
// What the Discord tests share: a connector that looks for the Discord client's socket in one folder only.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/discord/ipc_transport.hpp"
#include "src/discord/settings.hpp"

namespace discord_testing {

// The system connector, searching `folder` (as $XDG_RUNTIME_DIR) and nothing else.
inline platform::discord::IpcConnector connector_in(const std::filesystem::path& folder) {
  platform::discord::IpcSearch search;
  search.environment = [folder](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "XDG_RUNTIME_DIR") return folder.string();
    return std::nullopt;
  };
  search.last_folder = folder;
  return platform::discord::system_ipc_connector(std::move(search));
}

inline constexpr const char* kPresenceId = "1234567890123456789";
inline constexpr const char* kInvite = "https://discord.gg/test-invite";

// The test presence, its Discord client looked for in `folder` only.
inline app::PresenceSettings presence_settings(const std::filesystem::path& folder,
                                               std::chrono::milliseconds timeout = app::discord::kIpcTimeout) {
  app::PresenceSettings s;
  s.presence_id = kPresenceId;
  s.invite_link = kInvite;
  s.connector = connector_in(folder);
  s.io_timeout = timeout;
  return s;
}

}  // namespace discord_testing
