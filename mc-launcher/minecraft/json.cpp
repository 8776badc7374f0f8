/*
 * Reads the version manifest strictly into typed records and offers lenient accessors for other
 * metadata. The text first becomes a document in which repeated keys are noted but not refused;
 * the record readers then reject a repetition only for the keys they use. The readers pass a JSON
 * pointer down with each value, and it must be spelled like the pointers noted during parsing for
 * repetitions to be found. Syntax errors carry a line and a column, record errors a pointer
 * instead, and the first error ends the reading.
 */
#include "mc-launcher/minecraft/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace mcl {
namespace strict_json {
namespace {

using core::json::ParseError;

void position_of(std::string_view text, std::size_t byte, std::size_t& line, std::size_t& column) {
  line = 1;
  column = 0;
  // A position past the end is clamped, as happens when the text stops too early.
  const auto end = std::min(byte, text.size());
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  if (column == 0) column = 1;
}

}  // namespace

// Escapes a key for use in a JSON pointer: "a/b~c" becomes "a~1b~0c". A single pass keeps the "~"
// of an inserted "~1" from being escaped again.
std::string pointer_token(std::string_view token) {
  std::string out;
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Builds the DOM iteratively, keeping the later value of a repeated key and noting the repetition.
class Builder {
 public:
  // Receives the parser's events one by one; returning true lets the parser go on and false stops
  // it. A successful parse calls the take methods once, since they move the results out.
  explicit Builder(int max_depth) : max_depth_(max_depth) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  // The number's original spelling is dropped; only the converted value is kept.
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }

  // The announced size is ignored, because JSON text does not give element counts in advance.
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    Json& object = *stack_.back();
    // Checked before the value is placed, while the object still holds only earlier keys. The key
    // is stored unescaped beside the escaped pointer of its object, and a third occurrence adds a
    // second note.
    if (object.contains(k)) duplicates_.emplace_back(pointer(), k);
    // Held until the value arrives in the next event.
    pending_key_ = std::move(k);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    // Kept raw here and turned into a line and column only once the parse has failed.
    error_position_ = position;
    error_text_ = ex.what();
    return false;
  }

  bool root_complete() const { return root_complete_; }
  bool depth_exceeded() const { return depth_exceeded_; }
  const std::string& error_text() const { return error_text_; }
  std::size_t error_position() const { return error_position_; }
  Json take_root() { return std::move(root_); }
  std::vector<std::pair<std::string, std::string>> take_duplicates() { return std::move(duplicates_); }

 private:
  // Places a value in the current container (or as the root) and returns where it landed.
  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& container = *stack_.back();
    if (container.is_array()) {
      // Growing an array may move its elements, but stack_ holds no pointer to them at this point:
      // the earlier elements are closed, and the new one is pushed on the stack only after this.
      container.push_back(std::move(value));
      tokens_.back() = std::to_string(container.size() - 1);
      return &container.back();
    }
    // Finds the existing slot for a repeated key, so the later value replaces the earlier one.
    Json& slot = container[pending_key_];
    slot = std::move(value);
    tokens_.back() = pointer_token(pending_key_);
    return &slot;
  }

  bool put(Json&& value) {
    place(std::move(value));
    // A scalar placed with no open container is the whole document.
    if (stack_.empty()) root_complete_ = true;
    return true;
  }

  bool open(Json&& container) {
    // Counts the containers already open, so max_depth_ levels are allowed and the next one is
    // refused: with a limit of 2, "[[1]]" passes and the third bracket of "[[[" stops the parse.
    // No parse_error event follows, hence the separate flag.
    if (static_cast<int>(stack_.size()) >= max_depth_) {
      depth_exceeded_ = true;
      return false;
    }
    Json* where = place(std::move(container));
    stack_.push_back(where);
    tokens_.emplace_back();
    return true;
  }

  // Both stacks shrink together, as they grew, so that each token keeps matching its container.
  bool close() {
    stack_.pop_back();
    tokens_.pop_back();
    if (stack_.empty()) root_complete_ = true;
    return true;
  }

  // Pointer of the innermost open container.
  std::string pointer() const {
    std::string out;
    // The last token is left out because it names a member inside the innermost container, not the
    // container itself. In the first entry of "versions" the tokens are "versions", "0" and the
    // current key, which gives "/versions/0".
    for (std::size_t i = 0; i + 1 < tokens_.size(); ++i) {
      out += "/";
      out += tokens_[i];
    }
    return out;
  }

  int max_depth_;
  Json root_;
  // The open containers from the root inwards, pointing into root_. They stay valid because a
  // container gains no member while one of its children is still open.
  std::vector<Json*> stack_;
  // tokens_[i] is the key/index of the value currently being filled inside stack_[i].
  std::vector<std::string> tokens_;
  std::string pending_key_;
  // Pairs of object pointer and repeated key.
  std::vector<std::pair<std::string, std::string>> duplicates_;
  // Once set, any later error is about characters after the document.
  bool root_complete_ = false;
  bool depth_exceeded_ = false;
  std::string error_text_;
  std::size_t error_position_ = 0;
};

}  // namespace

