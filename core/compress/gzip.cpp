#include "core/compress/gzip.hpp"

#include <zlib.h>

#include <climits>
#include <utility>

namespace core::compress {

std::optional<std::vector<std::uint8_t>> gzip(std::string_view data, int level) {
  if (level < 0 || level > 9 || data.size() > UINT_MAX) return std::nullopt;
  z_stream stream{};
  // 15 window bits plus 16: a gzip wrapper instead of zlib's.
  if (deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  // The header is set explicitly, so it does not depend on the machine (zlib would write its own OS code).
  gz_header header{};
  header.text = 0;
  header.time = 0;
  header.os = 0xFF;
  header.extra = Z_NULL;
  header.name = Z_NULL;
  header.comment = Z_NULL;
  header.hcrc = 0;
  std::optional<std::vector<std::uint8_t>> out;
  if (deflateSetHeader(&stream, &header) == Z_OK) {
    std::vector<std::uint8_t> bytes(deflateBound(&stream, static_cast<uLong>(data.size())) + 32);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = bytes.data();
    stream.avail_out = static_cast<uInt>(bytes.size());
    if (deflate(&stream, Z_FINISH) == Z_STREAM_END) {
      bytes.resize(stream.total_out);
      out = std::move(bytes);
    }
  }
  deflateEnd(&stream);
  return out;
}

}  // namespace core::compress
