/*
 * Runs download batches against local HTTP servers and checks the files on disk, the returned
 * failures and the emitted events. A test typically builds its items, takes a downloader from
 * DownloadEnv, spawns download_files and waits for the result with get(). A file that fails
 * appears in the list inside a successful result, while cancelling makes the whole result an
 * error. FakeHttpServer is used where complete replies are enough, and RawHttpServer where a reply
 * has to stall, run on or exceed its length. The server, folder and environment are set up before
 * the spawn and outlive the batch.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "core/crypto/crypto.hpp"
#include "core/fs/fs.hpp"
#include "mc-launcher/download/download.hpp"
#include "mc-launcher/download/engine.hpp"
#include "tests/mc-launcher/download/download_env.hpp"
#include "tests/mc-launcher/download/raw_http_server.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using mcl::DownloadFailure;
using mcl::DownloadItem;
using mcl::LauncherError;
using mcl::LauncherEvent;
using testsupport::DownloadEnv;

using BatchResult = std::expected<std::vector<DownloadFailure>, LauncherError>;

// Makes n bytes that repeat after 23 characters: with seed 'a' they run from a to w and start
// again at index 23. A lost or misplaced piece therefore tends to change the content, and bodies
// with neighbouring seeds differ at every position.
std::string body_of(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 23));
  return s;
}

// Fills in the parent folder from the path. Without a label argument the item has none, which the
// progress checks make use of.
DownloadItem item(std::string url, const fs::path& path, std::optional<std::string> label = std::nullopt) {
  DownloadItem it;
  it.url = std::move(url);
  it.path = path.string();
  it.parent = path.parent_path().string();
  it.label = std::move(label);
  return it;
}

// Gives a marker text when the file cannot be read, so that a missing file is not mistaken for an
// empty one.
std::string read(const fs::path& p) { return core::fs::read_file(p).value_or("<missing>"); }

// Returns nothing because ASSERT_TRUE needs a void function. A failure leaves this helper, but the
// calling test goes on.
void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(core::fs::atomic_replace(p, content));
}

TEST(BatchPlan, WorkersAndPermits) {
  struct Case {
    std::size_t items;
    std::uint32_t concurrency;
    std::size_t cap;
    std::size_t initial;
  };
  // The cases fit a cap of the item count, at most 30, and initial permits equal to the
  // concurrency held between 1 and that cap. With 100 items, a concurrency of 50 gives 30 permits,
  // 15 gives 15, and 0 still gives one, so a batch can always start.
  for (const Case& c : {Case{1, 15, 1, 1}, Case{10, 15, 10, 10}, Case{100, 15, 30, 15}, Case{100, 0, 30, 1},
                        Case{100, 50, 30, 30}, Case{3, 0, 3, 1}}) {
    const auto plan = mcl::plan_batch(c.items, c.concurrency);
    EXPECT_EQ(plan.cap, c.cap) << c.items << "/" << c.concurrency;
    EXPECT_EQ(plan.initial_permits, c.initial) << c.items << "/" << c.concurrency;
  }
}

TEST(DownloadBatch, EmptyListResolvesAtOnceWithoutEvents) {
  DownloadEnv env;
  auto d = env.downloader();
  // Arguments of coroutines are named variables throughout: GCC 12 mishandles braced prvalue arguments.
  std::vector<DownloadItem> none;
  // After the items come the total number of bytes to announce, the concurrency and the read
  // time-out in milliseconds.
  auto result = env.spawn(mcl::download_files(d, std::move(none), 0, 15, 10'000)).get();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
  EXPECT_TRUE(env.events().empty());
  EXPECT_EQ(env.clock.sleepers(), 0u);  // not even the ticker started
}

TEST(DownloadBatch, FetchesEveryFileAndCountsBatchBytes) {
  testsupport::FakeHttpServer server;
  // Two bodies of 1000 bytes and an empty one add up to the 2000 that is passed as the batch's
  // total.
  const std::string a = body_of(1000, 'a');
  const std::string b = body_of(1000, 'b');
  server.server().Get("/a", [&](const httplib::Request&, httplib::Response& res) { res.set_content(a, "x/y"); });
  server.server().Get("/b", [&](const httplib::Request&, httplib::Response& res) { res.set_content(b, "x/y"); });
  server.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "x/y"); });
  ASSERT_TRUE(server.start());
  testsupport::TempDir dir;
  DownloadEnv env;
  auto d = env.downloader();
  // A partial file from an earlier run is overwritten from the start, not resumed.
  write_file(dir.path() / "libs" / "a.jar", "stale partial content that is longer than nothing");

  std::vector<DownloadItem> items{item(server.base_url() + "/a", dir.path() / "libs" / "a.jar", "Libraries"),
                                  item(server.base_url() + "/b", dir.path() / "deep" / "er" / "b.bin", "Native"),
                                  item(server.base_url() + "/empty", dir.path() / "e.txt")};
  auto result = env.spawn(mcl::download_files(d, std::move(items), 2000, 15, 10'000)).get();
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(result->empty());
  EXPECT_EQ(read(dir.path() / "libs" / "a.jar"), a);
  EXPECT_EQ(read(dir.path() / "deep" / "er" / "b.bin"), b);
  EXPECT_EQ(read(dir.path() / "e.txt"), "");

  const auto progress = env.events_of<LauncherEvent::Progress>();
  ASSERT_FALSE(progress.empty());
  // The count runs over the whole batch: a counter kept per file would end at 1000.
  EXPECT_EQ(progress.back().downloaded, 2000u);
  for (const auto& p : progress) {
    EXPECT_EQ(p.total, 2000u);
    // The third item has no label, but its file is empty and brings no bytes, so no progress event
    // without a label may appear.
    EXPECT_TRUE(p.label == "Libraries" || p.label == "Native") << p.label.value_or("<none>");
  }
  EXPECT_TRUE(env.events_of<LauncherEvent::Error>().empty());
}

// A batch below one root, as the preparation's: every file's folder is new (made ahead of the workers or by
// them), and a path that leaves the root fails alone without anything made where it points.
TEST(DownloadBatch, FilesBelowTheRootGetNewFoldersAndAPathOutsideItFailsAlone) {
  testsupport::FakeHttpServer server;
  // A thread for each of the batch's connections: the ones beyond would wait for a kept-alive one to time out.
  server.server().new_task_queue = [] { return new httplib::ThreadPool(32); };
  server.server().Get(R"(/f/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("file " + req.matches[1].str(), "x/y");
  });
  ASSERT_TRUE(server.start());
  testsupport::TempDir dir;
  const fs::path data = dir.path() / "data";
  DownloadEnv env;
  auto d = env.downloader();
  // Sets the folder that destinations must stay in. The items below leave parent empty, so the
  // folders have to be worked out from the paths.
  d.root = data.string();
  std::vector<DownloadItem> items;
  constexpr int kFiles = 60;
  for (int i = 0; i < kFiles; ++i) {
    DownloadItem it;
    it.url = server.base_url() + "/f/" + std::to_string(i);
    // Spreads 60 files over 20 folders with three subfolders each, so no two files share a folder.
    // File 47, for example, goes to objects/7/2/x.
    it.path = (data / "objects" / std::to_string(i % 20) / std::to_string(i / 20) / "x").string();
    items.push_back(std::move(it));
  }
  DownloadItem outside;
  // The address is one the server answers, which leaves the path as the one reason for this item
  // to fail.
  outside.url = server.base_url() + "/f/0";
  outside.path = (dir.path() / "elsewhere" / "x").string();
  // Placed among the good items, not at the end, so files after it have to succeed as well.
  items.insert(items.begin() + 7, outside);

  auto result = env.spawn(mcl::download_files(d, std::move(items), 0, 30, 10'000)).get();
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(result->front().path, outside.path);
  EXPECT_THAT(result->front().message, testing::HasSubstr("destination outside its folder"));
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(read(data / "objects" / std::to_string(i % 20) / std::to_string(i / 20) / "x"), "file " + std::to_string(i));
  }
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(DownloadBatch, FailedFilesAreReportedNotFatal) {
  testsupport::FakeHttpServer server;
  // Atomic because the handler runs on the server's threads while the test reads the count from
  // its own.
  std::atomic<int> missing_hits{0};
  server.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "x/y"); });
  server.server().Get("/missing", [&](const httplib::Request&, httplib::Response& res) {
    ++missing_hits;
    res.status = 404;
  });
  ASSERT_TRUE(server.start());
  testsupport::TempDir dir;
  DownloadEnv env;
  auto d = env.downloader();
  const std::string missing_url = server.base_url() + "/missing";
  std::vector<DownloadItem> items{item(server.base_url() + "/ok", dir.path() / "1"),
                                  item(missing_url, dir.path() / "2"), item("", dir.path() / "3"),
                                  item(server.base_url() + "/ok", dir.path() / "4")};
  // A copy made before the call, to compare with what the batch leaves in items.
  const std::vector<DownloadItem> sent = items;
  // Handed by reference: the caller gets its items back, failed ones included, in their order.
  auto result = env.spawn(mcl::download_files(d, items, 0, 1, 10'000)).get();
  EXPECT_EQ(items, sent);
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->size(), 2u);
  // One worker at a time here, so the failure order is the item order.
  EXPECT_EQ((*result)[0], (DownloadFailure{missing_url, (dir.path() / "2").string(),
                                           "http error: HTTP 404 for " + missing_url}));
  // An empty address fails like any other download. Its message is compared by prefix, as the rest
  // of the text is not fixed here.
  EXPECT_EQ((*result)[1].url, "");
  EXPECT_EQ((*result)[1].path, (dir.path() / "3").string());
  EXPECT_THAT((*result)[1].message, ::testing::StartsWith("http error: "));
  // The 404 is tried three times, yet it gives a single failure and a single error event.
  EXPECT_EQ(missing_hits.load(), 3);
  EXPECT_EQ(read(dir.path() / "1"), "ok");
  EXPECT_EQ(read(dir.path() / "4"), "ok");

  const auto errors = env.events_of<LauncherEvent::Error>();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].error.display(), "http error: HTTP 404 for " + missing_url);
  EXPECT_EQ(errors[1].error.kind(), LauncherError::Http);
}

TEST(DownloadBatch, InFlightTransfersStayWithinThePermits) {
  testsupport::FakeHttpServer server;
  // More server threads than the batch may use, so that the permits and not the server set the
  // limit being measured.
  server.server().new_task_queue = [] { return new httplib::ThreadPool(64); };
  std::atomic<int> in_flight{0};
  std::atomic<int> peak{0};
  server.server().Get(R"(/f/(\d+))", [&](const httplib::Request&, httplib::Response& res) {
    const int now = ++in_flight;
    int seen = peak.load();
    // Raises peak to now unless another thread has already stored a higher value. A failed
    // exchange reloads seen: with now at 7, if another thread has just stored 9, seen becomes 9
    // and the loop ends without lowering the peak.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Holds the request open for a moment so that transfers running at the same time overlap and
    // can be counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Counted down before the reply goes out. Otherwise the client could finish this transfer and
    // start the next one while this one still counted, and the peak would come out too high.
    --in_flight;
    res.set_content("x", "x/y");
  });
  ASSERT_TRUE(server.start());
  testsupport::TempDir dir;
  DownloadEnv env;  // the fake clock never moves: the ticker adds no permit
  auto d = env.downloader();
  std::vector<DownloadItem> items;
  for (int i = 0; i < 100; ++i) {
    items.push_back(item(server.base_url() + "/f/" + std::to_string(i), dir.path() / std::to_string(i)));
  }
  auto result = env.spawn(mcl::download_files(d, std::move(items), 100, 15, 10'000)).get();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->empty());
  // For 100 items the plan allows 30 workers but 15 initial permits, so it is the permits that are
  // being tested here. The lower bound is loose because the real overlap depends on scheduling; it
  // just shows that transfers do run in parallel.
  EXPECT_LE(peak.load(), 15);
  EXPECT_GE(peak.load(), 2);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(read(dir.path() / std::to_string(i)), "x");
}

TEST(DownloadBatch, CancelWhileFilesAreQueuedAborts) {
  testsupport::Gate release;
  testsupport::RawHttpServer server([&](const testsupport::RawRequest&, testsupport::RawConnection& c) {
    c.wait(release);
    c.send(testsupport::full_response(200, "late"));
  });
  server.start();
  testsupport::TempDir dir;
  DownloadEnv env;
  auto d = env.downloader();
  std::vector<DownloadItem> items;
  for (int i = 0; i < 3; ++i) items.push_back(item(server.base_url() + "/" + std::to_string(i), dir.path() / std::to_string(i)));
  const std::vector<DownloadItem> sent = items;
  // With a concurrency of 1 the first file holds the one permit, and the other two wait in the
  // queue.
  auto pending = env.spawn(mcl::download_files(d, items, 0, 1, 10'000));
  // Waits until the first request has reached the server. A cancel before that could end the batch
  // with no transfer under way, which is a different case.
  ASSERT_TRUE(testsupport::eventually([&] { return server.request_count() == 1; }));
  env.token.cancel();
  // The gate is still closed here, so the batch has to end without waiting for the server's reply.
  const BatchResult result = pending.get();
  EXPECT_EQ(items, sent);  // an aborted batch gives them back too
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LauncherError::Aborted);
  // Lets the held handler finish, now that the result no longer depends on it.
  release.open();
  EXPECT_EQ(server.request_count(), 1u);  // the queued files were never requested
  EXPECT_TRUE(env.events_of<LauncherEvent::Error>().empty());
}

TEST(DownloadBatch, StalledTransferFailsEachAttemptAndSteadyOneDoesNot) {
  testsupport::Gate never;
  // Three behaviours by target: /stall sends 10 of its 100 announced bytes and stops, /silent does
  // not even send a head, and the rest send slowly but steadily. The test never opens the gate
  // that the first two wait on.
  testsupport::RawHttpServer server([&](const testsupport::RawRequest& req, testsupport::RawConnection& c) {
    if (req.target == "/stall") {
      c.send(testsupport::response_head(200, {"Content-Length: 100"}) + "0123456789");
      c.wait(never);
      c.close_after();
    } else if (req.target == "/silent") {
      c.wait(never);
      c.close_after();
    } else {
      c.send(testsupport::response_head(200, {"Content-Length: 40"}));
      // Eight pieces of 5 bytes make up the announced 40. They take at least 480 ms together, more
      // than the 250 ms time-out, but each pause is well below it, so the time-out has to apply to
      // the gap between pieces and not to the whole transfer.
      for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        c.send("abcde");
      }
    }
  });
  server.start();
  testsupport::TempDir dir;
  DownloadEnv env;
  auto d = env.downloader();
  std::vector<DownloadItem> items{item(server.base_url() + "/stall", dir.path() / "stall"),
                                  item(server.base_url() + "/silent", dir.path() / "silent"),
                                  item(server.base_url() + "/steady", dir.path() / "steady")};
  // Read time-out 250 ms; the steady server pauses 60 ms between pieces for about half a second in all.
  auto result = env.spawn(mcl::download_files(d, std::move(items), 0, 3, 250)).get();
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_EQ(result->size(), 2u);
  for (const auto& f : *result) {
    EXPECT_THAT(f.message, ::testing::StartsWith("http error: ")) << f.message;
    EXPECT_THAT(f.message, ::testing::HasSubstr("(url: " + f.url + ")")) << f.message;
  }
  EXPECT_EQ(read(dir.path() / "steady"), "abcdeabcdeabcdeabcdeabcdeabcdeabcdeabcde");

  std::vector<std::string> stall_ranges;
  int silent_requests = 0;
  for (const auto& r : server.requests()) {
    // A dash stands for a request without a Range header. The server ignores the range and sends
    // the same ten bytes again with status 200; they are not added to the earlier ones, so the
    // third request still asks from 10 and not from 20.
    if (r.target == "/stall") stall_ranges.push_back(r.header("range").value_or("-"));
    if (r.target == "/silent") ++silent_requests;
  }
  // Each retry resumes after the 10 bytes that arrived.
  EXPECT_THAT(stall_ranges, ::testing::ElementsAre("-", "bytes=10-", "bytes=10-"));
  // Nothing arrived that could be resumed, but the file still gets its three attempts.
  EXPECT_EQ(silent_requests, 3);
}

TEST(DownloadBatch, NoFileGrowsPastItsSizeOrTheLimit) {
  constexpr std::size_t kLimit = 64 * 1024;
  const std::string declared = body_of(1000, 'd');
  testsupport::RawHttpServer server([&](const testsupport::RawRequest& req, testsupport::RawConnection& c) {
    c.close_after();
    if (req.target == "/endless") {
      // Without a Content-Length the client cannot know the size beforehand and has to notice the
      // limit while it reads.
      c.send(testsupport::response_head(200, {"Connection: close"}));
      const std::string piece(4096, 'e');
      // Sends until the client hangs up and send reports failure, the one way out of this loop.
      // Sixteen pieces of 4096 bytes fill the limit of 65,536 exactly, so the seventeenth is the
      // first too many.
      while (c.send(piece)) {
      }
    } else if (req.target == "/announced") {
      // One byte over the limit, and announced in the head, so the file can be refused before any
      // of the body is written.
      c.send(testsupport::response_head(200, {"Content-Length: " + std::to_string(kLimit + 1)}));
      c.send(std::string(kLimit + 1, 'a'));
    } else if (req.target == "/at-limit") {
      c.send(testsupport::full_response(200, std::string(kLimit, 'l')));
    } else {  // the declared body, and then more
      c.send(testsupport::full_response(200, declared + "tail"));
    }
  });
  server.start();
  testsupport::TempDir dir;
  DownloadEnv env;
  auto d = env.downloader();
  d.max_file_bytes = kLimit;
  // Builds an item listed with 1000 bytes while the server sends 1004. The file name is the target
  // without its leading slash.
  const auto sized = [&](std::string target, bool with_sha1) {
    DownloadItem it = item(server.base_url() + target, dir.path() / target.substr(1));
    it.size = declared.size();
    // The digest covers the longer body that is really sent, so the SHA-1 check would pass and the
    // size is the one thing that can make this item fail.
    if (with_sha1) it.sha1 = core::crypto::to_hex(core::crypto::sha1(declared + "tail"));
    return it;
  };
  std::vector<DownloadItem> items{item(server.base_url() + "/endless", dir.path() / "endless"),
                                  item(server.base_url() + "/announced", dir.path() / "announced"),
                                  item(server.base_url() + "/at-limit", dir.path() / "at-limit"),
                                  sized("/checked", true), sized("/guessed", false)};
  auto result = env.spawn(mcl::download_files(d, std::move(items), 0, 5, 10'000)).get();
  ASSERT_TRUE(result) << result.error().display();

  std::vector<std::string> failed;
  for (const auto& f : *result) {
    failed.push_back(fs::path(f.path).filename().string());
    EXPECT_THAT(f.message, ::testing::HasSubstr("reponse trop volumineuse")) << f.path << ": " << f.message;
  }
  // A file listed with its SHA-1 is held to its size; one without is held to the limit only.
  EXPECT_THAT(failed, ::testing::UnorderedElementsAre("endless", "announced", "checked"));
  // A piece that would pass the limit is not written at all.
  EXPECT_LE(read(dir.path() / "endless").size(), kLimit);
  // Holds as well if the file was removed, since the marker text from read is shorter than the
  // declared size.
  EXPECT_LE(read(dir.path() / "checked").size(), declared.size());
  EXPECT_FALSE(fs::exists(dir.path() / "announced")) << "an announced length past the limit writes nothing";
  // The limit itself is still allowed; one byte more, as in /announced, is not.
  EXPECT_EQ(fs::file_size(dir.path() / "at-limit"), kLimit);
  EXPECT_EQ(read(dir.path() / "guessed"), declared + "tail");
}

TEST(DownloadBatch, ExpectedSha1IsCheckedAfterEachAttempt) {
  testsupport::FakeHttpServer server;
  std::atomic<int> hits{0};
  server.server().Get("/file", [&](const httplib::Request&, httplib::Response& res) {
    ++hits;
    res.set_content("payload", "x/y");
  });
  ASSERT_TRUE(server.start());
  testsupport::TempDir dir;
  DownloadEnv env;
  auto d = env.downloader();
  const std::string good = core::crypto::to_hex(core::crypto::sha1(std::string_view("payload")));
  std::string upper = good;
  // An upper-case digest must match too, so the comparison has to ignore case. The cast to
  // unsigned char is there because toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  DownloadItem right = item(server.base_url() + "/file", dir.path() / "right");
  right.sha1 = upper;
  DownloadItem wrong = item(server.base_url() + "/file", dir.path() / "wrong");
  // Forty hex digits, so the value has the form of a SHA-1 and fails by comparison, not because it
  // is malformed.
  wrong.sha1 = std::string(40, '0');
  // The right file comes first and a single worker handles both, so the failure belongs to the
  // second item alone.
  std::vector<DownloadItem> items{right, wrong};
  auto result = env.spawn(mcl::download_files(d, std::move(items), 0, 1, 10'000)).get();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0].path, wrong.path);
  // The integrity failure has a message of its own, without the "http error: " prefix, because the
  // transfers themselves succeeded.
  EXPECT_EQ((*result)[0].message, "file integrity check failed: [\"" + wrong.path + "\"]");
  EXPECT_EQ(hits.load(), 4);  // one for the right file, three for the wrong one
  EXPECT_EQ(read(dir.path() / "right"), "payload");
  EXPECT_FALSE(fs::exists(dir.path() / "wrong"));  // a file that failed its check is not left behind
}

// A clock whose sleeps throw: the back-off wait of a failing download ends its worker abnormally.
class ThrowingClock final : public core::Clock {
 public:
  // Both readings give real time, so the sleep is the one thing that behaves unusually.
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  core::Task<bool> sleep_for(std::chrono::nanoseconds, const core::CancellationToken&) override {
    throw std::runtime_error("clock broke");
    // Never reached, but co_return is what makes this function a coroutine. Without it the
    // exception would come straight out of the call instead of from inside the coroutine.
    co_return false;
  }
};

TEST(DownloadBatch, WorkerEndingAbnormallyReportsItsFileAsFailed) {
  testsupport::FakeHttpServer server;
  server.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.server().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "x/y"); });
  ASSERT_TRUE(server.start());
  testsupport::TempDir dir;
  DownloadEnv env;
  ThrowingClock broken;
  auto d = env.downloader(500);
  // The downloader keeps a pointer, so the clock has to outlive the batch; get() below returns
  // before it goes out of scope.
  d.clock = &broken;
  std::vector<DownloadItem> items{item(server.base_url() + "/missing", dir.path() / "m"),
                                  item(server.base_url() + "/ok", dir.path() / "ok")};
  // A concurrency of 1 gives both files to the same worker, so the second file shows whether that
  // worker survived the exception.
  auto result = env.spawn(mcl::download_files(d, std::move(items), 0, 1, 10'000)).get();
  ASSERT_TRUE(result);
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ((*result)[0].path, (dir.path() / "m").string());
  // The text of the thrown exception does not appear in the message; the failure gets a general
  // wording instead.
  EXPECT_EQ((*result)[0].message, "io error: background task failed");
  EXPECT_EQ(read(dir.path() / "ok"), "ok");  // the worker went on with the next file
  EXPECT_EQ(env.events_of<LauncherEvent::Error>().size(), 1u);
}

}  // namespace
