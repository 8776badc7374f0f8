#pragma once
// gzip compression (zlib).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace core::compress {

// One gzip member (RFC 1952) holding `data`: the header 1F 8B 08, flags 00, modification time 0, extra flags 00
// (what zlib writes for levels 2 to 8) and operating system FF (unknown), whatever machine makes it; a deflate
// body at `level` (0 to 9); then the CRC-32 and the length modulo 2^32, little-endian. nullopt when zlib fails
// (or `level` is outside 0 to 9).
std::optional<std::vector<std::uint8_t>> gzip(std::string_view data, int level = 6);

}  // namespace core::compress
