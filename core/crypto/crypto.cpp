/*
 * Wraps OpenSSL's digests, HMAC and random generator, and adds hand-written hex and base64 codecs.
 * Data is hashed either in one call over the whole input, or through a state that is created ready
 * for input, fed by updates and made ready again when its digest is taken. Both routes share
 * digest methods cached in function-local statics. Text overloads only view their characters as
 * bytes and forward. Failures split in two: malformed text given to a decoder yields nullopt,
 * while a failed hashing or random call ends the process.
 */
#include "core/crypto/crypto.hpp"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace core::crypto {

namespace detail {
// Keeps the method beside the context because finish_state needs it to start the next digest.
struct DigestState {
  EVP_MD_CTX* ctx = nullptr;
  const EVP_MD* md = nullptr;
};
// Frees the context but not `md`, which is shared by the whole process and outlives each state.
// EVP_MD_CTX_free accepts null, so a state whose context was not allocated can be destroyed too.
void DigestStateDeleter::operator()(DigestState* state) const noexcept {
  if (state == nullptr) return;
  EVP_MD_CTX_free(state->ctx);
  delete state;
}
}  // namespace detail

namespace {

// OpenSSL only fails these calls when memory runs out or the library is broken; there is no sensible
// way to go on with a wrong digest or predictable randomness, so the process stops.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "core::crypto: %s failed\n", what);
  std::abort();
}

// Makes a view, not a copy, so the result is valid only as long as the characters behind `s`.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// `N` must be the digest size of `md`: OpenSSL writes that many bytes into `out`, and a reported
// length other than `N` ends the process.
template <std::size_t N>
std::array<std::uint8_t, N> one_shot(const EVP_MD* md, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) fatal("EVP_Digest");
  return out;
}

// The returned state is already initialised, so update or finish can follow at once; finishing
// with no update gives the digest of empty input.
detail::DigestStatePtr new_state(const EVP_MD* md) {
  detail::DigestStatePtr state(new detail::DigestState{EVP_MD_CTX_new(), md});
  if (state->ctx == nullptr) fatal("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(state->ctx, md, nullptr) != 1) fatal("EVP_DigestInit_ex");
  return state;
}

void update_state(detail::DigestState& state, std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(state.ctx, data.data(), data.size()) != 1) fatal("EVP_DigestUpdate");
}

template <std::size_t N>
std::array<std::uint8_t, N> finish_state(detail::DigestState& state) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(state.ctx, out.data(), &len) != 1 || len != N) fatal("EVP_DigestFinal_ex");
  // A finalised context takes no more data until it is initialised again. Doing that here lets the
  // owner reuse the object for a new digest without another allocation.
  if (EVP_DigestInit_ex(state.ctx, state.md, nullptr) != 1) fatal("EVP_DigestInit_ex");
  return out;
}

// The digest methods, fetched once for the process: the legacy getters make OpenSSL look the method up again
// on every initialisation, under a lock every thread shares, which costs more than hashing a small file.
const EVP_MD* fetched(const char* name, const EVP_MD* fallback) {
  // The fetched reference is deliberately kept for the life of the process. If the fetch fails,
  // the legacy getter's method still works, only with the repeated lookup.
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : fallback;
}
// The static is initialised on first use, and the language makes that safe when several threads
// arrive together; later calls just read the pointer. The other three getters work the same way.
const EVP_MD* sha1_method() {
  static const EVP_MD* const md = fetched("SHA1", EVP_sha1());
  return md;
}
const EVP_MD* sha256_method() {
  static const EVP_MD* const md = fetched("SHA256", EVP_sha256());
  return md;
}
const EVP_MD* md5_method() {
  static const EVP_MD* const md = fetched("MD5", EVP_md5());
  return md;
}
const EVP_MD* blake2b512_method() {
  static const EVP_MD* const md = fetched("BLAKE2B-512", EVP_blake2b512());
  return md;
}

constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four symbols: 4 bytes give (4 + 2) / 3 * 4 = 8. Without padding
  // this may reserve up to two characters too many.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Packs three bytes into 24 bits and cuts them into four 6-bit indexes. "Man" is 4D 61 6E,
    // which gives 19, 22, 5, 46 and so "TWFu".
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  // One leftover byte fills 8 of the 12 bits in two symbols, the low four being zero: "M" (4D)
  // gives 19 and 16, so "TQ", or "TQ==" when padded.
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Compares only the 64 symbols, so the terminating NUL of the table never matches. '=' is not a
// symbol either, which makes padding in the middle of the text an error.
int base64_value(char c, const char* alphabet) {
  for (int i = 0; i < 64; ++i) {
    if (alphabet[i] == c) return i;
  }
  return -1;
}

