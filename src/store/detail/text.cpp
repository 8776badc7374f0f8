/*
 * Decodes the text one code point at a time and stops at the first invalid or non-blank one.
 */
#include "src/store/detail/text.hpp"

#include "core/text/utf8.hpp"

namespace app::store::detail {

bool is_blank(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto cp = core::text::next_code_point(text, i);
    if (!cp || !core::text::is_white_space(*cp)) return false;
  }
  return true;
}

}  // namespace app::store::detail
