/*
 * Turns JSON text into a document, writes documents back as text and looks values up in them. Both
 * parse functions go through parse_into, which streams the library's events into
 * LimitedDomBuilder; that class passes them to the DOM builder or stops the read. A refusal, a
 * syntax error or a standard exception becomes one ParseError, placed by error_at. Look-ups either
 * walk a pointer with find or read one name through member, on which the typed readers rest.
 * Pointers they return lead into the caller's document and hold only while it lives unchanged.
 */
#include "core/json/json.hpp"
#include "core/json/sax.hpp"

#include <algorithm>
#include <cstddef>
#include <new>
#include <string>
#include <unordered_set>
#include <vector>

namespace core::json {
namespace {

// Builds the document through the library's DOM builder while enforcing the depth limit and,
// optionally, refusing a key repeated within one object.
template <class BasicJson>
class LimitedDomBuilder {
 public:
  using number_integer_t = typename BasicJson::number_integer_t;
  using number_unsigned_t = typename BasicJson::number_unsigned_t;
  using number_float_t = typename BasicJson::number_float_t;
  using string_t = typename BasicJson::string_t;
  using binary_t = typename BasicJson::binary_t;

  // The builder keeps references to root and consumed, so both must outlive it. The byte count is
  // read at the moment of a failure, not copied here, which is what lets fail() tell where the
  // reader stood.
  LimitedDomBuilder(BasicJson& root, std::string_view text, const std::size_t& consumed, ParseOptions options)
      : dom_(root, false), text_(text), consumed_(consumed), options_(options) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }

  // The key set is pushed only once enter() has accepted the level. Arrays push none, so
  // keys_.back() is the set of the innermost open object even when arrays lie between.
  bool start_object(std::size_t n) {
    if (!enter()) return false;
    if (options_.reject_duplicate_keys) keys_.emplace_back();
    return dom_.start_object(n);
  }
  bool key(string_t& k) {
    // insert copies k before the string is handed on by mutable reference. Without the option, a
    // repeated key reaches the library's builder, where the last value wins: {"a":1,"a":2} gives
    // 2.
    if (options_.reject_duplicate_keys && !keys_.back().insert(k).second) {
      return fail("duplicate key");
    }
    return dom_.key(k);
  }
  bool end_object() {
    // Leaving a level gives it back, so the limit bounds nesting and not the number of containers:
    // [[],[]] reaches depth 2, not 3.
    --depth_;
    if (options_.reject_duplicate_keys) keys_.pop_back();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!enter()) return false;
    return dom_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    // An error already recorded is kept, and returning false ends the read.
    if (!error_) error_ = error_at(text_, position, library_error_text(ex.what()));
    return false;
  }

  // Moves the message out, so it is meant to be called once, after the read has ended.
  std::optional<ParseError> take_error() { return std::move(error_); }

