#pragma once
// UTF-8 checks used by the store.

#include <cstddef>
#include <optional>
#include <string_view>

namespace app::store::detail {

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence (overlong forms, surrogates
// and code points above U+10FFFF are ill-formed); nullopt when the whole text is valid.
std::optional<std::size_t> first_invalid_utf8(std::string_view text);

// True when the (valid UTF-8) text is empty or made only of Unicode White_Space characters.
bool is_blank(std::string_view text);

}  // namespace app::store::detail
