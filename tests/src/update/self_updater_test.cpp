// The self-updater on its own: how the feed is read against the running version, which addresses it takes,
// when it refuses to be built, and how the program file is replaced.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "src/update/self_updater.hpp"
#include "tests/src/update/update_fixture.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/minisign_signer.hpp"
#include "tests/support/run_on.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_server_fake.hpp"

namespace {

using app::update::SelfUpdater;
using app::update::UpdateRecord;
using app::update::UpdaterConfig;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::Json;
using testsupport::MinisignSigner;
using testsupport::UpdateServerFake;

using app::update::UpdateError;
using Kind = UpdateError::Kind;
using testsupport::FailsWith;
using CheckOutcome = std::expected<std::optional<UpdateRecord>, UpdateError>;

// Fixture for building an updater and running checks against a local server. The constructor fills
// config from the server and the signer, and the tests change config before an updater is built
// from it, since build judges the address and key it is handed.
class SelfUpdaterTest : public ::testing::Test {
 protected:
  SelfUpdaterTest() {
    EXPECT_TRUE(updates.start());
    config.settings.endpoints = {updates.feed_url()};
    config.settings.pubkey = signer.public_key_setting();
    // The local server's feed address is not https. With this flag off, build refuses it with
    // "update feed address is not https", as the loopback case in the build test shows.
    config.allow_loopback_http = true;
  }

  // Builds a sound feed that tests then bend in one place. The signature covers the text "x" and
  // not a package's bytes, which is enough here: a check hands the signature on without comparing
  // it to a package.
  Json feed(const std::string& version, std::optional<std::string> url = std::nullopt) const {
    Json package = {{"url", url.value_or(updates.package_url("AmbervaleMC")) }, {"signature", signer.sign("x")}};
    return {{"version", version}, {"notes", "Corrections"}, {"platforms", {{"linux-x86_64", package}}}};
  }

  // Builds a fresh updater from config on each call, so no updater state passes from one case to
  // the next. A build failure comes back with its kind kept and "build: " put before its message,
  // so it cannot pass for a check error in tests that compare how the message starts.
  CheckOutcome check(const std::string& current = "1.0.17") {
    auto updater = SelfUpdater::build(config, current);
    if (!updater) return std::unexpected(UpdateError{updater.error().kind, "build: " + updater.error().message});
    return testsupport::run_on(core::shared_runtime().executor(), updater->check());
  }

