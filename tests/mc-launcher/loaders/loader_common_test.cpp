// The services every installer shares: the installer-jar readers, the version JSON writer and the fetch of a
// file through "<file>.part".

#include "mc-launcher/loaders/loader_common.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/mc-launcher/loaders/loader_env.hpp"
#include "tests/mc-launcher/prepare/prepare_env.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/mc_mirror.hpp"
#include "tests/support/run_on.hpp"
#include "tests/support/temp_dir.hpp"

namespace mcl::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The value of a successful result (a test failure and an empty value otherwise).
template <class T>
T value_of(std::expected<T, LauncherError> result) {
  // The expectation is non-fatal, so a failed read is reported with its error and the caller goes
  // on with an empty value. For the jar readers that empty value is nullopt, the same as for an
  // absent entry, so this line alone tells a failure from an absence.
  EXPECT_TRUE(result) << result.error();
  return result ? std::move(*result) : T{};
}

// Every file below `root`, relative, in order.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  // The directory iterator throws on a missing root, so a folder that was not made counts as an
  // empty tree.
  if (!fs::exists(root)) return out;
  // Folders are listed as well as files. The iterator does not descend through directory links by
  // default, so a link shows up as one entry without what lies behind it.
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(entry.path(), root));
  // Directory order is unspecified; sorting makes exact comparison possible and puts a folder
  // before its contents, since its path is a prefix of theirs.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Installer jars -------------------------------------------------------------------------------------

class JarServices : public ::testing::Test {
 protected:
  void SetUp() override {
    jar = (dir / "installer.jar").string();
    // The entries cover the cases the readers must tell apart: JSON with white space around it, a
    // folder entry, binary data, text that is no JSON and a nested path. The binary content needs
    // its explicit length of 4, because the literal has a zero byte at index 1 and would otherwise
    // end there.
    write_all(jar, testsupport::make_stored_zip({
                       {"install_profile.json", " {\"spec\": 1, \"data\": {}}\n"},
                       {"data/", ""},
                       {"data/client.lzma", std::string("\xff\x00\x01\xfe", 4)},
                       {"version.txt", "not json"},
                       {"maven/net/x/x-1.jar", "jar"},
                   }));
    not_zip = (dir / "plain.jar").string();
    write_all(not_zip, "just text, no archive");
    missing = (dir / "nowhere.jar").string();
  }

  template <class T>
  T run(core::Task<T> task) {
    // Drives the reader's coroutine on the fixture's own executor and hands back its result, so
    // the test bodies can call the readers like plain functions.
    return testsupport::run_on(runtime.executor(), std::move(task));
  }

  // Declared before the runtime, so it is destroyed after it: the folder is still there while the
  // runtime shuts down.
  testsupport::TempDir dir;
  core::PrivateRuntime runtime{"jar-test"};
  std::string jar, not_zip, missing;
};

TEST_F(JarServices, EntriesAreReadAsBytesAndAbsentOnesAreNothing) {
  const auto binary = run(read_jar_entry(jar, "data/client.lzma"));
  // This checks the outer result only. The comparison below also covers the inner optional, since
  // an absent entry would be nullopt and unequal to any string.
  ASSERT_TRUE(binary);
  EXPECT_EQ(*binary, std::string("\xff\x00\x01\xfe", 4));
  // Entry names are matched with their case: "DATA/client.lzma" is not "data/client.lzma". The
  // result is a success holding nothing, not an error.
  EXPECT_EQ(value_of(run(read_jar_entry(jar, "DATA/client.lzma"))), std::nullopt);
  EXPECT_EQ(value_of(run(read_jar_json_entry(jar, "absent.json"))), std::nullopt);

  // The stored text has a leading space and a trailing newline; both are accepted around the
  // document.
  EXPECT_EQ(value_of(run(read_jar_json_entry(jar, "install_profile.json"))),
            std::optional<Json>(Json{{"spec", 1}, {"data", Json::object()}}));
  // Not JSON: a JSON error from the JSON reader, while the bytes themselves read fine.
  const auto text = run(read_jar_json_entry(jar, "version.txt"));
  // Fatal on purpose: calling error() on a successful result is undefined, so the test has to stop
  // here if the read succeeded.
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), LauncherError::Json);
  EXPECT_EQ(value_of(run(read_jar_entry(jar, "version.txt"))), std::optional<std::string>("not json"));
}

