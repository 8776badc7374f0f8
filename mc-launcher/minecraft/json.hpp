// Game metadata documents: the version manifest (strict typed records), the strict JSON reader behind it,
// the one change made to a loader's profile JSON, and tolerant look-ups for the generic version JSON.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/json.hpp"

namespace mcl {

using Json = core::json::Json;

struct Latest {
  std::string release;
  std::string snapshot;
  bool operator==(const Latest&) const = default;
};

struct VersionEntry {
  std::string id;
  std::string type;
  std::string url;
  std::string time;          // kept as text, not interpreted
  std::string release_time;  // "releaseTime", kept as text
  bool operator==(const VersionEntry&) const = default;
};

struct VersionManifest {
  Latest latest;
  std::vector<VersionEntry> versions;  // document order
  bool operator==(const VersionManifest&) const = default;
};

// Reads the manifest response body. Every listed key is required and must have its type (a record may
// also be written as an array of its values in table order); a listed key given twice, a missing key, a
// mistyped value or anything but blanks after the document fails with the reader's error.
std::expected<VersionManifest, core::json::ParseError> parse_version_manifest(std::string_view body);

// Sets "loader" to `loader_dir` on every object of the document's "libraries" array (replacing an
// earlier value); other elements, and documents without a "libraries" array, are left alone.
void tag_libraries_with_loader(Json& document, std::string_view loader_dir);

namespace strict_json {

// A parsed document plus every key that occurred twice in one object (the later value is kept).
struct Document {
  Json value;
  std::vector<std::pair<std::string, std::string>> duplicate_keys;  // (JSON pointer of the object, key)
  bool has_duplicate(std::string_view object_pointer, std::string_view key) const;
};

// One JSON value, then only space, tab, line feed or carriage return: anything else is a
// "trailing characters" error. Nesting deeper than core::json::kDefaultMaxDepth is an error.
std::expected<Document, core::json::ParseError> parse(std::string_view text);

// Escapes one reference token of a JSON pointer ('~' -> "~0", '/' -> "~1").
std::string pointer_token(std::string_view token);

}  // namespace strict_json

// Tolerant look-ups on generic metadata: a missing member or a member of another type is "absent".
namespace meta {
using core::json::array_member;
using core::json::member;
using core::json::object_member;
using core::json::string_member;
// A JSON integer that is >= 0 (fractional, negative and non-number values are absent).
std::optional<std::uint64_t> as_unsigned(const Json& value);
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key);
// The string value, or the empty text when absent or not a string.
std::string string_or_empty(const Json& object, std::string_view key);
}  // namespace meta

}  // namespace mcl
