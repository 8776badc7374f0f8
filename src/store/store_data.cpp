/*
 * Converts the store document between JSON text and StoreData. Reading flattens the text into a
 * token list, which a decoder walks forward once, each record method consuming its own tokens from
 * opening to closing brace. A fault found there is thrown as DecodeFailure and turned into an
 * error value in read_store_document, so callers see no exception from a bad document. Writing
 * builds an insertion-ordered JSON tree, so the order of the assignments is the order in the file.
 * Empty optionals are left out when writing and come back empty when read.
 */
#include "src/store/store_data.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstddef>
#include <limits>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "core/json/sax.hpp"

namespace app::store {
namespace {

using core::json::Json;
using core::json::OrderedJson;
using core::json::ParseError;

// ---------------------------------------------------------------------------------------------------------
// Reading happens in two passes. The shared JSON reader first checks the text as a whole (syntax, nesting
// depth, nothing but blanks after the value) and gives its own positioned message for those faults. Then the
// text is read again as a stream of tokens, each with the position where it ends, and the records are
// decoded from that stream in document order, so the first fault met is the one reported, with its place.
// ---------------------------------------------------------------------------------------------------------

struct Token {
  enum class Kind : std::uint8_t {
    Null, Bool, Int, UInt, Float, String, Key, BeginObject, EndObject, BeginArray, EndArray
  };
  Kind kind = Kind::Null;
  // Only the member that belongs to `kind` is filled in; the others keep these defaults, so check
  // `kind` before reading one.
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string text;  // string value, key, or the source text of a float
  std::size_t end = 0;  // bytes of the document consumed when the token was complete
};

// Receives the events of the JSON library's SAX parser and appends one token for each. Returning
// true lets parsing go on; false stops it.
class TokenCollector {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // `consumed` is held by reference because the parser's reader advances it during the run. It
  // must be the same variable that is given to sax_parse_counted, and must outlive the collector.
  TokenCollector(std::vector<Token>& out, const std::size_t& consumed) : out_(out), consumed_(consumed) {}

  bool null() { return push(Token::Kind::Null); }
  bool boolean(bool v) {
    push(Token::Kind::Bool);
    out_.back().boolean = v;
    return true;
  }
  // The library reports integers written with a minus sign here and the others through
  // number_unsigned, so the decoder's integer readers have to accept both kinds.
  bool number_integer(number_integer_t v) {
    push(Token::Kind::Int);
    out_.back().integer = v;
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    push(Token::Kind::UInt);
    out_.back().unsigned_integer = v;
    return true;
  }
  bool number_float(number_float_t v, const string_t& source) {
    push(Token::Kind::Float);
    out_.back().floating = v;
    out_.back().text = source;
    return true;
  }
  bool string(string_t& v) {
    push(Token::Kind::String);
    // The parser hands over its own buffer and allows it to be moved from, which saves a copy.
    out_.back().text = std::move(v);
    return true;
  }
  // JSON text has no binary values; this exists because the SAX interface requires it.
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return push(Token::Kind::BeginObject); }
  bool key(string_t& k) {
    push(Token::Kind::Key);
    out_.back().text = std::move(k);
    return true;
  }
  bool end_object() { return push(Token::Kind::EndObject); }
  bool start_array(std::size_t) { return push(Token::Kind::BeginArray); }
  bool end_array() { return push(Token::Kind::EndArray); }
  // The library's message is dropped; read_store_document builds its own from the consumed count.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool push(Token::Kind kind) {
    Token t;
    t.kind = kind;
    // Takes the count as it stands at this event, which gives the token its end position for error
    // messages.
    t.end = consumed_;
    out_.push_back(std::move(t));
    return true;
  }

  std::vector<Token>& out_;
  const std::size_t& consumed_;
};

// Carries a decoding fault out of any nesting depth. It does not derive from std::exception, so it
// needs its own catch clause in read_store_document.
struct DecodeFailure {
  ParseError error;
};

// Names of the fields of each record, in the order they are held and written.
constexpr std::array<std::string_view, 5> kSections = {"userSettings", "appConfig", "userAccounts", "authData",
                                                       "metadata"};
// A field's position here is its case number in the matching decoder switch, so reordering or
// inserting a name means renumbering the cases. The order also decides which missing field is
// reported first.
constexpr std::array<std::string_view, 10> kSettingsFields = {
    "id", "language", "theme", "autoUpdate", "notifications", "soundEnabled", "volume", "startAtBoot",
    "createdAt", "updatedAt"};