TEST_F(JarServices, ListingKeepsFileEntriesContainingTheText) {
  // The empty text is contained in every name, so this lists the whole archive: four files in
  // archive order, with the folder entry "data/" left out although it matches too.
  EXPECT_EQ(value_of(run(list_jar_entries_containing(jar, ""))),
            (std::vector<std::string>{"install_profile.json", "data/client.lzma", "version.txt",
                                      "maven/net/x/x-1.jar"}));
  EXPECT_EQ(value_of(run(list_jar_entries_containing(jar, "maven/"))),
            (std::vector<std::string>{"maven/net/x/x-1.jar"}));
  EXPECT_THAT(value_of(run(list_jar_entries_containing(jar, "Maven/"))), IsEmpty());
}

TEST_F(JarServices, ANonArchiveIsAnArchiveErrorAndAMissingFileAnIoError) {
  // The kind has to be the same from all three readers, so callers can tell a damaged jar from a
  // missing one whichever reader they use. For the plain text file the JSON reader must report
  // Archive and not Json, since it fails before it has any entry to parse.
  for (const auto& [path, kind] : std::vector<std::pair<std::string, LauncherError::Kind>>{
           {not_zip, LauncherError::Archive}, {missing, LauncherError::Io}}) {
    SCOPED_TRACE(path);
    const auto entry = run(read_jar_entry(path, "install_profile.json"));
    const auto json = run(read_jar_json_entry(path, "install_profile.json"));
    const auto list = run(list_jar_entries_containing(path, ""));
    ASSERT_FALSE(entry);
    ASSERT_FALSE(json);
    ASSERT_FALSE(list);
    EXPECT_EQ(entry.error().kind(), kind);
    EXPECT_EQ(json.error().kind(), kind);
    EXPECT_EQ(list.error().kind(), kind);
  }
}

// ---- Version JSON ---------------------------------------------------------------------------------------

class VersionJsonWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The source jar lies beside `root`, not in it. Nothing here makes `root` itself, so the tests
    // can take its existence as proof that the writer wrote something.
    client_jar = (dir / "data/versions/1.20.1/1.20.1.jar").string();
    write_all(client_jar, "client jar bytes");
  }
  fs::path at(const std::string& relative) const { return dir / "root" / relative; }

  testsupport::TempDir dir;
  // This initializer uses `dir`, which therefore has to be declared above it.
  std::string root = (dir / "root").string();
  std::string client_jar;
};

