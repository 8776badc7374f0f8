// The protected text form of secrets, account token protection and the secret-member rule.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "tests/src/store/store_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace app::store {
namespace {

using core::json::Json;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Pins the text form in which secrets are stored and what happens to it on the way in and out.
// protect_value turns a text into "enc:v2:" plus base64, and unprotect_value gives the text back
// or nullopt. The account tests build on that pair, applying it to the token members of an account
// and of its meta object. The SecretMembers tests need no key at all, because there the members
// are removed instead of protected. RefusingProtector fails in both directions and serves the test
// of the failure path.
class RefusingProtector final : public platform::DataProtector {
 public:
  std::expected<std::vector<std::uint8_t>, platform::ProtectError> protect(
      std::span<const std::uint8_t>) const override {
    return std::unexpected(platform::ProtectError::KeyUnavailable);
  }
  std::expected<std::vector<std::uint8_t>, platform::ProtectError> unprotect(
      std::span<const std::uint8_t>) const override {
    return std::unexpected(platform::ProtectError::KeyUnavailable);
  }
};

class ProtectedValues : public testing::Test {
 protected:
  // Must stay declared before the two protectors: members are built in declaration order, and both
  // initializers use this path.
  testsupport::TempDir dir;
  std::shared_ptr<platform::DataProtector> mine = platform::make_key_file_data_protector(dir / "me");
  // A second key file stands for another user, so a value sealed by one protector must not open
  // with the other.
  std::shared_ptr<platform::DataProtector> other = platform::make_key_file_data_protector(dir / "someone-else");
};

TEST_F(ProtectedValues, RoundTripUnderTheSameUserOnly) {
  // Besides empty and multi-byte text, the list holds texts that start with "enc:" but carry no
  // version. Even the failure marker "enc:unavailable" is ordinary input here: it gets encrypted
  // and comes back as typed.
  for (const std::string plain : {"hello", "", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x8e\xae", "enc:unavailable", "enc:x"}) {
    SCOPED_TRACE(plain);
    const std::string stored = protect_value(*mine, plain);
    ASSERT_THAT(stored, StartsWith("enc:v2:"));
    // The prefix "enc:v2:" is 7 characters long, so substr(7) is the base64 body.
    EXPECT_NE(stored.substr(7), plain);
    EXPECT_TRUE(core::crypto::base64_decode(stored.substr(7)).has_value());
    EXPECT_EQ(unprotect_value(*mine, stored), plain);
    // The wrong key gives no value at all, not garbled text.
    EXPECT_EQ(unprotect_value(*other, stored), std::nullopt);
  }
  // Two protections of one text differ (fresh nonce) and both read back.
  const std::string a = protect_value(*mine, "same");
  const std::string b = protect_value(*mine, "same");
  EXPECT_NE(a, b);
  EXPECT_EQ(unprotect_value(*mine, b), "same");
}

TEST_F(ProtectedValues, StoredFormsReadBackByTheirPrefix) {
  // The bytes 0xff 0xfe can never occur in UTF-8. They are sealed correctly with the right key, so
  // decryption succeeds and only the check of the resulting text can refuse them.
  const std::string sealed_bytes_not_utf8 = [&] {
    const std::uint8_t raw[] = {0xff, 0xfe};
    return "enc:v2:" + core::crypto::base64_encode(std::span<const std::uint8_t>(*mine->protect(raw)));
  }();
  const std::string valid = protect_value(*mine, "x");
  struct Case {
    std::string stored;
    std::optional<std::string> plain;
  };
  // Text without the exact lower-case "enc:" at its start is an old unprotected value and reads as
  // itself, so "enc" and "ENC:v2:abcd" pass through. Once "enc:" is there, the value reads only as
  // a complete v2 form. Another version, the failure marker or a damaged body gives nullopt, never
  // the raw stored text. For the shortened case, a value of n characters has a body of n - 7, and
  // taking n - 8 drops just the last one.
  const Case cases[] = {
      {"plain legacy value", "plain legacy value"},
      {"", ""},
      {"enc", "enc"},
      {"ENC:v2:abcd", "ENC:v2:abcd"},
      {"Enc:v1:abcd", "Enc:v1:abcd"},
      {"enc:", std::nullopt},
      {"enc:x", std::nullopt},
      {"enc:v2", std::nullopt},
      {"enc:v2:", std::nullopt},
      {"enc:v1:anything", std::nullopt},
      {"enc:v3:", std::nullopt},
      {"enc:unavailable", std::nullopt},
      {"enc:v2:!!!!", std::nullopt},
      {"enc:v2:" + valid.substr(7, valid.size() - 8), std::nullopt},  // padding cut off
      {valid + "=", std::nullopt},
      {valid + "\n", std::nullopt},
      {"enc:v2:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", std::nullopt},
      {sealed_bytes_not_utf8, std::nullopt},
      {valid, "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unprotect_value(*mine, c.stored), c.plain) << '"' << c.stored << '"';
  }
}

TEST_F(ProtectedValues, VersionedTextsAreStoredUnchangedAndProtectingTwiceChangesNothing) {
  // The prefix alone decides: what follows it may be too short to decode, or missing, and the text
  // is still kept as it stands.
  for (const std::string text : {"enc:v1:abc", "enc:v2:abc", "enc:v3:", "enc:v2:"}) {
    EXPECT_EQ(protect_value(*mine, text), text);
  }
  // Encryption uses a fresh nonce, so a second round of it could not give equal text. Equality
  // therefore proves that the value was recognised and left alone.
  const std::string once = protect_value(*mine, "token");
  EXPECT_EQ(protect_value(*mine, once), once);
  // Too short for a version prefix: protected like any other text.
  EXPECT_THAT(protect_value(*mine, "enc:v2"), StartsWith("enc:v2:"));
  EXPECT_EQ(unprotect_value(*mine, protect_value(*mine, "enc:v2")), "enc:v2");
}

TEST_F(ProtectedValues, FailedProtectionStoresTheMarkerAndLogsWithoutTheValue) {
  const RefusingProtector refusing;
  // Captured from trace level up, so that a message at any level would count in the checks below.
  testsupport::LogCapture logs(spdlog::level::trace);
  // The caller gets a marker in place of an error. It reads back as nullopt, so the secret is lost
  // for later readers but never reaches the store in plain text.
  EXPECT_EQ(protect_value(refusing, "very-secret-value"), "enc:unavailable");
  const auto messages = logs.messages();
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_THAT(messages[0], StartsWith("[store] protection impossible ("));
  EXPECT_THAT(logs.lines()[0], HasSubstr("[WARN]"));
  EXPECT_THAT(messages[0], Not(HasSubstr("very-secret-value")));
  // Reading logs nothing, whatever the outcome.
  logs.clear();
  // The value is sealed by a working protector first, so its form is valid and the failure comes
  // from the refusing key, not from parsing.
  unprotect_value(refusing, protect_value(*mine, "x"));
  unprotect_value(*mine, "enc:v2:!!");
  unprotect_value(*mine, "enc:unavailable");
  EXPECT_TRUE(logs.messages().empty());
}

// An account whose token members cover each kind of value: string, number and null at the top
// level, string and object inside meta. The names are snake_case outside and camelCase inside
// meta. The members name and xuid are not secrets, and meta has no clientToken.
UserAccount account_with_tokens() {
  UserAccount a;
  a.id = 1;
  a.username = "Alex";
  a.extra["access_token"] = "at";
  a.extra["refresh_token"] = 5;
  a.extra["client_token"] = nullptr;
  a.extra["name"] = "AlexMC";
  a.extra["meta"] = Json::parse(R"({"accessToken":"mat","refreshToken":{"x":1},"xuid":"42"})");
  return a;
}

TEST_F(ProtectedValues, AccountTokensAreProtectedInPlaceOnlyWhenTheyAreStrings) {
  UserAccount a = account_with_tokens();
  protect_account_tokens(*mine, a);
  ASSERT_TRUE(a.extra.at("access_token").is_string());
  EXPECT_THAT(a.extra.at("access_token").get<std::string>(), StartsWith("enc:v2:"));
  // Only strings can take the protected form, so the number, the null and the object keep their
  // value and type.
  EXPECT_EQ(a.extra.at("refresh_token"), 5);
  EXPECT_TRUE(a.extra.at("client_token").is_null());
  EXPECT_EQ(a.extra.at("name"), "AlexMC");
  EXPECT_THAT(a.extra.at("meta").at("accessToken").get<std::string>(), StartsWith("enc:v2:"));
  EXPECT_EQ(a.extra.at("meta").at("refreshToken"), Json::parse(R"({"x":1})"));
  EXPECT_EQ(a.extra.at("meta").at("xuid"), "42");
  // An absent token member is not created by the pass.
  EXPECT_FALSE(a.extra.at("meta").contains("clientToken"));

  const UserAccount once = a;
  // Running the pass again must change nothing; otherwise tokens would end up encrypted twice and
  // a single unprotect would no longer give them back.
  protect_account_tokens(*mine, a);
  EXPECT_EQ(a, once);

  const UserAccount copy = unprotected_account_copy(*mine, a);
  EXPECT_EQ(copy.extra.at("access_token"), "at");
  EXPECT_EQ(copy.extra.at("meta").at("accessToken"), "mat");
  EXPECT_EQ(copy.extra.at("refresh_token"), 5);
  EXPECT_EQ(a, once);  // the stored account is untouched
}

TEST_F(ProtectedValues, UnreadableTokensShowAsNullInCopies) {
  UserAccount a;
  a.extra["refresh_token"] = "enc:unavailable";
  // Well formed, but sealed under the other key, so it fails at decryption, while the marker above
  // fails by its form.
  a.extra["access_token"] = protect_value(*other, "t");
  a.extra["client_token"] = "legacy-plain";
  a.extra["meta"] = "not an object";
  const UserAccount copy = unprotected_account_copy(*mine, a);
  // An unreadable token becomes null, so the user of a copy never mistakes the stored "enc:" text
  // for a token.
  EXPECT_TRUE(copy.extra.at("refresh_token").is_null());
  EXPECT_TRUE(copy.extra.at("access_token").is_null());
  EXPECT_EQ(copy.extra.at("client_token"), "legacy-plain");
  // A meta that is no object has no members to look at and is copied as it is.
  EXPECT_EQ(copy.extra.at("meta"), "not an object");

  const std::vector<UserAccount> list = {a, account_with_tokens()};
  const auto copies = clone_accounts_unprotected(*mine, list);
  ASSERT_EQ(copies.size(), 2U);
  // The list form keeps the order and treats an account just as the single copy does.
  EXPECT_EQ(copies[0], copy);
  EXPECT_EQ(copies[1].username, "Alex");
}

// Names match whole and case-sensitively, so access_token_expires_in and Access_Token stay. JSON
// held inside a string is not parsed, so the text member survives with its contents.
TEST(SecretMembers, AreRemovedAtEveryDepthByExactName) {
  Json value = Json::parse(R"({
    "access_token": "a", "name": "n",
    "meta": {"accessToken": "b", "xuid": "x"},
    "profile": {"skins": [{"access_token": "c", "id": 1}, [{"rawJson": "{}", "keep": true}]]},
    "access_token_expires_in": 3600, "token": "t", "Access_Token": "A", "REFRESHTOKEN": "R",
    "refresh_token": "r", "client_token": "c", "refreshToken": "r", "clientToken": "c", "raw_data": "d",
    "text": "{\"access_token\":\"inside a string\"}"
  })");
  strip_secret_members(value);
  EXPECT_EQ(value, Json::parse(R"({
    "name": "n",
    "meta": {"xuid": "x"},
    "profile": {"skins": [{"id": 1}, [{"keep": true}]]},
    "access_token_expires_in": 3600, "token": "t", "Access_Token": "A", "REFRESHTOKEN": "R",
    "text": "{\"access_token\":\"inside a string\"}"
  })"));

  // The top value may be an array. An object in it loses its secret member but stays as {}, so
  // positions do not shift, and the number 1 shows that the type of the value does not matter.
  Json array = Json::parse(R"([{"accessToken":1},2,"s",null])");
  strip_secret_members(array);
  EXPECT_EQ(array, Json::parse(R"([{},2,"s",null])"));
}

TEST(SecretMembers, PageFormOfAnAccountKeepsItsNamedFields) {
  UserAccount a = account_with_tokens();
  a.uuid = "u";
  const UserAccount page = strip_account_secrets(a);
  EXPECT_EQ(page.id, a.id);
  EXPECT_EQ(page.username, a.username);
  EXPECT_EQ(page.uuid, a.uuid);
  // All three top-level tokens are gone, including the number and the null, and meta keeps only
  // xuid. The sorted dump makes the comparison independent of member order.
  EXPECT_EQ(core::json::dump_sorted(Json(page.extra)), R"({"meta":{"xuid":"42"},"name":"AlexMC"})");
}

}  // namespace
}  // namespace app::store