constexpr std::array<std::string_view, 4> kConfigFields = {"value", "description", "createdAt", "updatedAt"};
constexpr std::array<std::string_view, 5> kAuthFields = {"value", "type", "expiresAt", "createdAt", "updatedAt"};
// Besides numbering the cases, this list decides what goes to `extra`: a member not named here is
// kept there.
constexpr std::array<std::string_view, 8> kAccountFields = {"id", "username", "email", "uuid", "type",
                                                            "isLoggedIn", "createdAt", "updatedAt"};
constexpr std::array<std::string_view, 1> kMetadataFields = {"nextUserAccountId"};

// Exact, case-sensitive search; -1 tells the caller that the name is unknown.
template <std::size_t N>
int field_index(const std::array<std::string_view, N>& fields, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// Recursive descent over the token list. Each method starts with the position on the first token
// of its value and leaves it just after the last one, and the callers rely on this to find the
// next key. The text is used only to place errors, and `now` only for defaults. Text and tokens
// are referenced, not copied, so they must outlive the decoder.
class Decoder {
 public:
  Decoder(std::string_view text, const std::vector<Token>& tokens, std::string_view now)
      : text_(text), tokens_(tokens), now_(now) {}

  StoreData document() {
    // Starting from defaults makes every section optional: `{}` decodes to the default store. A
    // section that is present replaces its default whole, so its own required fields must then all
    // be there.
    StoreData data = default_store_data(now_);
    const Token& open = take();
    if (open.kind != Token::Kind::BeginObject) invalid_type(open, "struct StoreData");
    std::bitset<kSections.size()> seen;
    for (;;) {
      const Token& key = take();
      if (key.kind == Token::Kind::EndObject) break;
      const int index = field_index(kSections, key.text);
      if (index < 0) {
        // The value must be consumed even though it is dropped, or its first token would be taken
        // for the next key. Unknown sections are not kept, so they do not appear in what is
        // written later.
        skip_value();
        continue;
      }
      // A repeated section is an error, unlike a repeated entry name inside appConfig or authData,
      // where the later one wins.
      if (seen[static_cast<std::size_t>(index)]) duplicate_field(key);
      seen.set(static_cast<std::size_t>(index));
      switch (index) {
        case 0:
          data.userSettings = user_settings();
          break;
        case 1:
          data.appConfig = config_map();
          break;
        case 2:
          data.userAccounts = accounts();
          break;
        case 3:
          data.authData = auth_map();
          break;
        default:
          data.metadata = metadata();
          break;
      }
    }
    return data;
  }

 private:
  // ---- records ----

  UserSettings user_settings() {
    UserSettings s;
    const Token& open = take();
    if (open.kind != Token::Kind::BeginObject) invalid_type(open, "struct UserSettings");
    std::bitset<kSettingsFields.size()> seen;
    for (;;) {
      const Token& key = take();
      if (key.kind == Token::Kind::EndObject) {
        // All fields are required here. The closing brace is passed along so that the error points
        // at the end of the record: `{"id":1}` fails there with "missing field `language`".
        require_all(seen, kSettingsFields, {}, key);
        return s;
      }
      const int index = field_index(kSettingsFields, key.text);
      if (index < 0) {
        skip_value();
        continue;
      }
      mark(seen, index, key);
      switch (index) {
        case 0: s.id = u32(); break;
        case 1: s.language = string(); break;
        case 2: s.theme = string(); break;
        case 3: s.autoUpdate = boolean(); break;
        case 4: s.notifications = boolean(); break;
        case 5: s.soundEnabled = boolean(); break;
        case 6: s.volume = u32(); break;
        case 7: s.startAtBoot = boolean(); break;
        case 8: s.createdAt = string(); break;
        default: s.updatedAt = string(); break;
      }
    }
  }

  ConfigEntry config_entry() {
    ConfigEntry e;
    const Token& open = take();
    if (open.kind != Token::Kind::BeginObject) invalid_type(open, "struct ConfigEntry");
    std::bitset<kConfigFields.size()> seen;
    for (;;) {
      const Token& key = take();
      if (key.kind == Token::Kind::EndObject) {
        // Only the description may be absent, and a null one means the same.
        require_all(seen, kConfigFields, {"description"}, key);
        return e;
      }
      const int index = field_index(kConfigFields, key.text);
      if (index < 0) {
        skip_value();
        continue;
      }
      mark(seen, index, key);
      switch (index) {
        case 0: e.value = string(); break;
        case 1: e.description = optional_string(); break;
        case 2: e.createdAt = string(); break;
        default: e.updatedAt = string(); break;
      }
    }
  }

  AuthDataEntry auth_entry() {
    AuthDataEntry e;
    const Token& open = take();
    if (open.kind != Token::Kind::BeginObject) invalid_type(open, "struct AuthDataEntry");
    std::bitset<kAuthFields.size()> seen;
    for (;;) {
      const Token& key = take();
      if (key.kind == Token::Kind::EndObject) {
        // The value and type are required. An absent timestamp keeps the entry's initial value,
        // but a null one fails, since string() accepts only strings; a null expiresAt is accepted.
        require_all(seen, kAuthFields, {"expiresAt", "createdAt", "updatedAt"}, key);
        return e;
      }
      const int index = field_index(kAuthFields, key.text);
      if (index < 0) {
        skip_value();
        continue;
      }
      mark(seen, index, key);
      switch (index) {
        case 0: e.value = string(); break;
        case 1: e.type = string(); break;
        case 2: e.expiresAt = optional_i64(); break;
        case 3: e.createdAt = string(); break;
        default: e.updatedAt = string(); break;
      }
    }
  }

  UserAccount account() {
    UserAccount a;
    const Token& open = take();
    if (open.kind != Token::Kind::BeginObject) invalid_type(open, "struct UserAccount");
    std::bitset<kAccountFields.size()> seen;
    for (;;) {
      const Token& key = take();
      if (key.kind == Token::Kind::EndObject) {
        // Only `id` is required. Null is accepted for uuid and type alone; the other known fields
        // must have their proper kind when present.
        require_all(seen, kAccountFields,
                    {"username", "email", "uuid", "type", "isLoggedIn", "createdAt", "updatedAt"}, key);
        return a;
      }
      const int index = field_index(kAccountFields, key.text);
      if (index < 0) {
        // Every other member is kept as read; a repeated one keeps its later value.
        std::string name = key.text;
        a.extra.insert_or_assign(std::move(name), value());
        continue;
      }
      mark(seen, index, key);
      switch (index) {
        case 0: a.id = u32(); break;
        case 1: a.username = string(); break;
        case 2: a.email = string(); break;
        case 3: a.uuid = optional_string(); break;
        case 4: a.type = optional_string(); break;
        case 5: a.isLoggedIn = boolean(); break;
        case 6: a.createdAt = string(); break;
        default: a.updatedAt = string(); break;
      }
    }
  }

  Metadata metadata() {
    Metadata m;
    const Token& open = take();
    if (open.kind != Token::Kind::BeginObject) invalid_type(open, "struct Metadata");
    std::bitset<kMetadataFields.size()> seen;
    for (;;) {
      const Token& key = take();
      if (key.kind == Token::Kind::EndObject) {
        require_all(seen, kMetadataFields, {}, key);
        return m;
      }
      const int index = field_index(kMetadataFields, key.text);
      if (index < 0) {
        skip_value();
        continue;
      }
      mark(seen, index, key);
      // There is a single known field, so no switch is needed; a second one would need its own
      // case.
      m.nextUserAccountId = u32();
    }
  }

  // ---- sections ----

  ConfigMap config_map() {
    ConfigMap map;
    const Token& open = take();
    if (open.kind != Token::Kind::BeginObject) invalid_type(open, "a map");
    for (;;) {
      const Token& key = take();
      if (key.kind == Token::Kind::EndObject) return map;
      std::string name = key.text;
      // A repeated entry name keeps the later entry.
      map.insert_or_assign(std::move(name), config_entry());
    }
  }

  AuthDataMap auth_map() {
    AuthDataMap map;
    const Token& open = take();
    if (open.kind != Token::Kind::BeginObject) invalid_type(open, "a map");
    for (;;) {
      const Token& key = take();
      if (key.kind == Token::Kind::EndObject) return map;
      std::string name = key.text;
      // As in config_map, a later entry replaces an earlier one of the same name. Both are still
      // decoded in full, so a fault in the earlier one fails the document.
      map.insert_or_assign(std::move(name), auth_entry());
    }
  }

  std::vector<UserAccount> accounts() {
    std::vector<UserAccount> list;
    const Token& open = take();
    if (open.kind != Token::Kind::BeginArray) invalid_type(open, "a sequence");
    while (peek().kind != Token::Kind::EndArray) list.push_back(account());
    // The loop only peeks at the closing bracket, so it has to be consumed here or the caller
    // would read it as its next key.
    take();
    return list;
  }

  // ---- field types ----

  std::string string() {
    const Token& t = take();
    if (t.kind != Token::Kind::String) invalid_type(t, "a string");
    return t.text;
  }

  std::optional<std::string> optional_string() {
    // Peeks because string() takes the token itself; only a null is consumed here.
    if (peek().kind == Token::Kind::Null) {
      take();
      return std::nullopt;
    }
    return string();
  }

  bool boolean() {
    const Token& t = take();
    if (t.kind != Token::Kind::Bool) invalid_type(t, "a boolean");
    return t.boolean;
  }

  std::uint32_t u32() {
    const Token& t = take();
    if (t.kind == Token::Kind::UInt) {
      // 4294967295 is accepted and 4294967296 is an invalid value. A number such as 5.0 arrives as
      // Float and is an invalid type instead.
      if (t.unsigned_integer > std::numeric_limits<std::uint32_t>::max()) invalid_value(t, "u32");
      return static_cast<std::uint32_t>(t.unsigned_integer);
    }
    if (t.kind == Token::Kind::Int) {
      if (t.integer < 0) invalid_value(t, "u32");
      return static_cast<std::uint32_t>(t.integer);  // "-0"
    }
    invalid_type(t, "u32");
  }

  std::optional<std::int64_t> optional_i64() {
    const Token& t = take();
    switch (t.kind) {
      case Token::Kind::Null:
        return std::nullopt;
      case Token::Kind::Int:
        return t.integer;
      case Token::Kind::UInt:
        // Guards the cast: 9223372036854775807 fits, while one more would not and is refused.
        // Negative numbers come in as Int and need no check.
        if (t.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          invalid_value(t, "i64");
        }
        return static_cast<std::int64_t>(t.unsigned_integer);
      default:
        invalid_type(t, "i64");
    }
  }

  // Any JSON value, kept as read.
  Json value() {
    // Recurses once for each nesting level; the stack depth is bounded because the first pass
    // refuses documents deeper than kMaxDocumentDepth.
    const Token& t = take();
    switch (t.kind) {
      case Token::Kind::Null:
        return nullptr;
      case Token::Kind::Bool:
        return t.boolean;
      case Token::Kind::Int:
        return t.integer;
      case Token::Kind::UInt:
        return t.unsigned_integer;
      case Token::Kind::Float:
        return t.floating;
      case Token::Kind::String:
        return t.text;
      case Token::Kind::BeginObject: {
        Json object = Json::object();
        auto& members = object.get_ref<Json::object_t&>();
        for (;;) {
          const Token& key = take();
          if (key.kind == Token::Kind::EndObject) return object;
          std::string name = key.text;
          members.insert_or_assign(std::move(name), value());
        }
      }
      case Token::Kind::BeginArray: {
        Json array = Json::array();
        while (peek().kind != Token::Kind::EndArray) array.push_back(value());
        take();
        return array;
      }
      // A key or a closing token stands where a value should begin.
      default:
        malformed(t);
    }
  }

  void skip_value() {
    // The test comes after the first token so that a scalar, which leaves the depth at 0, is
    // consumed once. For {"a":[1]} the depth goes 1, 1, 2, 2, 1, 0 and the loop ends on the
    // closing brace.
    int depth = 0;
    do {
      const Token& t = take();
      if (t.kind == Token::Kind::BeginObject || t.kind == Token::Kind::BeginArray) ++depth;
      if (t.kind == Token::Kind::EndObject || t.kind == Token::Kind::EndArray) --depth;
    } while (depth > 0);
  }

  // ---- helpers ----

  const Token& take() {
    // Running out of tokens is reported at the end of the text. The returned reference stays valid
    // during decoding because the token list no longer changes.
    if (pos_ >= tokens_.size()) fail(text_.size(), "EOF while parsing a value");
    return tokens_[pos_++];
  }

  const Token& peek() {
    if (pos_ >= tokens_.size()) fail(text_.size(), "EOF while parsing a value");
    return tokens_[pos_];
  }

  template <std::size_t N>
  void mark(std::bitset<N>& seen, int index, const Token& key) {
    // Record fields may appear once only. The index must come from field_index and be
    // non-negative, since a -1 would become a huge bit number.
    if (seen[static_cast<std::size_t>(index)]) duplicate_field(key);
    seen.set(static_cast<std::size_t>(index));
  }

  // The first field, in field order, that is neither present nor optional fails the record.
  template <std::size_t N>
  void require_all(const std::bitset<N>& seen, const std::array<std::string_view, N>& fields,
                   std::initializer_list<std::string_view> optional, const Token& end) {
    // With `value` and `updatedAt` seen in a config entry, `description` is passed over as
    // optional and `createdAt` is the one reported.
    for (std::size_t i = 0; i < N; ++i) {
      if (seen[i] || std::find(optional.begin(), optional.end(), fields[i]) != optional.end()) continue;
      fail(end.end, fmt::format("missing field `{}`", fields[i]));
    }
  }

  // What was found, for messages: by its kind only (as core::json::kind_name names it), never its value, which
  // comes from the stored file.
  static std::string_view found(const Token& t) {
    switch (t.kind) {
      case Token::Kind::Null:
        return "null";
      case Token::Kind::Bool:
        return "boolean";
      case Token::Kind::Int:
      case Token::Kind::UInt:
        return "integer";
      case Token::Kind::Float:
        return "floating point";
      case Token::Kind::String:
        return "string";
      case Token::Kind::BeginObject:
        return "map";
      case Token::Kind::BeginArray:
        return "sequence";
      default:
        return "unexpected token";
    }
  }

  [[noreturn]] void invalid_type(const Token& t, std::string_view expected) {
    // Gives for example "invalid type: string, expected u32".
    fail(t.end, fmt::format("invalid type: {}, expected {}", found(t), expected));
  }
  [[noreturn]] void invalid_value(const Token& t, std::string_view expected) {
    // For a value of the right kind but out of range, such as "invalid value: integer, expected
    // u32".
    fail(t.end, fmt::format("invalid value: {}, expected {}", found(t), expected));
  }
  [[noreturn]] void duplicate_field(const Token& key) {
    // Quoting the key reveals nothing from the file: callers get here only after it matched one of
    // the field tables.
    fail(key.end, fmt::format("duplicate field `{}`", key.text));
  }
  [[noreturn]] void malformed(const Token& t) { fail(t.end, "unexpected token"); }
  // Every decoding fault ends here. Being noreturn, it lets functions such as u32() end in an
  // error call without a return statement.
  [[noreturn]] void fail(std::size_t offset, std::string what) {
    throw DecodeFailure{core::json::error_at(text_, offset, std::move(what))};
  }

  std::string_view text_;
  const std::vector<Token>& tokens_;
  std::string_view now_;
  // Index of the next token; only take() moves it, and never backwards.
  std::size_t pos_ = 0;
};

// ---- writing ----

OrderedJson config_entry_to_json(const ConfigEntry& e) {
  OrderedJson j = OrderedJson::object();
  j["value"] = e.value;
  // Left out rather than written as null; config_entry() reads both as no description.
  if (e.description) j["description"] = *e.description;
  j["createdAt"] = e.createdAt;
  j["updatedAt"] = e.updatedAt;
  return j;
}

OrderedJson auth_entry_to_json(const AuthDataEntry& e) {
  OrderedJson j = OrderedJson::object();
  j["value"] = e.value;
  j["type"] = e.type;
  // An entry without expiry gets no member at all, which auth_entry() accepts.
  if (e.expiresAt) j["expiresAt"] = *e.expiresAt;
  j["createdAt"] = e.createdAt;
  j["updatedAt"] = e.updatedAt;
  return j;
}

}  // namespace

