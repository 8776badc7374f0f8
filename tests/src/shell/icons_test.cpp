// The main window's start-up scripts, its theme and the icons.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "core/json/json.hpp"
#include "src/icons/icons.hpp"
#include "src/shell/local_pages.hpp"
#include "tests/src/shell/fake_desktop.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using testing::ElementsAre;
using testsupport::FakeDesktopApp;

// The scripts are compared whole, so the order of the two assignments and their spacing count too.
// In the second case a quote in the address becomes \" and a backslash becomes two, which keeps
// the address inside its string literal.
TEST(FrontendUrlScript, WritesTheAddressAsAJsonStringAndTheTokenFlag) {
  struct Case {
    std::string url;
    bool token;
    std::string script;
  };
  const Case cases[] = {
      {"https://front.example/", true,
       R"(window.__VEXIL_FRONTEND_URL__ = "https://front.example/"; window.__CORV_FRONT_REQUIRES_TOKEN__ = true;)"},
      {"https://x/?q=\"a\\b\"</script>", true,
       R"(window.__VEXIL_FRONTEND_URL__ = "https://x/?q=\"a\\b\"</script>"; window.__CORV_FRONT_REQUIRES_TOKEN__ = true;)"},
      {"http://127.0.0.1:8080/", false,
       R"(window.__VEXIL_FRONTEND_URL__ = "http://127.0.0.1:8080/"; window.__CORV_FRONT_REQUIRES_TOKEN__ = false;)"},
      // Not UTF-8: the empty JSON string takes its place.
      {"https://x/\xff", true, R"(window.__VEXIL_FRONTEND_URL__ = ""; window.__CORV_FRONT_REQUIRES_TOKEN__ = true;)"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::icons::build_frontend_url_script(c.url, c.token), c.script);
}

TEST(BrandScript, GivesTheBrandToTheLocalPagesOnlyWithItsKeysInOrder) {
  // With no wordmark given, the key is still written, as an empty string. The surrounding
  // condition limits the brand to pages with the app: protocol or the host name localhost.
  const std::string script = app::icons::build_brand_script("data:image/svg+xml;base64,QUJD", std::nullopt);
  EXPECT_EQ(script,
            R"(if (window.location.protocol === "app:" || window.location.hostname === "localhost") { )"
            R"(window.__CORV_BRAND__ = {productName: "AmbervaleMC", logo: "data:image/svg+xml;base64,QUJD", )"
            R"(wordmark: "", background: "225 9% 9%", accent: "0 0% 93%", foreground: "0 0% 93%"}; })");
  EXPECT_NE(app::icons::build_brand_script("x", "Ambre").find(R"(wordmark: "Ambre")"), std::string::npos);
}

TEST(BrandScript, TheEmbeddedLogoIsAnSvgDataUrl) {
  const auto url = app::shell::logo_data_url();
  ASSERT_TRUE(url.starts_with("data:image/svg+xml;base64,"));
  // 26 is the length of the prefix checked just above, so only the base64 part is decoded.
  const auto decoded = core::crypto::base64_decode(std::string_view(url).substr(26));
  ASSERT_TRUE(decoded.has_value());
  const auto svg = app::shell::logo_svg();
  // Comparing every byte with logo_svg() shows that the address carries the embedded file
  // unchanged.
  EXPECT_EQ(*decoded, std::vector<std::uint8_t>(svg.begin(), svg.end()));
  EXPECT_TRUE(std::string_view(reinterpret_cast<const char*>(svg.data()), svg.size()).starts_with("<svg "));
}

TEST(MainWindowTheme, IsTheWindowsThemeOrDarkWhenUnknown) {
  FakeDesktopApp fake;
  // No main window exists yet, and the answer is Dark. The window added next starts with a Light
  // theme, so a Dark answer later can only come from the fallback.
  EXPECT_EQ(app::icons::main_window_theme(fake), app::Theme::Dark);
  auto main = fake.add_window("main");
  main->theme_value = app::Theme::Light;
  EXPECT_EQ(app::icons::main_window_theme(fake), app::Theme::Light);
  // An empty theme_value makes the window's theme() fail, which must end in the same fallback as a
  // missing window.
  main->theme_value.reset();
  EXPECT_EQ(app::icons::main_window_theme(fake), app::Theme::Dark);
}

TEST(ApplyThemeIcons, SetsTheWindowAndTrayIconsAndAFailureOfOneLeavesTheOther) {
  FakeDesktopApp fake;
  auto main = fake.add_window("main");
  std::vector<std::string> tray;
  // The setter's answer has three forms: an empty optional when there is no tray icon, an error
  // when setting it failed, and an empty expected value on success.
  const app::icons::TrayIconSetter set_tray = [&](const app::RgbaImage& image) {
    tray.push_back(std::to_string(image.width) + "x" + std::to_string(image.height) + " " +
                   std::to_string(image.pixels.size()));
    return std::optional<std::expected<void, std::string>>(std::unexpected(std::string("no host")));
  };
  {
    testsupport::LogCapture logs;
    app::icons::apply_theme_icons(fake, app::Theme::Dark, set_tray);
    EXPECT_THAT(main->actions(), ElementsAre("icon 256x256"));
    // The last number is the size of the pixel data: 256 x 256 x 4 bytes = 262144.
    EXPECT_THAT(tray, ElementsAre("256x256 262144"));
    // The closing line is logged even after a failure, so it marks the end of the attempt and does
    // not prove that both icons were set.
    EXPECT_THAT(logs.messages(), ElementsAre("icone du tray non appliquee : no host", "icones appliquees pour le theme dark"));
  }
  // Stays set to the end of the test, so the window refuses its icon in the last block too.
  main->fail_icon = true;
  {
    testsupport::LogCapture logs;
    app::icons::apply_theme_icons(fake, app::Theme::Light, [&](const app::RgbaImage&) {
      tray.push_back("set");
      return std::optional<std::expected<void, std::string>>(std::expected<void, std::string>());
    });
    // The tray setter was still called although the window had refused its icon.
    EXPECT_EQ(tray.back(), "set");
    EXPECT_THAT(logs.messages(), ElementsAre("icone de la fenetre principale non appliquee : icon refused",
                                             "icones appliquees pour le theme light"));
  }
  {
    // No tray icon yet: nothing to set, nothing to warn about.
    testsupport::LogCapture logs;
    app::icons::apply_theme_icons(fake, app::Theme::Dark,
                                  [](const app::RgbaImage&) { return std::optional<std::expected<void, std::string>>(); });
    // Contains is used here because the window's refusal is logged as well; only the closing line
    // is looked for.
    EXPECT_THAT(logs.messages(), testing::Contains("icones appliquees pour le theme dark"));
  }
}

}  // namespace
