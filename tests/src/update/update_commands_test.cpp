// The update commands as the page calls them through the dispatcher, against a loopback update server: the
// check and its events, the download with its progress and its failures, the install over a program copy and
// the restart it asks for.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/src/update/update_fixture.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/minisign_signer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_server_fake.hpp"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testsupport::Json;
using testsupport::MinisignSigner;
using testsupport::UpdateHarness;
using testsupport::UpdateServerFake;

// Expected in two situations: no check has found anything yet, or a running download has taken the
// record out of the shared state.
const Json kNoUpdateReply = {{"success", false}, {"error", "aucune mise a jour (check requis)"}};

// Fixture that drives the commands through the dispatcher and then looks at three places: the
// reply, the events sent to the page, and the module's state. That state holds the found record
// and the downloaded package separately, so a check can change one without the other. Tests call
// start themselves, some of them on a harness with other options.
class UpdateCommandsTest : public ::testing::Test, protected testsupport::UpdateWorld {
 protected:
  // The starting point for the tests: 1.1.0 is on offer while 1.0.17 is running.
  UpdateCommandsTest() { publish("1.1.0", package); }

  // The feed offers `version`, whose package is `bytes` signed by `by` (our key unless said otherwise).
  void publish(const std::string& version, const std::string& bytes, const MinisignSigner* by = nullptr,
               UpdateServerFake::Length length = UpdateServerFake::Length::Announced, bool notes = true) {
    // With the version in the name, publishing 1.2.0 leaves the 1.1.0 package at its address,
    // while publishing 1.1.0 again replaces it.
    const std::string file = "AmbervaleMC-" + version;
    updates.put_package(file, bytes, length);
    // The signature is made from the bytes given here. A later put_package under the same name
    // changes the content but not the signature, which is how a mismatch is arranged below.
    Json feed = {{"version", version},
                 {"platforms",
                  {{"linux-x86_64",
                    {{"url", updates.package_url(file)}, {"signature", (by ? *by : signer).sign(bytes)}}}}}};
    // When not wanted, the member is left out of the feed altogether, not set to null.
    if (notes) feed["notes"] = "Nouveautes de " + version;
    updates.set_feed(feed);
  }

  // Copies the version out while the lock is held, because commands change the same record.
  std::optional<std::string> pending_version() {
    auto pending = core::lock_or_recover(harness.module.state()->pending_update);
    return *pending ? std::optional<std::string>((*pending)->version) : std::nullopt;
  }
  std::optional<std::string> downloaded() {
    // The lock is a temporary that lives to the end of the full expression, so the returned value
    // is made before it is released.
    return *core::lock_or_recover(harness.module.state()->downloaded_bytes);
  }

  // Base classes are built before members, so options() can already draw on the base when this
  // initializer calls it.
  UpdateHarness harness{options()};
};

TEST_F(UpdateCommandsTest, ACheckThatFindsAnUpdateTellsThePageAndKeepsIt) {
  harness.start(clock);
  const Json reply = harness.call("update_check");
  const Json details = {{"available", true}, {"version", "1.1.0"}, {"currentVersion", "1.0.17"},
                        {"notes", "Nouveautes de 1.1.0"}};
  EXPECT_EQ(reply, Json({{"success", true}, {"data", details}}));
  EXPECT_THAT(harness.app->event_names(), ElementsAre("update-checking-for-update", "update-update-available"));
  // An event without details still carries an object, not null.
  EXPECT_EQ(harness.app->events_named("update-checking-for-update").front().payload, Json::object());
  // The event's payload is the reply's data, members in the documented order.
  EXPECT_EQ(harness.app->ordered_payloads.snapshot().back(),
            R"({"available":true,"version":"1.1.0","currentVersion":"1.0.17","notes":"Nouveautes de 1.1.0"})");
  EXPECT_EQ(pending_version(), "1.1.0");

  // A later check finding a newer one replaces it; a check finding nothing leaves it.
  publish("1.2.0", package, nullptr, UpdateServerFake::Length::Announced, /*notes=*/false);
  const Json newer = harness.call("update_check");
  // Notes missing from the feed reach the page as a null member, in the reply and in the event
  // alike.
  EXPECT_EQ(newer["data"]["notes"], nullptr);
  EXPECT_EQ(harness.app->events_named("update-update-available").back().payload["notes"], nullptr);
  EXPECT_EQ(pending_version(), "1.2.0");

  harness.app->events.clear();
  // The offered version equals the running one, so the empty platforms object is no error: the
  // check ends before looking for a package.
  updates.set_feed({{"version", "1.0.17"}, {"platforms", Json::object()}});
  EXPECT_EQ(harness.call("update_check"), Json({{"success", true}, {"data", {{"available", false}}}}));
  EXPECT_THAT(harness.app->event_names(), ElementsAre("update-checking-for-update", "update-update-not-available"));
  // Finding nothing does not withdraw the 1.2.0 found before, which can still be downloaded.
  EXPECT_EQ(pending_version(), "1.2.0");
}

