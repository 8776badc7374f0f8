/*
 * Waits on a loopback listener for the browser's return and turns its request into an
 * authorization code. Connections are taken strictly one after another: the request line is read
 * in a race with a timer, split at white space, and its second field is cut at the '?' into path
 * and query. A wrong path or state is answered and the loop accepts again; a matching state ends
 * the wait, with or without a code. The racing read borrows the socket and the fields are views
 * into the line, so both live for the whole loop pass.
 */
#include "src/discord/callback_listener.hpp"

#include <array>
#include <asio/buffer.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <variant>
#include <vector>

#include "core/runtime/on_strand.hpp"
#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace app::discord {

namespace {

using asio::ip::tcp;

// The request line of one connection (without its CR LF, read as UTF-8 with U+FFFD for what is ill-formed), or
// nullopt when the peer closed, the read failed or the line grew beyond the limit.
core::Task<std::optional<std::string>> read_request_line(tcp::socket& socket) {
  std::string buffer;
  std::array<char, kReadChunkBytes> chunk{};
  while (true) {
    asio::error_code ec;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    // An end of stream also lands here, so a line cut off before its CR LF is dropped, not half
    // used.
    if (ec || n == 0) co_return std::nullopt;
    buffer.append(chunk.data(), n);
    // The whole buffer is searched each time: a CR at the end of one read and the LF at the start of the next
    // make a line end.
    if (const auto end = buffer.find("\r\n"); end != std::string::npos) {
      co_return core::text::to_utf8_lossy(std::string_view(buffer).substr(0, end));
    }
    // Checked after the search and after each read of at most 2048 bytes, so the buffer never
    // holds more than 16384 + 2048 = 18432 bytes.
    if (buffer.size() > kRequestLineLimit) co_return std::nullopt;
  }
}

// The request line's fields, split at runs of Unicode white space.
std::vector<std::string_view> fields_of(std::string_view line) {
  // The views point into `line`, which must outlive them. "GET /discord/callback?state=s HTTP/1.1"
  // gives three fields, the target second; leading or repeated white space makes no empty field.
  std::vector<std::string_view> fields;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t at = i;
    const auto c = core::text::next_code_point(line, i);
    // A byte that does not decode counts as part of a field; stepping over it keeps the loop
    // moving.
    if (!c) ++i;
    const bool space = c && core::text::is_white_space(*c);
    if (space && start != std::string_view::npos) {
      fields.push_back(line.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
  }
  // The last field has no white space after it to end it inside the loop.
  if (start != std::string_view::npos) fields.push_back(line.substr(start));
  return fields;
}

// Compares without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b) {
  // Equal lengths also keep `b[i]` in range below.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // XOR is zero only for equal bytes, and OR keeps every set bit, so one difference anywhere
  // leaves `diff` non-zero.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Writes the whole answer, then ends the sending side and closes; failures change nothing.
core::Task<void> answer_and_close(tcp::socket& socket, std::string_view response) {
  asio::error_code ignored;
  // The buffer refers to the caller's bytes without copying them; they must stay alive until this
  // write ends.
  co_await asio::async_write(socket, asio::buffer(response.data(), response.size()),
                             asio::redirect_error(asio::use_awaitable, ignored));
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

// The header's extern declaration gives this constant external linkage, which a namespace-scope
// const would otherwise lack.
const std::string_view kSuccessPage =
    "<html><body style=\"font-family:sans-serif;background:#1a1a1a;color:#fff;text-align:center;padding-top:3rem\">"
    "<h2>Discord lie</h2><p>Tu peux fermer cet onglet et revenir au launcher.</p></body></html>";

// Content-Length is taken from the page itself, in bytes, so editing the page cannot leave a stale
// length.
std::string success_response() {
  std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                         std::to_string(kSuccessPage.size()) + "\r\nConnection: close\r\n\r\n";
  response += kSuccessPage;
  return response;
}

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  std::size_t start = 0;
  while (start <= query.size()) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    // One past the end stops the loop after the last piece. An empty query still gets one pass,
    // over an empty piece that has no '='.
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    const std::size_t eq = piece.find('=');
    // A bare "code" is skipped, while "code=" matches and yields an empty string. For
    // "a=1&code=x&code=y" and key "code" the result is "x".
    if (eq == std::string_view::npos || piece.substr(0, eq) != key) continue;
    return core::text::form_decode(piece.substr(eq + 1));
  }
  return std::nullopt;
}

namespace {

// `wait` is held by value in the coroutine, so the state survives every suspension; the listener
// is only borrowed and must outlive the task.
core::Task<std::expected<std::string, LinkError>> serve_connections(tcp::acceptor& listener, CallbackWait wait) {
  using namespace asio::experimental::awaitable_operators;
  core::Clock& clock = wait.clock != nullptr ? *wait.clock : core::real_clock();
  while (true) {
    asio::error_code accept_error;
    tcp::socket socket = co_await listener.async_accept(asio::redirect_error(asio::use_awaitable, accept_error));
    // Nothing was accepted, but the listener still works, so the wait goes on; any other accept
    // error ends it.
    if (accept_error == asio::error::would_block || accept_error == asio::error::try_again) continue;
    if (accept_error) {
      co_return std::unexpected(LinkError{LinkError::Kind::Listener, "loopback accept: " + accept_error.message()});
    }

    // The request line, unless the connection closes or takes longer than its wait.
    auto line_read = read_request_line(socket);
    auto line_limit = clock.sleep_for(wait.request_line_wait);
    // The first to finish cancels the other. Index 0 means the read finished, possibly with
    // nullopt, and index 1 means the timer did, so both tests below are needed.
    auto first = co_await (std::move(line_read) || std::move(line_limit));
    if (first.index() != 0 || !std::get<0>(first).has_value()) {
      asio::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const std::string line = std::move(*std::get<0>(first));

    const auto fields = fields_of(line);
    // With fewer than two fields the target is empty, matches no path and gets the 404.
    const std::string_view target = fields.size() >= 2 ? fields[1] : std::string_view();
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    const std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);

    const auto state = path == kCallbackPath ? query_param(query, "state") : std::nullopt;
    if (!state || !same_secret(*state, wait.state)) {
      co_await answer_and_close(socket, kNotFoundResponse);
      continue;
    }
    const std::string response = success_response();
    // `response` is a named local because the write only borrows its bytes.
    co_await answer_and_close(socket, response);
    auto code = query_param(query, "code");
    if (!code || code->empty()) co_return std::unexpected(LinkError{LinkError::Kind::NoCode, "no code in callback"});
    co_return std::move(*code);
  }
}

}  // namespace

core::Task<std::expected<std::string, LinkError>> discord_callback_server(tcp::acceptor& listener,
                                                                          CallbackWait wait) {
  // On one strand, the completions of the racing read and timer cannot run at the same time.
  co_return co_await core::on_strand(serve_connections(listener, std::move(wait)));
}

}  // namespace app::discord
