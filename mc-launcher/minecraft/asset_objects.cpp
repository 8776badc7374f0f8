#include "mc-launcher/minecraft/asset_objects.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <utility>

namespace mcl {
namespace {

// The value of each byte as a lower-case hexadecimal digit, or kNotHex: tens of thousands of hashes are read
// per run, whose digits come in no order a branch would follow.
constexpr std::uint8_t kNotHex = 0xF0;
constexpr std::array<std::uint8_t, 256> kHexValue = [] {
  std::array<std::uint8_t, 256> value{};
  value.fill(kNotHex);
  for (int c = '0'; c <= '9'; ++c) value[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) value[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c - 'a' + 10);
  return value;
}();

// The two lower-case digits of each byte value.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
  constexpr std::string_view digits = "0123456789abcdef";
  std::array<std::array<char, 2>, 256> pairs{};
  for (std::size_t b = 0; b < 256; ++b) pairs[b] = {digits[b >> 4], digits[b & 0xF]};
  return pairs;
}();

constexpr std::string_view kObjectsFolder = "assets/objects/";

}  // namespace

namespace {

constexpr std::uint64_t every_byte(std::uint8_t value) { return 0x0101010101010101ULL * value; }

// Eight characters, loaded as a little-endian word, as four bytes when all are lower-case hexadecimal digits.
// Eight at a time, without a branch per character: the byte ranges are tested by additions that carry into each
// byte's high bit and never into the next byte (every byte is below 0x80 once that is checked).
bool decode_eight(std::uint64_t text, std::uint32_t& bytes) {
  constexpr std::uint64_t kHigh = every_byte(0x80);
  if ((text & kHigh) != 0) return false;
  const std::uint64_t from_0 = (text + every_byte(0x80 - '0')) & kHigh;
  const std::uint64_t past_9 = (text + every_byte(0x7F - '9')) & kHigh;
  const std::uint64_t from_a = (text + every_byte(0x80 - 'a')) & kHigh;
  const std::uint64_t past_f = (text + every_byte(0x7F - 'f')) & kHigh;
  const std::uint64_t letter = from_a & ~past_f;
  if (((from_0 & ~past_9) | letter) != kHigh) return false;
  const std::uint64_t nibbles = (text & every_byte(0x0F)) + (letter >> 7) * 9;
  // Each even byte takes its digit as the high half and the next one as the low half; the four are packed.
  std::uint64_t packed = ((nibbles << 4) | (nibbles >> 8)) & 0x00FF00FF00FF00FFULL;
  packed = (packed | (packed >> 8)) & 0x0000FFFF0000FFFFULL;
  packed = (packed | (packed >> 16)) & 0x00000000FFFFFFFFULL;
  bytes = static_cast<std::uint32_t>(packed);
  return true;
}

// The eight lower-case hexadecimal characters of four bytes, as a little-endian word.
std::uint64_t encode_four(std::uint32_t bytes) {
  std::uint64_t spread = bytes;
  spread = (spread | (spread << 16)) & 0x0000FFFF0000FFFFULL;
  spread = (spread | (spread << 8)) & 0x00FF00FF00FF00FFULL;  // byte i of the four at byte 2i
  const std::uint64_t nibbles =
      ((spread >> 4) & 0x000F000F000F000FULL) | ((spread & 0x000F000F000F000FULL) << 8);
  const std::uint64_t letters = ((nibbles + every_byte(0x80 - 10)) >> 7) & every_byte(1);  // digits from 10 on
  return nibbles + every_byte('0') + letters * ('a' - '0' - 10);
}

}  // namespace

bool decode_sha1_hex(std::string_view text, std::array<std::uint8_t, 20>& digest) {
  if (text.size() != 40) return false;
  if constexpr (std::endian::native == std::endian::little) {
    for (std::size_t i = 0; i < 5; ++i) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + 8 * i, 8);
      std::uint32_t bytes;
      if (!decode_eight(word, bytes)) return false;
      std::memcpy(digest.data() + 4 * i, &bytes, 4);
    }
    return true;
  }
  std::uint8_t bad = 0;
  for (std::size_t i = 0; i < 20; ++i) {
    const std::uint8_t high = kHexValue[static_cast<unsigned char>(text[2 * i])];
    const std::uint8_t low = kHexValue[static_cast<unsigned char>(text[2 * i + 1])];
    bad |= high | low;
    digest[i] = static_cast<std::uint8_t>((high << 4) | (low & 0xF));
  }
  return (bad & kNotHex) == 0;
}

