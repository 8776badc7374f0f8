// What the update feed serves: the feed document, the signature it carries and the public key setting. A feed
// offers only a newer version with an https package and a signature; a signature is accepted only for the very
// package, trusted comment and key it was made with; a key setting the reader takes reads back to the same key.
//
// Every input goes through the three readers: as a feed (whose signature is then checked against the package
// below), as a signature of that package, and as a key setting. The seeds hold signatures of the package by
// the key below, so mutations start from accepted ones.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "core/crypto/ed25519.hpp"
#include "core/text/semver.hpp"
#include "src/update/minisign.hpp"
#include "src/update/update_feed.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace fuzz {
namespace {

using app::update::MinisignKey;

constexpr std::string_view kPackage = "AmbervaleMC fuzz package\n";
constexpr std::string_view kRunning = "1.4.0";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The key pair of the seeds: seed bytes 1 to 32, key id "fuzzkey1".
MinisignKey key_of_seed(std::uint8_t first) {
  core::crypto::Ed25519Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + i);
  MinisignKey key;
  const std::string_view id = "fuzzkey1";
  std::copy(id.begin(), id.end(), key.key_id.begin());
  key.key = core::crypto::ed25519_public_key(seed);
  return key;
}

// The setting text of a key: base64 of the two-line key file.
std::string key_setting(const MinisignKey& key) {
  std::vector<std::uint8_t> raw{'E', 'd'};
  raw.insert(raw.end(), key.key_id.begin(), key.key_id.end());
  raw.insert(raw.end(), key.key.begin(), key.key.end());
  return core::crypto::base64_encode("untrusted comment: minisign public key\n" + core::crypto::base64_encode(raw) +
                                     "\n");
}

// The same signature file with another trusted comment; nullopt when the text is no four-line file.
std::optional<std::string> with_other_comment(std::string_view signature) {
  const auto file = core::crypto::base64_decode(signature);
  if (!file) return std::nullopt;
  std::string text(file->begin(), file->end());
  const auto at = text.find("\ntrusted comment: ");
  if (at == std::string::npos) return std::nullopt;
  text.insert(at + 18, "x");
  return core::crypto::base64_encode(text);
}

// A signature accepted for the package holds for nothing else: another package, another key presenting the same
// id, another trusted comment.
void check_signature(const MinisignKey& key, std::string_view signature) {
  const auto verified = app::update::verify_minisign(key, signature, bytes_of(kPackage));
  if (!verified) {
    if (verified.error().empty()) broken("a refused signature without a reason");
    return;
  }
  std::string other_package(kPackage);
  other_package.back() ^= 1;
  if (app::update::verify_minisign(key, signature, bytes_of(other_package))) broken("a changed package was accepted");
  if (app::update::verify_minisign(key, signature, bytes_of(kPackage.substr(1)))) {
    broken("a shortened package was accepted");
  }
  if (app::update::verify_minisign(key_of_seed(101), signature, bytes_of(kPackage))) {
    broken("another key with the same id accepted the signature");
  }
  const auto changed = with_other_comment(signature);
  if (!changed) broken("an accepted signature is no signature file");
  if (app::update::verify_minisign(key, *changed, bytes_of(kPackage))) broken("a changed trusted comment was accepted");
}

}  // namespace

void fuzz_one(std::string_view input) {
  const MinisignKey key = key_of_seed(1);

  if (auto read = app::update::read_minisign_key(input)) {
    const auto again = app::update::read_minisign_key(key_setting(*read));
    if (!again || again->key_id != read->key_id || again->key != read->key) broken("a key does not read back");
  } else if (read.error().empty()) {
    broken("a refused key without a reason");
  }

  check_signature(key, input);

  const auto running = core::text::SemVer::parse(kRunning);
  if (!running) broken("the running version does not read");
  const auto feed = app::update::read_update_feed(input, *running, std::string(kRunning), false);
  const auto in_tests = app::update::read_update_feed(input, *running, std::string(kRunning), true);
  if (!feed) {
    if (feed.error().empty()) broken("a refused feed without a reason");
    return;
  }
  // What a release build takes, a test build takes the same way.
  if (!in_tests || in_tests->has_value() != feed->has_value()) broken("the loopback allowance changed a release feed");
  if (!feed->has_value()) return;

  const app::update::UpdateRecord& record = **feed;
  const auto offered = core::text::SemVer::parse(record.version);
  if (!offered || core::text::compare_precedence(*offered, *running) <= 0) broken("an update that is not newer");
  if (record.current_version != kRunning) broken("the record lost the running version");
  if (!app::update::acceptable_update_url(record.download_url, false)) broken("a package address that is not https");
  if (record.signature.empty()) broken("an update without a signature");
  if ((*in_tests)->download_url != record.download_url || (*in_tests)->signature != record.signature) {
    broken("the loopback allowance changed the record");
  }
  check_signature(key, record.signature);
}

}  // namespace fuzz