// The pointer must be in escaped form and the key unescaped, as the builder stores them.
bool Document::has_duplicate(std::string_view object_pointer, std::string_view key) const {
  return std::any_of(duplicate_keys.begin(), duplicate_keys.end(),
                     [&](const auto& d) { return d.first == object_pointer && d.second == key; });
}

std::expected<Document, ParseError> parse(std::string_view text) {
  Builder builder(core::json::kDefaultMaxDepth);
  const bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  // Repeated keys do not fail the parse; they travel with the document for the readers to judge.
  if (ok) return Document{builder.take_root(), builder.take_duplicates()};

  ParseError err;
  // Tested first because a depth stop leaves no error position or text; its message therefore has
  // no line or column.
  if (builder.depth_exceeded()) {
    err.message = fmt::format("recursion limit exceeded (more than {} levels)", core::json::kDefaultMaxDepth);
    return std::unexpected(std::move(err));
  }
  // The reader stops at the byte after the offending token; report where it starts.
  const std::size_t byte = builder.error_position() > 0 ? builder.error_position() - 1 : 0;
  position_of(text, byte, err.line, err.column);
  // In "{} x" the root object is finished before the error, so the message speaks of trailing
  // characters, not of a syntax error inside the value.
  if (builder.root_complete()) {
    err.message = fmt::format("trailing characters at line {} column {}", err.line, err.column);
  } else {
    const std::string detail = core::json::library_error_text(builder.error_text());
    err.message = fmt::format("{} at line {} column {}", detail, err.line, err.column);
  }
  return std::unexpected(std::move(err));
}

}  // namespace strict_json

namespace {

using core::json::ParseError;

// Line and column stay 0 because parsed values no longer know their place in the text; the message
// holds a pointer instead.
ParseError make_error(std::string message) { return ParseError{std::move(message), 0, 0}; }

// Where a value sits, for an error about it: its JSON pointer, made of the records' own keys and positions only.
std::string place(const std::string& pointer) { return pointer.empty() ? "at the top level" : "at " + pointer; }

// What was found, by its kind only, against what was expected there.
ParseError invalid_type(const Json& value, std::string_view expected, const std::string& pointer) {
  return make_error(fmt::format("invalid type: {}, expected {} {}", core::json::kind_name(value), expected,
                                place(pointer)));
}

// Where field `index` (key `key`) of a record read at `pointer` sits: its key in the object form, its position in
// the array form.
std::string field_pointer(const std::string& pointer, const Json& record, std::string_view key, std::size_t index) {
  // The key "url" at index 2 of the record "/versions/3" gives "/versions/3/url" in object form
  // and "/versions/3/2" in array form. The keys are not escaped, which holds because the key lists
  // below contain neither "~" nor "/".
  return pointer + "/" + (record.is_array() ? std::to_string(index) : std::string(key));
}

// Reads one record written as an object (listed keys required, unknown keys skipped, a listed key
// given twice refused) or as an array of its values in field order.
template <std::size_t N>
std::expected<std::array<const Json*, N>, ParseError> read_record(const strict_json::Document& doc,
                                                                  const Json& value, const std::string& pointer,
                                                                  std::string_view record_name,
                                                                  const std::array<std::string_view, N>& keys) {
  // The result points into the parsed document, which must outlive it; its order follows the key
  // list, not the order in the text.
  std::array<const Json*, N> fields{};
  if (value.is_object()) {
    // All keys are checked for repetition before any is looked up, so a repeated field is reported
    // ahead of a missing one.
    for (const auto key : keys) {
      if (doc.has_duplicate(pointer, key)) {
        return std::unexpected(make_error(fmt::format("duplicate field `{}` {}", key, place(pointer))));
      }
    }
    for (std::size_t i = 0; i < N; ++i) {
      const auto it = value.find(std::string(keys[i]));
      if (it == value.end()) {
        return std::unexpected(make_error(fmt::format("missing field `{}` {}", keys[i], place(pointer))));
      }
      fields[i] = &*it;
    }
    return fields;
  }
  if (value.is_array()) {
    // Array form has no names to match, so the length must be exact: extra values are refused,
    // whereas extra keys of an object are skipped.
    if (value.size() != N) {
      return std::unexpected(make_error(fmt::format("invalid length {}, expected struct {} with {} elements {}",
                                                    value.size(), record_name, N, place(pointer))));
    }
    for (std::size_t i = 0; i < N; ++i) fields[i] = &value[i];
    return fields;
  }
  return std::unexpected(invalid_type(value, fmt::format("struct {}", record_name), pointer));
}

std::expected<std::string, ParseError> read_text(const Json& value, const std::string& pointer) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, "a string", pointer));
  return value.get<std::string>();
}

