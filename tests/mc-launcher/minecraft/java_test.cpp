/*
 * Exercises the choice and installation of a Java runtime for a game version, against a loopback
 * HTTP server. One road turns a runtime manifest into a list of files for the caller; the other
 * asks a package service for an archive and unpacks it under the test's root folder. The fixture's
 * handlers answer from members that a test fills before it starts a task through provide or
 * provide_java_from_packages. Afterwards the returned value, the request counters, the recorded
 * queries, the step events and the files on disk show which road was taken and what it left
 * behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/crypto/crypto.hpp"
#include "core/fs/fs.hpp"
#include "mc-launcher/minecraft/java.hpp"
#include "tests/mc-launcher/minecraft/fixtures.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_on.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl {
namespace {

namespace fs = std::filesystem;

// An empty key means the manifest has no runtime for that pair, as for linux with arm64. Matching
// is case-sensitive, so "Win32" finds nothing. The flag decides the darwin arm64 rows: false gives
// "mac-os-arm64", true gives "mac-os", the same key as an x64 Mac.
TEST(JavaPlatformWords, RuntimeManifestKeys) {
  struct Case {
    const char* os;
    const char* arch;
    bool intel;
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"win32", "x64", true, "windows-x64"},   {"win32", "ia32", true, "windows-x86"},
      {"win32", "arm64", true, "windows-arm64"}, {"linux", "x64", true, "linux"},
      {"linux", "ia32", true, "linux-i386"},   {"darwin", "x64", false, "mac-os"},
      {"darwin", "arm64", false, "mac-os-arm64"}, {"darwin", "arm64", true, "mac-os"},
      {"linux", "arm64", true, std::nullopt},  {"Win32", "x64", true, std::nullopt},
      {"freebsd", "x64", true, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(java_runtime_platform_key(c.os, c.arch, c.intel), c.key) << c.os << c.arch;
  // Ties the ready-made platform descriptions to the lookup, so that changing a key in one place
  // but not the other fails here.
  EXPECT_EQ(java_runtime_platform_key(windows_x64_platform().os_name, windows_x64_platform().runtime_arch, true),
            windows_x64_platform().runtime_platform_key);
  EXPECT_EQ(java_runtime_platform_key(linux_x64_platform().os_name, linux_x64_platform().runtime_arch, true),
            linux_x64_platform().runtime_platform_key);
}

// Words without a translation pass through unchanged, each half on its own: "win32" with "riscv"
// becomes "windows" and "riscv". The flag turns arm64 into x64 on darwin, while linux with arm64
// stays aarch64 even when it is true.
TEST(JavaPlatformWords, PackageServiceWords) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(java_package_os_arch("win32", "x64", true), (P{"windows", "x64"}));
  EXPECT_EQ(java_package_os_arch("darwin", "arm64", true), (P{"macos", "x64"}));
  EXPECT_EQ(java_package_os_arch("darwin", "arm64", false), (P{"macos", "aarch64"}));
  EXPECT_EQ(java_package_os_arch("linux", "arm64", true), (P{"linux", "aarch64"}));
  EXPECT_EQ(java_package_os_arch("linux", "ia32", true), (P{"linux", "x32"}));
  EXPECT_EQ(java_package_os_arch("solaris", "arm", true), (P{"solaris", "arm"}));
  EXPECT_EQ(java_package_os_arch("win32", "riscv", true), (P{"windows", "riscv"}));
}

// Loopback runtime manifest and package services, with request counters.
class JavaRuntimeTest : public ::testing::Test {
 protected:
  // The handlers capture the fixture and read its members when a request arrives, so a test can
  // change a reply after the server has started. A fatal failure in here makes GoogleTest skip the
  // test body.
  void SetUp() override {
    auto& s = server.server();
    s.Get("/all.json", [this](const httplib::Request&, httplib::Response& res) {
      ++manifest_requests;
      res.set_content(runtime_manifest.dump(), "application/json");
    });
    s.Get("/component.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(component_manifest.dump(), "application/json");
    });
    s.Get("/packages/", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's threads while the test thread reads the list through
        // last_query and query_count, so the append takes the same mutex as those two.
        std::lock_guard lock(mutex);
        queries.push_back(req.params);
      }
      res.set_content(package_reply.dump(), "application/json");
    });
    s.Get("/archive/(.*)", [this](const httplib::Request&, httplib::Response& res) {
      ++archive_requests;
      res.status = archive_status;
      res.set_content(archive_bytes, "application/zip");
    });
    // Sends the same bytes as /archive/ but chunked, without a Content-Length, so a client learns
    // the size only by counting what it receives. This route does not add to archive_requests.
    s.Get("/chunked/(.*)", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/zip", [this](std::size_t, httplib::DataSink& sink) {
        sink.write(archive_bytes.data(), archive_bytes.size());
        sink.done();
        return true;
      });
    });
    ASSERT_TRUE(server.start());
    // The addresses are taken once the server is running, and the provider is built from them
    // later, inside the test.
    services.runtime_manifest_url = server.base_url() + "/all.json";
    services.package_service_url = server.base_url() + "/packages/";
    // The generic form uses forward slashes, which lets the tests build expected paths by
    // appending "/runtime/..." on any system.
    root = tmp.path().generic_string();
  }

  // Reads root and services at the time of the call, so a test that redirects one of the service
  // addresses has to do it before asking for a provider.
  JavaRuntimeProvider provider(const TargetPlatform& platform = windows_x64_platform()) {
    return new_java_runtime_provider(runtime.executor(), root, "jre", std::nullopt, true, platform, services);
  }

  // Runs the whole choice, including the step events, which land in the fixture's channel. Tests
  // of the package road alone call provide_java_from_packages directly and send nothing there.
  std::expected<JavaRuntime, LauncherError> provide(const JavaRuntimeProvider& p, const Json& version,
                                                    bool user_java = false) {
    return testsupport::run_on(runtime.executor(), provide_java_runtime(events.sender, user_java, p, version));
  }

  // Returns a copy made under the lock. Before the first query the copy is an empty map, so
  // dereferencing the result of find is valid only after a request that carried that key.
  std::multimap<std::string, std::string> last_query() {
    std::lock_guard lock(mutex);
    return queries.empty() ? std::multimap<std::string, std::string>{} : queries.back();
  }
  std::size_t query_count() {
    std::lock_guard lock(mutex);
    return queries.size();
  }

  // Replaces the whole reply with a single package whose download address ends in its name. Extra
  // fields such as a checksum or another address must therefore be set after this call, or they
  // are lost.
  void serve_package(const std::string& name, std::string zip) {
    package_reply = Json::array({{{"name", name}, {"download_url", server.base_url() + "/archive/" + name}}});
    archive_bytes = std::move(zip);
  }

  // Declared first and so destroyed last: the folder is still there while the server and the
  // runtime shut down.
  testsupport::TempDir tmp;
  std::string root;
  core::Runtime runtime{2};
  testing::EventChannel events;
  testsupport::FakeHttpServer server;
  MetadataServices services;

  Json runtime_manifest = Json::object();
  Json component_manifest = Json::object();
  Json package_reply = Json::array();
  std::string archive_bytes;
  int archive_status = 200;
  // Atomic because the handlers increment these on server threads while the test thread reads
  // them.
  std::atomic<int> manifest_requests{0};
  std::atomic<int> archive_requests{0};
  std::mutex mutex;
  std::vector<std::multimap<std::string, std::string>> queries;
};

// With the player's own Java, neither service is contacted and the result stays empty, even though
// the version names a component. The step is still reported, with one record for its start and one
// for its end.
TEST_F(JavaRuntimeTest, PlayersOwnJavaNeedsNothing) {
  auto result = provide(provider(), Json::parse(R"({"javaVersion":{"component":"java-runtime-gamma","majorVersion":17}})"),
                        /*user_java=*/true);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->files.empty());
  EXPECT_EQ(result->java_executable, "");
  EXPECT_EQ(manifest_requests.load(), 0);
  EXPECT_EQ(query_count(), 0u);
  const auto steps = events.steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].label, "Runtime Java");
  EXPECT_EQ(steps[0].category, "network");
  EXPECT_EQ(steps[1].status, "ok");
}

