#pragma once
// What a build (and a test program) settles for the Discord area: the presence's application and invite, the
// account link's application, authorize page and loopback port, and the waits, which tests shorten.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "src/discord/presence.hpp"

namespace app::discord {

// Opens an address with the system's default handler (the web browser); the error says why it could not.
using BrowserOpener = std::function<std::expected<void, std::string>(const std::string& address)>;

struct LinkSettings {
  std::string oauth_client_id;     // the Discord application of the account link (decimal digits)
  std::string authorize_endpoint;  // Discord's OAuth2 authorize page
  // The loopback port of the callback; 0 (tests): one the system picks, carried by the redirect URI.
  std::uint16_t callback_port = 51789;
  std::chrono::milliseconds callback_wait{120'000};
  std::chrono::milliseconds request_line_wait{10'000};
  // Empty: the system's default handler (GIO).
  BrowserOpener open_browser;
};

struct DiscordSettings {
  PresenceSettings presence;
  LinkSettings link;
};

}  // namespace app::discord
