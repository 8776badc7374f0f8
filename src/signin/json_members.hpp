#pragma once
// Reading members of the backend's and the page's JSON values: a value that is not an object has no members.

#include <string_view>

#include "core/json/json.hpp"

namespace app::signin {

// The member `name` of `value`; null when `value` is not an object or has no such member.
inline const core::json::Json* member(const core::json::Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

// Whether the member `name` of `value` is the text `text`, byte for byte.
inline bool member_is(const core::json::Json& value, std::string_view name, std::string_view text) {
  const core::json::Json* found = member(value, name);
  return found != nullptr && found->is_string() && found->get_ref<const std::string&>() == text;
}

// The member `name` of `value` when it is a text.
inline const std::string* text_member(const core::json::Json& value, std::string_view name) {
  const core::json::Json* found = member(value, name);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

}  // namespace app::signin
