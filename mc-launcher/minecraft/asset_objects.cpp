#include "mc-launcher/minecraft/asset_objects.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace mcl {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// The value of a lower-case hexadecimal digit, or -1.
int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

constexpr std::string_view kObjectsFolder = "assets/objects/";

}  // namespace

void AssetObjects::add(std::string_view hash, std::optional<std::uint64_t> size) {
  Object object;
  object.flags = size ? kHasSize : 0;
  object.size = size.value_or(0);
  bool digest = hash.size() == 40;
  for (std::size_t i = 0; digest && i < 20; ++i) {
    const int high = lower_hex_value(hash[2 * i]);
    const int low = lower_hex_value(hash[2 * i + 1]);
    digest = high >= 0 && low >= 0;
    object.digest[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  if (!digest) {
    object.digest = {};
    texts_.emplace_back(hash);
    object.flags |= static_cast<std::uint32_t>(texts_.size());
  }
  objects_.push_back(object);
}

std::string_view AssetObjects::hash(std::size_t i, std::array<char, 40>& buffer) const {
  const Object& object = objects_[i];
  if (const std::uint32_t text = object.flags & ~kHasSize; text != 0) return texts_[text - 1];
  for (std::size_t k = 0; k < 20; ++k) {
    buffer[2 * k] = kHexDigits[object.digest[k] >> 4];
    buffer[2 * k + 1] = kHexDigits[object.digest[k] & 0xF];
  }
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
