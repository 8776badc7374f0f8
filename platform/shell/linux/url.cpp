/*
 * Answers questions about an address (is it absolute, what are its scheme, host and web origin) by
 * parsing it with GLib for each query. Text that does not parse gives nullopt, or false from
 * is_absolute_url.
 */
#include "platform/shell/url.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace platform::shell {

namespace {

struct UriDeleter {
  void operator()(GUri* uri) const { g_uri_unref(uri); }
};
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

UriPtr parse(std::string_view text) {
  const std::string copy(text);
  // g_uri_parse reads up to the first zero byte, so the rest of such text would go unjudged.
  if (copy.find('\0') != std::string::npos) return nullptr;
  return UriPtr(g_uri_parse(copy.c_str(), G_URI_FLAGS_NONE, nullptr));
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool host_character(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_';
}

}  // namespace

bool is_absolute_url(std::string_view text) { return url_scheme(text).has_value(); }

std::optional<std::string> url_scheme(std::string_view text) {
  auto uri = parse(text);
  if (!uri) return std::nullopt;
  return lower(g_uri_get_scheme(uri.get()));
}

std::optional<std::string> web_origin(std::string_view text) {
  auto uri = parse(text);
  if (!uri) return std::nullopt;
  const std::string scheme = lower(g_uri_get_scheme(uri.get()));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const char* raw_host = g_uri_get_host(uri.get());
  if (raw_host == nullptr || *raw_host == '\0') return std::nullopt;

  std::string host;
  if (std::string_view(raw_host).find(':') != std::string_view::npos) {
    // An IPv6 literal (the parser has checked it and dropped its brackets).
    host = "[" + lower(raw_host) + "]";
  } else {
    // International names take their ASCII form, so both spellings of a host give one origin.
    std::unique_ptr<gchar, decltype(&g_free)> ascii(g_hostname_to_ascii(raw_host), &g_free);
    if (!ascii) return std::nullopt;
    host = lower(ascii.get());
    // Other characters could change how the joined origin string reads.
    if (host.empty() || !std::all_of(host.begin(), host.end(), host_character)) return std::nullopt;
  }

  const int port = g_uri_get_port(uri.get());
  const int default_port = scheme == "https" ? 443 : 80;
  std::string origin = scheme + "://" + host;
  // The port is -1 when the address names none. On https, 443 is dropped while 8443 stays as
  // ":8443".
  if (port > 0 && port != default_port) origin += ":" + std::to_string(port);
  return origin;
}

// An address that parses but has no host, such as about:blank, gives an empty string, not nullopt.
std::optional<std::string> url_host(std::string_view text) {
  auto uri = parse(text);
  if (!uri) return std::nullopt;
  const char* host = g_uri_get_host(uri.get());
  return host == nullptr ? std::string() : lower(host);
}

}  // namespace platform::shell
