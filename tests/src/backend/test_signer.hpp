#pragma once
// A device signer for tests: a fixed Ed25519 key that signs front-token requests the way the device key does (its
// public key in standard base64, the signature in lower-case hexadecimal), for the fake backend to check.

#include <string>

#include "core/crypto/crypto.hpp"
#include "core/crypto/ed25519.hpp"
#include "src/backend/front_gate.hpp"

namespace testsupport {

inline core::crypto::Ed25519Seed test_device_seed() {
  core::crypto::Ed25519Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(0x41 + i);
  return seed;
}

// Signs with `tag_line` (line feed included).
inline app::backend::FrontTokenSigner test_front_signer(std::string tag_line) {
  return [tag_line = std::move(tag_line)](std::int64_t timestamp, const std::string& nonce) {
    const auto seed = test_device_seed();
    const std::string message = app::backend::front_signed_message(tag_line, timestamp, nonce);
    return app::backend::DeviceSignature{core::crypto::base64_encode(core::crypto::ed25519_public_key(seed)),
                                         core::crypto::to_hex(core::crypto::ed25519_sign(seed, message))};
  };
}

}  // namespace testsupport
