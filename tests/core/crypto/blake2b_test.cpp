// BLAKE2b-512 against the published test vectors.

#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"

namespace {

using namespace core::crypto;

TEST(Blake2b512, KnownVectors) {
  EXPECT_EQ(to_hex(blake2b512("")),
            "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b90"
            "3a685b1448b755d56f701afe9be2ce");
  EXPECT_EQ(to_hex(blake2b512("abc")),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc95"
            "18d38aa8dbf1925ab92386edd4009923");
  const std::string abc = "abc";
  // The span overload and the text overload must give the same digest for the same three bytes.
  // The named string owns the storage that the span points into, so both calls read one buffer.
  EXPECT_EQ(blake2b512(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())), blake2b512(abc));
}

}  // namespace