TEST_F(UpdateCommandsTest, AFailedCheckSaysWhyInTheEventAndTheReply) {
  harness.start(clock);
  // A first, successful check puts a record in the state, so that the end of the test can show the
  // failure did not clear it.
  ASSERT_EQ(harness.call("update_check")["success"], true);
  updates.set_feed_text("{}", 503);
  const Json reply = harness.call("update_check");
  EXPECT_EQ(reply, Json({{"success", false},
                         {"error", "update feed request failed with status: 503 Service Unavailable"}}));
  const auto events = harness.app->events.snapshot();
  // Guards the index below: with fewer than two events, the unsigned subtraction would wrap round.
  // The last two events are looked at because those of the first check are still in the list.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2].name, "update-checking-for-update");
  EXPECT_EQ(events.back().name, "update-error");
  // The page gets the same text by both ways, so either can be shown to the user.
  EXPECT_EQ(events.back().payload, Json({{"message", reply["error"]}}));
  EXPECT_EQ(pending_version(), "1.1.0");  // the earlier find stays
}

// A missing key does not stop the module from starting; it shows at the check. The checking event
// is sent first and the error follows, without a request to the server.
TEST_F(UpdateCommandsTest, WithoutAKeyTheCheckFailsAndNothingIsFetched) {
  app::UpdateOptions unconfigured = options();
  unconfigured.updater.settings.pubkey.clear();
  UpdateHarness bare(unconfigured);
  bare.start(clock);
  EXPECT_EQ(bare.call("update_check"), Json({{"success", false}, {"error", "update public key not configured"}}));
  EXPECT_THAT(bare.app->event_names(), ElementsAre("update-checking-for-update", "update-error"));
  EXPECT_EQ(updates.requests().size(), 0u);
}

TEST_F(UpdateCommandsTest, TheProviderStatusIsFixed) {
  const Json expected = {{"success", true},
                         {"data", {{"provider", "github"}, {"configured", true}, {"productName", "AmbervaleMC"}}}};
  // Asked without start and asked twice: the answer depends on neither a started harness nor an
  // earlier call.
  EXPECT_EQ(harness.call("update_provider_status"), expected);
  EXPECT_EQ(harness.call("update_provider_status"), expected);
}

TEST_F(UpdateCommandsTest, ADownloadReportsEveryPieceThenKeepsTheVerifiedPackage) {
  // Adds 307200 bytes, so that at least two progress events can be demanded below.
  const std::string big = package + std::string(300 * 1024, 'p');  // more than one piece of the client
  publish("1.1.0", big);
  harness.start(clock);
  ASSERT_EQ(harness.call("update_check")["success"], true);
  // Both lists are emptied after the check, so the first entry left in ordered_payloads is the
  // download's first progress event, whose member order is compared at the end.
  harness.app->events.clear();
  harness.app->ordered_payloads.clear();

  EXPECT_EQ(harness.call("update_download"), Json({{"success", true}}));
  const auto progress = harness.app->events_named("update-download-progress");
  ASSERT_GE(progress.size(), 2u);
  std::uint64_t previous = 0;
  // transferred is a running sum, not the size of the piece, and has to grow with each event.
  // percent is worked out from it: 65536 of 262144 bytes would be 25.0. The last sum must equal
  // the package's size, so the final piece is reported too.
  for (const auto& event : progress) {
    EXPECT_EQ(event.payload["total"], big.size());
    const auto transferred = event.payload["transferred"].get<std::uint64_t>();
    EXPECT_GT(transferred, previous);
    EXPECT_DOUBLE_EQ(event.payload["percent"].get<double>(),
                     static_cast<double>(transferred) / static_cast<double>(big.size()) * 100.0);
    previous = transferred;
  }
  EXPECT_EQ(previous, big.size());
  EXPECT_EQ(harness.app->event_names().back(), "update-update-downloaded");
  EXPECT_EQ(harness.app->events_named("update-update-downloaded").front().payload, Json::object());
  EXPECT_EQ(downloaded(), big);
  // The record is back in the state beside the package once the download has ended, as it is after
  // a failure.
  EXPECT_EQ(pending_version(), "1.1.0");
  EXPECT_EQ(updates.requests().back().header("Accept"), "application/octet-stream");
  // Member order of the progress object: percent, transferred, total.
  EXPECT_THAT(harness.app->ordered_payloads.snapshot().front(),
              testing::MatchesRegex(R"(\{"percent":.*,"transferred":.*,"total":.*\})"));
}

