// Reading and writing the store document.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/store/store_data.hpp"

namespace app::store {
namespace {

using core::json::Json;
using testing::HasSubstr;
using testing::Not;

// Checks the two directions of the store document: read_store_document parses and validates text
// into StoreData, and write_store_document turns that into compact JSON with a fixed order. A
// table of small documents states which input is accepted and what the message says otherwise. The
// tests after it look at defaults, repeated and unknown keys, and the exact bytes written. kNow is
// the time given to the reader; it ends up in settings built by default, while entries without
// timestamps get empty ones.
constexpr std::string_view kNow = "1700000000";

// A complete settings object with every required field. Tests cut off its opening brace with
// substr(1) to put members of their own in front, so it must start with "{" directly followed by
// the first field.
const std::string kSettings =
    R"({"id":1,"language":"fr","theme":"dark","autoUpdate":true,"notifications":true,"soundEnabled":true,)"
    R"("volume":50,"startAtBoot":false,"createdAt":"1","updatedAt":"2"})";

// Puts any JSON text in place of the volume, so numbers, null and quoted strings can all be tried.
// The part replaced, "volume":50 with its quotes, is 11 characters: 8 for the quoted name, 1 for
// the colon, 2 for the number. If kSettings no longer held that exact text, find would give npos
// and replace would throw.
std::string settings_with_volume(const std::string& volume) {
  std::string s = kSettings;
  s.replace(s.find("\"volume\":50"), 11, "\"volume\":" + volume);
  return s;
}

// Arrays nested `levels` deep inside an account's extra member, so that the whole document reaches `total`.
std::string nested_document(int total) {
  // {"userAccounts":[{"id":1,"x": ... }]}: the object, the array and the account are three levels.
  const int arrays = total - 3;
  // For a total of 127 this writes 124 opening and 124 closing brackets, and 3 + 124 gives 127
  // levels. The total must be at least 4, since with no array the member x would have no value.
  return R"({"userAccounts":[{"id":1,"x":)" + std::string(static_cast<std::size_t>(arrays), '[') +
         std::string(static_cast<std::size_t>(arrays), ']') + "}]}";
}

struct ReadCase {
  // Becomes the last part of the test's name, so it must be unique in the table and made of
  // letters and digits.
  std::string name;
  std::string text;
  bool ok;
  std::string error;  // a part of the error message when !ok
};

class ReaderRules : public testing::TestWithParam<ReadCase> {};

TEST_P(ReaderRules, AcceptsOrRejectsTheWholeDocument) {
  const ReadCase& c = GetParam();
  auto result = read_store_document(c.text, kNow);
  if (c.ok) {
    // The streamed message is evaluated only when the check fails, which is the only time error()
    // may be called.
    EXPECT_TRUE(result.has_value()) << result.error().message;
  } else {
    // ASSERT, not EXPECT: the lines below call error(), which is valid only when there is no
    // value.
    ASSERT_FALSE(result.has_value());
    EXPECT_THAT(result.error().message, HasSubstr(c.error));
    // Every refusal carries a position, whether the syntax is broken or a well-formed value has
    // the wrong type. Lines count from 1, so 0 would mean that no position was set.
    EXPECT_THAT(result.error().message, HasSubstr(" at line "));
    EXPECT_GT(result.error().line, 0U);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Store, ReaderRules,
    testing::Values(
        // the value as a whole
        ReadCase{"EmptyObject", "{}", true, ""},
        ReadCase{"BlanksAround", " \t\r\n{}\n\r\t ", true, ""},
        ReadCase{"CharactersAfterTheValue", "{} x", false, "line 1"},
        ReadCase{"SecondValue", "{}{}", false, "line 1"},
        ReadCase{"TopLevelArray", "[]", false, "expected struct StoreData"},
        ReadCase{"TopLevelString", R"("text")", false, "expected struct StoreData"},
        ReadCase{"SyntaxError", "{\n\"appConfig\": {,}\n}", false, "line 2"},
        // sections
        ReadCase{"SectionGivenTwice", R"({"userSettings":)" + kSettings + R"(,"userSettings":)" + kSettings + "}",
                 false, "duplicate field `userSettings`"},
        ReadCase{"UnknownTopLevelKeyGivenTwice", R"({"other":1,"other":{"a":[true]}})", true, ""},
        ReadCase{"AppConfigNotAnObject", R"({"appConfig":[]})", false, "invalid type: sequence, expected a map"},
        ReadCase{"AccountsNotAnArray", R"({"userAccounts":{}})", false, "invalid type: map, expected a sequence"},
        ReadCase{"SectionNull", R"({"metadata":null})", false, "invalid type: null, expected struct Metadata"},
        // settings: every field required, other keys skipped
        ReadCase{"SettingsComplete", R"({"userSettings":)" + kSettings + "}", true, ""},
        ReadCase{"SettingsWithoutStartAtBoot",
                 R"({"userSettings":{"id":1,"language":"fr","theme":"dark","autoUpdate":true,"notifications":true,)"
                 R"("soundEnabled":true,"volume":50,"createdAt":"1","updatedAt":"2"}})",
                 false, "missing field `startAtBoot`"},
        ReadCase{"SettingsWithAnotherKey", R"({"userSettings":{"extra":{"deep":[1]},)" + kSettings.substr(1) + "}",
                 true, ""},
        ReadCase{"SettingsFieldGivenTwice", R"({"userSettings":{"id":2,)" + kSettings.substr(1) + "}", false,
                 "duplicate field `id`"},
        ReadCase{"SettingsAsAnArray", R"({"userSettings":[1,"fr"]})", false, "expected struct UserSettings"},
        // number types
        ReadCase{"VolumeLargestU32", R"({"userSettings":)" + settings_with_volume("4294967295") + "}", true, ""},
        ReadCase{"VolumePastU32", R"({"userSettings":)" + settings_with_volume("4294967296") + "}", false,
                 "invalid value: integer, expected u32"},
        ReadCase{"VolumeNegative", R"({"userSettings":)" + settings_with_volume("-1") + "}", false,
                 "invalid value: integer, expected u32"},
        ReadCase{"VolumeWithFraction", R"({"userSettings":)" + settings_with_volume("50.0") + "}", false,
                 "invalid type: floating point, expected u32"},
        ReadCase{"VolumeWithExponent", R"({"userSettings":)" + settings_with_volume("5e1") + "}", false,
                 "expected u32"},
        ReadCase{"VolumeAsText", R"({"userSettings":)" + settings_with_volume("\"50\"") + "}", false,
                 "invalid type: string, expected u32"},
        ReadCase{"VolumeNull", R"({"userSettings":)" + settings_with_volume("null") + "}", false,
                 "invalid type: null, expected u32"},
        ReadCase{"BooleanAsNumber",
                 R"({"userSettings":{"id":1,"language":"fr","theme":"dark","autoUpdate":1,"notifications":true,)"
                 R"("soundEnabled":true,"volume":50,"startAtBoot":false,"createdAt":"1","updatedAt":"2"}})",
                 false, "invalid type: integer, expected a boolean"},
        // configuration entries
        ReadCase{"ConfigEntryNameGivenTwice",
                 R"({"appConfig":{"k":{"value":"a","createdAt":"","updatedAt":""},)"
                 R"("k":{"value":"b","createdAt":"","updatedAt":""}}})",
                 true, ""},
        ReadCase{"ConfigEntryWithoutValue", R"({"appConfig":{"k":{"createdAt":"","updatedAt":""}}})", false,
                 "missing field `value`"},
        ReadCase{"ConfigEntryWithoutTimestamps", R"({"appConfig":{"k":{"value":"v"}}})", false,
                 "missing field `createdAt`"},
        ReadCase{"ConfigEntryNullDescription",
                 R"({"appConfig":{"k":{"value":"v","description":null,"createdAt":"","updatedAt":""}}})", true, ""},
        ReadCase{"ConfigEntryValueNull", R"({"appConfig":{"k":{"value":null,"createdAt":"","updatedAt":""}}})",
                 false, "invalid type: null, expected a string"},
        // auth data entries
        ReadCase{"AuthEntryWithoutType", R"({"authData":{"k":{"value":"v"}}})", false, "missing field `type`"},
        ReadCase{"AuthEntryWithoutTimestamps", R"({"authData":{"k":{"value":"v","type":"t"}}})", true, ""},
        ReadCase{"AuthExpiryNegative", R"({"authData":{"k":{"value":"v","type":"t","expiresAt":-5}}})", true, ""},
        ReadCase{"AuthExpiryWithFraction", R"({"authData":{"k":{"value":"v","type":"t","expiresAt":1.5}}})", false,
                 "expected i64"},
        ReadCase{"AuthExpiryPastI64",
                 R"({"authData":{"k":{"value":"v","type":"t","expiresAt":9223372036854775808}}})", false,
                 "invalid value: integer, expected i64"},
        ReadCase{"AuthExpiryLowestI64",
                 R"({"authData":{"k":{"value":"v","type":"t","expiresAt":-9223372036854775808}}})", true, ""},
        // accounts
        ReadCase{"AccountWithIdOnly", R"({"userAccounts":[{"id":7}]})", true, ""},
        ReadCase{"AccountWithoutId", R"({"userAccounts":[{"username":"a"}]})", false, "missing field `id`"},
        ReadCase{"AccountNamedKeyGivenTwice", R"({"userAccounts":[{"id":1,"email":"a","email":"b"}]})", false,
                 "duplicate field `email`"},
        ReadCase{"AccountOtherKeyGivenTwice", R"({"userAccounts":[{"id":1,"name":"a","name":"b"}]})", true, ""},
        ReadCase{"AccountUuidNull", R"({"userAccounts":[{"id":1,"uuid":null}]})", true, ""},
        ReadCase{"AccountIsLoggedInNull", R"({"userAccounts":[{"id":1,"isLoggedIn":null}]})", false,
                 "invalid type: null, expected a boolean"},
        ReadCase{"AccountAsArray", R"({"userAccounts":[[1,"a","b"]]})", false, "expected struct UserAccount"},
        // metadata
        ReadCase{"MetadataWithoutCounter", R"({"metadata":{}})", false, "missing field `nextUserAccountId`"},
        ReadCase{"MetadataWithOtherKey", R"({"metadata":{"nextUserAccountId":3,"x":[]}})", true, ""},
        // nesting: the document's object is the first level
        ReadCase{"Nesting127Levels", nested_document(127), true, ""},
        ReadCase{"Nesting128Levels", nested_document(128), false, "line 1"}),
    [](const testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(StoreReader, ErrorTextsNeverQuoteStringsOfTheDocument) {
  const std::string secret = "S3CR3T-token-value";
  // Each text fails at a point where the secret is the value at hand or lies next to the error,
  // which is where a parser message would tend to quote its input.
  const std::string texts[] = {
      R"({"metadata":{"nextUserAccountId":")" + secret + R"("}})",      // wrong type
      R"({"authData":{"k":{"value":")" + secret,                          // unterminated string
      R"({"authData":{"k":{"value":")" + secret + "\n\"}}}",               // raw line feed inside a string
      R"({"userAccounts":[{"id":1,"access_token":")" + secret + R"("}]} )" + secret,  // trailing characters
  };
  for (const std::string& text : texts) {
    auto result = read_store_document(text, kNow);
    ASSERT_FALSE(result.has_value()) << text;
    // Looking for the first characters only also catches a message that quotes a shortened piece
    // of the secret.
    EXPECT_THAT(result.error().message, Not(HasSubstr("S3CR3T"))) << result.error().message;
  }
}

TEST(StoreReader, EmptyObjectReadsAsNewDocumentAndIsWrittenWithAllSections) {
  auto data = read_store_document("{}", kNow);
  ASSERT_TRUE(data.has_value());
  // An empty object is a valid document: each missing section takes the value it has in a new
  // store, and the settings are stamped with the time passed in.
  EXPECT_EQ(*data, default_store_data(kNow));
  EXPECT_EQ(data->userSettings.createdAt, kNow);
  EXPECT_EQ(data->metadata.nextUserAccountId, 1U);
  // Empty sections are written too, as {} or [], so the file shows its full structure from the
  // first save.
  EXPECT_EQ(write_store_document(*data).value(),
            R"({"userSettings":{"id":1,"language":"fr","theme":"dark","autoUpdate":true,"notifications":true,)"
            R"("soundEnabled":true,"volume":50,"startAtBoot":false,"createdAt":"1700000000",)"
            R"("updatedAt":"1700000000"},"appConfig":{},"userAccounts":[],"authData":{},)"
            R"("metadata":{"nextUserAccountId":1}})");
}

TEST(StoreReader, MissingAndNullOptionalFieldsTakeTheirDefaults) {
  auto data = read_store_document(
      R"({"userAccounts":[{"id":4,"uuid":null}],"authData":{"k":{"value":"v","type":"t","expiresAt":null}},)"
      R"("appConfig":{"c":{"value":"v","description":null,"createdAt":"1","updatedAt":"2"}}})",
      kNow);
  ASSERT_TRUE(data.has_value()) << data.error().message;
  const UserAccount& a = data->userAccounts.at(0);
  EXPECT_EQ(a.id, 4U);
  // Missing plain strings read as empty, while uuid and type stay unset. The difference matters on
  // writing, where an empty string is kept and an unset field is left out.
  EXPECT_EQ(a.username, "");
  EXPECT_EQ(a.email, "");
  EXPECT_FALSE(a.uuid.has_value());
  EXPECT_FALSE(a.type.has_value());
  EXPECT_FALSE(a.isLoggedIn);
  EXPECT_TRUE(a.extra.empty());
  EXPECT_EQ(a.createdAt, "");
  const AuthDataEntry& e = data->authData.at("k");
  // An explicit null counts the same as a missing field here.
  EXPECT_FALSE(e.expiresAt.has_value());
  EXPECT_EQ(e.createdAt, "");
  EXPECT_EQ(e.updatedAt, "");
  EXPECT_FALSE(data->appConfig.at("c").description.has_value());

  const std::string written = write_store_document(*data).value();
  EXPECT_THAT(written,
              HasSubstr(R"({"id":4,"username":"","email":"","isLoggedIn":false,"createdAt":"","updatedAt":""})"));
  EXPECT_THAT(written, HasSubstr(R"("k":{"value":"v","type":"t","createdAt":"","updatedAt":""})"));
  EXPECT_THAT(written, HasSubstr(R"("c":{"value":"v","createdAt":"1","updatedAt":"2"})"));
  // Unset optional fields are omitted, not written as null. The check can search the whole text
  // because no account here has an extra member; a null among those would be kept.
  EXPECT_THAT(written, Not(HasSubstr("null")));
}

TEST(StoreReader, RepeatedEntriesKeepTheLaterValue) {
  auto data = read_store_document(
      R"({"appConfig":{"k":{"value":"a","createdAt":"","updatedAt":""},)"
      R"("k":{"value":"b","createdAt":"","updatedAt":""}},)"
      R"("userAccounts":[{"id":1,"name":"first","meta":{"x":1,"x":2},"name":"second"}]})",
      kNow);
  ASSERT_TRUE(data.has_value()) << data.error().message;
  // appConfig is a map, so the second "k" replaces the first.
  EXPECT_EQ(data->appConfig.at("k").value, "b");
  EXPECT_EQ(data->userAccounts.at(0).extra.at("name"), "second");
  // The later value also wins inside nested extra values: x is given as 1, then 2, and reads as 2.
  EXPECT_EQ(data->userAccounts.at(0).extra.at("meta"), Json::parse(R"({"x":2})"));
}

// Unknown keys at the top level, in settings, in a configuration entry and in metadata are
// accepted on reading but not remembered, so the next save loses them. Accounts differ: their
// unknown members are kept in extra.
TEST(StoreReader, KeysOutsideTheRecordsAreDroppedOnTheNextWrite) {
  auto data = read_store_document(
      R"({"zzz":1,"userSettings":{"x":[1,{"y":2}],)" + kSettings.substr(1) +
          R"(,"appConfig":{"k":{"value":"v","createdAt":"","updatedAt":"","note":"n"}},)"
          R"("metadata":{"nextUserAccountId":9,"old":true}})",
      kNow);
  ASSERT_TRUE(data.has_value()) << data.error().message;
  const std::string written = write_store_document(*data).value();
  // The short keys are searched with their quotes, because a bare x also occurs in
  // nextUserAccountId.
  for (const char* gone : {"zzz", "\"x\"", "\"y\"", "note", "old"}) EXPECT_THAT(written, Not(HasSubstr(gone)));
  // The counter is kept as read, although the document holds no accounts.
  EXPECT_THAT(written, HasSubstr(R"("metadata":{"nextUserAccountId":9})"));
}

// A document that fills every section, with optional fields both set and unset. Entries and extra
// members are added out of alphabetical order (first_run before close_behavior, zeta before alpha,
// b before a), so the writer tests can tell sorting from insertion order.
StoreData sample_document() {
  StoreData d = default_store_data("100");
  d.userSettings.theme = "light";
  d.userSettings.volume = 70;
  d.appConfig["first_run"] = ConfigEntry{"done", std::nullopt, "101", "102"};
  d.appConfig["close_behavior"] = ConfigEntry{"tray", "how the window closes", "103", "104"};
  UserAccount a;
  a.id = 3;
  a.username = "Steve";
  a.email = "s@example.org";
  a.type = "microsoft";
  a.isLoggedIn = true;
  a.extra["zeta"] = 1.5;
  a.extra["alpha"] = -7;
  a.extra["meta"] = Json::parse(R"({"b":{"d":null,"c":[2,{"f":1,"e":0}]},"a":"x"})");
  a.createdAt = "105";
  a.updatedAt = "106";
  d.userAccounts.push_back(a);
  // At this level a protected value is plain text: reading and writing the document neither
  // decrypt nor check it.
  d.authData["corv_token"] = AuthDataEntry{"enc:v2:AAAA", "token", -1234, "107", "108"};
  d.authData["stay_connected"] = AuthDataEntry{"true", "flag", std::nullopt, "", ""};
  d.metadata.nextUserAccountId = 4;
  return d;
}

// Fixed fields follow the order of their record, while map entries and extra members are sorted by
// name at every depth. Thus meta, built as b then a with d before c inside, comes out as a, b and
// c, d. A change of order here changes the bytes of every stored file.
TEST(StoreWriter, WritesCompactBytesInRecordOrder) {
  EXPECT_EQ(
      write_store_document(sample_document()).value(),
      R"({"userSettings":{"id":1,"language":"fr","theme":"light","autoUpdate":true,"notifications":true,)"
      R"("soundEnabled":true,"volume":70,"startAtBoot":false,"createdAt":"100","updatedAt":"100"},)"
      R"("appConfig":{"close_behavior":{"value":"tray","description":"how the window closes","createdAt":"103",)"
      R"("updatedAt":"104"},"first_run":{"value":"done","createdAt":"101","updatedAt":"102"}},)"
      R"("userAccounts":[{"id":3,"username":"Steve","email":"s@example.org","type":"microsoft","isLoggedIn":true,)"
      R"("alpha":-7,"meta":{"a":"x","b":{"c":[2,{"e":0,"f":1}],"d":null}},"zeta":1.5,"createdAt":"105",)"
      R"("updatedAt":"106"}],)"
      R"("authData":{"corv_token":{"value":"enc:v2:AAAA","type":"token","expiresAt":-1234,"createdAt":"107",)"
      R"("updatedAt":"108"},"stay_connected":{"value":"true","type":"flag","createdAt":"","updatedAt":""}},)"
      R"("metadata":{"nextUserAccountId":4}})");
}

TEST(StoreWriter, ReadingWhatWasWrittenGivesTheSameDocument) {
  const StoreData d = sample_document();
  // The reader gets another time than the "100" in the sample, so a field wrongly filled from the
  // clock would break the equality.
  auto again = read_store_document(write_store_document(d).value(), kNow);
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_EQ(*again, d);
}

TEST(StoreWriter, ExtraMembersComeBetweenIsLoggedInAndTimestampsSorted) {
  // The input has zeta before id and updatedAt before createdAt, so the reader must place fields
  // by name, not by position.
  auto data = read_store_document(
      R"({"userAccounts":[{"zeta":1,"id":1,"alpha":{"b":1,"a":2},"meta":true,"updatedAt":"u","createdAt":"c"}]})",
      kNow);
  ASSERT_TRUE(data.has_value()) << data.error().message;
  // The extra members follow isLoggedIn directly because uuid and type are unset and leave no
  // trace.
  EXPECT_EQ(core::json::dump_ordered(user_account_to_json(data->userAccounts.at(0))),
            R"({"id":1,"username":"","email":"","isLoggedIn":false,"alpha":{"a":2,"b":1},"meta":true,"zeta":1,)"
            R"("createdAt":"c","updatedAt":"u"})");
}

TEST(StoreWriter, NumbersKeepTheirKind) {
  // One number of each kind: unsigned, floating point with a whole value, negative, and the
  // largest unsigned 64-bit integer. The last fits neither a signed 64-bit integer nor a double
  // exactly, so going through either would change its digits.
  auto data = read_store_document(R"({"userAccounts":[{"id":1,"a":2,"b":2.0,"c":-3,"d":18446744073709551615}]})", kNow);
  ASSERT_TRUE(data.has_value()) << data.error().message;
  // 2.0 must keep its fraction: written as 2, it would read back as an integer the next time.
  EXPECT_THAT(write_store_document(*data).value(), HasSubstr(R"("a":2,"b":2.0,"c":-3,"d":18446744073709551615,)"));
}

TEST(StoreWriter, EscapesOnlyQuotesBackslashesAndControlCharacters) {
  StoreData d = default_store_data("1");
  // The length is given by hand and counts bytes, not characters: the two non-ASCII characters at
  // the end take 2 + 3 of the 25. It must follow any change to the literal, as a smaller number
  // cuts the text short.
  d.appConfig["k"] = ConfigEntry{std::string("q\" b\\ s/ \b\t\n\f\r \x01\x1f \x7f \xc3\xa9\xe2\x82\xac", 25),
                                 std::nullopt, "", ""};
  EXPECT_THAT(write_store_document(d).value(),
              HasSubstr(R"("value":"q\" b\\ s/ \b\t\n\f\r \u0001\u001f )"
                        "\x7f \xc3\xa9\xe2\x82\xac\""));
}

}  // namespace
}  // namespace app::store
