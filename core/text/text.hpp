#pragma once
// Plain string rewriting, and the decoding of form-encoded (query string) text.

#include <string>
#include <string_view>

namespace core::text {

// `text` with every occurrence of `from` replaced by `to`, scanning left to right; replaced text is not scanned
// again, so `to` may contain `from`. An empty `from` leaves the text as it is.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// One name or value of application/x-www-form-urlencoded text, decoded: "+" is a space, "%" and two hexadecimal
// digits a byte; a "%" that does not start such an escape stays as it is. Bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view text);

}  // namespace core::text
