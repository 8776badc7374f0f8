/*
 * Builds small zip archives in memory for the tests. For each entry the loop appends a local
 * header, the name and the bytes to the output, while a second buffer collects the matching
 * central directory record. That buffer and the end record go on last. Entries are stored, so the
 * compressed and uncompressed sizes are one number.
 */
#include "tests/mc-launcher/minecraft/fixtures.hpp"

#include <zlib.h>

namespace mcl::testing {
namespace {

// Little-endian, as zip requires: 0x0102 is written as the bytes 02 01. Bits above the low 16 are
// dropped.
void u16(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>((v >> 8) & 0xff));
}
void u32(std::string& s, std::uint32_t v) {
  u16(s, v & 0xffff);
  u16(s, v >> 16);
}

}  // namespace

std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const auto& e : entries) {
    // Taken before the local header is written, because the central record has to point at the
    // start of that header.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.content.data()), static_cast<uInt>(e.content.size())));
    const auto size = static_cast<std::uint32_t>(e.content.size());
    const auto name_len = static_cast<std::uint32_t>(e.name.size());
    // A trailing '/' overrides the entry's own mode with a directory mode.
    const std::uint32_t mode = e.name.ends_with('/') ? 040755u : e.mode;

    u32(out, 0x04034b50);
    u16(out, 20);
    u16(out, 0);
    u16(out, 0);       // stored
    u16(out, 0);       // time
    u16(out, 0x21);    // 1980-01-01
    u32(out, crc);
    u32(out, size);
    u32(out, size);
    u16(out, name_len);
    u16(out, 0);
    out += e.name;
    out += e.content;

    u32(central, 0x02014b50);
    u16(central, (3u << 8) | 20u);  // made by a Unix system: the external attributes hold the mode
    u16(central, 20);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0x21);
    u32(central, crc);
    u32(central, size);
    u32(central, size);
    u16(central, name_len);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    u16(central, 0);
    // The Unix mode belongs in the upper half of the external attributes: 0100644 is 0x81A4 and is
    // stored as 0x81A40000.
    u32(central, mode << 16);
    u32(central, offset);
    central += e.name;
  }
  // Read before the central records are appended, since it marks where they begin.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size()));
  u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, central_offset);
  u16(out, 0);
  return out;
}

}  // namespace mcl::testing
