/*
 * Reads the configured public key and checks a package against a signature text with it. Both
 * functions unwrap two layers: the outer text is base64 of a small text file, and that file's
 * second line is base64 of a fixed binary layout. Lengths are compared exactly before bytes are
 * copied out, and a refusal comes back as a short text for the caller to show. Verifying needs two
 * Ed25519 checks with the same key, first over the package and then over the trusted comment.
 */
#include "src/update/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <tuple>
#include <vector>

#include "core/crypto/crypto.hpp"

namespace app::update {

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kKeyBytes = std::tuple_size_v<core::crypto::Ed25519PublicKey>;
constexpr std::size_t kSignatureBytes = std::tuple_size_v<core::crypto::Ed25519Signature>;

// The lines of a decoded file, without their line ends ("\n" or "\r\n"); a final line end adds no line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, so the string behind it must outlive them. "a\r\n\nb\n" gives
  // "a", "" and "b": an empty line in the middle is kept and counts towards the callers' exact
  // line counts.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Without this break, `end + 1` would wrap from npos to 0, nothing would be removed and the
    // loop would not end.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> decode_text(std::string_view base64) {
  auto bytes = core::crypto::base64_decode(base64);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// N comes from the destination array. There is no bounds check here, so callers compare the
// decoded size first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& from, std::size_t offset) {
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(offset), N, out.begin());
}

}  // namespace

std::expected<MinisignKey, std::string> read_minisign_key(std::string_view setting) {
  const auto file = decode_text(setting);
  if (!file) return std::unexpected(std::string("public key is not base64"));
  const auto lines = lines_of(*file);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return std::unexpected(std::string("public key is not a two-line key file"));
  }
  const auto raw = core::crypto::base64_decode(lines[1]);
  // An exact match, 2 + 8 + 32 = 42 bytes for a key, so a truncated line and one with extra bytes
  // are both refused.
  if (!raw || raw->size() != 2 + kKeyIdBytes + kKeyBytes) {
    return std::unexpected(std::string("public key line does not decode"));
  }
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return std::unexpected(std::string("public key algorithm is not Ed25519"));
  MinisignKey key;
  copy_bytes(key.key_id, *raw, 2);
  copy_bytes(key.key, *raw, 2 + kKeyIdBytes);
  return key;
}

std::expected<void, std::string> verify_minisign(const MinisignKey& key, std::string_view signature,
                                                 std::span<const std::uint8_t> package) {
  const auto file = decode_text(signature);
  if (!file) return std::unexpected(std::string("signature is not base64"));
  const auto lines = lines_of(*file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) || !lines[2].starts_with(kTrustedPrefix)) {
    return std::unexpected(std::string("signature is not a four-line signature file"));
  }
  const auto raw = core::crypto::base64_decode(lines[1]);
  if (!raw || raw->size() != 2 + kKeyIdBytes + kSignatureBytes) {
    return std::unexpected(std::string("signature line does not decode"));
  }
  // Only the case of the second letter tells the two forms apart, and it decides below what the
  // signature is checked against.
  const bool prehashed = (*raw)[0] == 'E' && (*raw)[1] == 'D';
  const bool legacy = (*raw)[0] == 'E' && (*raw)[1] == 'd';
  if (!prehashed && !legacy) return std::unexpected(std::string("unknown signature algorithm"));
  const auto global = core::crypto::base64_decode(lines[3]);
  if (!global || global->size() != kSignatureBytes) {
    return std::unexpected(std::string("global signature does not decode"));
  }
  // The id is covered by neither signature, so a match proves nothing; it only separates a wrong
  // key from a changed package in the error text.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), raw->begin() + 2)) {
    return std::unexpected(std::string("signed with another key"));
  }
  core::crypto::Ed25519Signature package_signature{};
  copy_bytes(package_signature, *raw, 2 + kKeyIdBytes);

  bool package_ok = false;
  if (prehashed) {
    // The digest itself is the signed message, so the verify call is the same in both branches.
    const auto digest = core::crypto::blake2b512(package);
    package_ok = core::crypto::ed25519_verify(key.key, digest, package_signature);
  } else {
    package_ok = core::crypto::ed25519_verify(key.key, package, package_signature);
  }
  if (!package_ok) return std::unexpected(std::string("the package does not match its signature"));

  const std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
  // Putting the package signature first ties the comment to this package: a comment taken from
  // another signature file fails here.
  std::vector<std::uint8_t> covered(package_signature.begin(), package_signature.end());
  covered.insert(covered.end(), trusted.begin(), trusted.end());
  core::crypto::Ed25519Signature global_signature{};
  copy_bytes(global_signature, *global, 0);
  if (!core::crypto::ed25519_verify(key.key, covered, global_signature)) {
    return std::unexpected(std::string("the trusted comment does not match its signature"));
  }
  return {};
}

}  // namespace app::update
