#pragma once
// Writes small zip files byte by byte (local headers, data, central directory, end record), with entries
// compressed by any method the launcher must read: stored, deflate, bzip2, LZMA, xz and zstd. Common zip
// tools cannot write most of these, so the tests build their own fixtures.

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testsupport::zipfix {

enum class Method : std::uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12, Lzma = 14, Zstd = 93, Xz = 95 };

struct Entry {
  Entry(std::string n, std::string d, Method m = Method::Stored) : name(std::move(n)), data(std::move(d)), method(m) {}

  std::string name;
  std::string data;
  Method method = Method::Stored;
  std::optional<std::uint32_t> unix_mode;  // full st_mode (e.g. 0120777 for a symlink); sets "made by Unix"
  std::optional<std::uint16_t> raw_method; // writes this method number with `data` as the stored bytes
  std::optional<std::uint32_t> declared_size;  // the uncompressed size written in the headers, when not data's
};

inline std::string deflate_raw(std::string_view in) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  std::string out(deflateBound(&zs, in.size()) + 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

inline std::string bzip2(std::string_view in) {
  unsigned int size = static_cast<unsigned int>(in.size() + in.size() / 100 + 600);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(in.data()), static_cast<unsigned int>(in.size()),
                               9, 0, 0) != BZ_OK)
    throw std::runtime_error("bzip2");
  out.resize(size);
  return out;
}

inline std::string xz(std::string_view in) {
  std::string out(lzma_stream_buffer_bound(in.size()), '\0');
  std::size_t pos = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const std::uint8_t*>(in.data()),
                              in.size(), reinterpret_cast<std::uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK)
    throw std::runtime_error("xz");
  out.resize(pos);
  return out;
}

// Zip's LZMA layout: version (2 bytes), properties size (2 bytes, 5), the 5 properties, then the raw LZMA1
// stream ending with an end marker (general purpose flag bit 1).
inline std::string zip_lzma(std::string_view in) {
  lzma_options_lzma opts{};
  lzma_lzma_preset(&opts, 6);
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_alone_encoder(&strm, &opts) != LZMA_OK) throw std::runtime_error("lzma_alone_encoder");
  std::string alone(in.size() + in.size() / 2 + 1024, '\0');
  strm.next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  strm.avail_in = in.size();
  strm.next_out = reinterpret_cast<std::uint8_t*>(alone.data());
  strm.avail_out = alone.size();
  if (lzma_code(&strm, LZMA_FINISH) != LZMA_STREAM_END) throw std::runtime_error("lzma");
  alone.resize(strm.total_out);
  lzma_end(&strm);
  std::string out;
  out += static_cast<char>(LZMA_VERSION_MAJOR);
  out += static_cast<char>(LZMA_VERSION_MINOR);
  out += '\x05';
  out += '\x00';
  out += alone.substr(0, 5);   // properties byte + dictionary size
  out += alone.substr(13);     // skip the 8-byte uncompressed size of the .lzma header
  return out;
}

inline std::string zstd(std::string_view in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  out.resize(n);
  return out;
}

inline void put16(std::string& s, std::uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
inline void put32(std::string& s, std::uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}

inline std::string build_zip(const std::vector<Entry>& entries) {
  std::string body;
  std::string central;
  for (const Entry& e : entries) {
    std::string packed;
    std::uint16_t method = static_cast<std::uint16_t>(e.method);
    std::uint16_t flags = 0x0800;  // names are UTF-8
    if (e.raw_method) {
      method = *e.raw_method;
      packed = e.data;
    } else {
      switch (e.method) {
        case Method::Stored: packed = e.data; break;
        case Method::Deflate: packed = deflate_raw(e.data); break;
        case Method::Bzip2: packed = bzip2(e.data); break;
        case Method::Lzma: packed = zip_lzma(e.data); flags |= 0x0002; break;
        case Method::Zstd: packed = zstd(e.data); break;
        case Method::Xz: packed = xz(e.data); break;
      }
    }
    const std::uint32_t crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    const std::uint16_t needed = method == 0 ? 10 : method == 8 ? 20 : 63;
    const std::uint32_t offset = static_cast<std::uint32_t>(body.size());

    body += "PK\x03\x04";
    put16(body, needed);
    put16(body, flags);
    put16(body, method);
    put16(body, 0);       // time
    put16(body, 0x5821);  // date 2024-01-01
    put32(body, crc);
    const std::uint32_t declared = e.declared_size.value_or(static_cast<std::uint32_t>(e.data.size()));
    put32(body, static_cast<std::uint32_t>(packed.size()));
    put32(body, declared);
    put16(body, static_cast<std::uint32_t>(e.name.size()));
    put16(body, 0);
    body += e.name;
    body += packed;

    central += "PK\x01\x02";
    put16(central, e.unix_mode ? (3u << 8) | 63u : 63u);
    put16(central, needed);
    put16(central, flags);
    put16(central, method);
    put16(central, 0);
    put16(central, 0x5821);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(packed.size()));
    put32(central, declared);
    put16(central, static_cast<std::uint32_t>(e.name.size()));
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    std::uint32_t external = e.unix_mode ? (*e.unix_mode << 16) : 0;
    if (!e.name.empty() && e.name.back() == '/') external |= 0x10;  // MS-DOS directory flag
    put32(central, external);
    put32(central, offset);
    central += e.name;
  }
  std::string out = body + central;
  const bool zip64 = entries.size() > 0xFFFE;
  if (zip64) {
    // More entries than the end record can count: a zip64 end record and its locator carry the count.
    const auto put64 = [](std::string& s, std::uint64_t v) {
      put32(s, static_cast<std::uint32_t>(v & 0xffffffffu));
      put32(s, static_cast<std::uint32_t>(v >> 32));
    };
    const std::uint64_t record_offset = out.size();
    out += "PK\x06\x06";
    put64(out, 44);
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, entries.size());
    put64(out, entries.size());
    put64(out, central.size());
    put64(out, body.size());
    out += "PK\x06\x07";
    put32(out, 0);
    put64(out, record_offset);
    put32(out, 1);
  }
  out += "PK\x05\x06";
  put16(out, 0);
  put16(out, 0);
  put16(out, zip64 ? 0xFFFFu : static_cast<std::uint32_t>(entries.size()));
  put16(out, zip64 ? 0xFFFFu : static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, static_cast<std::uint32_t>(body.size()));
  put16(out, 0);
  return out;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write fixture " + path.string());
}

inline void write_zip(const std::filesystem::path& path, const std::vector<Entry>& entries) {
  write_file(path, build_zip(entries));
}

// Compressible text of `n` bytes with some variety, so every method produces several blocks of output.
inline std::string sample_text(std::size_t n, unsigned seed = 1) {
  std::string out;
  out.reserve(n);
  std::uint32_t x = seed * 2654435761u + 1;
  while (out.size() < n) {
    x = x * 1103515245u + 12345u;
    out += "line ";
    out += std::to_string((x >> 8) % 1000);
    out += (x & 1) ? " natives lwjgl\n" : " assets objects\n";
  }
  out.resize(n);
  return out;
}

}  // namespace testsupport::zipfix
