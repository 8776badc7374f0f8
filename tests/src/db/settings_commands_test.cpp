// Settings commands through the dispatcher: exact replies, what is stored, when the file is written.

#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/src/db/db_fixture.hpp"

namespace {

using testsupport::envelope;
using SettingsCommands = testsupport::DbCommandsTest;

// Checks the settings commands by exact reply text, by the record in memory and on disk, and by
// the inode that shows a save. This helper builds the expected record text with members in the
// order of the reply; it does not escape, so it suits only texts that need no escaping. The tests
// set two kinds of setter apart: text and volume setters refuse a payload of the wrong form, while
// switches and the record update accept it and use what they can. The last two tests cover a store
// that cannot save and one whose holder threw.
std::string settings_text(const app::store::UserSettings& s) {
  return fmt::format(
      R"({{"id":{},"language":"{}","theme":"{}","autoUpdate":{},"notifications":{},"soundEnabled":{},"volume":{},)"
      R"("startAtBoot":{},"createdAt":"{}","updatedAt":"{}"}})",
      s.id, s.language, s.theme, s.autoUpdate, s.notifications, s.soundEnabled, s.volume, s.startAtBoot, s.createdAt,
      s.updatedAt);
}

// The first reply also fixes the defaults of a store without a file. Both times are then the
// clock's start.
TEST_F(SettingsCommands, GettersAnswerTheStoredRecordAndNeverWrite) {
  const std::string start = testsupport::seconds_text(testsupport::kStartSeconds);
  EXPECT_EQ(ok("db_get_settings"),
            envelope(R"({"id":1,"language":"fr","theme":"dark","autoUpdate":true,"notifications":true,)"
                     R"("soundEnabled":true,"volume":50,"startAtBoot":false,"createdAt":")" +
                     start + R"(","updatedAt":")" + start + R"("})"));
  EXPECT_EQ(ok("db_get_theme"), envelope(R"("dark")"));
  EXPECT_EQ(ok("db_get_language"), envelope(R"("fr")"));
  EXPECT_EQ(ok("db_get_volume"), envelope("50"));
  EXPECT_EQ(ok("db_is_sound_enabled"), envelope("true"));
  EXPECT_EQ(ok("db_are_notifications_enabled"), envelope("true"));
  EXPECT_EQ(ok("db_is_auto_update_enabled"), envelope("true"));
  EXPECT_FALSE(std::filesystem::exists(store_path)) << "a getter wrote the store file";

