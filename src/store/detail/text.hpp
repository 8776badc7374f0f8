#pragma once
// Text checks used by the store.

#include <string_view>

namespace app::store::detail {

// True when the text is empty or made only of Unicode White_Space characters; false when it is not valid UTF-8.
bool is_blank(std::string_view text);

}  // namespace app::store::detail
