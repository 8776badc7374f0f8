#pragma once
// The expiry of the backend's session token, a JWT, read without checking its signature (the backend checks it):
// only to decide whether the token must be renewed.

#include <cstdint>
#include <optional>
#include <string_view>

namespace app::backend {

// The "exp" claim of the token's payload in milliseconds: the segment after the first "." (up to the next "." or
// the end), its trailing "=" removed, decoded as strict base64url (another alphabet, or bits left over in the
// last symbol, do not decode), read as a JSON object whose "exp" is a whole number within the signed 64-bit
// range. None for anything else, and when exp × 1000 does not fit either.
std::optional<std::int64_t> jwt_expiry(std::string_view token);

}  // namespace app::backend
