#pragma once
// A signing key pair made inside a test, writing keys and signatures in the minisign format the self-updater
// reads: the public key setting (base64 of the two-line key file) and signatures (base64 of the four-line
// signature file), in the BLAKE2b-prehashed ("ED") or the older direct ("Ed") form.
//
//     testsupport::MinisignSigner signer;
//     config.settings.pubkey = signer.public_key_setting();
//     feed["platforms"]["linux-x86_64"]["signature"] = signer.sign(package);
//
// Tampered signatures are put together from parts with signature_file().

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/crypto/ed25519.hpp"

namespace testsupport {

class MinisignSigner {
 public:
  MinisignSigner();  // a fresh Ed25519 key with a random 8-byte key id
  // The key of a kept seed; its id is the first 8 bytes of the public key.
  explicit MinisignSigner(const core::crypto::Ed25519Seed& seed);
  MinisignSigner(const MinisignSigner&) = delete;
  MinisignSigner& operator=(const MinisignSigner&) = delete;

  using KeyId = std::array<std::uint8_t, 8>;
  using Signature = core::crypto::Ed25519Signature;

  const KeyId& key_id() const { return key_id_; }
  // Gives this key the id of another one (a different key presenting a known id).
  void set_key_id(const KeyId& id) { key_id_ = id; }

  std::string public_key_setting() const;
  // The signature of `data`: prehashed ("ED") signs its BLAKE2b-512 digest, otherwise ("Ed") the data itself.
  std::string sign(std::string_view data, bool prehashed = true,
                   std::string_view trusted_comment = "timestamp:1767225600\tfile:AmbervaleMC") const;

  // The raw Ed25519 signature of `message`.
  Signature sign_raw(std::span<const std::uint8_t> message) const;

  // A signature file from its parts, as base64 text.
  static std::string signature_file(std::string_view algorithm, const KeyId& key_id, const Signature& signature,
                                    std::string_view trusted_comment, const Signature& global_signature);

 private:
  core::crypto::Ed25519Seed seed_{};
  KeyId key_id_{};
  core::crypto::Ed25519PublicKey public_key_{};
};

}  // namespace testsupport
