// Digests (SHA-1, SHA-256, MD5, BLAKE2b-512), hex and base64 codecs, secure random bytes and random UUIDs (OpenSSL).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::crypto {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;
using Blake2b512Digest = std::array<std::uint8_t, 64>;

Sha1Digest sha1(std::span<const std::uint8_t>);
Sha1Digest sha1(std::string_view);
Sha256Digest sha256(std::span<const std::uint8_t>);
Sha256Digest sha256(std::string_view);
Md5Digest md5(std::span<const std::uint8_t>);
Md5Digest md5(std::string_view);
// BLAKE2b with a 64-byte output and no key.
Blake2b512Digest blake2b512(std::span<const std::uint8_t>);
Blake2b512Digest blake2b512(std::string_view);

namespace detail {
struct DigestState;
struct DigestStateDeleter {
  void operator()(DigestState*) const noexcept;
};
using DigestStatePtr = std::unique_ptr<DigestState, DigestStateDeleter>;
}  // namespace detail

// Streaming digests: update() any number of times, then finish() once. After finish() the object
// starts over as if freshly constructed. Move-only.
class Sha1 {
 public:
  Sha1();
  void update(std::span<const std::uint8_t>);
  void update(std::string_view);
  Sha1Digest finish();

 private:
  detail::DigestStatePtr state_;
};

class Sha256 {
 public:
  Sha256();
  void update(std::span<const std::uint8_t>);
  void update(std::string_view);
  Sha256Digest finish();

 private:
  detail::DigestStatePtr state_;
};

class Md5 {
 public:
  Md5();
  void update(std::span<const std::uint8_t>);
  void update(std::string_view);
  Md5Digest finish();

 private:
  detail::DigestStatePtr state_;
};

// HMAC-SHA256 (RFC 2104) of `data` under `key`.
Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
Sha256Digest hmac_sha256(std::string_view key, std::string_view data);

// Lower-case hex.
std::string to_hex(std::span<const std::uint8_t>);
// Accepts upper or lower case; nullopt on odd length or a non-hex character.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view);

std::string base64_encode(std::span<const std::uint8_t>);
std::string base64_encode(std::string_view);
// Strict: padding required, no whitespace or foreign characters, unused trailing bits must be zero.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view);

std::string base64url_encode(std::span<const std::uint8_t>, bool pad = false);
// Strict; accepts input with or without padding (padding, when present, must be complete).
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view);

// Cryptographically secure random bytes (RAND_bytes); aborts the process if the generator fails.
std::vector<std::uint8_t> random_bytes(std::size_t n);

// Overwrites secret bytes with zeros in a way the compiler cannot leave out (for copies of seeds and keys before
// their memory goes). The string keeps its size.
void secure_wipe(std::span<std::uint8_t> bytes) noexcept;
void secure_wipe(std::string& text) noexcept;

// Random (version 4, RFC 4122 variant) UUID, lower-case 8-4-4-4-12.
std::string uuid_v4();

}  // namespace core::crypto
