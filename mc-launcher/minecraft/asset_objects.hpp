// The asset objects of an index held compactly, and a bundle that carries them that way. An index names tens of
// thousands of objects; as plain BundleFile entries each would take three heap texts (path, SHA-1, URL) and a
// record of a quarter of a kilobyte, for facts that fit in 32 bytes: the hash gives the path and the URL.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mc-launcher/minecraft/bundle_file.hpp"

namespace mcl {

// A SHA-1 written as 40 lower-case hexadecimal characters, as 20 bytes; false for any other text.
bool decode_sha1_hex(std::string_view text, std::array<std::uint8_t, 20>& digest);
// The 40 lower-case hexadecimal characters of a SHA-1, written to `out`.
void encode_sha1_hex(const std::array<std::uint8_t, 20>& digest, char* out);

// Objects in list order. Object `i` stands for the entry {path "assets/objects/<hh>/<hash>", label "Assets",
// sha1 <hash>, size, url "<base>/<hh>/<hash>"} where <hh> is the first two characters of the hash. A hash of
// 40 lower-case hexadecimal characters (every real one) is kept as 20 bytes; any other text is kept as it is.
class AssetObjects {
 public:
  AssetObjects() = default;
  explicit AssetObjects(std::string base) : base_(std::move(base)) {}

  // Adds an object; `hash` has at least two characters.
  void add(std::string_view hash, std::optional<std::uint64_t> size);
  // Adds an object whose hash is these 20 bytes.
  void add(const std::array<std::uint8_t, 20>& digest, std::optional<std::uint64_t> size);
  void reserve(std::size_t count) { objects_.reserve(count); }

  std::size_t size() const { return objects_.size(); }
  bool empty() const { return objects_.empty(); }
  const std::string& base() const { return base_; }

  // The object's hash as 20 bytes, or nullptr when the index wrote it otherwise than as 40 lower-case
  // hexadecimal characters.
  const std::array<std::uint8_t, 20>* digest(std::size_t i) const;
  // The object's hash as written in the index: a view of `buffer` or of the object's own text.
  std::string_view hash(std::size_t i, std::array<char, 40>& buffer) const;
  std::optional<std::uint64_t> expected_size(std::size_t i) const;
  // "assets/objects/<hh>/<hash>", written into `out`.
  void path_into(std::size_t i, std::string& out) const;
  // The whole entry.
  BundleFile entry(std::size_t i) const;

  bool operator==(const AssetObjects&) const = default;

 private:
  static constexpr std::uint32_t kHasSize = 0x8000'0000U;
  struct Object {
    std::array<std::uint8_t, 20> digest{};
    std::uint32_t flags = 0;  // kHasSize, and in the low bits 1 + the index of the hash's text (0: the digest)
    std::uint64_t size = 0;
    bool operator==(const Object&) const = default;
  };

  std::string base_;
  std::vector<Object> objects_;
  std::vector<std::string> texts_;  // hashes that are not 40 lower-case hexadecimal characters
};

// A bundle in list order: the entries of `files`, with the objects standing between files[objects_at - 1]
// and files[objects_at].
struct BundleList {
  std::vector<BundleFile> files;
  AssetObjects objects;
  std::size_t objects_at = 0;

  std::size_t size() const { return files.size() + objects.size(); }
  // The plain list, the objects made entries in their place; the bundle is left empty.
  std::vector<BundleFile> expanded() &&;
};

}  // namespace mcl