TEST_F(VersionJsonWriter, WritesTheDocumentInItsExactLayoutBesideACopyOfTheClientJar) {
  // The keys are given out of order and the values mix nested, empty and scalar ones, so that
  // sorting, indentation and escaping all show in the text written.
  const Json version = Json::parse(R"({
    "id": "fabric-loader-0.15.11-1.20.1", "mainClass": "net.fabricmc.Knot", "zero": {}, "none": [],
    "libraries": [{"url": "https://maven/", "name": "a:b:1"}, 2.5, null, true],
    "text": "quote \" slash \\ line\n tab\t ctrl \u0001 accent é"})");
  ASSERT_TRUE(write_version_json(root, version, client_jar));

  const std::string expected =
      "{\n"
      "    \"id\": \"fabric-loader-0.15.11-1.20.1\",\n"
      "    \"libraries\": [\n"
      "        {\n"
      "            \"name\": \"a:b:1\",\n"
      "            \"url\": \"https://maven/\"\n"
      "        },\n"
      "        2.5,\n"
      "        null,\n"
      "        true\n"
      "    ],\n"
      "    \"mainClass\": \"net.fabricmc.Knot\",\n"
      "    \"none\": [],\n"
      "    \"text\": \"quote \\\" slash \\\\ line\\n tab\\t ctrl \\u0001 accent \xc3\xa9\",\n"
      "    \"zero\": {}\n"
      "}";
  const std::string id = "fabric-loader-0.15.11-1.20.1";
  EXPECT_EQ(read_all(at("versions/" + id + "/" + id + ".json")), expected);
  EXPECT_EQ(read_all(at("versions/" + id + "/" + id + ".jar")), "client jar bytes");
  // Nothing else: the temporary files went through their renames.
  EXPECT_THAT(tree(at("versions")), ElementsAre("fabric-loader-0.15.11-1.20.1",
                                                "fabric-loader-0.15.11-1.20.1/fabric-loader-0.15.11-1.20.1.jar",
                                                "fabric-loader-0.15.11-1.20.1/fabric-loader-0.15.11-1.20.1.json"));
}

TEST_F(VersionJsonWriter, WithoutAStringIdNothingIsWritten) {
  // The four documents are an object without an id, one whose id is a number, an array that merely
  // contains the text "id", and a bare string. The last two are not objects, so the id must not be
  // looked up as if they were.
  for (const Json& version : {Json::parse(R"({"mainClass": "x"})"), Json::parse(R"({"id": 12})"),
                              Json::parse(R"(["id", "x"])"), Json("id")}) {
    SCOPED_TRACE(version.dump());
    // A missing id counts as nothing to do, so the call succeeds; that not even `root` was made is
    // checked next.
    EXPECT_TRUE(write_version_json(root, version, client_jar));
    EXPECT_FALSE(fs::exists(root));
  }
}

TEST_F(VersionJsonWriter, AnUnsafeIdFailsAndWritesNothing) {
  // An id becomes both a folder name and a file name, so empty and dot names, both kinds of slash
  // and control characters are refused. The id with a zero byte needs its length of 3, or the
  // string would end after "a".
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../escape", "a/b", "a\\b",
                                                        std::string("a\0b", 3), "line\nbreak", "del\x7f", "tab\tid"}) {
    SCOPED_TRACE(::testing::PrintToString(id));
    EXPECT_FALSE(is_safe_version_id(id));
    EXPECT_EQ(write_version_json(root, Json{{"id", id}}, client_jar),
              std::unexpected(LauncherError::loader("unsafe version id in loader profile")));
    // The id has to be checked before the first folder is made, or a refused profile would leave
    // an empty tree behind.
    EXPECT_FALSE(fs::exists(root));
  }
  // Only the exact names "." and ".." are special: dots inside a name, or "..x", pass, as do
  // spaces and letters outside ASCII.
  for (const std::string id : {"fabric-loader-0.15.11-1.20.1", "1.20.1", "quilt loader é", "..x", "a.b"}) {
    EXPECT_TRUE(is_safe_version_id(id)) << id;
  }
}