std::string timestamp_text(std::chrono::system_clock::time_point time) {
  // Whole seconds, with the fraction cut off: 1.9 s after the epoch gives "1". Times before the
  // epoch give "0" rather than a negative number.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return seconds > 0 ? std::to_string(seconds) : std::string("0");
}

StoreData default_store_data(std::string_view now) {
  StoreData data;
  // Only the timestamps are set here; everything else comes from the initial values of StoreData's
  // members.
  data.userSettings.createdAt = std::string(now);
  data.userSettings.updatedAt = std::string(now);
  return data;
}

std::expected<StoreData, ParseError> read_store_document(std::string_view text, std::string_view now) {
  try {
    // Only the verdict is used; the parsed value is dropped. Repeated keys are let through because
    // the decoder treats them by place: an error for a record's field, the later value for map
    // entries and unknown account members.
    auto checked = core::json::parse(text, {.max_depth = kMaxDocumentDepth, .reject_duplicate_keys = false});
    if (!checked) return std::unexpected(std::move(checked.error()));

    std::vector<Token> tokens;
    // Shared by the reader, which advances it, and the collector, which copies it into each token.
    std::size_t consumed = 0;
    TokenCollector collector(tokens, consumed);
    if (!core::json::sax_parse_counted(text, collector, consumed)) {
      return std::unexpected(core::json::error_at(text, consumed, "invalid JSON"));
    }
    // The decoder refers to `tokens`, while the returned StoreData owns its strings, so it
    // outlives this function's locals.
    return Decoder(text, tokens, now).document();
  } catch (const DecodeFailure& failure) {
    return std::unexpected(failure.error);
  } catch (const std::bad_alloc&) {
    // Must precede the std::exception clause, which would also match bad_alloc. No place in the
    // text applies, so the position is zero.
    return std::unexpected(ParseError{"out of memory", 0, 0});
  } catch (const std::exception&) {
    return std::unexpected(ParseError{"invalid JSON", 0, 0});
  }
}