TEST_F(JavaRuntimeTest, ComponentFilesBecomeBundleEntriesWithoutTheJreLevel) {
  // The first build in the list is the one used: its name "17.0.8" becomes part of the folder and
  // "old" is ignored. The "URL" text is only a slot, filled in below once the server's address is
  // known.
  runtime_manifest = Json::parse(R"({"windows-x64":{"java-runtime-gamma":[
      {"version":{"name":"17.0.8"},"manifest":{"url":"URL"}},{"version":{"name":"old"}}]},
      "linux":{"java-runtime-gamma":[]}})");
  runtime_manifest["windows-x64"]["java-runtime-gamma"][0]["manifest"]["url"] = server.base_url() + "/component.json";
  // Two of these seven entries survive. Directories are dropped even when they carry a download,
  // as are links, files without downloads and paths that climb out. The leading "jre/" is removed,
  // so "jre/bin/javaw.exe" ends up as "bin/javaw.exe" inside the versioned folder.
  component_manifest = Json::parse(R"({"files":{
      "jre": {"type": "directory"},
      "jre/bin": {"type": "directory", "downloads": {"raw": {"url": "u"}}},
      "jre/bin/javaw.exe": {"type": "file", "executable": true,
                            "downloads": {"raw": {"sha1": "s1", "size": 100, "url": "https://rt/javaw.exe"},
                                          "lzma": {"sha1": "x"}}},
      "jre/lib/modules": {"type": "file", "executable": "yes", "downloads": {"raw": {"sha1": 5, "size": -2}}},
      "jre/legal/notice": {"type": "file"},
      "jre/lib/link": {"type": "link", "target": "../x"},
      "jre/../../../evil.dll": {"type": "file", "downloads": {"raw": {"url": "https://rt/evil"}}}}})");
  testsupport::LogCapture logs;
  auto result = provide(provider(), Json::parse(R"({"javaVersion":{"component":"java-runtime-gamma","majorVersion":17}})"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->java_executable, root + "/runtime/jre-17.0.8-windows-x64/bin/javaw.exe");
  ASSERT_EQ(result->files.size(), 2u);
  EXPECT_EQ(result->files[0], (BundleFile{.path = "runtime/jre-17.0.8-windows-x64/bin/javaw.exe",
                                          .label = "Java",
                                          .size = 100,
                                          .sha1 = "s1",
                                          .url = "https://rt/javaw.exe",
                                          .executable = true}));
  // Values of the wrong type are treated as missing and do not reject the file: a numeric sha1, a
  // size of -2 and "yes" for executable all leave the field at its default.
  EXPECT_EQ(result->files[1], (BundleFile{.path = "runtime/jre-17.0.8-windows-x64/lib/modules", .label = "Java"}));
  EXPECT_TRUE(logs.contains("[java] Fichier du runtime ignoré, chemin refusé"));
  EXPECT_FALSE(logs.contains("evil"));  // the manifest's path is not quoted
  EXPECT_EQ(query_count(), 0u);
}

