#pragma once
// Small value types shared by the shell's facilities.

#include <cstdint>
#include <string_view>
#include <vector>

namespace platform::shell {

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
};

// An image of `width` x `height` pixels, four bytes per pixel (red, green, blue, alpha), rows from the top.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

enum class Theme { Dark, Light };

// "dark" / "light".
std::string_view theme_name(Theme theme);

}  // namespace platform::shell