std::expected<Latest, ParseError> read_latest(const strict_json::Document& doc, const Json& value,
                                              const std::string& pointer) {
  static constexpr std::array<std::string_view, 2> kKeys{"release", "snapshot"};
  auto fields = read_record(doc, value, pointer, "Latest", kKeys);
  if (!fields) return std::unexpected(fields.error());
  Latest out;
  auto release = read_text(*(*fields)[0], field_pointer(pointer, value, kKeys[0], 0));
  if (!release) return std::unexpected(release.error());
  auto snapshot = read_text(*(*fields)[1], field_pointer(pointer, value, kKeys[1], 1));
  if (!snapshot) return std::unexpected(snapshot.error());
  out.release = std::move(*release);
  out.snapshot = std::move(*snapshot);
  return out;
}

// Reads the fields in the order of the key list, which must also be the member order of
// VersionEntry because the result is filled by position.
std::expected<VersionEntry, ParseError> read_entry(const strict_json::Document& doc, const Json& value,
                                                   const std::string& pointer) {
  static constexpr std::array<std::string_view, 5> kKeys{"id", "type", "url", "time", "releaseTime"};
  auto fields = read_record(doc, value, pointer, "VersionEntry", kKeys);
  if (!fields) return std::unexpected(fields.error());
  std::array<std::string, 5> texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto text = read_text(*(*fields)[i], field_pointer(pointer, value, kKeys[i], i));
    if (!text) return std::unexpected(text.error());
    texts[i] = std::move(*text);
  }
  return VersionEntry{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3]),
                      std::move(texts[4])};
}

}  // namespace

// All or nothing: one bad entry refuses the whole manifest. The document stays alive to the end,
// as the field pointers refer into it.
std::expected<VersionManifest, core::json::ParseError> parse_version_manifest(std::string_view body) {
  auto doc = strict_json::parse(body);
  if (!doc) return std::unexpected(doc.error());

  static constexpr std::array<std::string_view, 2> kKeys{"latest", "versions"};
  auto fields = read_record(*doc, doc->value, "", "VersionManifest", kKeys);
  if (!fields) return std::unexpected(fields.error());
  // The top level may itself be an array, in which case the pointers below use positions instead
  // of key names, as the duplicate notes do.
  const bool as_array = doc->value.is_array();

  VersionManifest out;
  auto latest = read_latest(*doc, *(*fields)[0], as_array ? "/0" : "/latest");
  if (!latest) return std::unexpected(latest.error());
  out.latest = std::move(*latest);

  const Json& versions = *(*fields)[1];
  const std::string base = as_array ? "/1" : "/versions";
  // Unlike the records, the list of versions has a single form; an object here is an error.
  if (!versions.is_array()) return std::unexpected(invalid_type(versions, "a sequence", base));
  out.versions.reserve(versions.size());
  for (std::size_t i = 0; i < versions.size(); ++i) {
    auto entry = read_entry(*doc, versions[i], base + "/" + std::to_string(i));
    if (!entry) return std::unexpected(entry.error());
    out.versions.push_back(std::move(*entry));
  }
  return out;
}

// Changes the document in place and replaces a "loader" value already there. Without a "libraries"
// array nothing happens, and entries that are not objects are passed over.
void tag_libraries_with_loader(Json& document, std::string_view loader_dir) {
  if (!document.is_object()) return;
  const auto it = document.find("libraries");
  if (it == document.end() || !it->is_array()) return;
  for (auto& library : *it) {
    if (library.is_object()) library["loader"] = std::string(loader_dir);
  }
}

namespace meta {

// Accepts whole numbers only: the text "17" and the float 17.0 both give nothing, as does a
// negative number.
std::optional<std::uint64_t> as_unsigned(const Json& value) {
  // Tested first because the library also counts unsigned values as integers, and one above the
  // signed 64-bit maximum would not survive the conversion below.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// An absent member and one of the wrong kind look the same to the caller.
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v ? as_unsigned(*v) : std::nullopt;
}

// The caller cannot tell an absent or non-text member from an empty string; string_member keeps
// that difference.
std::string string_or_empty(const Json& object, std::string_view key) {
  const std::string* s = string_member(object, key);
  return s ? *s : std::string();
}

}  // namespace meta
}  // namespace mcl