// A version without javaVersion falls back to the "jre-legacy" component. The paths here have no
// "jre/" level, so they are kept whole, and an empty raw download object is enough for a file to
// be listed.
TEST_F(JavaRuntimeTest, LinuxProfileTakesTheLinuxRuntime) {
  runtime_manifest = {{"linux", {{"jre-legacy", {{{"version", {{"name", "8u51"}}},
                                                  {"manifest", {{"url", server.base_url() + "/component.json"}}}}}}}}};
  component_manifest = Json::parse(R"({"files":{"bin/java":{"type":"file","executable":true,
      "downloads":{"raw":{"sha1":"s","size":1,"url":"u"}}},"lib/rt.jar":{"type":"file","downloads":{"raw":{}}}}})");
  auto result = provide(provider(linux_x64_platform()), Json::parse(R"({"id":"1.12.2"})"));  // no javaVersion
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->java_executable, root + "/runtime/jre-8u51-linux/bin/java");
  ASSERT_EQ(result->files.size(), 2u);
  EXPECT_EQ(result->files[0].path, "runtime/jre-8u51-linux/bin/java");
  EXPECT_EQ(result->files[1].path, "runtime/jre-8u51-linux/lib/rt.jar");
}

// A manifest that was read but lacks the component, or lacks its address, is not an error in
// itself: the request moves on to the package service. That service answers with an empty array
// here, so each case ends in the same loader error and its query can be inspected.
TEST_F(JavaRuntimeTest, MissingManifestDataGoesToThePackageService) {
  runtime_manifest = Json::parse(R"({"windows-x64":{"java-runtime-gamma":[{"version":{"name":"17"}}]}})");
  package_reply = Json::array();
  struct Case {
    const char* version;
    const char* expected_java_version;
  };
  // The number asked for comes from majorVersion, with "8" when it is absent. 25 on win32 is the
  // special case: it becomes "25.0.3".
  const Case cases[] = {
      {R"({"javaVersion":{"component":"java-runtime-delta","majorVersion":21}})", "21"},  // not listed
      {R"({"javaVersion":{"component":"java-runtime-gamma","majorVersion":17}})", "17"},  // no manifest url
      {R"({"javaVersion":{"component":"java-runtime-gamma"}})", "8"},
      {R"({"javaVersion":{"majorVersion":25}})", "25.0.3"},   // Java 25 on win32: straight to the packages
  };
  for (const auto& c : cases) {
    auto result = provide(provider(), Json::parse(c.version));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "loader error: No Java versions found for the specified parameters.");
    // Each case makes exactly one package query, so the newest one belongs to the current case.
    const auto q = last_query();
    EXPECT_EQ(q.find("java_version")->second, c.expected_java_version) << c.version;
    EXPECT_EQ(q.find("os")->second, "windows");
    EXPECT_EQ(q.find("arch")->second, "x64");
    EXPECT_EQ(q.find("archive_type")->second, "zip");
    EXPECT_EQ(q.find("java_package_type")->second, "jre");
    // Reading the steps also drains the channel, which is why every pass of the loop finds exactly
    // its own two records.
    const auto steps = events.steps();
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[1].status, "error");
    EXPECT_EQ(steps[1].message, result.error().display());
  }
  EXPECT_EQ(manifest_requests.load(), 3);  // every case but Java 25 read the runtime manifest first
}

