// Downloads into a folder that outside data names never write through a link planted below it: a link standing
// for a folder is replaced by a real folder, whatever stands at the file (a link, a file hard-linked from
// elsewhere) is replaced, and nothing outside the folder changes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/fs/fs.hpp"
#include "mc-launcher/download/download.hpp"
#include "mc-launcher/download/engine.hpp"
#include "tests/mc-launcher/download/download_env.hpp"
#include "tests/mc-launcher/download/raw_http_server.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/one_call_walks.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using mcl::DownloadItem;
using mcl::LauncherError;
using testsupport::DownloadEnv;
using testsupport::RawConnection;
using testsupport::RawHttpServer;
using testsupport::RawRequest;
using namespace std::chrono_literals;

std::string read(const fs::path& p) { return core::fs::read_file(p).value_or("<missing>"); }

void write_file(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(core::fs::atomic_replace(p, content));
}

// Every entry below `folder`: a file with its bytes, a link with its target, a folder as "/".
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[name] = "/";
    } else {
      out[name] = read(entry.path());
    }
  }
  return out;
}

// True when nothing from `path` up to (not including) `root` is a link.
bool no_link_between(const fs::path& root, const fs::path& path) {
  for (fs::path p = path; p != root && p.has_relative_path(); p = p.parent_path()) {
    if (fs::is_symlink(p)) return false;
  }
  return true;
}

// A data folder and, beside it, a folder outside it whose files a followed link would change.
struct Folders {
  testsupport::TempDir dir;
  fs::path data = dir / "data";
  fs::path outside = dir / "outside";

  Folders() {
    write_file(outside / "victim.jar", "outside, keep me");
    write_file(outside / "example" / "lib" / "1" / "lib-1.jar", "outside jar, keep me");
    write_file(outside / "x-1.jar", "outside jar, keep me");
    fs::create_directories(data / "libraries");
  }
};

TEST(DownloadLinks, LibraryDownloadsReplaceLinksBelowTheDataFolderAndChangeNothingOutside) {
  testsupport::FakeHttpServer server;
  server.server().Get("/lib", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("library bytes", "application/java-archive");
  });
  ASSERT_TRUE(server.start());

  struct Case {
    const char* what;
    const char* relative;  // below the data folder
    std::function<void(const Folders&)> plant;
  };
  const Case cases[] = {
      {"a link for a group folder", "libraries/com/example/lib/1/lib-1.jar",
       [](const Folders& f) { fs::create_directory_symlink(f.outside, f.data / "libraries" / "com"); }},
      {"a link for the file's own folder", "libraries/org/x/1/x-1.jar",
       [](const Folders& f) {
         fs::create_directories(f.data / "libraries" / "org" / "x");
         fs::create_directory_symlink(f.outside, f.data / "libraries" / "org" / "x" / "1");
       }},
      {"a link at the file", "libraries/a/a.jar",
       [](const Folders& f) {
         fs::create_directories(f.data / "libraries" / "a");
         fs::create_symlink(f.outside / "victim.jar", f.data / "libraries" / "a" / "a.jar");
       }},
      {"a dangling link at the file", "libraries/b/b.jar",
       [](const Folders& f) {
         fs::create_directories(f.data / "libraries" / "b");
         fs::create_symlink(f.outside / "made-through-the-link.jar", f.data / "libraries" / "b" / "b.jar");
       }},
      {"a file hard-linked from outside", "libraries/c/c.jar",
       [](const Folders& f) {
         fs::create_directories(f.data / "libraries" / "c");
         fs::create_hard_link(f.outside / "victim.jar", f.data / "libraries" / "c" / "c.jar");
       }},
  };
  for (const auto& [one_call, batch_root] : {std::pair{true, false}, {false, false}, {true, true}, {false, true}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (one_call ? ", walks in one call" : ", walks folder by folder") +
                   (batch_root ? ", the batch's root" : ", the item's root"));
      testsupport::OneCallWalks walks(one_call);
      Folders folders;
      c.plant(folders);
      const auto before = snapshot(folders.outside);
      const fs::path target = folders.data / c.relative;

      DownloadEnv env;
      auto d = env.downloader();
      DownloadItem item;
      item.url = server.base_url() + "/lib";
      item.path = target.string();
      item.parent = target.parent_path().string();
      // The root named by the item, or once for the batch.
      (batch_root ? d.root : item.root) = folders.data.string();
      auto result = env.spawn(mcl::download_files(d, {item}, 0, 1, 10'000)).get();

      ASSERT_TRUE(result) << result.error().display();
      EXPECT_THAT(*result, ::testing::IsEmpty());
      EXPECT_EQ(snapshot(folders.outside), before);
      EXPECT_EQ(read(target), "library bytes");
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      EXPECT_TRUE(no_link_between(folders.data, target));
    }
  }
}

