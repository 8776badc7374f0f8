/*
 * Turns JSON values into account records, and two of those records back into JSON. Each public
 * reader gives read_record() a Shape and a callback that stores member i in its field;
 * read_auth_response() reaches the nested records through read_nested(). The first fault ends the
 * read and is returned as text, and the partly filled record is dropped. Strings, arrays and
 * nested values are moved out of the document, which is why the readers take their own Json by
 * value.
 */
#include "mc-launcher/auth/account.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "mc-launcher/types/types.hpp"

namespace mcl {
namespace {

using Fault = std::optional<std::string>;

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", core::json::kind_name(value), expected);
}

Fault read_text(Json& value, std::string& out) {
  if (!value.is_string()) return invalid_type(value, "a string");
  out = std::move(value.get_ref<std::string&>());
  return std::nullopt;
}

// Accepts integers only; a float such as 1.0 is an invalid type. The JSON model counts unsigned
// numbers as integers too, so they are kept out of the first branch and get a range check.
Fault read_i64(const Json& value, std::int64_t& out) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    out = value.get<std::int64_t>();
    return std::nullopt;
  }
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // The cast below would otherwise turn 9223372036854775808 into a negative number;
    // 9223372036854775807 is the largest value let through.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fmt::format("invalid value: {}, expected i64", core::json::kind_name(value));
    }
    out = static_cast<std::int64_t>(n);
    return std::nullopt;
  }
  return invalid_type(value, "i64");
}

Fault read_bool(const Json& value, bool& out) {
  if (!value.is_boolean()) return invalid_type(value, "a boolean");
  out = value.get<bool>();
  return std::nullopt;
}

Fault read_sequence(Json& value, std::vector<Json>& out) {
  if (!value.is_array()) return invalid_type(value, "a sequence");
  out = std::move(value.get_ref<Json::array_t&>());
  return std::nullopt;
}

// The inner reader's error is passed on unchanged, without the outer key: a missing `xuid` reads
// the same whether the account was nested or read alone.
template <class Record>
Fault read_nested(Json& value, Record& out, std::expected<Record, std::string> (*reader)(Json)) {
  auto record = reader(std::move(value));
  if (!record) return std::move(record.error());
  out = std::move(*record);
  return std::nullopt;
}

// The shape of one record: its member keys in table order, whether they are all required, and the names used
// in the error texts.
struct Shape {
  // A member's position here is the index given to the callback and its place in the array form.
  // The span does not own the keys, so they must outlive the shape.
  std::span<const std::string_view> keys;
  bool all_required;
  std::string_view name;         // "struct AuthMeta"
  std::string_view with_length;  // "struct AuthMeta with 3 elements"
};

// Reads a record in its object or array form; `member(i, value)` reads member i into the record.
template <class ReadMember>
Fault read_record(Json& value, const Shape& shape, ReadMember member) {
  const std::size_t n = shape.keys.size();
  if (value.is_object()) {
    std::vector<bool> seen(n, false);
    // The document model keeps an object's members in ascending byte order of their keys.
    for (auto& [key, item] : value.get_ref<Json::object_t&>()) {
      // A key that matches none of the table is skipped without a fault.
      for (std::size_t i = 0; i < n; ++i) {
        if (key != shape.keys[i]) continue;
        // Faults surface in key order, not table order: with both "type" and "demo" wrong, "demo"
        // is reported. A bad member is also reported before a missing one.
        if (Fault fault = member(i, item)) return fault;
        seen[i] = true;
        break;
      }
    }
    if (shape.all_required) {
      for (std::size_t i = 0; i < n; ++i) {
        if (!seen[i]) return fmt::format("missing field `{}`", shape.keys[i]);
      }
    }
    return std::nullopt;
  }
  if (value.is_array()) {
    auto& items = value.get_ref<Json::array_t&>();
    const std::size_t count = items.size();
    // Elements are read before the length is judged, so a wrong type in the first n wins over a
    // wrong count.
    for (std::size_t i = 0; i < n && i < count; ++i) {
      if (Fault fault = member(i, items[i])) return fault;
    }
    // Two elements for AuthMeta give "invalid length 2, expected struct AuthMeta with 3 elements".
    // When members are optional, the missing ones keep their defaults.
    if (count < n && shape.all_required) {
      return fmt::format("invalid length {}, expected {}", count, shape.with_length);
    }
    if (count > n) return fmt::format("invalid length {}, expected fewer elements in array", count);
    return std::nullopt;
  }
  return invalid_type(value, shape.name);
}

