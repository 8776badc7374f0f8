// gzip members: the fixed header on every machine, and a body that inflates back to the input.

#include "core/compress/gzip.hpp"

#include <zlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "tests/support/gunzip.hpp"

namespace {

TEST(Gzip, OneMemberWithTheFixedHeaderThatInflatesBack) {
  const auto random = core::crypto::random_bytes(300000);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "[INFO] ligne " + std::to_string(i) + "\n";
  for (const std::string& input : {std::string(), std::string("a"), text, std::string(random.begin(), random.end())}) {
    const auto member = core::compress::gzip(input);
    ASSERT_TRUE(member.has_value());
    ASSERT_GE(member->size(), 18u);
    EXPECT_EQ(std::vector<std::uint8_t>(member->begin(), member->begin() + 10),
              (std::vector<std::uint8_t>{0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0xFF}));
    EXPECT_EQ(testsupport::gunzip_member(*member), input);
    // The trailer: the input's size, little-endian.
    const auto n = member->size();
    const std::uint32_t size = (*member)[n - 4] | ((*member)[n - 3] << 8) | ((*member)[n - 2] << 16) |
                               (static_cast<std::uint32_t>((*member)[n - 1]) << 24);
    EXPECT_EQ(size, input.size());
  }
  // The body is deflate at level 6: the bytes zlib's raw deflate gives at that level.
  std::vector<std::uint8_t> raw(compressBound(static_cast<uLong>(text.size())) + 64);
  z_stream stream{};
  ASSERT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(text.data());
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = raw.data();
  stream.avail_out = static_cast<uInt>(raw.size());
  ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  raw.resize(stream.total_out);
  deflateEnd(&stream);
  const auto member = core::compress::gzip(text, 6);
  EXPECT_EQ(std::vector<std::uint8_t>(member->begin() + 10, member->end() - 8), raw);
  EXPECT_FALSE(core::compress::gzip("x", 10).has_value());
}

}  // namespace
