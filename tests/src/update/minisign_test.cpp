// Package signatures: both signature forms of our own key accepted; another key, another key id, a changed
// package, a changed trusted comment and anything that does not decode refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "core/crypto/crypto.hpp"
#include "src/update/minisign.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/minisign_signer.hpp"

namespace {

using app::update::read_minisign_key;
using app::update::verify_minisign;
using testsupport::MinisignSigner;

// Signs packages with test keys and checks that the verifier accepts them or refuses them with an
// exact reason. Each test builds a signer, reads its public key setting into a key, then passes
// that key, a signature text and the package bytes to verification. Key settings and signatures
// are base64 of a whole text file whose own lines hold base64 again, so the helpers unpack, edit
// and repack the outer layer. Refusals sit in tables that compare the error text, so rewording a
// message breaks them. The byte view owns nothing, so its text must outlive it.
std::span<const std::uint8_t> bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The literal is split after the escape because a hex escape takes in every hex digit that
// follows, and the E of ELF is one.
constexpr std::string_view kPackage = "\x7f" "ELF a new launcher, byte for byte";

std::string base64_lines(std::string_view text) { return core::crypto::base64_encode(text); }

// A signature text with its line `index` (0-based) replaced.
std::string with_line(const std::string& signature, std::size_t index, const std::string& line) {
  // The result is used without a check, so the caller must pass a text that is valid base64.
  const auto decoded = core::crypto::base64_decode(signature);
  std::string file(decoded->begin(), decoded->end());
  std::vector<std::string> lines;
  // Needs a newline at the end of every line, the last included. For "a\nb\n", start goes 0, 2, 4
  // and the loop ends at the size, 4, with "a" and "b" collected.
  for (std::size_t start = 0; start < file.size();) {
    const std::size_t end = file.find('\n', start);
    lines.push_back(file.substr(start, end - start));
    start = end + 1;
  }
  // An index past the last line throws here, so a mistaken test case cannot pass with an unedited
  // signature.
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return base64_lines(out);
}

TEST(Minisign, ThePublicKeySettingIsOneLineOf152Characters) {
  MinisignSigner signer;
  const std::string setting = signer.public_key_setting();
  // 152 base64 characters are 38 groups of four, so the key file inside is 112 to 114 bytes long.
  EXPECT_EQ(setting.size(), 152u);
  auto key = read_minisign_key(setting);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_TRUE(std::equal(key->key_id.begin(), key->key_id.end(), signer.key_id().begin()));
}

TEST(Minisign, SignaturesOfOurKeyInBothFormsAreAccepted) {
  MinisignSigner signer;
  const auto key = read_minisign_key(signer.public_key_setting());
  ASSERT_TRUE(key.has_value());
  // Prehashed signatures cover the BLAKE2b-512 digest of the package, direct ones the package
  // bytes themselves.
  EXPECT_TRUE(verify_minisign(*key, signer.sign(kPackage, /*prehashed=*/true), bytes(kPackage)).has_value());
  EXPECT_TRUE(verify_minisign(*key, signer.sign(kPackage, /*prehashed=*/false), bytes(kPackage)).has_value());
  // An empty package signs and verifies like any other.
  EXPECT_TRUE(verify_minisign(*key, signer.sign("", true), {}).has_value());
}

TEST(Minisign, WhatIsRefusedAndWhy) {
  MinisignSigner ours;
  MinisignSigner theirs;
  MinisignSigner impostor;  // another key presenting our key id
  // With our id copied, the key id comparison passes and only the signature over the package can
  // give the impostor away.
  impostor.set_key_id(ours.key_id());
  const auto key = read_minisign_key(ours.public_key_setting());
  ASSERT_TRUE(key.has_value());

  std::string changed_package(kPackage);
  // Flips one bit, turning the "a" (0x61) into 0x60. The length stays the same, so only the
  // content differs.
  changed_package[5] ^= 0x01;

  // Our signature with its key id replaced by another.
  MinisignSigner::KeyId other_id = ours.key_id();
  // Inverting the whole byte makes the id differ whatever id the signer has.
  other_id[0] ^= 0xff;
  const auto digest = core::crypto::blake2b512(kPackage);
  const auto signature = ours.sign_raw(digest);
  std::vector<std::uint8_t> covered(signature.begin(), signature.end());
  const std::string comment = "timestamp:1767225600";
  // The global signature covers the package signature followed by the comment text, without prefix
  // or newline.
  covered.insert(covered.end(), comment.begin(), comment.end());
  const auto global = ours.sign_raw(covered);
  // Both signatures are genuine here, so the key id is the only ground for refusal.
  const std::string wrong_id = MinisignSigner::signature_file("ED", other_id, signature, comment, global);
  // The same signature with a trusted comment that was not signed.
  const std::string changed_comment =
      MinisignSigner::signature_file("ED", ours.key_id(), signature, "timestamp:1767225600 trusted", global);
  const std::string unknown_algorithm = MinisignSigner::signature_file("EX", ours.key_id(), signature, comment, global);

  struct Case {
    const char* what;
    std::string signature;
    std::string package;
    const char* reason;
  };
  // The last two cases get past the base64 decoding and fail on length: "EDshort" is 7 bytes, and
  // "AAAA" holds only 3 where a 64-byte signature belongs.
  const std::vector<Case> cases = {
      {"another key", theirs.sign(kPackage), std::string(kPackage), "signed with another key"},
      {"another key, our key id", impostor.sign(kPackage), std::string(kPackage),
       "the package does not match its signature"},
      {"a wrong key id", wrong_id, std::string(kPackage), "signed with another key"},
      {"one changed byte (prehashed)", ours.sign(kPackage, true), changed_package,
       "the package does not match its signature"},
      {"one changed byte (direct)", ours.sign(kPackage, false), changed_package,
       "the package does not match its signature"},
      {"a changed trusted comment", changed_comment, std::string(kPackage),
       "the trusted comment does not match its signature"},
      {"an unknown algorithm", unknown_algorithm, std::string(kPackage), "unknown signature algorithm"},
      {"not base64", "not base64!", std::string(kPackage), "signature is not base64"},
      {"three lines", base64_lines("untrusted comment: x\nRWQ=\ntrusted comment: y\n"), std::string(kPackage),
       "signature is not a four-line signature file"},
      {"a short signature line",
       base64_lines("untrusted comment: x\n" + core::crypto::base64_encode(std::string("EDshort")) +
                    "\ntrusted comment: y\n" + core::crypto::base64_encode(global) + "\n"),
       std::string(kPackage), "signature line does not decode"},
      {"a global signature that does not decode", with_line(ours.sign(kPackage), 3, "AAAA"), std::string(kPackage),
       "global signature does not decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto verified = verify_minisign(*key, c.signature, bytes(c.package));
    // Stops the test on an unexpected acceptance, because there would be no error to read below.
    ASSERT_FALSE(verified.has_value());
    EXPECT_EQ(verified.error(), c.reason);
  }
}

TEST(Minisign, KeySettingsThatDoNotDecode) {
  MinisignSigner signer;
  const std::string good_file = [&] {
    auto decoded = core::crypto::base64_decode(signer.public_key_setting());
    return std::string(decoded->begin(), decoded->end());
  }();
  // Takes everything after the first newline, so a line end that closes the file stays on the key
  // line.
  const std::string key_line = good_file.substr(good_file.find('\n') + 1);
  struct Case {
    std::string setting;
    const char* reason;
  };
  // The "Xx" key is 2 + 40 = 42 bytes, the full length of algorithm, key id and key, so it is
  // refused for its algorithm and not its size.
  const std::vector<Case> cases = {
      {"%%%", "public key is not base64"},
      {base64_lines("RWQ" + key_line), "public key is not a two-line key file"},
      {base64_lines("untrusted comment: k\n" + key_line + "extra line\n"), "public key is not a two-line key file"},
      {base64_lines("untrusted comment: k\nRWQshort\n"), "public key line does not decode"},
      {base64_lines("untrusted comment: k\n" +
                    core::crypto::base64_encode(std::string("Xx") + std::string(40, 'k')) + "\n"),
       "public key algorithm is not Ed25519"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const auto key = read_minisign_key(c.setting);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error(), c.reason);
  }
  // Windows line ends are read like Unix ones.
  std::string crlf = good_file;
  // Inserting at the newline's position puts the carriage return just before it, on the comment
  // line only.
  crlf.insert(crlf.find('\n'), "\r");
  EXPECT_TRUE(read_minisign_key(base64_lines(crlf)).has_value());
}

}  // namespace
