/*
 * Checks streamed downloads, the reading of announced lengths, HEAD probes and the mirror search
 * against loopback servers that send exact bytes. Each network test scripts a RawHttpServer
 * handler, runs the launcher's coroutine on the DownloadEnv runtime and blocks on its future. It
 * then compares the returned value with the file on disk, the events received or the requests the
 * server saw. Gates are declared before the server that uses them, so the server's destructor
 * joins its handler threads while the gates still exist.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/fs/fs.hpp"
#include "mc-launcher/download/download.hpp"
#include "tests/mc-launcher/download/download_env.hpp"
#include "tests/mc-launcher/download/raw_http_server.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using mcl::LauncherError;
using mcl::LauncherEvent;
using testsupport::DownloadEnv;
using testsupport::RawConnection;
using testsupport::RawHttpServer;
using testsupport::RawRequest;
using StreamResult = std::expected<void, LauncherError>;

// The marker keeps a missing file apart from an empty one, which the empty-body check below relies
// on.
std::string read(const fs::path& p) { return core::fs::read_file(p).value_or("<missing>"); }

// A 404 still leaves the destination folder made, but creates no file and does not touch one
// already there. The failure is told twice, as the returned value and as a single Error event, and
// both must carry the same error.
TEST(DownloadToFile, NotFoundLeavesFolderAndExistingFileAndSendsOneError) {
  RawHttpServer server([](const RawRequest& req, RawConnection& c) {
    // Every other path, "/missing.jar" and "/gone" included, falls through to the 404.
    if (req.target == "/installer.jar") {
      c.send(testsupport::full_response(200, "new installer"));
    } else {
      c.send(testsupport::full_response(404, "nope"));
    }
  });
  server.start();
  testsupport::TempDir dir;
  DownloadEnv env;
  auto d = env.downloader();
  const std::string folder = (dir.path() / "libraries" / "net" / "forge").string();
  const std::string url = server.base_url() + "/missing.jar";

  StreamResult r = env.spawn(mcl::download_to_file(d, url, folder, "missing.jar")).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "http error: HTTP 404 for " + url);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_FALSE(fs::exists(fs::path(folder) / "missing.jar"));
  auto errors = env.events_of<LauncherEvent::Error>();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].error, r.error());

  // An existing destination survives a 404 and is replaced by a 2xx answer.
  ASSERT_TRUE(core::fs::atomic_replace(fs::path(folder) / "installer.jar", "old installer, longer than the new"));
  r = env.spawn(mcl::download_to_file(d, server.base_url() + "/gone", folder, "installer.jar")).get();
  ASSERT_THAT(r, testsupport::FailsWith(LauncherError::Http));
  EXPECT_EQ(read(fs::path(folder) / "installer.jar"), "old installer, longer than the new");
  r = env.spawn(mcl::download_to_file(d, server.base_url() + "/installer.jar", folder, "installer.jar")).get();
  ASSERT_TRUE(r) << r.error().display();
  // The old content was longer than the new, so a file overwritten without being cut would show a
  // leftover tail here.
  EXPECT_EQ(read(fs::path(folder) / "installer.jar"), "new installer");
  const auto progress = env.events_of<LauncherEvent::Progress>();
  ASSERT_FALSE(progress.empty());
  // The last event reports the whole body: "new installer" is 13 bytes, and the announced length
  // is also 13. The label is the file name, not the address.
  EXPECT_EQ(progress.back(), (LauncherEvent::Progress{"installer.jar", 13, 13}));
}

// Covers the two bodies that give no useful total: one that ends with the connection, and one of
// zero bytes.
TEST(DownloadToFile, BodyWithoutLengthOrEmpty) {
  RawHttpServer server([](const RawRequest& req, RawConnection& c) {
    if (req.target == "/nolength") {
      // HTTP/1.0 style: the body ends when the connection closes.
      c.send(testsupport::response_head(200, {"Connection: close"}) + "some bytes of unknown length");
      c.close_after();
    } else {
      c.send(testsupport::full_response(200, ""));
    }
  });
  server.start();
  testsupport::TempDir dir;
  DownloadEnv env;
  auto d = env.downloader();
  const std::string folder = (dir.path() / "a" / "b").string();
  ASSERT_TRUE(env.spawn(mcl::download_to_file(d, server.base_url() + "/nolength", folder, "x.jar")).get());
  EXPECT_EQ(read(dir.path() / "a" / "b" / "x.jar"), "some bytes of unknown length");
  const auto progress = env.events_of<LauncherEvent::Progress>();
  ASSERT_FALSE(progress.empty());
  for (const auto& p : progress) {
    // A total of 0 means that no length was announced; the byte count still grows, up to the 28
    // bytes of the body.
    EXPECT_EQ(p.total, 0u);
    EXPECT_EQ(p.label, "x.jar");
  }
  EXPECT_EQ(progress.back().downloaded, 28u);

  // events() keeps what it has read across calls, so without this the progress of the first
  // download would fail the last check of this test.
  env.seen.clear();
  // A folder given with a trailing slash is joined as is ("a/b//empty.txt" names the same file).
  ASSERT_TRUE(env.spawn(mcl::download_to_file(d, server.base_url() + "/empty", folder + "/", "empty.txt")).get());
  EXPECT_EQ(read(dir.path() / "a" / "b" / "empty.txt"), "");
  // An empty body still creates the file, but with no bytes received there is no progress to
  // report.
  EXPECT_TRUE(env.events_of<LauncherEvent::Progress>().empty());
}

// Test and server move in lockstep: the server sends a piece and waits, and the test opens that
// gate only after the piece's Progress event has arrived. This keeps pieces from running together
// and fixes the state at the cancel to 3 pieces written out of 10 announced.
TEST(DownloadToFile, CancelAfterThreePiecesKeepsThem) {
  // The client hands out pieces of kChunkSize bytes (smaller ones only at the end of a body).
  const std::size_t piece = core::http::kChunkSize;
  testsupport::Gate gates[4];
  RawHttpServer server([&](const RawRequest&, RawConnection& c) {
    c.send(testsupport::response_head(200, {"Content-Length: " + std::to_string(10 * piece)}));
    for (int i = 0; i < 3; ++i) {
      c.send(std::string(piece, static_cast<char>('a' + i)));
      // False means the server is stopping, as when a failed assertion leaves the test early; the
      // handler then gives up instead of sending on.
      if (!c.wait(gates[i])) return;
    }
    // Keeps the connection open and silent after the third piece, so that the cancel, not the end
    // of the stream, is what finishes the download.
    c.wait(gates[3]);
    c.close_after();
  });
  server.start();
  testsupport::TempDir dir;
  DownloadEnv env;
  auto d = env.downloader();
  auto pending = env.spawn(mcl::download_to_file(d, server.base_url() + "/big", dir.path().string(), "big.bin"));
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(env.wait_count<LauncherEvent::Progress>(i + 1));
    gates[i].open();
  }
  env.token.cancel();
  const StreamResult r = pending.get();
  // Opened only after the result is in, so the server cannot close the connection before the
  // cancel has taken effect.
  gates[3].open();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LauncherError::Aborted);
  // The distinct letters show that the pieces were kept whole and in order, not merely that the
  // size is right.
  EXPECT_EQ(read(dir.path() / "big.bin"), std::string(piece, 'a') + std::string(piece, 'b') + std::string(piece, 'c'));
  // A cancel is returned as Aborted but is not reported as an Error event, unlike the HTTP
  // failures in the other tests.
  EXPECT_TRUE(env.events_of<LauncherEvent::Error>().empty());
  const auto progress = env.events_of<LauncherEvent::Progress>();
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[2], (LauncherEvent::Progress{"big.bin", 3 * piece, 10 * piece}));
}

// The server announces 100 bytes, sends 3 and falls silent with the connection open. The read
// limit has to end the transfer, which counts as an Http failure with one Error event, and the 3
// bytes stay in the file.
TEST(DownloadToFile, StalledTransferFailsWithTheReadTimeout) {
  testsupport::Gate never;
  RawHttpServer server([&](const RawRequest&, RawConnection& c) {
    c.send(testsupport::response_head(200, {"Content-Length: 100"}) + "abc");
    // This gate is never opened; the handler is released when the server's destructor sets the
    // stopping flag.
    c.wait(never);
    c.close_after();
  });
  server.start();
  testsupport::TempDir dir;
  DownloadEnv env;
  auto d = env.downloader();
  core::http::ClientOptions options;
  options.timeouts.read = std::chrono::milliseconds(200);
  // Replaces the client that downloader() built, so the stall ends after the 200 ms set here.
  d.client = core::http::Client(env.runtime.executor(), options);
  const StreamResult r =
      env.spawn(mcl::download_to_file(d, server.base_url() + "/stall", dir.path().string(), "s.bin")).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LauncherError::Http);
  EXPECT_EQ(env.events_of<LauncherEvent::Error>().size(), 1u);
  EXPECT_EQ(read(dir.path() / "s.bin"), "abc");
}

// The limit must hold both for a length known in advance and for a body that never says how long
// it is. "announced" is 4097 bytes, one more than the 4096 allowed; "endless" passes the limit
// during its fifth piece of 1000 bytes.
TEST(DownloadToFile, BodyPastTheLimitFails) {
  RawHttpServer server([&](const RawRequest& req, RawConnection& c) {
    // Takes effect once the handler returns, so setting it first covers both branches.
    c.close_after();
    if (req.target == "/announced") {
      c.send(testsupport::full_response(200, std::string(4097, 'a')));
      return;
    }
    c.send(testsupport::response_head(200, {"Connection: close"}));
    const std::string piece(1000, 'e');
    // Runs until a send fails, which happens when the client drops the connection; a client that
    // kept reading would never let this test finish.
    while (c.send(piece)) {
    }
  });
  server.start();
  testsupport::TempDir dir;
  DownloadEnv env;
  auto d = env.downloader();
  d.max_file_bytes = 4096;
  for (const std::string name : {"endless", "announced"}) {
    SCOPED_TRACE(name);
    const StreamResult r =
        env.spawn(mcl::download_to_file(d, server.base_url() + "/" + name, dir.path().string(), name)).get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Http);
    // Other failures are of kind Http too, so the text is what ties this one to the size limit.
    EXPECT_THAT(r.error().display(), ::testing::HasSubstr("reponse trop volumineuse"));
    // A missing file counts as size 0 here: the test demands only that no more than the limit was
    // ever left on disk.
    EXPECT_LE(core::fs::read_file(dir.path() / name).value_or("").size(), 4096u);
  }
  // The events of both rounds add up in the same environment, one Error for each name.
  EXPECT_EQ(env.events_of<LauncherEvent::Error>().size(), 2u);
}

// A regular file stands where a parent folder is needed, so "file/sub" cannot be made. The result
// is Io and no event is sent, not even an Error, in contrast to the HTTP failures above.
TEST(DownloadToFile, FolderThatCannotBeMadeIsIo) {
  testsupport::TempDir dir;
  ASSERT_TRUE(core::fs::atomic_replace(dir.path() / "file", "x"));
  DownloadEnv env;
  auto d = env.downloader();
  const StreamResult r =
      env.spawn(mcl::download_to_file(d, "http://127.0.0.1:9/x", (dir.path() / "file" / "sub").string(), "x")).get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), LauncherError::Io);
  EXPECT_TRUE(env.events().empty());
}

// Accepts digits with at most one leading plus, up to 18446744073709551615, the largest 64-bit
// value; one more overflows and gives 0. Absent, malformed and truly zero lengths all come out as
// 0, so a caller cannot tell them apart.
TEST(ContentLength, StrictDecimalOrZero) {
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> cases = {
      {std::nullopt, 0},
      {"1234", 1234},
      {"+12", 12},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", 0},
      {"12a", 0},
      {"-1", 0},
      {"+", 0},
      {"-", 0},
      {"", 0},
      {"1 2", 0},
      {"++1", 0},
      {"1\t", 0},
      {std::string("1\x80", 2), 0},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(mcl::parse_content_length(value), expected) << value.value_or("<absent>");
  }
}

// Tells two outcomes apart: nullopt when there was no usable 200 answer, and 0 when there was one
// but its length is absent or unreadable. A 206 with a valid length of 10 therefore still yields
// nullopt.
TEST(HeadProbe, OnlyA200AnswerCounts) {
  RawHttpServer server([](const RawRequest& req, RawConnection& c) {
    const std::string t = req.target;
    // A probe sent with any other method would get a 405 and fail the checks that expect a size.
    if (req.method != "HEAD") {
      c.send(testsupport::full_response(405, ""));
    } else if (t == "/1234") {
      c.send(testsupport::response_head(200, {"Content-Length: 1234"}));
    } else if (t == "/plus") {
      c.send(testsupport::response_head(200, {"Content-Length: +12"}));
    } else if (t == "/12a") {
      c.send(testsupport::response_head(200, {"Content-Length: 12a"}));
    } else if (t == "/minus") {
      c.send(testsupport::response_head(200, {"Content-Length: -1"}));
    } else if (t == "/huge") {
      c.send(testsupport::response_head(200, {"Content-Length: 99999999999999999999999"}));
    } else if (t == "/none") {
      c.send(testsupport::response_head(200, {"Connection: close"}));
      c.close_after();
    } else if (t == "/206") {
      c.send(testsupport::response_head(206, {"Content-Length: 10"}));
    } else if (t == "/204") {
      c.send(testsupport::response_head(204, {}));
    } else {
      c.send(testsupport::response_head(404, {"Content-Length: 0"}));
    }
  });
  server.start();
  DownloadEnv env;
  auto client = mcl::new_default_client(env.runtime.executor());
  auto probe = [&](const std::string& target) {
    return env.spawn(mcl::head_probe(client, server.base_url() + target, 10'000)).get();
  };
  EXPECT_EQ(probe("/1234"), 1234u);
  EXPECT_EQ(probe("/plus"), 12u);
  EXPECT_EQ(probe("/none"), 0u);
  EXPECT_EQ(probe("/12a"), 0u);
  // A negative length is refused by the HTTP library itself as a malformed reply: the probe finds nothing.
  EXPECT_EQ(probe("/minus"), std::nullopt);
  EXPECT_EQ(probe("/huge"), 0u);
  EXPECT_EQ(probe("/206"), std::nullopt);
  EXPECT_EQ(probe("/204"), std::nullopt);
  EXPECT_EQ(probe("/404"), std::nullopt);
  // A failed connection gives nullopt like a refused answer does, so callers have a single case to
  // handle.
  EXPECT_EQ(env.spawn(mcl::head_probe(client, "http://127.0.0.1:9/closed", 10'000)).get(), std::nullopt);
  EXPECT_EQ(env.spawn(mcl::head_probe(client, "", 10'000)).get(), std::nullopt);
}

// The server takes the request and never answers, so the limit of 200 passed to the probe is what
// ends it. The handler itself is freed when the server is destroyed.
TEST(HeadProbe, SilentServerEndsAtTheTimeLimit) {
  testsupport::Gate never;
  RawHttpServer server([&](const RawRequest&, RawConnection& c) {
    c.wait(never);
    c.close_after();
  });
  server.start();
  DownloadEnv env;
  auto client = mcl::new_default_client(env.runtime.executor());
  EXPECT_EQ(env.spawn(mcl::head_probe(client, server.base_url() + "/x", 200)).get(), std::nullopt);
}

// The first base that answers the probe wins and later ones are not asked, which the request
// counts of the two servers prove. Server `a` refuses everything, while `b` knows the file with a
// size of 777.
TEST(FindOnMirrors, TriesBasesInOrder) {
  RawHttpServer a([](const RawRequest&, RawConnection& c) { c.send(testsupport::response_head(404, {"Content-Length: 0"})); });
  RawHttpServer b([](const RawRequest& req, RawConnection& c) {
    // The second prefix serves the double-slash case below, whose address the first one does not
    // match.
    if (req.target.starts_with("/maven/net/x/1.0/x-1.0.jar") || req.target.starts_with("/maven//net")) {
      c.send(testsupport::response_head(200, {"Content-Length: 777"}));
    } else {
      c.send(testsupport::response_head(404, {"Content-Length: 0"}));
    }
  });
  a.start();
  b.start();
  DownloadEnv env;
  auto client = mcl::new_default_client(env.runtime.executor());
  const std::string path = "net/x/1.0/x-1.0.jar";
  const std::vector<std::string> bases{a.base_url() + "/repo", b.base_url() + "/maven"};
  auto hit = env.spawn(mcl::find_on_mirrors(client, path, bases)).get();
  ASSERT_TRUE(hit);
  EXPECT_EQ(*hit, (mcl::MirrorHit{b.base_url() + "/maven/" + path, 777}));
  // One request each: `a` was asked first and missed, then `b` was asked and ended the search.
  EXPECT_EQ(a.request_count(), 1u);
  EXPECT_EQ(b.request_count(), 1u);
  EXPECT_EQ(a.requests()[0].method, "HEAD");

  // B first: A is never asked.
  const std::vector<std::string> reversed{bases[1], bases[0]};
  hit = env.spawn(mcl::find_on_mirrors(client, path, reversed)).get();
  ASSERT_TRUE(hit);
  // The count is still the 1 left by the first search.
  EXPECT_EQ(a.request_count(), 1u);

  // A trailing slash is kept: the address has a double slash.
  const std::vector<std::string> slashed{b.base_url() + "/maven/"};
  hit = env.spawn(mcl::find_on_mirrors(client, path, slashed)).get();
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->url, b.base_url() + "/maven//" + path);

  const std::vector<std::string> none;
  const std::size_t before = a.request_count() + b.request_count();
  EXPECT_EQ(env.spawn(mcl::find_on_mirrors(client, path, none)).get(), std::nullopt);
  // With no bases the search gives nullopt without sending a request, so neither count moves.
  EXPECT_EQ(a.request_count() + b.request_count(), before);
  const std::vector<std::string> only_a{a.base_url()};
  // Running out of bases gives the same nullopt as having none.
  EXPECT_EQ(env.spawn(mcl::find_on_mirrors(client, path, only_a)).get(), std::nullopt);
}

}  // namespace
