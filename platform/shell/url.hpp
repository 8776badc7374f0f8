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

}  // namespace platform::shell
