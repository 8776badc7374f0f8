/*
 * Checks Ed25519 key derivation, signing and verification, first against fixed vectors, then for
 * refusal when the message, signature or key changes. The free functions take the seed at each
 * call, while Ed25519SigningKey is made from it once; the last test holds both to the same
 * results. Signatures can be compared byte for byte because Ed25519 signing is deterministic.
 */
#include "core/crypto/ed25519.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"

namespace {

using namespace core::crypto;

// Decodes hex of exactly N bytes. On bad input it records a failure and returns zeros, since a
// fatal ASSERT cannot be used in a function that returns a value.
template <std::size_t N>
std::array<std::uint8_t, N> bytes_of(const std::string& hex) {
  auto decoded = from_hex(hex);
  std::array<std::uint8_t, N> out{};
  EXPECT_TRUE(decoded && decoded->size() == N) << hex;
  if (decoded && decoded->size() == N) std::copy(decoded->begin(), decoded->end(), out.begin());
  return out;
}

// The first two test vectors of RFC 8032, section 7.1.
TEST(Ed25519, MatchesTheStandardsVectors) {
  struct Case {
    std::string seed, public_key, message, signature;
  };
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    const auto seed = bytes_of<32>(c.seed);
    // The first case has an empty message, which from_hex decodes to an empty vector and not to an
    // error.
    const auto message = *from_hex(c.message);
    EXPECT_EQ(to_hex(ed25519_public_key(seed)), c.public_key);
    const auto signature = ed25519_sign(seed, message);
    EXPECT_EQ(to_hex(signature), c.signature);
    EXPECT_TRUE(ed25519_verify(bytes_of<32>(c.public_key), message, signature));
  }
}

TEST(Ed25519, VerificationRefusesAnyChange) {
  const auto seed = bytes_of<32>("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");
  const auto public_key = ed25519_public_key(seed);
  const std::string message = "tag\n1700000000000.0123abcd";
  const auto signature = ed25519_sign(seed, message);
  ASSERT_TRUE(ed25519_verify(public_key, message, signature));

  EXPECT_FALSE(ed25519_verify(public_key, "tag\n1700000000001.0123abcd", signature));
  auto altered = signature;
  // One flipped bit in the first half of the signature, the encoded point, is enough for refusal.
  altered[10] ^= 0x01;
  EXPECT_FALSE(ed25519_verify(public_key, message, altered));
  Ed25519Seed other_seed = seed;
  // The seed is hashed to form the key, so a single changed bit gives an unrelated public key.
  other_seed[0] ^= 0x80;
  EXPECT_FALSE(ed25519_verify(ed25519_public_key(other_seed), message, signature));
}

TEST(Ed25519, AKeptKeySignsAsItsSeedDoesAndItsCopiesShareIt) {
  const auto seed = bytes_of<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const auto key = Ed25519SigningKey::from_seed(seed);
  EXPECT_EQ(key.public_key(), ed25519_public_key(seed));
  const std::string message = "tag\n1.nonce.body";
  EXPECT_EQ(key.sign(message), ed25519_sign(seed, message));
  const Ed25519SigningKey copy = key;
  EXPECT_EQ(copy.sign(message), key.sign(message));
  EXPECT_TRUE(ed25519_verify(copy.public_key(), message, copy.sign(message)));
}

}  // namespace
