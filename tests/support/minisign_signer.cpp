/*
 * Builds minisign key and signature text from an Ed25519 seed held in memory. A constructor
 * settles the seed, the public key derived from it and the key id, and the signing methods only
 * read them. Signing makes two signatures, one over the data and one over the first signature plus
 * the trusted comment, and hands both to a static function that lays out the parts it is given.
 * Base64 is applied twice: to the binary line inside the text, then to the whole text.
 */
#include "tests/support/minisign_signer.hpp"

#include <algorithm>
#include <vector>

#include "core/crypto/crypto.hpp"

namespace testsupport {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

MinisignSigner::MinisignSigner() {
  const auto seed = core::crypto::random_bytes(seed_.size());
  std::copy(seed.begin(), seed.end(), seed_.begin());
  public_key_ = core::crypto::ed25519_public_key(seed_);
  const auto id = core::crypto::random_bytes(key_id_.size());
  std::copy(id.begin(), id.end(), key_id_.begin());
}

// Nothing here is random, so the same seed gives the same key and id in every run.
MinisignSigner::MinisignSigner(const core::crypto::Ed25519Seed& seed) : seed_(seed) {
  public_key_ = core::crypto::ed25519_public_key(seed_);
  std::copy_n(public_key_.begin(), key_id_.size(), key_id_.begin());
}

std::string MinisignSigner::public_key_setting() const {
  // The raw key is 2 + 8 + 32 = 42 bytes. Its tag stays "Ed" even when the signatures are made in
  // the prehashed "ED" form.
  std::vector<std::uint8_t> raw = {'E', 'd'};
  raw.insert(raw.end(), key_id_.begin(), key_id_.end());
  raw.insert(raw.end(), public_key_.begin(), public_key_.end());
  const std::string file = "untrusted comment: minisign public key " + core::crypto::to_hex(key_id_) + "\n" +
                           core::crypto::base64_encode(raw) + "\n";
  return core::crypto::base64_encode(file);
}

MinisignSigner::Signature MinisignSigner::sign_raw(std::span<const std::uint8_t> message) const {
  return core::crypto::ed25519_sign(seed_, message);
}

std::string MinisignSigner::sign(std::string_view data, bool prehashed, std::string_view trusted_comment) const {
  Signature signature{};
  if (prehashed) {
    const auto digest = core::crypto::blake2b512(data);
    signature = sign_raw(digest);
  } else {
    signature = sign_raw(bytes_of(data));
  }
  // The covered bytes are the 64 signature bytes followed by the comment text alone, without its
  // "trusted comment: " label or the newline.
  std::vector<std::uint8_t> covered(signature.begin(), signature.end());
  covered.insert(covered.end(), trusted_comment.begin(), trusted_comment.end());
  return signature_file(prehashed ? "ED" : "Ed", key_id_, signature, trusted_comment, sign_raw(covered));
}

std::string MinisignSigner::signature_file(std::string_view algorithm, const KeyId& key_id, const Signature& signature,
                                           std::string_view trusted_comment, const Signature& global_signature) {
  // With a two-letter algorithm this is 2 + 8 + 64 = 74 bytes. The parts are not checked against
  // each other, so mismatched ones can be combined.
  std::vector<std::uint8_t> raw(algorithm.begin(), algorithm.end());
  raw.insert(raw.end(), key_id.begin(), key_id.end());
  raw.insert(raw.end(), signature.begin(), signature.end());
  const std::string file = "untrusted comment: signature from minisign secret key\n" +
                           core::crypto::base64_encode(raw) + "\ntrusted comment: " + std::string(trusted_comment) +
                           "\n" + core::crypto::base64_encode(global_signature) + "\n";
  return core::crypto::base64_encode(file);
}

}  // namespace testsupport