// In JSON 25.0 is a floating-point number, and it is not accepted as the integer 25. The Java 25
// shortcut is therefore not taken, the manifest is read once, and the package query falls back to
// version "8".
TEST_F(JavaRuntimeTest, FractionalMajorVersionTakesTheManifestRoad) {
  runtime_manifest = Json::object();
  // An object in place of the expected array counts as no packages found, giving a loader error
  // and not a parsing failure.
  package_reply = Json::parse(R"({"error":"bad request"})");
  auto result = provide(provider(), Json::parse(R"({"javaVersion":{"majorVersion":25.0}})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LauncherError::Loader);
  EXPECT_EQ(manifest_requests.load(), 1);
  EXPECT_EQ(last_query().find("java_version")->second, "8");
}

// Failing to fetch the manifest is final, unlike a manifest that merely lacks the wanted entry:
// the error is reported as an HTTP one and the package service is never asked.
TEST_F(JavaRuntimeTest, UnreachableManifestFailsWithoutThePackageService) {
  // A second server is started and stopped just to obtain an address where nothing answers any
  // more.
  testsupport::FakeHttpServer gone;
  ASSERT_TRUE(gone.start());
  services.runtime_manifest_url = gone.base_url() + "/all.json";
  gone.stop();
  auto result = provide(provider(), Json::parse(R"({"javaVersion":{"component":"java-runtime-gamma"}})"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), LauncherError::Http);
  EXPECT_EQ(query_count(), 0u);
}

TEST_F(JavaRuntimeTest, PackageInstallUnpacksAndIsReused) {
  services.runtime_manifest_url = server.base_url() + "/all.json";
  // The manifest is still an empty object, so this package is what gets installed. The entry that
  // climbs out with "../../" does not fail the archive; the others are unpacked around it,
  // including the file at the top level.
  serve_package("zulu17-win_x64.zip",
                testing::make_zip({{"zulu17-win_x64/", ""},
                                   {"zulu17-win_x64/bin/javaw.exe", "MZ-java", 0100755},
                                   {"zulu17-win_x64/lib/modules", "modules"},
                                   {"zulu17-win_x64/../../escape.txt", "nope"},
                                   {"README.txt", "top-level file"}}));
  const JavaRuntimeProvider p = provider();
  const Json version = Json::parse(R"({"javaVersion":{"component":"absent","majorVersion":17}})");
  auto first = provide(p, version);
  ASSERT_TRUE(first) << first.error().display();
  const std::string install = root + "/runtime/jre-17";
  // The archive name without ".zip" is the folder expected to hold bin/javaw.exe, below the folder
  // for the Java version.
  EXPECT_EQ(first->java_executable, install + "/zulu17-win_x64/bin/javaw.exe");
  EXPECT_TRUE(first->files.empty());
  EXPECT_EQ(*core::fs::read_file(first->java_executable), "MZ-java");
  EXPECT_EQ(*core::fs::read_file(install + "/README.txt"), "top-level file");
  EXPECT_TRUE(fs::exists(install + "/zulu17-win_x64.zip"));    // the archive stays
  EXPECT_FALSE(fs::exists(install + "/.partial-extract"));     // no staging left behind
  EXPECT_FALSE(fs::exists(install + "/zulu17-win_x64.zip.part"));
  EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "escape.txt"));
  EXPECT_EQ(archive_requests.load(), 1);

  auto second = provide(p, version);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->java_executable, first->java_executable);
  EXPECT_EQ(archive_requests.load(), 1);  // queried again, not downloaded again
  EXPECT_EQ(query_count(), 2u);
}