void encode_sha1_hex(const std::array<std::uint8_t, 20>& digest, char* out) {
  if constexpr (std::endian::native == std::endian::little) {
    for (std::size_t i = 0; i < 5; ++i) {
      std::uint32_t bytes;
      std::memcpy(&bytes, digest.data() + 4 * i, 4);
      const std::uint64_t text = encode_four(bytes);
      std::memcpy(out + 8 * i, &text, 8);
    }
    return;
  }
  for (std::size_t i = 0; i < 20; ++i) std::memcpy(out + 2 * i, kHexPairs[digest[i]].data(), 2);
}

void AssetObjects::add(std::string_view hash, std::optional<std::uint64_t> size) {
  Object object;
  object.flags = size ? kHasSize : 0;
  object.size = size.value_or(0);
  if (!decode_sha1_hex(hash, object.digest)) {
    object.digest = {};
    texts_.emplace_back(hash);
    object.flags |= static_cast<std::uint32_t>(texts_.size());
  }
  objects_.push_back(object);
}

void AssetObjects::add(const std::array<std::uint8_t, 20>& digest, std::optional<std::uint64_t> size) {
  objects_.push_back(Object{digest, size ? kHasSize : 0, size.value_or(0)});
}

const std::array<std::uint8_t, 20>* AssetObjects::digest(std::size_t i) const {
  const Object& object = objects_[i];
  return (object.flags & ~kHasSize) == 0 ? &object.digest : nullptr;
}

std::string_view AssetObjects::hash(std::size_t i, std::array<char, 40>& buffer) const {
  const Object& object = objects_[i];
  if (const std::uint32_t text = object.flags & ~kHasSize; text != 0) return texts_[text - 1];
  encode_sha1_hex(object.digest, buffer.data());
  return std::string_view(buffer.data(), buffer.size());
}

std::optional<std::uint64_t> AssetObjects::expected_size(std::size_t i) const {
  const Object& object = objects_[i];
  if ((object.flags & kHasSize) == 0) return std::nullopt;
  return object.size;
}

void AssetObjects::path_into(std::size_t i, std::string& out) const {
  std::array<char, 40> buffer{};
  const std::string_view text = hash(i, buffer);
  out.assign(kObjectsFolder).append(text.substr(0, 2)).append(1, '/').append(text);
}

BundleFile AssetObjects::entry(std::size_t i) const {
  std::array<char, 40> buffer{};
  const std::string_view text = hash(i, buffer);
  BundleFile entry;
  entry.path.reserve(kObjectsFolder.size() + 3 + text.size());
  entry.path.append(kObjectsFolder).append(text.substr(0, 2)).append(1, '/').append(text);
  entry.label = "Assets";
  entry.sha1 = std::string(text);
  entry.size = expected_size(i);
  std::string url;
  url.reserve(base_.size() + 4 + text.size());
  url.append(base_).append(1, '/').append(text.substr(0, 2)).append(1, '/').append(text);
  entry.url = std::move(url);
  return entry;
}

std::vector<BundleFile> BundleList::expanded() && {
  const std::size_t at = std::min(objects_at, files.size());
  std::vector<BundleFile> out;
  out.reserve(size());
  out.insert(out.end(), std::make_move_iterator(files.begin()), std::make_move_iterator(files.begin() + at));
  for (std::size_t i = 0; i < objects.size(); ++i) out.push_back(objects.entry(i));
  out.insert(out.end(), std::make_move_iterator(files.begin() + at), std::make_move_iterator(files.end()));
  files.clear();
  objects = AssetObjects();
  objects_at = 0;
  return out;
}

}  // namespace mcl