// First request: the whole length announced, the connection cut after `cut` bytes. Later ones: the rest for a
// range request, the whole body otherwise.
struct CutOnce {
  std::string body;
  std::size_t cut;
  std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);

  void operator()(const RawRequest& req, RawConnection& c) const {
    const bool first = served->fetch_add(1) == 0;
    if (req.header("range")) {
      const std::string rest = body.substr(cut);
      c.send(testsupport::full_response(
          206, rest, {"Content-Range: bytes " + std::to_string(cut) + "-" + std::to_string(body.size() - 1) + "/" +
                          std::to_string(body.size())}));
    } else if (first) {
      c.send(testsupport::response_head(200, {"Content-Length: " + std::to_string(body.size())}) + body.substr(0, cut));
      c.close_after();
    } else {
      c.send(testsupport::full_response(200, body));
    }
  }
};

// A partial file swapped for a link (or a hard link to an outside file) between two attempts is neither
// measured nor appended to through it: the next attempt starts over and replaces it.
TEST(DownloadLinks, APartialFileSwappedForALinkIsStartedOverNotResumedThroughIt) {
  const std::string body(200'000, 'b');
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    Folders folders;
    const auto before = snapshot(folders.outside);
    RawHttpServer server(CutOnce{body, 100'000});
    server.start();
    DownloadEnv env;
    const fs::path target = folders.data / "libraries" / "big.jar";
    auto client = mcl::new_default_client(env.runtime.executor());
    auto pending = env.spawn(mcl::download_one(client, server.base_url() + "/big.jar", target.string(),
                                               [](std::uint64_t) {}, 500, env.token, env.clock, std::nullopt,
                                               target.parent_path().string(), mcl::FileWrites::Pool, false,
                                               folders.data.string()));
    // The first attempt was cut: while the retry waits, the partial file is swapped.
    ASSERT_TRUE(env.clock.wait_for_sleepers(1));
    ASSERT_EQ(fs::file_size(target), 100'000u);
    fs::remove(target);
    if (hard) {
      fs::create_hard_link(folders.outside / "victim.jar", target);
    } else {
      fs::create_symlink(folders.outside / "victim.jar", target);
    }
    env.clock.advance(500ms);

    const auto result = pending.get();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(snapshot(folders.outside), before);
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read(target), body);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].header("range"));  // started over
  }
}

TEST(DownloadLinks, StreamedFileMakesItsFolderBelowTheRootWithoutFollowingALink) {
  testsupport::FakeHttpServer server;
  server.server().Get("/installer.jar", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("installer", "application/java-archive");
  });
  ASSERT_TRUE(server.start());
  Folders folders;
  fs::create_directory_symlink(folders.outside, folders.data / "libraries" / "net");
  const auto before = snapshot(folders.outside);
  DownloadEnv env;
  auto d = env.downloader();
  const fs::path folder = folders.data / "libraries" / "net" / "example" / "installer";

  auto r = env.spawn(mcl::download_to_file(d, server.base_url() + "/installer.jar", folder.string(), "i.jar.part",
                                           folders.data.string()))
               .get();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(snapshot(folders.outside), before);
  EXPECT_EQ(read(folder / "i.jar.part"), "installer");
  EXPECT_TRUE(no_link_between(folders.data, folder / "i.jar.part"));

  // A folder that is not below the root is refused before anything is made or asked.
  const fs::path elsewhere = folders.dir / "elsewhere";
  r = env.spawn(mcl::download_to_file(d, server.base_url() + "/installer.jar", elsewhere.string(), "i.jar",
                                      folders.data.string()))
          .get();
  EXPECT_THAT(r, testsupport::FailsWith(LauncherError::Io));
  EXPECT_FALSE(fs::exists(elsewhere));
}

}  // namespace
