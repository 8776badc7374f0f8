#pragma once
// Decoding of embedded images.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "platform/shell/types.hpp"

namespace platform::shell {

// Decodes a PNG (or any format the system image loader knows) into straight RGBA pixels.
// The error is the loader's own text.
std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace platform::shell
