/*
 * Turns sign-in requests into HTTP calls and their replies into JSON. Both POST helpers build a
 * request, send it through the client's HTTP client and hand the reply to one shared decoder, so
 * callers see the same outcome type whichever service answered. The member readers then take texts
 * out of that JSON without failing on an unexpected shape. Image inlining and claim decoding don't
 * report errors: they fall back to a bare prefix or an empty object. No state is kept between
 * calls.
 */
#include "mc-launcher/auth/requests.hpp"

#include <chrono>
#include <cstddef>
#include <utility>

#include "core/crypto/crypto.hpp"
#include "mc-launcher/auth/detail.hpp"

namespace mcl {

namespace auth_detail {

// The HTTP status is not looked at: a 400 with {"error":"x"} comes back as a value, while a reply
// whose body is not JSON becomes a Network error whatever its status.
RequestOutcome decode_reply(core::http::Result<core::http::Response> reply) {
  if (!reply) return std::unexpected(AuthError(AuthError::Network, reply.error().to_string()));
  auto value = core::json::parse(reply->body);
  if (!value) return std::unexpected(AuthError(AuthError::Network, value.error().message));
  return std::move(*value);
}

// A missing member, one of another type and an empty string all give the empty text, so a caller
// cannot tell them apart.
std::string text_member(const core::json::Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Unlike `text_member`, this keeps an empty string apart from a missing member; a number under
// "error" counts as missing.
std::optional<std::string> error_member(const core::json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find("error");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string text_at(const core::json::Json& value, std::string_view pointer) {
  return core::json::get_string(value, pointer).value_or(std::string());
}

}  // namespace auth_detail

std::string form_encode(const Form& form) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Bytes are read as unsigned: with a signed char, a byte above 0x7f would make `c >> 4` a
  // negative index into `kHex`. The UTF-8 bytes C3 A9 come out as "%C3%A9".
  auto encode = [](std::string& out, std::string_view text) {
    for (const unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0x0f]);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : form) {
    // Empty output marks the first pair reliably, since even a pair with empty name and value has
    // written its "=".
    if (!out.empty()) out.push_back('&');
    encode(out, name);
    out.push_back('=');
    encode(out, value);
  }
  return out;
}

core::Task<RequestOutcome> post_token_form(const AuthClient& client, Form form) {
  core::http::Request request;
  request.method = "POST";
  request.url = client.endpoints.token_url;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_encode(form);
  // This copy lives in the coroutine frame until the reply is in, and `client` is not read after
  // it.
  auto http = client.http;
  auto sending = http.send(std::move(request));
  auto reply = co_await std::move(sending);
  co_return auth_detail::decode_reply(std::move(reply));
}

core::Task<RequestOutcome> post_json(const AuthClient& client, std::string url, core::json::Json body,
                                     bool accept_json) {
  core::http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.emplace_back("Content-Type", "application/json");
  // Our Accept replaces the HTTP client's default "*/*": exactly one goes out either way.
  if (accept_json) request.headers.emplace_back("Accept", "application/json");
  request.body = core::json::dump_sorted(body);
  auto http = client.http;
  auto sending = http.send(std::move(request));
  auto reply = co_await std::move(sending);
  co_return auth_detail::decode_reply(std::move(reply));
}

core::Task<core::json::Json> inline_texture(const AuthClient& client, core::json::Json entry) {
  if (!entry.is_object()) co_return entry;
  const auto url = entry.find("url");
  if (url == entry.end() || !url->is_string()) co_return entry;
  // No header of our own (no Authorization): the image may live on any host. The HTTP client takes http(s)
  // addresses only and never follows a redirect from https to anything else.
  core::http::Request request;
  request.method = "GET";
  // Copied, not moved, so the returned entry keeps its "url".
  request.url = url->get<std::string>();
  auto http = client.http;
  auto sending = http.send(std::move(request));
  auto reply = co_await std::move(sending);
  std::string image;
  if (reply && reply->ok()) image = core::crypto::base64_encode(std::string_view(reply->body));
  // Replaces a "base64" already in the entry, even when the fetch failed and only the prefix is
  // left.
  entry["base64"] = "data:image/png;base64," + image;
  co_return entry;
}

core::json::Json decode_jwt_claims(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return core::json::Json::object();
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
    return core::json::Json::object();
  }
  // For "ab.cd.ef", `first` is 2 and `second` is 5, so this takes 2 characters from position 3:
  // "cd".
  const std::string_view middle = token.substr(first + 1, second - first - 1);
  if (middle.find('=') != std::string_view::npos) return core::json::Json::object();
  const auto bytes = core::crypto::base64url_decode(middle);
  if (!bytes) return core::json::Json::object();
  auto claims = core::json::parse(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!claims) return core::json::Json::object();
  return std::move(*claims);
}

std::uint64_t now_millis(const core::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  // Checked before the cast, because a negative count turned unsigned would become a huge time.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

}  // namespace mcl
