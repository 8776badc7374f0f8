// Ed25519 signatures (pure Ed25519 of RFC 8032: no pre-hash, no context), over OpenSSL.
//
//     core::crypto::Ed25519Seed seed = ...;                      // 32 secret bytes
//     auto public_key = core::crypto::ed25519_public_key(seed);
//     auto signature = core::crypto::ed25519_sign(seed, message);
//     bool good = core::crypto::ed25519_verify(public_key, message, signature);
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace core::crypto {

using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519PublicKey = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

// The public key of the key pair that `seed` expands into. Never fails.
Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed);
// The signature of `message` by the key pair of `seed`. Never fails.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::span<const std::uint8_t> message);
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::string_view message);
// Whether `signature` is a valid signature of `message` by `public_key`.
bool ed25519_verify(const Ed25519PublicKey& public_key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature);
bool ed25519_verify(const Ed25519PublicKey& public_key, std::string_view message, const Ed25519Signature& signature);

}  // namespace core::crypto