  UpdateServerFake updates;
  MinisignSigner signer;
  // Tests either change this before building or copy it, as the build test does, so that one bad
  // setting does not leak into the next case.
  UpdaterConfig config;
};

// Precedence follows semantic versioning, not text order. beta.10 is above beta.2 because numeric
// parts compare as numbers, while as text "10" would sort below "2". 1.0.17-rc.1 is below 1.0.17,
// build metadata such as +build.9 does not count, and a pre-release above ours, 1.0.18-beta.1, is
// offered even to a release.
TEST_F(SelfUpdaterTest, OnlyASemanticVersionAboveOursIsAnUpdate) {
  struct Case {
    std::string current;
    std::string offered;
    bool update;
  };
  const std::vector<Case> cases = {
      {"1.0.17", "1.0.18", true},          {"1.0.17", "1.1.0", true},
      {"1.0.17", "1.0.17", false},         {"1.0.17", "1.0.16", false},
      {"1.0.17", "0.9.99", false},         {"1.0.17", "1.0.18-beta.1", true},
      {"1.0.17", "1.0.17-rc.1", false},    {"1.0.17", "1.0.17+build.9", false},
      {"1.1.0-beta.2", "1.1.0", true},     {"1.1.0-beta.2", "1.1.0-beta.10", true},
      {"1.1.0-beta.2", "1.1.0-alpha", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " vs " + c.offered);
    updates.set_feed(feed(c.offered));
    const auto found = check(c.current);
    ASSERT_THAT(found, testsupport::Succeeded());
    // Two layers are read here: the outer result says whether the check worked, the inner optional
    // whether it found something. An equal or older version is a success with an empty optional,
    // so this assertion must stop the case before the fields below are read.
    ASSERT_EQ(found->has_value(), c.update);
    if (c.update) {
      EXPECT_EQ((*found)->version, c.offered);
      EXPECT_EQ((*found)->current_version, c.current);
      EXPECT_EQ((*found)->notes, "Corrections");
      EXPECT_EQ((*found)->download_url, updates.package_url("AmbervaleMC"));
      // The expected value is signed anew, so the signer has to give the same signature for the
      // same text.
      EXPECT_EQ((*found)->signature, signer.sign("x"));
    }
  }
}

// Each case spoils the answer in one way and must end as a Feed error, whether the HTTP status or
// the content is at fault. The refused text must not reach the message either.
TEST_F(SelfUpdaterTest, TheFeedIsReadStrictly) {
  Json windows_only = feed("1.1.0");
  // The right side copies the Linux entry before the assignment discards the object holding it.
  // The entry itself stays complete, so the platform name is the sole reason for refusal.
  windows_only["platforms"] = {{"windows-x86_64", windows_only["platforms"]["linux-x86_64"]}};
  Json unsigned_entry = feed("1.1.0");
  unsigned_entry["platforms"]["linux-x86_64"].erase("signature");
  Json notes_number = feed("1.1.0");
  notes_number["notes"] = 3;
  struct Case {
    const char* what;
    std::string text;
    int status;
    std::string error;
  };
  // The repeated key is written as raw text because a Json object cannot hold one key twice. Its
  // platforms object is empty: a reader that let the last version win would go on to "update feed
  // has no package for", which does not begin with the expected "update feed invalid: ". The
  // version 1.1-CANARY carries a marker word that the loop looks for in the message.
  const std::vector<Case> cases = {
      {"not JSON", "<html>", 200, "update feed invalid: "},
      {"not an object", "[]", 200, "update feed invalid: not a JSON object"},
      {"a v prefix", feed("v1.1.0").dump(), 200, "update feed invalid: the version is not a semantic version"},
      {"two parts", feed("1.1-CANARY").dump(), 200, "update feed invalid: the version is not a semantic version"},
      {"a repeated key", R"({"version":"1.1.0","version":"1.2.0","platforms":{}})", 200, "update feed invalid: "},
      {"no platforms", R"({"version":"1.1.0"})", 200, "update feed invalid: no platforms object"},
      {"notes not a text", notes_number.dump(), 200, "update feed invalid: notes is not a text"},
      {"no entry for this platform", windows_only.dump(), 200, "update feed has no package for linux-x86_64"},
      {"no signature", unsigned_entry.dump(), 200, "update feed invalid: the package has no signature"},
      {"an http package", feed("1.1.0", "http://updates.example.org/AmbervaleMC").dump(), 200,
       "update package address is not https"},
      {"a file package", feed("1.1.0", "file:///tmp/AmbervaleMC").dump(), 200, "update package address is not https"},
      {"a server error", "{}", 500, "update feed request failed with status: 500 Internal Server Error"},
      {"no feed", "", 404, "update feed request failed with status: 404 Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    updates.set_feed_text(c.text, c.status);
    const auto found = check();
    EXPECT_THAT(found, FailsWith(Kind::Feed));
    // Compared by its start, because for broken JSON and the repeated key the table fixes no more
    // than the prefix and leaves the detail after it open.
    EXPECT_THAT(found, FailsWith(&UpdateError::message, StartsWith(c.error)));
    EXPECT_THAT(found, FailsWith(&UpdateError::message, Not(HasSubstr("CANARY"))));  // the feed's text is never quoted
  }
  // An older version without an entry for this platform is simply no update.
  windows_only["version"] = "1.0.0";
  // Here the order of the steps matters: 1.0.0 is compared with 1.0.17 before the platform is
  // looked up. The other way round, this feed would fail like the table's case without a Linux
  // entry.
  updates.set_feed(windows_only);
  const auto older = check();
  ASSERT_THAT(older, testsupport::Succeeded());
  EXPECT_FALSE(older->has_value());
  // The feed asks for JSON.
  EXPECT_EQ(updates.requests().back().header("Accept"), "application/json");
}

// Absent notes are allowed and stay an empty optional, whereas notes of the wrong type, such as
// the number 3 in the strict test, make the whole feed invalid.
TEST_F(SelfUpdaterTest, ReleaseNotesMayBeLeftOut) {
  Json without_notes = feed("1.1.0");
  without_notes.erase("notes");
  updates.set_feed(without_notes);
  const auto found = check();
  ASSERT_TRUE(found.has_value() && found->has_value());
  EXPECT_EQ((*found)->notes, std::nullopt);
}

// Configuration faults show at build, before a request is made. Kind and message are compared
// whole here, not by prefix.
TEST_F(SelfUpdaterTest, AnUpdaterIsNotBuiltWithoutAUsableKeyOrAnHttpsFeed) {
  struct Case {
    const char* what;
    std::string pubkey;
    std::string feed;
    bool loopback;
    std::string error;
  };
  // Each row spoils one setting and keeps the others good. The plain http row leaves the loopback
  // flag on, which shows that the flag opens the loopback address and not http in general.
  const std::vector<Case> cases = {
      {"no key", "", updates.feed_url(), true, "update public key not configured"},
      {"a key that does not decode", "RWQ!!!", updates.feed_url(), true,
       "update public key not configured: public key is not base64"},
      {"an http feed", signer.public_key_setting(), "http://updates.example.org/updates/latest.json", true,
       "update feed address is not https"},
      {"a loopback feed outside tests", signer.public_key_setting(), updates.feed_url(), false,
       "update feed address is not https"},
      {"no feed", signer.public_key_setting(), "", true, "update feed address is not https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UpdaterConfig bad = config;
    bad.settings.pubkey = c.pubkey;
    bad.settings.endpoints = {c.feed};
    bad.allow_loopback_http = c.loopback;
    EXPECT_THAT(SelfUpdater::build(bad, "1.0.17"), FailsWith(UpdateError{Kind::NotConfigured, c.error}));
  }
  UpdaterConfig none = config;
  // An empty list is told apart from a list holding one empty address: the first is "not
  // configured", the second, in the table above, "not https".
  none.settings.endpoints.clear();
  EXPECT_THAT(SelfUpdater::build(none, "1.0.17"),
              FailsWith(UpdateError{Kind::NotConfigured, "update feed not configured"}));
}

// A feed without end, too large or trickling ends the check with an error within its limits (the body's size, the
// whole request's time); the same updater's next check gets through.
TEST_F(SelfUpdaterTest, AFeedWithoutEndTooLargeOrTricklingFailsAndTheNextCheckWorks) {
  // Has to be set before build. In the trickling case the pieces come 40 ms apart, so no single
  // wait is long and it is the limit of 1000 ms on the whole request that ends the check.
  config.feed_timeouts.total = std::chrono::milliseconds(1000);
  // One updater serves all the cases, so a failed check that left it unusable would show in the
  // next one.
  auto updater = SelfUpdater::build(config, "1.0.17");
  ASSERT_THAT(updater, testsupport::Succeeded());
  struct Case {
    const char* what;
    std::function<void()> misbehave;
    std::string error;
  };
  // The oversized body is valid JSON of kDefaultMaxBody + 12 bytes: 10 characters before the
  // filler and 2 after it. Nothing but its size can be the reason for refusal.
  const std::vector<Case> cases = {
      {"endless", [&] { updates.flood_feed(64 * 1024); }, "update feed request failed: reponse trop volumineuse"},
      {"oversized",
       [&] { updates.set_feed_text(R"({"notes":")" + std::string(core::http::kDefaultMaxBody, 'n') + "\"}"); },
       "update feed request failed: reponse trop volumineuse"},
      {"trickling", [&] { updates.flood_feed(1, std::chrono::milliseconds(40)); },
       "update feed request failed: delai total depasse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.misbehave();
    const auto failed = testsupport::run_on(core::shared_runtime().executor(), updater->check());
    EXPECT_THAT(failed, FailsWith(Kind::Feed));
    EXPECT_THAT(failed, FailsWith(&UpdateError::message, StartsWith(c.error)));
    // The misbehaviour is ended before a sound feed takes its place, so the second check meets a
    // normal server.
    updates.release();
    updates.set_feed(feed("1.1.0"));
    const auto found = testsupport::run_on(core::shared_runtime().executor(), updater->check());
    ASSERT_THAT(found, testsupport::Succeeded());
    EXPECT_TRUE(found->has_value());
  }
}

// The package is held in memory until it is verified: past the cap, announced or received, the download stops
// with its error. A package exactly at the cap, from the same updater, still arrives.
TEST_F(SelfUpdaterTest, APackageBeyondTheCapIsRefusedAndTheNextDownloadWorks) {
  // 256 * 1024 is 262144, so the expected text reads "update package larger than 262144 bytes".
  // The boundary is tested from both sides: 262144 bytes arrive, 262145 are refused.
  constexpr std::size_t kCap = 256 * 1024;
  config.max_package_bytes = kCap;
  // Limits the silence between two reads, not the whole transfer. The trickling case pauses for
  // 2000 ms, four times this limit, and so ends as a Download error and not as TooLarge.
  config.download_timeouts.read = std::chrono::milliseconds(500);
  auto updater = SelfUpdater::build(config, "1.0.17");
  ASSERT_THAT(updater, testsupport::Succeeded());
  const std::string too_large = "update package larger than " + std::to_string(kCap) + " bytes";
  const std::string fitting(kCap, 'p');
  updates.put_package("fits", fitting);
  struct Case {
    const char* what;
    std::function<void()> misbehave;
    Kind kind;
    std::string error;
  };
  using Length = UpdateServerFake::Length;
  // An announced length can be refused from the header, but without one the bytes have to be
  // counted as they come in. Both ways must give the same kind and message.
  const std::vector<Case> cases = {
      {"endless", [&] { updates.flood_package("big", 64 * 1024); }, Kind::TooLarge, too_large},
      {"announced beyond the cap", [&] { updates.put_package("big", std::string(kCap + 1, 'b')); }, Kind::TooLarge,
       too_large},
      {"beyond the cap, unannounced",
       [&] { updates.put_package("big", std::string(kCap + 1, 'b'), Length::Unannounced); }, Kind::TooLarge,
       too_large},
      // A slow package is only slow; silence longer than the read limit ends it.
      {"trickling slower than the read limit",
       [&] { updates.flood_package("big", 1, std::chrono::milliseconds(2000)); }, Kind::Download,
       "delai de lecture depasse"},
  };
  // Makes the record by hand, without a feed, and passes no progress callback. The refused cases
  // sign an empty text, which matches none of the packages sent: the expected errors therefore
  // have to come before the signature is compared.
  auto download = [&](const std::string& file, const std::string& signed_bytes) {
    UpdateRecord record{"1.1.0", "1.0.17", std::nullopt, updates.package_url(file), signer.sign(signed_bytes)};
    return testsupport::run_on(core::shared_runtime().executor(), updater->download(record, nullptr));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.misbehave();
    const auto failed = download("big", "");
    EXPECT_THAT(failed, FailsWith(c.kind));
    EXPECT_THAT(failed, FailsWith(&UpdateError::message, HasSubstr(c.error)));
    updates.release();
    const auto fetched = download("fits", fitting);
    ASSERT_THAT(fetched, testsupport::Succeeded());
    EXPECT_EQ(fetched->size(), kCap);
  }
}

TEST(UpdateAddresses, HttpsOrInTestsTheLoopbackAddressOnly) {
  struct Case {
    const char* url;
    bool in_release;
    bool in_tests;
  };
  const Case cases[] = {
      {"https://updates.example.org/AmbervaleMC", true, true},
      {"https:///AmbervaleMC", false, false},
      {"http://updates.example.org/AmbervaleMC", false, false},
      {"HTTPS://updates.example.org/AmbervaleMC", false, false},
      {"http://127.0.0.1:8080/packages/x", false, true},
      {"http://127.0.0.1/packages/x", false, true},
      {"http://127.0.0.1", false, true},
      {"http://127.0.0.1.example.org/x", false, false},
      {"http://127.0.0.1@example.org/x", false, false},
      {"http://127.0.0.1:80@example.org/x", false, false},
      {"ftp://127.0.0.1/x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(app::update::acceptable_update_url(c.url, false), c.in_release);
    EXPECT_EQ(app::update::acceptable_update_url(c.url, true), c.in_tests);
  }
}

// ---- install ----

class InstallTest : public ::testing::Test {
 protected:
  InstallTest() {
    config.settings.endpoints = {"https://updates.example.org/updates/latest.json"};
    config.settings.pubkey = signer.public_key_setting();
    config.program = program;
    // Bytes added after the end keep this a program for this machine while making it differ from
    // the package, so a read can tell the old file from the new one.
    old_program = testsupport::probe_program() + "old build";
    testsupport::write_bytes(program, old_program);
    // 0750 is set explicitly so that the mode after an install can be compared with a known one.
    std::filesystem::permissions(program, std::filesystem::perms(0750), std::filesystem::perm_options::replace);
  }

  // An empty record is enough, even without a signature. Verification takes place in download, so
  // whoever calls install must pass bytes that came through it.
  std::expected<void, UpdateError> install(std::string_view package) {
    auto updater = SelfUpdater::build(config, "1.0.17");
    if (!updater) return std::unexpected(updater.error());
    return updater->install(UpdateRecord{}, package);
  }

  // Shows whether an install leaves a temporary file beside the program. Directory order is
  // unspecified, which does no harm while the tests expect one name at most.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    return names;
  }

  MinisignSigner signer;
  testsupport::TempDir dir;
  // Must stay declared after dir: members are initialized in declaration order and this one is
  // computed from dir.
  std::filesystem::path program = dir / "AmbervaleMC";
  std::string old_program;
  UpdaterConfig config;
};

TEST_F(InstallTest, TheNewProgramReplacesTheOldOneAtomicallyWithItsMode) {
  const std::string package = testsupport::probe_program();
  // A reader starting the program at any moment sees the old file or the new one, never a part of one.
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    // Goes on until at least one read is done, even if the install ends before this thread starts.
    // Otherwise zero partial reads could mean that nothing was read.
    while (!done.load() || reads.load() == 0) {
      const std::string seen = testsupport::read_bytes(program);
      if (seen != old_program && seen != package) ++partial;
      ++reads;
    }
  });
  // Created files would be owner-only: the new program keeps the old one's mode all the same.
  const mode_t mask = ::umask(077);
  const auto installed = install(package);
  ::umask(mask);
  done = true;
  // Joined before the first fatal assertion: leaving the test with a joinable thread would end the
  // process through std::terminate.
  reader.join();

  ASSERT_THAT(installed, testsupport::Succeeded());
  EXPECT_EQ(testsupport::read_bytes(program), package);
  EXPECT_EQ(partial.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(std::filesystem::status(program).permissions(), std::filesystem::perms(0750));
  EXPECT_THAT(folder_entries(), testing::ElementsAre("AmbervaleMC"));
}

TEST_F(InstallTest, APackageThatIsNotAProgramForThisMachineLeavesTheOldOne) {
  std::string arm = testsupport::probe_program();
  // e_machine is a 16-bit field stored low byte first, so 0xb7 and then 0 give 183.
  arm[18] = static_cast<char>(0xb7);  // e_machine: AArch64
  arm[19] = 0;
  std::string thirty_two_bit = testsupport::probe_program();
  thirty_two_bit[4] = 1;  // ELFCLASS32
  // The empty text and the bare four-byte magic are shorter than the header, so the length has to
  // be checked before the class and machine fields are read. The magic is split in two literals
  // because E is a hex digit and would otherwise be taken into the \x7f escape.
  const std::string cases[] = {"#!/bin/sh\necho updated\n", "", "\x7f" "ELF", arm, thirty_two_bit};
  for (const auto& package : cases) {
    SCOPED_TRACE(package.substr(0, 12));
    const auto installed = install(package);
    EXPECT_THAT(installed, FailsWith(UpdateError{Kind::Install, "update install failed: the package is not an ELF "
                                                                 "64-bit x86-64 program"}));
    // A refusal must come before the program is touched, and it must leave no half-made file in
    // the folder.
    EXPECT_EQ(testsupport::read_bytes(program), old_program);
    EXPECT_THAT(folder_entries(), testing::ElementsAre("AmbervaleMC"));
  }
}

TEST_F(InstallTest, AMissingProgramFileOrALinkInItsPlaceIsNotWrittenThrough) {
  std::filesystem::remove(program);
  auto installed = install(testsupport::probe_program());
  EXPECT_THAT(installed, FailsWith(UpdateError{Kind::Install, "update install failed: the program file cannot be read: "
                                                               "No such file or directory"}));
  // Installing is a replacement only: with no old file to read, nothing is created in its place.
  EXPECT_TRUE(folder_entries().empty());

  // A link at the program's path: its target is never written.
  const auto target = dir / "elsewhere";
  testsupport::write_bytes(target, old_program);
  // The target is a regular file, so a status call that follows links would accept this path. The
  // refusal depends on examining the link itself.
  std::filesystem::create_symlink(target, program);
  installed = install(testsupport::probe_program());
  EXPECT_THAT(installed,
              FailsWith(UpdateError{Kind::Install, "update install failed: the program path is not a regular file"}));
  EXPECT_EQ(testsupport::read_bytes(target), old_program);
}

}  // namespace
