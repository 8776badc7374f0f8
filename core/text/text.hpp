#pragma once
// Plain string rewriting.

#include <string>
#include <string_view>

namespace core::text {

// `text` with every occurrence of `from` replaced by `to`, scanning left to right; replaced text is not scanned
// again, so `to` may contain `from`. An empty `from` leaves the text as it is.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

}  // namespace core::text