TEST_F(VersionJsonWriter, ASecondRunReplacesTheJsonAndAJarAlreadyInPlaceSurvivesAFailedCopy) {
  const std::string id = "fabric-1";
  ASSERT_TRUE(write_version_json(root, Json{{"id", id}, {"n", 1}}, client_jar));
  const fs::path jar = at("versions/fabric-1/fabric-1.jar");
  ::chmod(jar.c_str(), 0444);  // a read-only jar at the destination

  // The source gets new content, so a replaced jar can be told from the first copy.
  write_all(client_jar, "newer client jar");
  // Opening the read-only jar for writing could fail, but a rename over it needs write permission
  // on the folder, not on the file.
  ASSERT_TRUE(write_version_json(root, Json{{"id", id}, {"n", 2}}, client_jar));
  EXPECT_EQ(read_all(at("versions/fabric-1/fabric-1.json")), "{\n    \"id\": \"fabric-1\",\n    \"n\": 2\n}");
  EXPECT_EQ(read_all(jar), "newer client jar");

  // The client jar cannot be read: the jar in place is kept and the call succeeds...
  const std::string gone = (dir / "data/versions/none/none.jar").string();
  // The JSON still has to be replaced here: n becomes 3 below although the jar copy failed.
  ASSERT_TRUE(write_version_json(root, Json{{"id", id}, {"n", 3}}, gone));
  EXPECT_EQ(read_all(jar), "newer client jar");
  EXPECT_EQ(read_all(at("versions/fabric-1/fabric-1.json")), "{\n    \"id\": \"fabric-1\",\n    \"n\": 3\n}");
  // ...but without one it is an io error.
  const auto first = write_version_json(root, Json{{"id", "other"}}, gone);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), LauncherError::Io);
  EXPECT_FALSE(fs::exists(at("versions/other/other.jar")));
}