OrderedJson user_settings_to_json(const UserSettings& s) {
  OrderedJson j = OrderedJson::object();
  j["id"] = s.id;
  j["language"] = s.language;
  j["theme"] = s.theme;
  j["autoUpdate"] = s.autoUpdate;
  j["notifications"] = s.notifications;
  j["soundEnabled"] = s.soundEnabled;
  j["volume"] = s.volume;
  j["startAtBoot"] = s.startAtBoot;
  j["createdAt"] = s.createdAt;
  j["updatedAt"] = s.updatedAt;
  return j;
}

OrderedJson user_account_to_json(const UserAccount& a) {
  // `extra` must not hold names from kAccountFields, because j[key] assigns to a member that
  // already exists. account() keeps to this by sending only unknown names there.
  OrderedJson j = OrderedJson::object();
  j["id"] = a.id;
  j["username"] = a.username;
  j["email"] = a.email;
  if (a.uuid) j["uuid"] = *a.uuid;
  if (a.type) j["type"] = *a.type;
  j["isLoggedIn"] = a.isLoggedIn;
  // Sorted by key; objects inside are written with their members sorted too (converted from the sorted type).
  for (const auto& [key, value] : a.extra) j[key] = OrderedJson(value);
  j["createdAt"] = a.createdAt;
  j["updatedAt"] = a.updatedAt;
  return j;
}