// An unknown length shows as a null total, while percent stays the number 0.0, so nothing is
// divided by a missing total. The page can still follow transferred, which keeps growing.
TEST_F(UpdateCommandsTest, WithoutALengthTheProgressHasNoTotalAndNoPercent) {
  publish("1.1.0", package + std::string(100 * 1024, 'q'), nullptr, UpdateServerFake::Length::Unannounced);
  harness.start(clock);
  ASSERT_EQ(harness.call("update_check")["success"], true);
  EXPECT_EQ(harness.call("update_download"), Json({{"success", true}}));
  const auto progress = harness.app->events_named("update-download-progress");
  ASSERT_FALSE(progress.empty());
  std::uint64_t previous = 0;
  for (const auto& event : progress) {
    EXPECT_EQ(event.payload["total"], nullptr);
    EXPECT_EQ(event.payload["percent"], 0.0);
    EXPECT_GT(event.payload["transferred"].get<std::uint64_t>(), previous);
    previous = event.payload["transferred"].get<std::uint64_t>();
  }
}

// A download takes the record while it runs and puts it back if it fails, so the page can try
// again without a new check. The 1.1.0 package fetched first must outlive each failure, because
// the bytes are stored only after verification.
TEST_F(UpdateCommandsTest, FailedDownloadsPutTheRecordBackAndKeepTheEarlierPackage) {
  harness.start(clock);
  ASSERT_EQ(harness.call("update_check")["success"], true);
  ASSERT_EQ(harness.call("update_download")["success"], true);

  MinisignSigner stranger;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  // The three cases fail at different steps: at the status, at the signing key, and at the
  // comparison of the bytes.
  const std::vector<Case> cases = {
      {"a missing package", [&] { updates.set_feed({{"version", "1.2.0"}, {"platforms", {{"linux-x86_64",
            {{"url", updates.package_url("gone")}, {"signature", signer.sign("x")}}}}}}); },
       "Download request failed with status: 404 Not Found"},
      {"a package signed with another key", [&] { publish("1.2.0", package + "evil", &stranger); },
       "update signature invalid: signed with another key"},
      {"a package that is not the signed one", [&] {
         // Signed as "good" and then served as "evil". Both endings have four characters, so the
         // length is right and the content alone gives the change away.
         publish("1.2.0", package + "good");
         updates.put_package("AmbervaleMC-1.2.0", package + "evil");
       },
       "update signature invalid: the package does not match its signature"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // Replaces the 1.1.0 record while the 1.1.0 package stays. From here the two belong to
    // different versions, and the end of the loop checks them separately.
    ASSERT_EQ(harness.call("update_check")["data"]["version"], "1.2.0");
    // Cleared after the check, so the events examined below come from the download.
    harness.app->events.clear();
    EXPECT_EQ(harness.call("update_download"), Json({{"success", false}, {"error", c.error}}));
    EXPECT_THAT(harness.app->event_names(), testing::Not(testing::Contains("update-update-downloaded")));
    EXPECT_EQ(harness.app->event_names().back(), "update-error");
    EXPECT_EQ(harness.app->events.snapshot().back().payload, Json({{"message", c.error}}));
    EXPECT_EQ(pending_version(), "1.2.0");
    EXPECT_EQ(downloaded(), package);
  }
}

TEST_F(UpdateCommandsTest, AStalledTransferFailsInsteadOfHanging) {
  app::UpdateOptions impatient = options();
  // Set before the harness is built from these options. The limit is on silence between reads,
  // which ends a stalled transfer whatever its size.
  impatient.updater.download_timeouts.read = std::chrono::milliseconds(300);
  UpdateHarness stalled(impatient);
  stalled.start(clock);
  updates.stall_package("AmbervaleMC-1.1.0");
  ASSERT_EQ(stalled.call("update_check")["success"], true);
  const Json reply = stalled.call("update_download");
  EXPECT_EQ(reply["success"], false);
  EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("delai de lecture depasse"));
  EXPECT_EQ(stalled.app->event_names().back(), "update-error");
  // The stalled answer is let go before the test ends and the server is torn down.
  updates.release();
}

TEST_F(UpdateCommandsTest, ASecondDownloadWhileOneRunsIsRefused) {
  harness.start(clock);
  ASSERT_EQ(harness.call("update_check")["success"], true);
  updates.hold_package("AmbervaleMC-1.1.0");
  testsupport::Answers first;
  // Goes straight to the dispatcher because harness.call waits for the reply, and this one cannot
  // come while the package is held.
  ASSERT_TRUE(harness.dispatcher->invoke_handler(testsupport::make_call(
      "update_download", app::CallArguments::json(Json::object()), harness.app, first.callback())));
  // Once the request has reached the server, the first download has surely taken the record.
  // Without this wait the second call could get there first and take it itself.
  ASSERT_TRUE(updates.wait_for_request("/packages/AmbervaleMC-1.1.0"));

  EXPECT_EQ(harness.call("update_download"), kNoUpdateReply);
  updates.release();
  // Waits for the held download before the test leaves, since its callback writes into the local
  // `first`. Its success shows that the refused call did not disturb it.
  ASSERT_TRUE(first.received.wait_for_count(1));
  EXPECT_EQ(Json::parse(first.received.snapshot().front().reply.json), Json({{"success", true}}));
  EXPECT_EQ(pending_version(), "1.1.0");
}

