#pragma once
// Reading the scheme of an address the way a browser's URL parser does.

#include <optional>
#include <string>
#include <string_view>

namespace app {

// The scheme, in lower case, when `text` parses as an absolute URL: surrounding blanks and control characters
// are ignored, the scheme is a letter followed by letters, digits, "+", "-" or ".", then ":"; for the web
// schemes (http, https, ws, wss, ftp) a valid host must follow. Nullopt when `text` is not a URL.
std::optional<std::string> url_scheme(std::string_view text);

// `text` with the letters of its scheme in lower case and nothing else changed (the scheme is case-insensitive;
// the system looks up its handler by the lower-case name). `text` must have passed url_scheme.
std::string with_lower_case_scheme(std::string_view text);

}  // namespace app
