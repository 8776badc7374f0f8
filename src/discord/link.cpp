/*
 * Gets a Discord authorization code through the browser: it binds a loopback listener, opens the
 * authorize page, then races the callback server against a timer. The order matters, since the
 * address needs the bound port and the browser must find the listener already there when it comes
 * back. One random state goes into both the address and the callback server, which ties the
 * callback to this attempt. Failures travel back as LinkError values.
 */
#include "src/discord/link.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "core/crypto/crypto.hpp"
#include "core/runtime/on_strand.hpp"
#include "platform/shell/open_default.hpp"
#include "src/discord/callback_listener.hpp"

namespace app::discord {

namespace {

constexpr std::size_t kStateBytes = 16;

}  // namespace

std::string redirect_uri(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(kCallbackPath);
}

std::string authorize_address(const LinkSettings& settings, std::uint16_t port, std::string_view state) {
  // The redirect URI is written here already percent-encoded, path included, so it must stay in
  // step with redirect_uri and kCallbackPath. Port 5000 gives "...%3A5000%2Fdiscord%2Fcallback",
  // which decodes to the text redirect_uri(5000) returns.
  return settings.authorize_endpoint + "?client_id=" + settings.oauth_client_id +
         "&response_type=code&scope=identify&redirect_uri=http%3A%2F%2F127.0.0.1%3A" + std::to_string(port) +
         "%2Fdiscord%2Fcallback&state=" + std::string(state);
}

std::string new_link_state() { return core::crypto::to_hex(core::crypto::random_bytes(kStateBytes)); }

namespace {

core::Task<std::expected<AuthorizationCode, LinkError>> authorize(LinkSettings settings, core::Clock& clock,
                                                                  core::CancellationToken cancel) {
  using namespace asio::experimental::awaitable_operators;
  using asio::ip::tcp;

  // The loopback address only. SO_REUSEADDR lets a new link bind while connections of the last one linger in
  // TIME_WAIT; it never lets two listeners share the port (a link already waiting makes this one fail here).
  tcp::acceptor listener(co_await asio::this_coro::executor);
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), settings.callback_port);
  asio::error_code ec;
  listener.open(endpoint.protocol(), ec);
  if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) listener.bind(endpoint, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  // Read back from the socket rather than from the settings: with a callback_port of 0 the system
  // picks the port, and both the address and the redirect URI need the real one.
  const std::uint16_t port = ec ? 0 : listener.local_endpoint(ec).port();
  if (ec) co_return std::unexpected(LinkError{LinkError::Kind::Listener, "loopback bind: " + ec.message()});

  const std::string state = new_link_state();
  const std::string address = authorize_address(settings, port, state);
  auto opened = settings.open_browser ? settings.open_browser(address) : platform::shell::open_uri(address);
  if (!opened) {
    listener.close(ec);
    co_return std::unexpected(LinkError{LinkError::Kind::Browser, "ouverture navigateur: " + opened.error()});
  }

  CallbackWait wait;
  wait.state = state;
  wait.clock = &clock;
  wait.request_line_wait = settings.request_line_wait;
  auto serve = discord_callback_server(listener, std::move(wait));
  auto limit = clock.sleep_for(settings.callback_wait, cancel);
  // The first to finish wins and the other is cancelled. Index 0 is the server's outcome; index 1
  // is the timer's, true when the full wait elapsed and false when `cancel` cut it short.
  auto first = co_await (std::move(serve) || std::move(limit));
  listener.close(ec);

  if (first.index() == 1) {
    co_return std::unexpected(std::get<1>(first) ? LinkError{LinkError::Kind::TimedOut, "discord oauth timeout"}
                                                 : LinkError{LinkError::Kind::Cancelled, "discord oauth cancelled"});
  }
  auto& outcome = std::get<0>(first);
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  AuthorizationCode code;
  code.code = std::move(*outcome);
  code.redirect_uri = redirect_uri(port);
  co_return code;
}

}  // namespace

core::Task<std::expected<AuthorizationCode, LinkError>> await_authorization_code(LinkSettings settings,
                                                                                 core::Clock& clock,
                                                                                 core::CancellationToken cancel) {
  // The server and the timer run side by side, so the strand keeps their handlers from running at
  // once on different threads.
  co_return co_await core::on_strand(authorize(std::move(settings), clock, std::move(cancel)));
}

}  // namespace app::discord
