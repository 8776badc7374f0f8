/*
 * Signs and verifies Ed25519 messages through OpenSSL's EVP calls. from_seed expands a 32-byte
 * seed into a key object and its public half, and sign reads that object through a fresh context
 * for each call. The free functions that take a seed go through from_seed too, so they repeat the
 * expansion on every call. Key making and signing abort the process on failure, while
 * ed25519_verify returns false unless a context cannot even be allocated.
 */
#include "core/crypto/ed25519.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>

namespace core::crypto {

namespace {

// OpenSSL fails these calls only when memory runs out or the library is broken: the process stops rather than
// go on with a wrong key or signature.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "core::crypto: %s failed\n", what);
  std::abort();
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const noexcept { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. make_shared stores the deleter where Key
// is complete, which lets other files destroy copies of the signing key.
struct Ed25519SigningKey::Key {
  Pkey pkey;
};

Ed25519SigningKey Ed25519SigningKey::from_seed(std::span<const std::uint8_t, 32> seed) {
  auto key = std::make_shared<Key>();
  key->pkey = Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key->pkey) fatal("EVP_PKEY_new_raw_private_key");
  Ed25519PublicKey public_key{};
  std::size_t length = public_key.size();
  // length goes in as the room in the buffer and comes back as the bytes written; anything but 32
  // counts as a failure.
  if (EVP_PKEY_get_raw_public_key(key->pkey.get(), public_key.data(), &length) != 1 || length != public_key.size()) {
    fatal("EVP_PKEY_get_raw_public_key");
  }
  return Ed25519SigningKey(std::move(key), public_key);
}

Ed25519Signature Ed25519SigningKey::sign(std::span<const std::uint8_t> message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) fatal("EVP_MD_CTX_new");
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL rejects a
  // named digest for it.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1) fatal("EVP_DigestSignInit");
  Ed25519Signature out{};
  std::size_t length = out.size();
  if (EVP_DigestSign(ctx.get(), out.data(), &length, message.data(), message.size()) != 1 || length != out.size()) {
    fatal("EVP_DigestSign");
  }
  return out;
}

Ed25519Signature Ed25519SigningKey::sign(std::string_view message) const { return sign(as_bytes(message)); }

Ed25519PublicKey ed25519_public_key(const Ed25519Seed& seed) { return Ed25519SigningKey::from_seed(seed).public_key(); }

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::span<const std::uint8_t> message) {
  return Ed25519SigningKey::from_seed(seed).sign(message);
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, std::string_view message) {
  return ed25519_sign(seed, as_bytes(message));
}

bool ed25519_verify(const Ed25519PublicKey& public_key, std::span<const std::uint8_t> message,
                    const Ed25519Signature& signature) {
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;  // not a point of the curve
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx) fatal("EVP_MD_CTX_new");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // The result is 1 for a match, 0 for a mismatch and can be negative on other errors, so a plain
  // truth test would take an error for a match.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

bool ed25519_verify(const Ed25519PublicKey& public_key, std::string_view message, const Ed25519Signature& signature) {
  return ed25519_verify(public_key, as_bytes(message), signature);
}

}  // namespace core::crypto