// A link planted below the loader folder, where the writer makes a folder or a file, is replaced: both files land
// below the loader folder and nothing outside it changes.
TEST_F(VersionJsonWriter, LinksBelowTheRootAreReplacedNeverWrittenThrough) {
  const std::string id = "fabric-1";
  struct Case {
    const char* what;
    // Called once `root` and `outside` have been made afresh; it puts links below `root` that lead
    // to `outside`.
    std::function<void(const fs::path& outside)> plant;
  };
  const Case cases[] = {
      {"versions", [&](const fs::path& outside) { fs::create_directory_symlink(outside, at("versions")); }},
      {"the id's folder",
       [&](const fs::path& outside) {
         fs::create_directories(at("versions"));
         fs::create_directory_symlink(outside, at("versions/" + id));
       }},
      {"the json and the jar",
       [&](const fs::path& outside) {
         fs::create_directories(at("versions/" + id));
         // Both links lead to the same victim, so a write through either one would change its
         // text.
         fs::create_symlink(outside / "victim", at("versions/" + id + "/" + id + ".json"));
         fs::create_symlink(outside / "victim", at("versions/" + id + "/" + id + ".jar"));
       }},
      {"the temporary files",
       [&](const fs::path& outside) {
         fs::create_directories(at("versions/" + id));
         // These are the names the writer uses before its renames. Opening one without removing
         // the link first would overwrite the victim, even though the final names are free.
         fs::create_symlink(outside / "victim", at("versions/" + id + "/" + id + ".json.tmp"));
         fs::create_symlink(outside / "victim", at("versions/" + id + "/" + id + ".jar.tmp"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removing the tree deletes links as links and does not follow them, so the case before cannot
    // affect this one.
    fs::remove_all(root);
    fs::create_directories(root);
    const fs::path outside = dir / "outside";
    fs::remove_all(outside);
    write_all(outside / "victim", "outside, keep me");
    c.plant(outside);

    ASSERT_TRUE(write_version_json(root, Json{{"id", id}}, client_jar));
    // An extra name here would mean that something was created through a directory link; changed
    // text in the victim would mean a write through a file link.
    EXPECT_THAT(tree(outside), ElementsAre("victim"));
    EXPECT_EQ(read_all(outside / "victim"), "outside, keep me");
    EXPECT_THAT(tree(at("versions")), ElementsAre(id, id + "/" + id + ".jar", id + "/" + id + ".json"));
    for (const char* extension : {".json", ".jar"}) {
      // symlink_status looks at the name itself. Following it would let a link to some regular
      // file pass.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at("versions/" + id + "/" + id + extension))));
    }
    EXPECT_EQ(read_all(at("versions/" + id + "/" + id + ".jar")), "client jar bytes");
  }
}

// ---- Files fetched through ".part" ---------------------------------------------------------------------

// The fetch into "<file>.part" and the rename into place reach both names from the loader's folder: whatever
// stands at either name, or for a folder on the way, is replaced and never written through, and the file lands
// as a plain file of its own.
TEST(PartFiles, AFileFetchedThroughItsPartLandsInPlaceWhateverLinkStoodInTheWay) {
  testsupport::FakeHttpServer server;
  server.server().Get("/installer.jar", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("installer bytes", "application/java-archive");
  });
  ASSERT_TRUE(server.start());
  struct Case {
    const char* what;
    std::function<void(const fs::path& folder, const fs::path& outside)> plant;
  };
  const Case cases[] = {
      {"a link at the part file",
       [](const fs::path& folder, const fs::path& outside) {
         // The download opens this name first, so a link here would send the fetched bytes to the
         // victim.
         fs::create_symlink(outside / "victim.jar", folder / "installer" / "i.jar.part");
       }},
      {"a link at the destination",
       [](const fs::path& folder, const fs::path& outside) {
         fs::create_symlink(outside / "victim.jar", folder / "installer" / "i.jar");
       }},
      {"a dangling link at the destination",
       [](const fs::path& folder, const fs::path& outside) {
         // The link's target does not exist, so writing through it would create a file outside.
         // The snapshot comparison catches that as a new name.
         fs::create_symlink(outside / "made-through-the-link.jar", folder / "installer" / "i.jar");
       }},
      {"a file hard-linked from outside at the destination",
       [](const fs::path& folder, const fs::path& outside) {
         // A hard link cannot be recognised as a link by its type: both names are the same file.
         // Truncating and rewriting it in place would change the victim, so the name has to be
         // given a new file.
         fs::create_hard_link(outside / "victim.jar", folder / "installer" / "i.jar");
       }},
      {"a link for the file's folder",
       [](const fs::path& folder, const fs::path& outside) {
         // The real folder has to go first, because a link cannot be created over an existing
         // name.
         fs::remove_all(folder / "installer");
         fs::create_directory_symlink(outside, folder / "installer");
       }},
  };
  core::PrivateRuntime runtime{"part-test"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    const fs::path root = dir / "loader";
    const fs::path outside = dir / "outside";
    write_all(outside / "victim.jar", "outside, keep me");
    fs::create_directories(root / "libraries" / "installer");
    c.plant(root / "libraries", outside);
    // Taken after planting, so it describes exactly what the download must leave alone, by name,
    // size and SHA-1.
    const auto before = snapshot(outside);
    const std::string folder = (root / "libraries" / "installer").string();
    const std::string target = folder + "/i.jar";

    // The events are not looked at; the receiver is kept for the whole iteration so that the
    // channel has both its ends during the download.
    auto [events, ignored] = core::make_channel<LauncherEvent>();
    const Downloader downloader = new_installer_downloader(runtime.executor(), events, core::CancellationToken());
    const auto part = testsupport::run_on(
        runtime.executor(),
        download_part(downloader, server.base_url() + "/installer.jar", root.string(), folder, "i.jar"));
    ASSERT_TRUE(part) << part.error();
    // The fetch stops at the part file and returns its path. Nothing is expected at the final name
    // until place_part has run.
    EXPECT_EQ(*part, target + ".part");
    ASSERT_TRUE(place_part(root.string(), *part, target)) << c.what;

    EXPECT_EQ(snapshot(outside), before);
    EXPECT_EQ(read_all(target), "installer bytes");
    // lstat describes the name itself where stat would follow a link. A link count of 1 then shows
    // that the file shares its content with no other name, which the hard link case depends on.
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_nlink, 1u);
    // With symlink_status even a dangling link would count as present, so this proves that the
    // part name itself is gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(*part)));
    EXPECT_FALSE(fs::is_symlink(root / "libraries" / "installer"));
  }
}

}  // namespace
}  // namespace mcl::testing