  // Getters hand out what is stored, unchecked: a volume above 100 from a hand-edited file included.
  edit([](auto& data) {
    // This changes memory without saving, so the file must still be absent after the getters have
    // run.
    data.userSettings.volume = 250;
    data.userSettings.theme = "a \"quoted\"\nline é";
  });
  EXPECT_EQ(ok("db_get_volume"), envelope("250"));
  EXPECT_EQ(ok("db_get_theme"), envelope(R"("a \"quoted\"\nline é")"));
  EXPECT_FALSE(std::filesystem::exists(store_path));
}

TEST_F(SettingsCommands, TextAndVolumeSettersStoreAndAnswerTheNewValue) {
  struct Step {
    std::string command, payload, reply;
  };
  // Volumes above 100 are stored as 100, up to 4294967295, the largest 32-bit unsigned number. The
  // reply gives the stored number, not the one sent. Texts are taken as they are, including the
  // empty one.
  const std::vector<Step> steps = {
      {"db_set_theme", R"("light")", R"("light")"},
      {"db_set_theme", R"("")", R"("")"},
      {"db_set_theme", R"("sépia/\"x\"")", R"("sépia/\"x\"")"},
      {"db_set_language", R"("en")", R"("en")"},
      {"db_set_language", R"("")", R"("")"},
      {"db_set_volume", "150", "100"},
      {"db_set_volume", "4294967295", "100"},
      {"db_set_volume", "0", "0"},
      {"db_set_volume", "37", "37"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.command + " " + step.payload);
    // Moving the clock in every step makes a stale `updatedAt` visible.
    clock.advance(std::chrono::seconds(5));
    const auto before = file_identity();
    EXPECT_EQ(ok_with(step.command, step.payload), envelope(step.reply));
    EXPECT_NE(file_identity(), before) << "the setter did not save";
    const auto settings = memory().userSettings;
    EXPECT_EQ(settings.updatedAt, now_text());
    EXPECT_EQ(on_disk(), memory());
  }
  EXPECT_EQ(ok("db_get_theme"), envelope(R"("sépia/\"x\"")"));
  EXPECT_EQ(ok("db_get_language"), envelope(R"("")"));
  EXPECT_EQ(ok("db_get_volume"), envelope("37"));
}

TEST_F(SettingsCommands, PayloadsOfTheWrongFormAreRejectedAndChangeNothing) {
  // Volume and theme are moved off their defaults of 50 and "dark" first, so a refused call that
  // fell back to defaults would be noticed.
  ok_with("db_set_volume", "42");
  ok_with("db_set_theme", R"("light")");
  const auto before = memory();
  const auto file_before = file_identity();
  // 4294967296 is one above the 32-bit range and is refused, whereas 4294967295 is accepted and
  // limited to 100. The last two rows show that even the commands that are lenient about content
  // need a payload to be present.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"db_set_volume", R"({"payload":4294967296})"}, {"db_set_volume", R"({"payload":-1})"},
      {"db_set_volume", R"({"payload":12.5})"},       {"db_set_volume", R"({"payload":"5"})"},
      {"db_set_volume", R"({})"},                     {"db_set_theme", R"({"payload":3})"},
      {"db_set_theme", R"({"payload":null})"},        {"db_set_language", R"({"payload":["en"]})"},
      {"db_update_settings", R"({})"},                {"db_set_sound", R"({"other":false})"},
  };
  for (const auto& [command, arguments] : refused) {
    SCOPED_TRACE(command + " " + arguments);
    EXPECT_FALSE(call(command, arguments).resolved());
  }
  EXPECT_EQ(memory(), before);
  EXPECT_EQ(file_identity(), file_before);
}

TEST_F(SettingsCommands, SwitchSettersTakeOnlyABooleanEnabledAndAnswerTrue) {
  struct Switch {
    std::string setter, getter;
    // A pointer to the member lets one loop check the matching field of the saved record for each
    // switch.
    bool app::store::UserSettings::*field;
  };
  const std::vector<Switch> switches = {
      {"db_set_sound", "db_is_sound_enabled", &app::store::UserSettings::soundEnabled},
      {"db_set_notifications", "db_are_notifications_enabled", &app::store::UserSettings::notifications},
      {"db_set_auto_update", "db_is_auto_update_enabled", &app::store::UserSettings::autoUpdate},
  };
  // Payloads that do not carry a boolean `enabled` switch the setting on.
  const std::vector<std::string> switch_on = {R"({})", R"({"enabled":"false"})", R"({"enabled":null})",
                                              R"({"enabled":0})", "false", "null", R"([false])"};
  for (const auto& s : switches) {
    for (const auto& payload : switch_on) {
      SCOPED_TRACE(s.setter + " " + payload);
      // Every round switches the setting off first, so the later true must come from the payload
      // under test. It also shows that a real boolean false is obeyed.
      EXPECT_EQ(ok_with(s.setter, R"({"enabled":false})"), envelope("true"));
      EXPECT_EQ(ok(s.getter), envelope("false"));
      EXPECT_FALSE(on_disk().userSettings.*s.field);
      const auto before = file_identity();
      EXPECT_EQ(ok_with(s.setter, payload), envelope("true"));
      // The save is expected for payloads without a usable `enabled` as well.
      EXPECT_NE(file_identity(), before);
      EXPECT_EQ(ok(s.getter), envelope("true"));
      EXPECT_TRUE(on_disk().userSettings.*s.field);
    }
  }
}

// Members are judged one by one: a usable one is applied even when its neighbour in the same patch
// is not.
TEST_F(SettingsCommands, UpdateSettingsAppliesTheMembersItTakesAndAnswersTheWholeRecord) {
  struct Case {
    std::string patch;
    // A plain function pointer is enough, because the lambdas in the table capture nothing.
    void (*expect)(app::store::UserSettings&);
  };
  // A volume of 250 is limited to 100, but -3 and 7.5 are skipped and leave the old volume, where
  // `db_set_volume` would refuse the call. `id`, `createdAt` and unknown members are ignored. A
  // patch that is not an object changes no setting.
  const std::vector<Case> cases = {
      {R"({"volume":250,"language":"de","startAtBoot":true,"id":9,"createdAt":"1","bogus":1})",
       [](auto& s) { s.volume = 100; s.language = "de"; s.startAtBoot = true; }},
      {R"({"volume":-3,"theme":"t"})", [](auto& s) { s.theme = "t"; }},
      {R"({"volume":7.5,"theme":5,"autoUpdate":false,"notifications":"no"})", [](auto& s) { s.autoUpdate = false; }},
      {R"({"volume":20,"soundEnabled":false,"notifications":false})",
       [](auto& s) { s.volume = 20; s.soundEnabled = false; s.notifications = false; }},
      {R"([1,2])", [](auto&) {}},
      {"12", [](auto&) {}},
      {"null", [](auto&) {}},
      {R"("theme")", [](auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    clock.advance(std::chrono::seconds(3));
    // Starts from the current record, not from the defaults, so changes add up from case to case
    // and each skipped member must still have its earlier value.
    auto expected = memory().userSettings;
    c.expect(expected);
    // The update time moves and the file is saved even when the patch changed nothing else.
    expected.updatedAt = now_text();
    const auto before = file_identity();
    EXPECT_EQ(ok_with("db_update_settings", c.patch), envelope(settings_text(expected)));
    EXPECT_NE(file_identity(), before);
    EXPECT_EQ(on_disk().userSettings, expected);
  }
  // The first patch tried to set `createdAt` to "1"; the original time must have survived all
  // cases.
  EXPECT_EQ(memory().userSettings.createdAt, testsupport::seconds_text(testsupport::kStartSeconds));
}

TEST_F(SettingsCommands, ResetPutsTheDefaultsBackAndAnswersTrue) {
  ok_with("db_update_settings", R"({"theme":"light","volume":3,"startAtBoot":true,"language":"en"})");
  // The reset renews `createdAt` as well as `updatedAt`. Without moving the clock, a kept creation
  // time would look the same as a new one.
  clock.advance(std::chrono::hours(2));
  EXPECT_EQ(ok("db_reset_to_defaults"), envelope("true"));
  // The expected values come from a default-constructed record, so only the two times have to be
  // filled in.
  app::store::UserSettings defaults;
  defaults.createdAt = defaults.updatedAt = now_text();
  EXPECT_EQ(ok("db_get_settings"), envelope(settings_text(defaults)));
  EXPECT_EQ(on_disk().userSettings, defaults);
}

TEST_F(SettingsCommands, AFailedSaveDoesNotChangeTheReply) {
  // The store's folder cannot be created: a plain file stands where it should be.
  testsupport::write_text(dir / "blocked", "not a folder");
  // The path must change before `open_store`, which loads from it and registers the new store with
  // a new application object.
  store_path = dir / "blocked" / "ambervale.json";
  open_store();
  EXPECT_EQ(ok_with("db_set_theme", R"("light")"), envelope(R"("light")"));
  EXPECT_EQ(ok_with("db_set_volume", "250"), envelope("100"));
  // The new values stay in memory although they could not be written, so later getters answer with
  // them.
  EXPECT_EQ(ok("db_get_theme"), envelope(R"("light")"));
  EXPECT_EQ(memory().userSettings.volume, 100u);
}

TEST_F(SettingsCommands, AStoreLeftByAFailedHolderStillAnswers) {
  // The exception leaves the scope while the guard is held, which is what marks the store as
  // poisoned. Joining first makes sure that this has happened before the store is checked.
  std::thread([this] {
    try {
      auto guard = core::lock_or_recover(*store);
      guard->data.userSettings.theme = "half";
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
  }).join();
  // Without this the calls below could pass on a healthy store and prove nothing.
  ASSERT_TRUE(store->poisoned());
  // The change made before the exception is not rolled back, so the getter answers "half".
  EXPECT_EQ(ok("db_get_theme"), envelope(R"("half")"));
  // Writing works too: a poisoned store is taken over and not refused.
  EXPECT_EQ(ok_with("db_set_theme", R"("whole")"), envelope(R"("whole")"));
}

}  // namespace