 private:
  bool enter() {
    // With max_depth 2, "[[" is accepted and the third "[" fails before the DOM builder sees it.
    // With 0, only scalars can be read.
    if (++depth_ > options_.max_depth) return fail("recursion limit exceeded");
    return true;
  }
  bool fail(std::string what) {
    error_ = error_at(text_, consumed_, std::move(what));
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<BasicJson> dom_;
  std::string_view text_;
  const std::size_t& consumed_;
  ParseOptions options_;
  int depth_ = 0;
  std::vector<std::unordered_set<std::string>> keys_;
  std::optional<ParseError> error_;
};

template <class BasicJson>
std::expected<BasicJson, ParseError> parse_into(std::string_view text, ParseOptions options) {
  BasicJson result;
  std::size_t consumed = 0;
  LimitedDomBuilder<BasicJson> builder(result, text, consumed, options);
  try {
    const bool ok = sax_parse_counted<BasicJson>(text, builder, consumed);
    // The recorded error comes first because it names the cause; a bare false result only yields
    // the general message below. In either case the partly built result is dropped.
    if (auto error = builder.take_error()) return std::unexpected(std::move(*error));
    if (!ok) return std::unexpected(error_at(text, consumed, "invalid JSON"));
  } catch (const std::bad_alloc&) {
    // Must precede the std::exception handler, which would also match bad_alloc.
    return std::unexpected(error_at(text, consumed, "out of memory"));
  } catch (const std::exception& ex) {
    return std::unexpected(error_at(text, consumed, library_error_text(ex.what())));
  }
  return result;
}

template <class BasicJson>
std::string dump_any(const BasicJson& value, int indent) {
  // Invalid UTF-8 in a string built by the program is written as U+FFFD instead of throwing.
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Decodes one reference token ("~1" is '/', "~0" is '~'); nullopt for any other use of '~'.
std::optional<std::string> unescape_token(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  // A single pass from left to right, with both bytes of an escape consumed together, so "~01"
  // becomes "~1" and is not decoded again into "/".
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] != '~') {
      out.push_back(token[i]);
      continue;
    }
    if (i + 1 >= token.size()) return std::nullopt;
    const char next = token[++i];
    if (next == '0') {
      out.push_back('~');
    } else if (next == '1') {
      out.push_back('/');
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Array index: decimal digits, no leading zero except "0" itself.
std::optional<std::size_t> parse_index(std::string_view token) {
  // Nineteen digits are at most 9999999999999999999, below 2^64, so the sum further down cannot
  // overflow a 64-bit size_t.
  if (token.empty() || token.size() > 19) return std::nullopt;
  if (token.size() > 1 && token.front() == '0') return std::nullopt;
  std::size_t value = 0;
  for (const char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

}  // namespace

// The library's messages read "[json.exception.parse_error.101] parse error at line 1, column 4: <detail>" or
// "[json.exception.out_of_range.406] <detail>"; only the detail is kept (the position is appended in this
// module's own form). A detail quotes what was read in two forms: "...; last read: '<token>'[; expected ...]",
// cut before "; last read" (the token may itself hold "'" or "; expected"), and "number overflow parsing
// '<number>'", cut before the number. The library's own token names ("unexpected ']'") are not input and stay.
std::string library_error_text(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const std::size_t close = what.find("] ");
    // A prefix that is never closed removes the whole text, which then ends as "invalid JSON".
    what.remove_prefix(close != std::string_view::npos ? close + 2 : what.size());
  }
  if (what.starts_with("parse error")) {
    // The first ": " belongs to the position preamble, so a later one inside the detail stays.
    const std::size_t colon = what.find(": ");
    if (colon != std::string_view::npos) what.remove_prefix(colon + 2);
  }
  if (const std::size_t quoted = what.find("; last read"); quoted != std::string_view::npos) {
    what = what.substr(0, quoted);
  }
  constexpr std::string_view kOverflow = "number overflow";
  if (what.starts_with(kOverflow)) what = kOverflow;
  if (what.empty()) return "invalid JSON";
  return std::string(what);
}

std::string_view kind_name(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return "boolean";
    // The library stores 5 as unsigned and -5 as signed; both get one name.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "floating point";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    case Json::value_t::binary: return "byte array";
    case Json::value_t::null:
    case Json::value_t::discarded: break;
  }
  return "null";
}

ParseError error_at(std::string_view text, std::size_t offset, std::string what) {
  const std::size_t scanned = std::min(offset, text.size());
  const std::string_view before = text.substr(0, scanned);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t last_newline = before.rfind('\n');
  const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
  const std::size_t column = offset - line_start;
  ParseError error;
  error.message = what + " at line " + std::to_string(line) + " column " + std::to_string(column);
  error.line = line;
  error.column = column;
  return error;
}

std::expected<Json, ParseError> parse(std::string_view text, ParseOptions options) {
  return parse_into<Json>(text, options);
}

std::expected<OrderedJson, ParseError> parse_ordered(std::string_view text, ParseOptions options) {
  return parse_into<OrderedJson>(text, options);
}

// The sorting comes from the object type of Json, not from the dump. A negative indent gives one
// line, zero or more breaks lines.
std::string dump_sorted(const Json& value, int indent) { return dump_any(value, indent); }

std::string dump_ordered(const OrderedJson& value, int indent) { return dump_any(value, indent); }

const Json* find(const Json& root, std::string_view pointer) {
  // The empty pointer names the root, while "/" names the member whose key is empty.
  if (pointer.empty()) return &root;
  if (pointer.front() != '/') return nullptr;
  const Json* current = &root;
  std::size_t start = 1;
  for (;;) {
    // For "/a/1" the tokens are "a" and then "1". After a trailing slash start equals the size,
    // which substr permits, and the last token is empty.
    const std::size_t slash = pointer.find('/', start);
    const std::string_view raw =
        pointer.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    const std::optional<std::string> token = unescape_token(raw);
    if (!token) return nullptr;
    if (current->is_object()) {
      const auto it = current->find(*token);
      if (it == current->end()) return nullptr;
      current = &*it;
    } else if (current->is_array()) {
      const std::optional<std::size_t> index = parse_index(*token);
      // The bound is checked here because the const operator[] does not check it.
      if (!index || *index >= current->size()) return nullptr;
      current = &(*current)[*index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return current;
    start = slash + 1;
  }
}

std::optional<std::string> get_string(const Json& root, std::string_view pointer) {
  const Json* value = find(root, pointer);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

const Json* member(const Json& value, std::string_view name) {
  // Needed first, since get_ref throws on a type mismatch. A member holding null is still found,
  // so callers can tell it from an absent one.
  if (!value.is_object()) return nullptr;
  const auto& members = value.get_ref<const Json::object_t&>();
  const auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

const std::string* string_member(const Json& value, std::string_view name) {
  const Json* found = member(value, name);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

const Json* object_member(const Json& value, std::string_view name) {
  const Json* found = member(value, name);
  return found != nullptr && found->is_object() ? found : nullptr;
}

const Json* array_member(const Json& value, std::string_view name) {
  const Json* found = member(value, name);
  return found != nullptr && found->is_array() ? found : nullptr;
}

std::optional<std::string> text_member(const Json& value, std::string_view name) {
  const std::string* found = string_member(value, name);
  if (found == nullptr) return std::nullopt;
  return *found;
}

std::optional<bool> bool_member(const Json& value, std::string_view name) {
  const Json* found = member(value, name);
  if (found == nullptr || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

bool member_is(const Json& value, std::string_view name, std::string_view text) {
  const Json* found = member(value, name);
  return found != nullptr && found->is_string() && found->get_ref<const std::string&>() == text;
}

const Json& member_or_null(const Json& value, std::string_view name) {
  // Static, so the returned reference stays valid after the call.
  static const Json kNull;
  const Json* found = member(value, name);
  return found != nullptr ? *found : kNull;
}

std::vector<std::string> string_elements(const Json& value) {
  std::vector<std::string> out;
  // Iterating an object would visit its member values, so the type is checked first. ["a",1,"b"]
  // gives "a","b": positions in the result need not match those in the array.
  if (!value.is_array()) return out;
  for (const Json& element : value) {
    if (element.is_string()) out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace core::json
