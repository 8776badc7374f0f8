// JSON parsing with a nesting limit and optional duplicate-key rejection, stable output and pointer look-ups.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace core::json {

using Json = nlohmann::json;                // keys sorted
using OrderedJson = nlohmann::ordered_json;  // keys in declaration order

inline constexpr int kDefaultMaxDepth = 128;

// `message` reads "<kind of fault> at line L column C"; line and column are 1-based (0 when unknown). It never
// quotes the text that was read (a member name, a value, the last token): the text may hold a secret, and the
// message goes to logs and pages.
struct ParseError {
  std::string message;
  std::size_t line = 0, column = 0;
};

struct ParseOptions {
  int max_depth = kDefaultMaxDepth;
  bool reject_duplicate_keys = false;
};

// The JSON library's error message reduced to the kind of fault: without its "[json.exception...]" and "parse error
// at ..." preambles and without any of the text it read ("; last read: '...'", a quoted number). For readers
// that drive the library themselves.
std::string library_error_text(std::string_view what);

// The kind of a value as a reader's error names what it found where it expected another: "null", "boolean",
// "integer", "floating point", "string", "sequence" (an array), "map" (an object) or "byte array". Never the
// value itself: what a reader reads comes from outside or from a stored file, and its errors reach logs and pages.
std::string_view kind_name(const Json& value);

// Input nested deeper than `max_depth` is an error, never a crash.
std::expected<Json, ParseError> parse(std::string_view text, ParseOptions = {});
std::expected<OrderedJson, ParseError> parse_ordered(std::string_view text, ParseOptions = {});

// Keys in ascending byte order, no trailing newline.
std::string dump_sorted(const Json&, int indent = -1);
// Keys in declaration order, no trailing newline.
std::string dump_ordered(const OrderedJson&, int indent = -1);

// JSON-pointer helpers: nullptr / nullopt when the pointer is malformed, the value is absent,
// or (get_string) the value is not a string.
const Json* find(const Json&, std::string_view pointer);
std::optional<std::string> get_string(const Json&, std::string_view pointer);

// Members by name (a name, not a pointer: "/" and "~" are plain characters), the one set of member readers of the
// program. A value that is not an object has no members; a member of another type than the one asked is read as
// absent. The pointers and references point into the value read.
const Json* member(const Json&, std::string_view name);
const std::string* string_member(const Json&, std::string_view name);
const Json* object_member(const Json&, std::string_view name);
const Json* array_member(const Json&, std::string_view name);
// Copies, for values handed on.
std::optional<std::string> text_member(const Json&, std::string_view name);
std::optional<bool> bool_member(const Json&, std::string_view name);
// Whether the member is the string `text`, byte for byte.
bool member_is(const Json&, std::string_view name, std::string_view text);
// The forgiving read of the page's payloads: the member's value, or null when it is absent (or `value` is no object).
const Json& member_or_null(const Json&, std::string_view name);
// The string elements of an array, in order, other elements left out; nothing for a value that is no array.
std::vector<std::string> string_elements(const Json&);

}  // namespace core::json
