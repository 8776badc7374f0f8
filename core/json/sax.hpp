// Event-driven reading for decoders that build their records straight from the JSON library's events and need
// to place their own errors in the text (line and column), which the library tells only for syntax errors.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "core/json/json.hpp"

namespace core::json {

namespace detail {

// Input iterator over the text that counts the bytes the reader has consumed.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  CountingIterator(const char* p, std::size_t* consumed) : p_(p), consumed_(consumed) {}

  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.p_ == b.p_; }

 private:
  const char* p_ = nullptr;
  std::size_t* consumed_ = nullptr;
};

}  // namespace detail

// Runs the library's event reader (`BasicJson::sax_parse`, strict: nothing but blanks may follow the value)
// over the whole text. `consumed` starts at 0 and follows the bytes read, so a handler holding a reference to
// it knows where each event ended. Returns the reader's result; exceptions thrown by the handler (or an
// allocation) pass through.
template <class BasicJson = Json, class Handler>
bool sax_parse_counted(std::string_view text, Handler& handler, std::size_t& consumed) {
  consumed = 0;
  const detail::CountingIterator first(text.data(), &consumed);
  const detail::CountingIterator last(text.data() + text.size(), &consumed);
  return BasicJson::sax_parse(first, last, &handler, BasicJson::input_format_t::json, true, false);
}

// The error "<what> at line L column C" for a byte offset of the text: L is 1-based, C counts the bytes read on
// that line, the way the library's own messages count them. `offset` may exceed the text by one when the end
// of input was hit.
ParseError error_at(std::string_view text, std::size_t offset, std::string what);

}  // namespace core::json
