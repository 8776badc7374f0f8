// The AppIndicator tray on a real GTK: the native menu it builds, picking its entries, replacing the menu and
// the image, and what the facility refuses. The fake's own rules are checked against the same descriptions.

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/shell/image.hpp"
#include "platform/tray/fake_tray.hpp"
#include "platform/tray/indicator_tray.hpp"
#include "core/fs/fs.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace platform::tray;
namespace fs = std::filesystem;

// A picture of one opaque colour, four bytes a pixel in the order red, green, blue, alpha: 16 x 16
// gives 1024 bytes. Tests vary `red` to tell two pictures apart.
platform::shell::RgbaImage image(int width, int height, std::uint8_t red) {
  platform::shell::RgbaImage out{width, height, {}};
  for (int i = 0; i < width * height; ++i) out.pixels.insert(out.pixels.end(), {red, 0x20, 0x40, 0xFF});
  return out;
}

// Covers what the native menu has to carry over: submenus, separators, a disabled entry, accents,
// and underscores, which GTK can take as marks for keyboard shortcuts. Only the label of
// "connection-status" depends on `status`, so two menus made with different texts differ in that
// one place.
Menu sample_menu(const std::string& status) {
  return Menu{{
      MenuEntry::item("open", "Ouvrir AmbervaleMC"),
      MenuEntry::submenu("Statut de connexion", {MenuEntry::item("connection-status", status, false)}),
      MenuEntry::separator(),
      MenuEntry::item("with_underscore", "Vérifier _les_ mises à jour"),
      MenuEntry::submenu("Paramètres", {MenuEntry::item("reset", "Réinitialiser"), MenuEntry::separator(),
                                        MenuEntry::item("other", "Autre")}),
      MenuEntry::item("quit", "Quitter"),
  }};
}

// Gives each test its own directory and facility. The member order matters: `icon_dir` is derived
// from `runtime`, and `facility` from `icon_dir`. Destruction runs the other way, so the fixture
// lets go of the facility before its directory is removed.
class IndicatorTrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* display = std::getenv("DISPLAY");
    // The tests on the left come first, so GTK is only initialised when DISPLAY names something.
    // The result is kept for the whole suite.
    has_display = display != nullptr && *display != '\0' && gtk_init_check(nullptr, nullptr);
  }
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the bodies need no display check
    // of their own.
    if (!has_display) GTEST_SKIP() << "needs a display (run through scripts/test)";
  }

  // The handler writes to `picked` for as long as the icon lives, so callers declare the vector
  // before the icon. A refusal is recorded as a failure without stopping the test; the caller has
  // to check for null.
  std::shared_ptr<TrayIcon> make(Menu menu, std::vector<std::string>* picked) {
    TrayOptions options;
    options.id = "main";
    options.image = image(16, 16, 0xC0);
    options.tooltip = "AmbervaleMC";
    options.menu = std::move(menu);
    // The id arrives as a view and is copied into a string, since the vector is read after the
    // call has ended.
    options.on_menu = [picked](std::string_view id) { picked->emplace_back(id); };
    auto icon = facility->create(std::move(options));
    EXPECT_TRUE(icon.has_value()) << (icon ? "" : icon.error());
    return icon ? *icon : nullptr;
  }

  static inline bool has_display = false;
  testsupport::TempDir runtime;
  fs::path icon_dir = runtime / "com.example.launcher";
  std::shared_ptr<TrayFacility> facility =
      make_indicator_tray_facility({.application_id = "com.example.launcher", .icon_dir = icon_dir});
};

TEST_F(IndicatorTrayTest, TheNativeMenuHoldsTheDescribedEntriesAndLabelsAsWritten) {
  std::vector<std::string> picked;
  auto icon = make(sample_menu("Déconnecté"), &picked);
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(icon->id(), "main");
  EXPECT_EQ(indicator_title(*icon), "AmbervaleMC");
  const auto native = indicator_native_menu(*icon);
  ASSERT_TRUE(native.has_value());
  // The menu is read back from the native widgets and compared whole, so a lost underscore, a
  // changed order or a wrongly enabled entry would all show.
  EXPECT_EQ(*native, sample_menu("Déconnecté"));
}

TEST_F(IndicatorTrayTest, PickingAnEntryCallsTheHandlerWithItsIdAndDisabledEntriesCannotBePicked) {
  std::vector<std::string> picked;
  auto icon = make(sample_menu("Déconnecté"), &picked);
  ASSERT_NE(icon, nullptr);
  EXPECT_TRUE(indicator_activate(*icon, "open"));
  EXPECT_TRUE(indicator_activate(*icon, "reset"));
  // A disabled entry and an unknown id give the same answer, and neither reaches the handler, as
  // `picked` shows below.
  EXPECT_FALSE(indicator_activate(*icon, "connection-status"));
  EXPECT_FALSE(indicator_activate(*icon, "absent"));
  EXPECT_EQ(picked, (std::vector<std::string>{"open", "reset"}));

  // A new menu replaces the old one whole; the same handler serves it.
  ASSERT_TRUE(icon->set_menu(sample_menu("Connecté")).has_value());
  EXPECT_EQ(*indicator_native_menu(*icon), sample_menu("Connecté"));
  EXPECT_TRUE(indicator_activate(*icon, "quit"));
  EXPECT_EQ(picked.back(), "quit");
}

