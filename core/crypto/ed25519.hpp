// Ed25519 signatures (pure Ed25519 of RFC 8032: no pre-hash, no context), over OpenSSL.
//
//     core::crypto::Ed25519Seed seed = ...;                      // 32 secret bytes
//     auto public_key = core::crypto::ed25519_public_key(seed);
//     auto signature = core::crypto::ed25519_sign(seed, message);
//     bool good = core::crypto::ed25519_verify(public_key, message, signature);
//
// A key that signs many messages is kept as an Ed25519SigningKey: the seed is expanded once into the library's
// key object, which the library wipes when the last copy of the key goes; the caller wipes its own seed copies
// (secure_wipe in crypto.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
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

// The key pair of a seed, expanded once. Copies share one key object; safe from any thread.
class Ed25519SigningKey {
 public:
  static Ed25519SigningKey from_seed(std::span<const std::uint8_t, 32> seed);

  const Ed25519PublicKey& public_key() const { return public_key_; }
  Ed25519Signature sign(std::span<const std::uint8_t> message) const;
  Ed25519Signature sign(std::string_view message) const;

  struct Key;  // the library's key object

 private:
  Ed25519SigningKey(std::shared_ptr<const Key> key, const Ed25519PublicKey& public_key)
      : key_(std::move(key)), public_key_(public_key) {}
  std::shared_ptr<const Key> key_;
  Ed25519PublicKey public_key_{};
};

}  // namespace core::crypto