// With no suffix to strip, the package name itself is the folder in the expected path. The version
// is passed in directly as "21", so the folder is jre-21 although the version JSON is empty, and
// the Linux platform looks for bin/java, not javaw.exe.
TEST_F(JavaRuntimeTest, PackageWithoutZipSuffixAndLinuxExecutable) {
  serve_package("jdk-build", testing::make_zip({{"jdk-build/bin/java", "#!java", 0100755}}));
  auto result = testsupport::run_on(runtime.executor(),
                                    provide_java_from_packages(std::string("21"), provider(linux_x64_platform()),
                                                               Json::object()));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->java_executable, root + "/runtime/jre-21/jdk-build/bin/java");
  const auto perms = fs::status(result->java_executable).permissions();
  EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(last_query().find("os")->second, "linux");
}

TEST_F(JavaRuntimeTest, PackageFailures) {
  // Neither an explicit version nor a javaVersion is given, so these installs go to the jre-8
  // folder checked below.
  const auto from_packages = [&](const Json& version = Json::object()) {
    return testsupport::run_on(runtime.executor(), provide_java_from_packages(std::nullopt, provider(), version));
  };
  package_reply = Json::parse(R"({"error":"bad"})");
  EXPECT_EQ(from_packages().error().display(), "loader error: No Java versions found for the specified parameters.");

  // The content does not matter here because the 404 status ends the attempt before unpacking.
  serve_package("zulu.zip", "irrelevant");
  archive_status = 404;
  auto missing = from_packages();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "http error: HTTP 404 for " + server.base_url() + "/archive/zulu.zip");

  // The package reply is unchanged, so the same download now succeeds and the failure moves to the
  // unpacking step. Neither the final folder nor the staging folder may remain after it.
  archive_status = 200;
  archive_bytes = "this is not a zip archive";
  auto broken = from_packages();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), LauncherError::Archive);
  EXPECT_FALSE(fs::exists(root + "/runtime/jre-8/zulu"));
  EXPECT_FALSE(fs::exists(root + "/runtime/jre-8/.partial-extract"));

  // Port 1 on loopback normally has no listener, so the connection itself fails. That is reported
  // as the same kind of error as a bad HTTP status.
  package_reply = Json::parse(R"([{"name":"not-json-body"}])");
  package_reply[0]["download_url"] = "http://127.0.0.1:1/x";
  EXPECT_EQ(from_packages().error().kind(), LauncherError::Http);
}

TEST_F(JavaRuntimeTest, PackageLargerThanTheLimitIsNotKept) {
  // Stored entries keep the size predictable: 30 + 18 bytes of header and name, 8192 of content,
  // 46 + 18 in the central directory and 22 at the end make 8326 bytes.
  const std::string zip = testing::make_zip({{"zulu/bin/javaw.exe", std::string(8192, 'j')}});
  serve_package("zulu.zip", zip);
  // Announced by its length, and sent without one.
  for (const std::string& url : {server.base_url() + "/archive/zulu.zip", server.base_url() + "/chunked/zulu.zip"}) {
    SCOPED_TRACE(url);
    // Only the address changes between passes, so the name and thus the paths checked below stay
    // the same.
    package_reply[0]["download_url"] = url;
    JavaRuntimeProvider limited = provider();
    // One byte too few, 8325 for an archive of 8326. The first address can be refused from its
    // Content-Length, the second only while the body is being received.
    limited.max_package_bytes = zip.size() - 1;
    auto result =
        testsupport::run_on(runtime.executor(), provide_java_from_packages(std::nullopt, limited, Json::object()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), LauncherError::Http);
    EXPECT_THAT(result.error().display(), ::testing::HasSubstr("reponse trop volumineuse"));
    EXPECT_FALSE(fs::exists(root + "/runtime/jre-8/zulu.zip.part"));
    EXPECT_FALSE(fs::exists(root + "/runtime/jre-8/zulu"));
  }
  // The limit is inclusive: an archive of exactly max_package_bytes is installed. This also shows
  // that the refused attempts above left nothing that blocks a later install.
  JavaRuntimeProvider exact = provider();
  exact.max_package_bytes = zip.size();
  auto result = testsupport::run_on(runtime.executor(), provide_java_from_packages(std::nullopt, exact, Json::object()));
  ASSERT_TRUE(result) << result.error().display();
}