OrderedJson user_accounts_to_json(const std::vector<UserAccount>& accounts) {
  OrderedJson list = OrderedJson::array();
  // List order is kept, which matters because lookups take the first matching account.
  for (const UserAccount& a : accounts) list.push_back(user_account_to_json(a));
  return list;
}

std::expected<std::string, std::string> write_store_document(const StoreData& data) {
  try {
    // All five sections are written even when empty, so an empty map appears as `{}` and an empty
    // account list as `[]`.
    OrderedJson doc = OrderedJson::object();
    doc["userSettings"] = user_settings_to_json(data.userSettings);
    OrderedJson config = OrderedJson::object();
    for (const auto& [key, entry] : data.appConfig) config[key] = config_entry_to_json(entry);
    doc["appConfig"] = std::move(config);
    doc["userAccounts"] = user_accounts_to_json(data.userAccounts);
    OrderedJson auth = OrderedJson::object();
    for (const auto& [key, entry] : data.authData) auth[key] = auth_entry_to_json(entry);
    doc["authData"] = std::move(auth);
    OrderedJson metadata = OrderedJson::object();
    metadata["nextUserAccountId"] = data.metadata.nextUserAccountId;
    doc["metadata"] = std::move(metadata);
    return core::json::dump_ordered(doc);
  } catch (const std::exception& e) {
    // A failure while building or dumping the tree comes back as its message, with no partial
    // text.
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace app::store
