/*
 * Runs download_one against a scripted raw HTTP server and checks its retries, its resume with a
 * Range header, its cancellation and its error texts. The download tests fill a OneDownload, start
 * the coroutine on the DownloadEnv runtime and read the outcome from the returned future. Waits
 * between attempts run on the env's fake clock, so a test with a non-zero base has to step it by
 * hand, while one with a base of 0 just waits for the result. Progress is summed in an atomic
 * because the test thread may read it while the download runs.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>

#include "core/fs/fs.hpp"
#include "mc-launcher/download/engine.hpp"
#include "tests/mc-launcher/download/download_env.hpp"
#include "tests/mc-launcher/download/raw_http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using mcl::LauncherError;
using testsupport::DownloadEnv;
using testsupport::RawConnection;
using testsupport::RawHttpServer;
using testsupport::RawRequest;
using namespace std::chrono_literals;

using OneResult = std::expected<void, LauncherError>;

// A failed read gives a marker text, so a comparison with the expected body fails readably instead
// of throwing.
std::string read(const fs::path& p) { return core::fs::read_file(p).value_or("<missing>"); }

// The bytes cycle through a to z, so a resume written at the wrong offset shows up as a mismatch:
// offset 100000 holds 'e', since 100000 % 26 is 4.
std::string body_of(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Runs download_one on the env's runtime; the url, path and callback live in the fixture.
struct OneDownload {
  DownloadEnv& env;
  std::string url;
  std::string path;
  std::uint64_t retry_base_ms;
  std::atomic<std::uint64_t> progressed{0};
  // The callback captures this, so the object has to stay in place and alive until the future is
  // ready.
  mcl::ProgressFn progress = [this](std::uint64_t n) { progressed += n; };

  std::future<OneResult> start() {
    auto client = mcl::new_default_client(env.runtime.executor());
    return env.spawn(mcl::download_one(client, url, path, progress, retry_base_ms, env.token, env.clock));
  }
};

// With a base of 500 ms the waits are 500 ms and then 1000 ms. Each is checked from both sides:
// one millisecond short the sleeper is still there, and the last millisecond releases it.
TEST(DownloadOne, FailingFileMakesThreeRequestsWithDoublingWaits) {
  RawHttpServer server([](const RawRequest&, RawConnection& c) { c.send(testsupport::full_response(404, "")); });
  server.start();
  testsupport::TempDir dir;
  DownloadEnv env;
  OneDownload one{env, server.base_url() + "/lib.jar", (dir.path() / "lib.jar").string(), 500};
  auto pending = one.start();

  ASSERT_TRUE(env.clock.wait_for_sleepers(1));
  EXPECT_EQ(server.request_count(), 1u);
  env.clock.advance(499ms);
  EXPECT_EQ(env.clock.sleepers(), 1u);  // not yet
  env.clock.advance(1ms);
  ASSERT_TRUE(testsupport::eventually([&] { return server.request_count() == 2; }));
  // The second wait must be registered before the clock moves, otherwise it would start from the
  // later time and the 999 ms check would mean nothing.
  ASSERT_TRUE(env.clock.wait_for_sleepers(1));
  env.clock.advance(999ms);
  EXPECT_EQ(env.clock.sleepers(), 1u);
  env.clock.advance(1ms);
  const OneResult result = pending.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "http error: HTTP 404 for " + one.url);
  EXPECT_EQ(server.request_count(), 3u);
  EXPECT_EQ(env.clock.sleepers(), 0u);  // no wait after the third attempt
}

// The second argument counts attempts from zero and doubles the base. 2^63 doubled no longer fits
// in 64 bits, and the result is then the longest duration rather than a wrapped, short one.
TEST(DownloadOne, RetryDelaySaturates) {
  EXPECT_EQ(mcl::retry_delay(500, 0), 500ms);
  EXPECT_EQ(mcl::retry_delay(500, 1), 1000ms);
  EXPECT_EQ(mcl::retry_delay(0, 1), 0ms);
  EXPECT_EQ(mcl::retry_delay(std::numeric_limits<std::uint64_t>::max(), 1), std::chrono::nanoseconds::max());
  EXPECT_EQ(mcl::retry_delay(std::uint64_t{1} << 63, 1), std::chrono::nanoseconds::max());
}

// First answer: the headers announce the whole body but the connection is cut after `cut` bytes.
struct CutThenAnswer {
  std::string body;
  std::size_t cut;
  int retry_status;  // how the server answers the retry

  void operator()(const RawRequest& req, RawConnection& c) const {
    // A request without a Range header is taken as the first attempt. A retry that forgot the
    // header would be cut again and never complete.
    if (!req.header("range")) {
      c.send(testsupport::response_head(200, {"Content-Length: " + std::to_string(body.size())}) + body.substr(0, cut));
      c.close_after();
      return;
    }
    // The last position in Content-Range is inclusive: a cut at 100000 of 300000 bytes gives
    // "bytes 100000-299999/300000".
    if (retry_status == 206) {
      const std::string rest = body.substr(cut);
      c.send(testsupport::full_response(
          206, rest, {"Content-Range: bytes " + std::to_string(cut) + "-" + std::to_string(body.size() - 1) + "/" +
                          std::to_string(body.size())}));
    } else if (retry_status == 200) {
      // A server may ignore the range and send everything again, so the client has to start the
      // file over instead of appending.
      c.send(testsupport::full_response(200, body));
    } else {
      c.send(testsupport::full_response(retry_status, ""));
    }
  }
};

TEST(DownloadOne, CutBodyIsResumedWithRange) {
  const std::string body = body_of(300'000);
  struct Case {
    int retry_status;
    std::string expected_file;
    std::uint64_t expected_progress;
  };
  // Progress counts received bytes, not file length. After a 206 the two parts add up to 300000;
  // after a 200 the first 100000 are counted again, which makes 400000, although the file is the
  // same.
  for (const Case& c : {Case{206, body, 300'000}, Case{200, body, 100'000 + 300'000}}) {
    RawHttpServer server(CutThenAnswer{body, 100'000, c.retry_status});
    server.start();
    testsupport::TempDir dir;
    DownloadEnv env;
    OneDownload one{env, server.base_url() + "/big", (dir.path() / "big").string(), 0};
    const OneResult result = one.start().get();
    std::string seen;
    for (const auto& r : server.requests()) seen += r.header("range").value_or("none") + ";";
    ASSERT_TRUE(result) << result.error().display() << " case " << c.retry_status << " requests " << seen
                        << " progressed " << one.progressed.load();
    EXPECT_EQ(read(one.path), c.expected_file) << c.retry_status;
    EXPECT_EQ(one.progressed.load(), c.expected_progress) << c.retry_status;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("range"));
    EXPECT_EQ(requests[1].header("range"), "bytes=100000-");
  }
}

// A 416 is not read as "already complete": the first attempt is cut at 5000 of 5001 bytes, and
// both retries ask from 5000 and are refused.
TEST(DownloadOne, ResumeAtFullLengthIsRefusedAndCountsAsFailure) {
  // The server claims one byte more than it sends, so the whole body is on disk when the retry asks for more.
  const std::string body = body_of(5000);
  RawHttpServer server([&](const RawRequest& req, RawConnection& c) {
    if (req.header("range")) {
      c.send(testsupport::full_response(416, ""));
      return;
    }
    c.send(testsupport::response_head(200, {"Content-Length: 5001"}) + body);
    c.close_after();
  });
  server.start();
  testsupport::TempDir dir;
  DownloadEnv env;
  OneDownload one{env, server.base_url() + "/f", (dir.path() / "f").string(), 0};
  const OneResult result = one.start().get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "http error: HTTP 416 for " + one.url);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("range"), "bytes=5000-");
  EXPECT_EQ(requests[2].header("range"), "bytes=5000-");
  EXPECT_EQ(read(one.path), body);  // what was written stays
}

// A local write failure uses up the three attempts just like a network one, and the Io kind
// survives to the final result.
TEST(DownloadOne, MissingFolderIsAnIoFailure) {
  RawHttpServer server([](const RawRequest&, RawConnection& c) { c.send(testsupport::full_response(200, "x")); });
  server.start();
  testsupport::TempDir dir;
  DownloadEnv env;
  OneDownload one{env, server.base_url() + "/f", (dir.path() / "no" / "such" / "folder" / "f").string(), 0};
  const OneResult result = one.start().get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LauncherError::Io);
  EXPECT_EQ(server.request_count(), 3u);
}

// Cancellation ends the download with Aborted at each place it can wait, with no further request.
TEST(DownloadOne, CancellationEndsEveryWait) {
  enum class Where { BeforeStart, DuringSend, BetweenPieces, DuringBackoff };
  for (Where where : {Where::BeforeStart, Where::DuringSend, Where::BetweenPieces, Where::DuringBackoff}) {
    // Declared before the server because the handlers wait on it by reference, so it is destroyed
    // after the server.
    testsupport::Gate release;
    RawHttpServer server([&](const RawRequest& req, RawConnection& c) {
      if (req.target == "/send") {
        c.wait(release);
        c.close_after();
      } else if (req.target == "/pieces") {
        // The client hands out pieces of kChunkSize bytes (smaller ones only at the end).
        const std::size_t piece = core::http::kChunkSize;
        // One piece of the three announced is sent, which leaves the client waiting for the second
        // after it has reported progress.
        c.send(testsupport::response_head(200, {"Content-Length: " + std::to_string(3 * piece)}) +
               std::string(piece, 'p'));
        c.wait(release);
        c.close_after();
      } else {
        c.send(testsupport::full_response(503, ""));
      }
    });
    server.start();
    testsupport::TempDir dir;
    DownloadEnv env;
    const char* target = where == Where::DuringSend ? "/send" : where == Where::BetweenPieces ? "/pieces" : "/503";
    OneDownload one{env, server.base_url() + target, (dir.path() / "f").string(), 500};
    if (where == Where::BeforeStart) env.token.cancel();
    auto pending = one.start();
    // Each case waits for a visible sign that the download has reached the intended wait;
    // cancelling earlier would test a different place.
    switch (where) {
      case Where::BeforeStart: break;
      case Where::DuringSend: ASSERT_TRUE(testsupport::eventually([&] { return server.request_count() == 1; })); break;
      case Where::BetweenPieces: ASSERT_TRUE(testsupport::eventually([&] { return one.progressed.load() > 0; })); break;
      case Where::DuringBackoff: ASSERT_TRUE(env.clock.wait_for_sleepers(1)); break;
    }
    env.token.cancel();
    const OneResult result = pending.get();
    // The gate opens after the result is in, so a closed connection cannot be what ended the
    // download.
    release.open();
    ASSERT_FALSE(result) << static_cast<int>(where);
    EXPECT_EQ(result.error().kind(), LauncherError::Aborted) << static_cast<int>(where);
    EXPECT_EQ(server.request_count(), where == Where::BeforeStart ? 0u : 1u) << static_cast<int>(where);
  }
}

// The detail is left out when it is empty or already part of the message, as with "failed: cut"
// and "cut", and the url part is left out when there is no url.
TEST(DescribeHttpError, MessageDetailAndUrl) {
  using core::http::Error;
  using core::http::ErrorKind;
  struct Case {
    Error error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Error{ErrorKind::Timeout, "delai de lecture depasse", "Operation timed out", "http://h/x"},
       "http error: delai de lecture depasse: Operation timed out (url: http://h/x)"},
      {Error{ErrorKind::Connect, "connexion refusee", "", "http://h/x"}, "http error: connexion refusee (url: http://h/x)"},
      {Error{ErrorKind::Io, "failed: cut", "cut", "http://h/x"}, "http error: failed: cut (url: http://h/x)"},
      {Error{ErrorKind::InvalidUrl, "adresse invalide", "", ""}, "http error: adresse invalide"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcl::describe_http_error(c.error).display(), c.text);
}

}  // namespace
