#pragma once
// Reading addresses the way the system's URL parser does.

#include <optional>
#include <string>
#include <string_view>

namespace platform::shell {

// Whether `text` is an absolute URL (a scheme and what that scheme needs), by the system's URL parser.
bool is_absolute_url(std::string_view text);

// The scheme of an absolute URL, in lower case; nullopt when `text` does not parse as one.
std::optional<std::string> url_scheme(std::string_view text);

// The origin of an http or https address as a web engine writes it in an Origin header: scheme "://" host,
// then ":" port only when the port is not the scheme's default. Scheme and host are in lower case, a host
// written in another script in its ASCII (punycode) form, an IPv6 host in brackets. Nullopt for any other
// scheme, an address without a host, or one that does not parse.
std::optional<std::string> web_origin(std::string_view text);

// The host of an absolute URL as the parser gives it, in lower case and without the port (an IPv6 host without
// its brackets); an empty text for an address without a host; nullopt when `text` does not parse as a URL.
std::optional<std::string> url_host(std::string_view text);

}  // namespace platform::shell
