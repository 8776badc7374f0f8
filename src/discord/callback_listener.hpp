#pragma once
// The loopback responder of a Discord link: the browser comes back from Discord's authorize page to
// http://127.0.0.1:<port>/discord/callback?code=...&state=..., and this hands the authorization code to the link.
//
// It is no general HTTP server: it serves the listener's connections one at a time, reads each only up to the end
// of its request line (CR LF; at most 16384 bytes, within the per-connection wait), answers once and closes. Only a
// request for "/discord/callback" whose `state` is the one this link put in the authorize address gets the success
// page; everything else (another path, a missing or different `state`: a page or a process that did not start this
// link) gets an empty 404 and the wait goes on. The success page is sent before the code is looked at, so a player
// who refused on Discord's page still sees it and the wait then ends with "no code in callback".
//
//     asio::ip::tcp::acceptor listener(executor, {asio::ip::make_address("127.0.0.1"), port});
//     auto code = co_await app::discord::discord_callback_server(listener, {.state = state, .clock = &clock});
//
// Nothing here logs; the code never appears in an error text.

#include <asio/ip/tcp.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"

namespace app::discord {

// Why the browser leg of a link ended without a code. `message` is the text the page's reply carries; it never
// holds the code or the state.
struct LinkError {
  enum class Kind {
    Listener,   // the loopback port could not be bound, or a connection accepted ("loopback ...: <reason>")
    Browser,    // the authorize page could not be opened ("ouverture navigateur: <reason>")
    NoCode,     // the browser came back without a code: the player refused ("no code in callback")
    TimedOut,   // no callback within the wait ("discord oauth timeout")
    Cancelled,  // the program is ending ("discord oauth cancelled")
  };
  Kind kind = Kind::Listener;
  std::string message;

  bool operator==(const LinkError&) const = default;
};

inline constexpr std::string_view kCallbackPath = "/discord/callback";
inline constexpr std::size_t kReadChunkBytes = 2048;
inline constexpr std::size_t kRequestLineLimit = 16384;
inline constexpr std::chrono::milliseconds kRequestLineWait{10'000};

// The 64-byte answer to every request but the link's callback.
inline constexpr std::string_view kNotFoundResponse =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// The page the player sees once back from Discord (198 bytes), and the whole answer that carries it.
extern const std::string_view kSuccessPage;
std::string success_response();

struct CallbackWait {
  std::string state;             // the value the callback's `state` must have
  core::Clock* clock = nullptr;  // null: the real clock
  // How long one connection may take to deliver its request line before it is dropped like a closed one.
  std::chrono::milliseconds request_line_wait = kRequestLineWait;
};

// Serves the bound, listening `listener` until the callback of this link comes: its `code`, or the failure NoCode
// "no code in callback" (no or an empty `code`), or Listener "loopback accept: <reason>". It has no limit of its
// own: the caller bounds the wait, closes the listener afterwards and may abandon the wait at any point.
core::Task<std::expected<std::string, LinkError>> discord_callback_server(asio::ip::tcp::acceptor& listener,
                                                                          CallbackWait wait);

// The decoded value of the first `key`=value pair of `query` (the text after the '?', without it): keys compared
// raw; '+' is a space, "%XY" the byte XY (any other '%' stays), and the bytes read as UTF-8 with U+FFFD for what
// is ill-formed. Nullopt when no pair has that key.
std::optional<std::string> query_param(std::string_view query, std::string_view key);

}  // namespace app::discord
