#pragma once
// Update package signatures in the minisign format, verified with Ed25519.
//
// The public key setting is the base64 text of a two-line key file: an untrusted comment, then the base64 of
// "Ed", an 8-byte key id and the 32-byte key. A signature is the base64 text of a four-line file:
//     untrusted comment: <anything>
//     base64("ED" or "Ed", 8-byte key id, 64-byte signature)
//     trusted comment: <text>
//     base64(64-byte global signature)
// "ED" signs the BLAKE2b-512 digest of the package, "Ed" (the older form) the package itself; the global
// signature covers the 64 signature bytes followed by the trusted comment's text, so the comment cannot be
// changed either.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto/ed25519.hpp"

namespace app::update {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  core::crypto::Ed25519PublicKey key{};
};

// Reads the public key setting; the error says what does not decode.
std::expected<MinisignKey, std::string> read_minisign_key(std::string_view setting);

// Checks `package` against `signature` (the base64 text of a signature file) with `key`. The error is the
// reason it is refused: a signature that does not decode, one made with another key, a package or a trusted
// comment that does not match.
std::expected<void, std::string> verify_minisign(const MinisignKey& key, std::string_view signature,
                                                 std::span<const std::uint8_t> package);

}  // namespace app::update
