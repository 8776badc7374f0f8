#include "platform/shell/url.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace platform::shell {

bool is_absolute_url(std::string_view text) { return url_scheme(text).has_value(); }

std::optional<std::string> url_scheme(std::string_view text) {
  const std::string copy(text);
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  GUri* uri = g_uri_parse(copy.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return std::nullopt;
  std::string scheme = g_uri_get_scheme(uri);
  g_uri_unref(uri);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

}  // namespace platform::shell