// The name becomes part of a path on disk, so it is checked before anything is downloaded.
// "sub/../../x.zip" starts with an ordinary folder but still climbs one level above the install
// folder, and is refused like the absolute name.
TEST_F(JavaRuntimeTest, EscapingPackageNameIsRefused) {
  testsupport::LogCapture logs;
  for (const char* name : {"../../evil.zip", "/abs.zip", "sub/../../x.zip", "..", ""}) {
    serve_package(name, testing::make_zip({{"x/bin/javaw.exe", "x"}}));
    auto result =
        testsupport::run_on(runtime.executor(), provide_java_from_packages(std::nullopt, provider(), Json::object()));
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().kind(), LauncherError::Loader) << name;
  }
  // Counted once after the loop, so it covers all the names together.
  EXPECT_EQ(archive_requests.load(), 0);
  EXPECT_TRUE(logs.contains("[java] Paquet Java ignoré, nom refusé"));
  EXPECT_FALSE(logs.contains("evil"));  // the service's name is not quoted
  EXPECT_FALSE(fs::exists(tmp.path().parent_path() / "evil.zip"));
}

TEST_F(JavaRuntimeTest, ChecksumFromTheServiceIsEnforced) {
  const std::string zip = testing::make_zip({{"zulu/bin/javaw.exe", "x"}});
  const auto digest = core::crypto::sha256(zip);
  serve_package("zulu.zip", zip);
  // Has the 64 digits of a SHA-256 in hex, so the attempt fails because the digest differs and not
  // because of its form.
  package_reply[0]["sha256_hash"] = std::string(64, '0');
  auto wrong = testsupport::run_on(runtime.executor(), provide_java_from_packages(std::nullopt, provider(), Json::object()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), LauncherError::Integrity);
  // A mismatch must leave neither unpacked files nor the archive, otherwise a later run could pick
  // up content that failed the check.
  EXPECT_FALSE(fs::exists(root + "/runtime/jre-8/zulu"));
  EXPECT_FALSE(fs::exists(root + "/runtime/jre-8/zulu.zip"));

  // Hex digits may come in either case: the upper-case form of the right digest is accepted. The
  // cast to unsigned char is needed because toupper is undefined for negative char values.
  std::string upper = core::crypto::to_hex(digest);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  package_reply[0]["sha256_hash"] = upper;
  auto right = testsupport::run_on(runtime.executor(), provide_java_from_packages(std::nullopt, provider(), Json::object()));
  ASSERT_TRUE(right) << right.error().display();
  EXPECT_TRUE(fs::exists(right->java_executable));
}

TEST_F(JavaRuntimeTest, HalfInstalledRuntimeIsReplacedNotTrusted) {
  // A previous run left the top folder without its executable: the archive is fetched and unpacked again.
  fs::create_directories(root + "/runtime/jre-8/zulu/lib");
  // The temporary stream is closed at the end of this statement, so the file is on disk before the
  // install starts.
  std::ofstream(root + "/runtime/jre-8/zulu/lib/partial") << "half";
  serve_package("zulu.zip", testing::make_zip({{"zulu/bin/javaw.exe", "x"}}));
  auto result = testsupport::run_on(runtime.executor(), provide_java_from_packages(std::nullopt, provider(), Json::object()));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_TRUE(fs::exists(result->java_executable));
  // The old file is absent from the new archive, so its disappearance shows that the folder was
  // replaced and not merged into.
  EXPECT_FALSE(fs::exists(root + "/runtime/jre-8/zulu/lib/partial"));
}

}  // namespace
}  // namespace mcl