// The order of each table must match the case numbers in its reader: moving a key without its case
// would store values in the wrong field.
constexpr std::array<std::string_view, 10> kResponseKeys = {
    "access_token",  "client_token",    "uuid", "name",        "email",
    "refresh_token", "user_properties", "meta", "xboxAccount", "profile"};
constexpr std::array<std::string_view, 3> kMetaKeys = {"type", "access_token_expires_in", "demo"};
constexpr std::array<std::string_view, 3> kXboxKeys = {"xuid", "gamertag", "ageGroup"};
constexpr std::array<std::string_view, 2> kProfileKeys = {"skins", "capes"};

}  // namespace

std::expected<AuthMeta, std::string> read_auth_meta(Json value) {
  static constexpr Shape shape{kMetaKeys, true, "struct AuthMeta", "struct AuthMeta with 3 elements"};
  AuthMeta meta;
  Fault fault = read_record(value, shape, [&](std::size_t i, Json& item) -> Fault {
    switch (i) {
      case 0: return read_text(item, meta.type);
      case 1: return read_i64(item, meta.access_token_expires_in);
      default: return read_bool(item, meta.demo);
    }
  });
  if (fault) return std::unexpected(std::move(*fault));
  return meta;
}

std::expected<XboxAccount, std::string> read_xbox_account(Json value) {
  static constexpr Shape shape{kXboxKeys, true, "struct XboxAccount", "struct XboxAccount with 3 elements"};
  XboxAccount account;
  Fault fault = read_record(value, shape, [&](std::size_t i, Json& item) -> Fault {
    switch (i) {
      case 0: return read_text(item, account.xuid);
      case 1: return read_text(item, account.gamertag);
      default: return read_text(item, account.ageGroup);
    }
  });
  if (fault) return std::unexpected(std::move(*fault));
  return account;
}

std::expected<ProfileData, std::string> read_profile_data(Json value) {
  // The only shape with optional members: {} and [] both give a profile with its default lists,
  // but a member that is present must be an array.
  static constexpr Shape shape{kProfileKeys, false, "struct ProfileData", "struct ProfileData with 2 elements"};
  ProfileData profile;
  Fault fault = read_record(value, shape, [&](std::size_t i, Json& item) -> Fault {
    return read_sequence(item, i == 0 ? profile.skins : profile.capes);
  });
  if (fault) return std::unexpected(std::move(*fault));
  return profile;
}

std::expected<AuthResponse, std::string> read_auth_response(Json value) {
  static constexpr Shape shape{kResponseKeys, true, "struct AuthResponse", "struct AuthResponse with 10 elements"};
  AuthResponse r;
  Fault fault = read_record(value, shape, [&](std::size_t i, Json& item) -> Fault {
    switch (i) {
      case 0: return read_text(item, r.access_token);
      case 1: return read_text(item, r.client_token);
      case 2: return read_text(item, r.uuid);
      case 3: return read_text(item, r.name);
      case 4: return read_text(item, r.email);
      case 5: return read_text(item, r.refresh_token);
      case 6: return read_text(item, r.user_properties);
      // Nested records may take the object or array form independently of the outer one, as each
      // goes through read_record() again.
      case 7: return read_nested(item, r.meta, &read_auth_meta);
      case 8: return read_nested(item, r.xboxAccount, &read_xbox_account);
      default: return read_nested(item, r.profile, &read_profile_data);
    }
  });
  if (fault) return std::unexpected(std::move(*fault));
  return r;
}

// Written in the object form, with the same keys read_xbox_account() looks up, so the result can
// be read back.
Json serialize_xbox_account(const XboxAccount& account) {
  return Json{{"xuid", account.xuid}, {"gamertag", account.gamertag}, {"ageGroup", account.ageGroup}};
}

Json serialize_profile_data(const ProfileData& profile) {
  Json out = Json::object();
  // The elements are copied as they are, and an empty list is written as [] rather than left out.
  out["skins"] = Json::array_t(profile.skins.begin(), profile.skins.end());
  out["capes"] = Json::array_t(profile.capes.begin(), profile.capes.end());
  return out;
}

}  // namespace mcl