// A refusal for want of a record or a package is told in the reply alone: no work was begun, so
// the page has no event to follow.
TEST_F(UpdateCommandsTest, RefusalsWithoutACheckOrADownloadTellNoEvent) {
  harness.start(clock);
  EXPECT_EQ(harness.call("update_download"), kNoUpdateReply);
  EXPECT_EQ(harness.call("update_install"),
            Json({{"success", false}, {"error", "telechargement requis avant installation"}}));
  EXPECT_TRUE(harness.app->events.snapshot().empty());

  // An install refused for want of a package still takes the found update: a new check is needed.
  ASSERT_EQ(harness.call("update_check")["success"], true);
  EXPECT_EQ(harness.call("update_install")["error"], "telechargement requis avant installation");
  // The install takes the record before it looks for a package, so even a refused install uses it
  // up and the download after it has nothing to fetch.
  EXPECT_EQ(pending_version(), std::nullopt);
  EXPECT_EQ(harness.call("update_download")["error"], "aucune mise a jour (check requis)");
  EXPECT_EQ(updates.count("/packages/AmbervaleMC-1.1.0"), 0u);
  EXPECT_EQ(testsupport::read_bytes(program), old_program);
}

// Replaces a running program's file with the package in memory, then asks for one restart. The
// test puts a newer record in the state first, to show which of the two decides what is installed.
TEST_F(UpdateCommandsTest, AnInstallReplacesTheProgramAndAsksForARestart) {
  harness.start(clock);
  ASSERT_EQ(harness.call("update_check")["success"], true);
  ASSERT_EQ(harness.call("update_download")["success"], true);
  // A check that finds a newer update now replaces the record, not the package: the install runs the package.
  publish("1.2.0", package + "newer");
  // The record now says 1.2.0 while the stored bytes are still those of 1.1.0. The install must
  // therefore write `package`, without the "newer" ending.
  ASSERT_EQ(harness.call("update_check")["data"]["version"], "1.2.0");

  std::atomic<bool> done{false};
  std::atomic<int> partial{0};
  std::thread reader([&] {
    while (!done.load()) {
      const std::string seen = testsupport::read_bytes(program);
      // Old or new content are the two allowed sights. An install that wrote into the file in
      // place could show a third, a mix or a shortened file.
      if (seen != old_program && seen != package) ++partial;
    }
  });
  const Json reply = harness.call("update_install");
  done = true;
  reader.join();

  EXPECT_EQ(reply, Json({{"success", true}}));
  EXPECT_EQ(testsupport::read_bytes(program), package);
  EXPECT_EQ(partial.load(), 0);
  EXPECT_EQ(std::filesystem::status(program).permissions(), std::filesystem::perms(0755));
  EXPECT_EQ(harness.app->restarts.load(), 1);
  EXPECT_EQ(pending_version(), std::nullopt);
  // A successful install uses up both the record and the bytes, so a repeated install is refused
  // for want of a download and does not run the same package again.
  EXPECT_EQ(downloaded(), std::nullopt);
  EXPECT_EQ(harness.call("update_install")["error"], "telechargement requis avant installation");
}

// A valid signature says who made the package, not that it can run. The download therefore
// succeeds, and the install makes its own check of the content before replacing anything.
TEST_F(UpdateCommandsTest, ARefusedInstallKeepsTheOldProgram) {
  // Signed by our key, but not a program: the install refuses it.
  publish("1.1.0", "#!/bin/sh\necho pwned\n");
  harness.start(clock);
  ASSERT_EQ(harness.call("update_check")["success"], true);
  ASSERT_EQ(harness.call("update_download")["success"], true);
  const std::string error = "update install failed: the package is not an ELF 64-bit x86-64 program";
  EXPECT_EQ(harness.call("update_install"), Json({{"success", false}, {"error", error}}));
  EXPECT_EQ(harness.app->events.snapshot().back().payload, Json({{"message", error}}));
  EXPECT_EQ(testsupport::read_bytes(program), old_program);
  // The restart is asked for after a successful replacement only; here the old program simply goes
  // on.
  EXPECT_EQ(harness.app->restarts.load(), 0);
  // The refused bytes are not kept for a second try: the package leaves the state when the install
  // begins, whatever the outcome.
  EXPECT_EQ(harness.call("update_install")["error"], "telechargement requis avant installation");
}

}  // namespace