// Decodes unpadded symbols only (the caller strips and validates padding). Refuses a foreign character,
// a length that cannot come from an encoder (one symbol left over) and non-zero unused trailing bits, so
// every byte string has exactly one accepted encoding.
std::optional<std::vector<std::uint8_t>> decode_symbols(std::string_view s, const char* alphabet) {
  if (s.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(s.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : s) {
    const int v = base64_value(c, alphabet);
    if (v < 0) return std::nullopt;
    // Old bits may shift out of the top of `acc` harmlessly: at most 12 low bits are still needed,
    // and `bits` counts those not yet written out.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Two symbols in the last group leave 4 unused bits, three leave 2. "TQ" ends in 0000 and
  // decodes to 4D, while "TR" would give the same byte but ends in 0001 and is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Splits off '=' padding; nullopt when the padding is malformed. `required` demands it whenever the
// length is not a multiple of four symbols.
std::optional<std::string_view> strip_padding(std::string_view s, bool required) {
  // Counting stops at three, and any further '=' stays in the body, where decode_symbols refuses
  // it. "A===" passes here as a body of one symbol and is refused there for its length.
  std::size_t pads = 0;
  while (pads < s.size() && pads < 3 && s[s.size() - 1 - pads] == '=') ++pads;
  const std::string_view body = s.substr(0, s.size() - pads);
  if (pads == 0) {
    if (required && body.size() % 4 != 0) return std::nullopt;
    return body;
  }
  // Padding present: it must complete the last group exactly.
  if (s.size() % 4 != 0) return std::nullopt;
  if (pads != (4 - body.size() % 4) % 4) return std::nullopt;
  return body;
}

}  // namespace

Sha1Digest sha1(std::span<const std::uint8_t> data) { return one_shot<20>(sha1_method(), data); }
Sha1Digest sha1(std::string_view data) { return sha1(as_bytes(data)); }
Sha256Digest sha256(std::span<const std::uint8_t> data) { return one_shot<32>(sha256_method(), data); }
Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }
Md5Digest md5(std::span<const std::uint8_t> data) { return one_shot<16>(md5_method(), data); }
Md5Digest md5(std::string_view data) { return md5(as_bytes(data)); }
Blake2b512Digest blake2b512(std::span<const std::uint8_t> data) { return one_shot<64>(blake2b512_method(), data); }
Blake2b512Digest blake2b512(std::string_view data) { return blake2b512(as_bytes(data)); }

Sha1::Sha1() : state_(new_state(sha1_method())) {}
void Sha1::update(std::span<const std::uint8_t> data) { update_state(*state_, data); }
void Sha1::update(std::string_view data) { update_state(*state_, as_bytes(data)); }
Sha1Digest Sha1::finish() { return finish_state<20>(*state_); }

Sha256::Sha256() : state_(new_state(sha256_method())) {}
void Sha256::update(std::span<const std::uint8_t> data) { update_state(*state_, data); }
void Sha256::update(std::string_view data) { update_state(*state_, as_bytes(data)); }
Sha256Digest Sha256::finish() { return finish_state<32>(*state_); }

Md5::Md5() : state_(new_state(md5_method())) {}
void Md5::update(std::span<const std::uint8_t> data) { update_state(*state_, data); }
void Md5::update(std::string_view data) { update_state(*state_, as_bytes(data)); }
Md5Digest Md5::finish() { return finish_state<16>(*state_); }

std::string to_hex(std::span<const std::uint8_t> data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (const std::uint8_t b : data) {
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0x0f]);
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    // Both digits are checked before they are combined, since -1 would corrupt the byte. Empty
    // text is valid and gives an empty vector.
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data, kStandardAlphabet, true); }
std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // `true` makes padding mandatory: "TQ" is refused here, but base64url_decode, which passes
  // false, accepts it.
  const std::optional<std::string_view> body = strip_padding(text, true);
  if (!body) return std::nullopt;
  return decode_symbols(*body, kStandardAlphabet);
}

std::string base64url_encode(std::span<const std::uint8_t> data, bool pad) {
  return encode(data, kUrlAlphabet, pad);
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  const std::optional<std::string_view> body = strip_padding(text, false);
  if (!body) return std::nullopt;
  return decode_symbols(*body, kUrlAlphabet);
}

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // HMAC takes the key length as an int, so a longer key would be cut or turn negative in the cast
  // below.
  if (key.size() > static_cast<std::size_t>(INT_MAX)) fatal("HMAC");
  // OpenSSL wants a non-null key pointer even for an empty key.
  static constexpr std::uint8_t kNoKey = 0;
  if (HMAC(EVP_sha256(), key.empty() ? &kNoKey : key.data(), static_cast<int>(key.size()), data.data(), data.size(),
           out.data(), &len) == nullptr ||
      len != out.size()) {
    fatal("HMAC");
  }
  return out;
}

Sha256Digest hmac_sha256(std::string_view key, std::string_view data) { return hmac_sha256(as_bytes(key), as_bytes(data)); }

void secure_wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

void secure_wipe(std::string& text) noexcept {
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  std::size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count, so large requests go in pieces: 3,000,000,000 bytes become
    // 2,147,483,647 and then 852,516,353. With `n` zero the loop does not run.
    const std::size_t chunk = std::min<std::size_t>(n - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) fatal("RAND_bytes");
    done += chunk;
  }
  return out;
}

std::string uuid_v4() {
  // Six of the 128 random bits are then overwritten: a byte 6 of AB becomes 4B, and a byte 8 of FF
  // becomes BF. The 16 bytes make 32 hex digits, which the substr calls split at 8, 12, 16 and 20.
  std::vector<std::uint8_t> b = random_bytes(16);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex = to_hex(b);
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20, 12);
}

}  // namespace core::crypto
