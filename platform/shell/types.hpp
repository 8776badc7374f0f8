#pragma once
// Small value types shared by the shell's facilities.

#include <cstdint>
#include <optional>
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

// The theme the desktop's settings ask for: dark when the dark variant is preferred or when the theme's name ends
// in "-dark" or ":dark" (in any letter case, "Adwaita-dark", "Adwaita:dark"); light for any other name; dark when
// there is no name to read.
Theme theme_from_settings(bool prefer_dark, std::optional<std::string_view> theme_name);

}  // namespace platform::shell