TEST_F(IndicatorTrayTest, AHandlerMayReplaceTheMenuWhileItsEntryIsBeingPicked) {
  // Declared ahead of the options because the handler needs the icon, which exists only once
  // create() has returned. The handler holds it by reference and runs no earlier than the
  // activation below.
  std::shared_ptr<TrayIcon> icon;
  int runs = 0;
  TrayOptions options;
  options.id = "main";
  options.image = image(8, 8, 1);
  options.menu = sample_menu("a");
  options.on_menu = [&](std::string_view id) {
    ++runs;
    EXPECT_EQ(id, "open");
    // This replaces the menu whose entry is still being handled. `id` is read again afterwards, so
    // it must not point into storage that goes away with the old menu.
    ASSERT_TRUE(icon->set_menu(sample_menu("b")).has_value());
    EXPECT_EQ(id, "open") << "the id stays valid after the menu went";
  };
  auto made = facility->create(std::move(options));
  ASSERT_TRUE(made.has_value());
  icon = *made;
  EXPECT_TRUE(indicator_activate(*icon, "open"));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(*indicator_native_menu(*icon), sample_menu("b"));
  // `made` still holds the icon. Being declared last, it is destroyed before `runs` and `icon`, to
  // which the handler refers.
  icon.reset();
}

TEST_F(IndicatorTrayTest, TheImageIsAPrivateFileReplacedOnChangeAndRemovedWithTheIcon) {
  std::vector<std::string> picked;
  auto icon = make(sample_menu("x"), &picked);
  ASSERT_NE(icon, nullptr);
  const fs::path first = indicator_image_file(*icon);
  ASSERT_TRUE(fs::exists(first));
  EXPECT_EQ(first.parent_path(), icon_dir);
  struct stat st{};
  ASSERT_EQ(::stat(icon_dir.c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves only the permission bits. The directory
  // and the file are open to their owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto bytes = core::fs::read_file(first);
  ASSERT_TRUE(bytes.has_value());
  auto decoded = platform::shell::decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->width, 16);
  // The file is decoded and compared pixel by pixel, so the stored format has to be lossless.
  EXPECT_EQ(decoded->pixels, image(16, 16, 0xC0).pixels);

  ASSERT_TRUE(icon->set_image(image(32, 32, 0x10)).has_value());
  const fs::path second = indicator_image_file(*icon);
  EXPECT_NE(second, first) << "desktops cache images by name";
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));

  // 4 x 4 pixels need 64 bytes and only 3 are given. The refused image must leave the current file
  // and its name as they were.
  EXPECT_FALSE(icon->set_image(platform::shell::RgbaImage{4, 4, std::vector<std::uint8_t>(3)}).has_value());
  EXPECT_EQ(indicator_image_file(*icon), second);

  icon.reset();
  EXPECT_FALSE(fs::exists(second));
}

// One description that both facilities have to refuse; `what` names it in a failure message.
struct Refusal {
  const char* what;
  Menu menu;
  platform::shell::RgbaImage picture;
};

// Each row breaks one rule and is otherwise valid, so a refusal can be traced to it. The shared id
// sits at two different depths, which means ids are unique across the whole menu. 4 x 4 pixels
// take 64 bytes, so 60 is one pixel short.
std::vector<Refusal> refusals() {
  return {
      {"item without id", Menu{{MenuEntry::item("", "Sans id")}}, image(4, 4, 0)},
      {"shared id", Menu{{MenuEntry::item("a", "A"), MenuEntry::submenu("S", {MenuEntry::item("a", "A2")})}},
       image(4, 4, 0)},
      {"empty submenu", Menu{{MenuEntry::submenu("S", {})}}, image(4, 4, 0)},
      {"short pixels", Menu{{MenuEntry::item("a", "A")}}, platform::shell::RgbaImage{4, 4, std::vector<std::uint8_t>(60)}},
      {"no size", Menu{{MenuEntry::item("a", "A")}}, platform::shell::RgbaImage{0, 0, {}}},
  };
}

TEST_F(IndicatorTrayTest, BrokenDescriptionsAreRefusedLikeTheFakeRefusesThem) {
  FakeTrayFacility fake;
  for (const auto& r : refusals()) {
    TrayOptions options;
    options.id = "main";
    options.menu = r.menu;
    options.image = r.picture;
    // `options` is passed without a move, so the fake below gets the same description.
    EXPECT_FALSE(facility->create(options).has_value()) << r.what;
    EXPECT_FALSE(fake.create(options).has_value()) << r.what;
  }
  EXPECT_TRUE(fake.icons().empty());
  // Holds when the directory was not created or is empty: a refused icon leaves no file in it.
  EXPECT_FALSE(fs::exists(icon_dir) && !fs::is_empty(icon_dir)) << "no image left behind";
}

// Works on the description alone, so it stands outside the fixture and also runs without a
// display.
TEST(TrayMenu, FindItemSearchesSubmenusAndSkipsOtherKinds) {
  const Menu menu = sample_menu("s");
  ASSERT_NE(find_item(menu, "reset"), nullptr);
  EXPECT_EQ(find_item(menu, "reset")->label, "Réinitialiser");
  // Separators and submenus carry no id in the sample, and an empty search must not land on one of
  // them. A submenu cannot be found by its label either.
  EXPECT_EQ(find_item(menu, ""), nullptr);
  EXPECT_EQ(find_item(menu, "Statut de connexion"), nullptr);
}

}  // namespace
