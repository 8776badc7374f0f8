/*
 * Builds small zip files in a temporary folder, then extracts them, looks up entries and reads
 * manifests through the mcl functions. Extraction is judged by listing the output folder with
 * tree, the other calls by their returned values. Failures are told apart by error kind: Io for a
 * missing archive or an entry that isn't valid text, Archive for a file that isn't a zip. The
 * manifest reader reports no error at all and returns an empty optional instead.
 */
#include "mc-launcher/util/archive_tasks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/fs/fs.hpp"
#include "tests/core/archive/zip_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace zf = testsupport::zipfix;
using mcl::LauncherError;

// Lists files and folders alike, relative to root and with forward slashes. A missing root gives
// an empty list, because the directory iterator would throw on it. Iteration order is unspecified,
// so the sort is what lets callers use ElementsAre.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ExtractNativeJars, KeepsLibrariesSkipsMetaInfAndEscapes) {
  testsupport::TempDir dir;
  // "META-INFO.txt" lies outside the META-INF folder but is skipped too, because its name begins
  // with the same letters.
  zf::write_zip(dir.path() / "a.jar", {{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                       {"META-INF/x.SF", "sig"},
                                       {"META-INFO.txt", "also skipped"},
                                       {"lwjgl.dll", "dll-a", zf::Method::Deflate}});
  // From natives, the first name would land in versions/1.20/evil.dll. Backslashes count as
  // separators on Windows only, and joining an absolute path such as /abs.dll to a folder discards
  // the folder. Such entries are passed over without failing the rest of the jar.
  zf::write_zip(dir.path() / "b.jar", {{"sub/../../evil.dll", "x"},
                                       {"..\\evil.dll", "x"},
                                       {"/abs.dll", "x"},
                                       {"sub/lib.dll", "dll-b", zf::Method::Deflate},
                                       {"lwjgl.dll", "dll-b-wins"}});
  const fs::path natives = dir.path() / "versions" / "1.20" / "natives";
  // The natives folder doesn't exist yet, so the call has to create it with its parents. The order
  // of the jars matters: both hold lwjgl.dll.
  auto r = mcl::extract_native_jars(natives, {dir.path() / "a.jar", dir.path() / "b.jar"});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_THAT(tree(natives), ::testing::ElementsAre("lwjgl.dll", "sub", "sub/lib.dll"));
  EXPECT_EQ(core::fs::read_file(natives / "lwjgl.dll").value(), "dll-b-wins");  // later jar overwrites
  // Searches from two levels above natives, so a file that climbed out under any name containing
  // "evil" is noticed.
  EXPECT_THAT(tree(dir.path() / "versions"), ::testing::Not(::testing::Contains(::testing::HasSubstr("evil"))));
  EXPECT_FALSE(fs::exists(dir.path() / "evil.dll"));
  EXPECT_FALSE(fs::exists(dir.path() / "versions" / "1.20" / "evil.dll"));
}

TEST(ExtractZipArchive, FolderOnlyArchiveAndTopFolderKept) {
  testsupport::TempDir dir;
  // A name ending in a slash is a folder entry, and the folder must appear although no file lies
  // in it.
  zf::write_zip(dir.path() / "only.zip", {{"jre/", ""}});
  auto r = mcl::extract_zip_archive(dir.path() / "only.zip", dir.path() / "out1");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_THAT(tree(dir.path() / "out1"), ::testing::ElementsAre("jre"));

  // The archive has no entries for jdk-17 or jdk-17/bin, so both folders must be made from the
  // file names. The shared top folder is kept, not stripped.
  zf::write_zip(dir.path() / "jre.zip", {{"jdk-17/bin/java.exe", "MZ", zf::Method::Xz}, {"jdk-17/release", "17"}});
  r = mcl::extract_zip_archive(dir.path() / "jre.zip", dir.path() / "out2");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_THAT(tree(dir.path() / "out2"),
              ::testing::ElementsAre("jdk-17", "jdk-17/bin", "jdk-17/bin/java.exe", "jdk-17/release"));
}

TEST(ArchiveTasks, MissingArchiveIsIoEverywhere) {
  testsupport::TempDir dir;
  const fs::path missing = dir.path() / "missing.jar";
  EXPECT_EQ(mcl::read_archive_entry(missing, "a").error().kind(), LauncherError::Io);
  EXPECT_EQ(mcl::find_archive_entries(missing, "a").error().kind(), LauncherError::Io);
  EXPECT_EQ(mcl::extract_native_jars(dir.path() / "n", {missing}).error().kind(), LauncherError::Io);
  EXPECT_EQ(mcl::extract_zip_archive(missing, dir.path() / "o").error().kind(), LauncherError::Io);
  // A missing jar gives the same answer as a jar without a manifest; callers can't tell the two
  // apart.
  EXPECT_EQ(mcl::read_jar_manifest(missing), std::nullopt);
}

TEST(ArchiveTasks, NotAZipIsArchiveError) {
  testsupport::TempDir dir;
  // This file exists and can be read, so the failure lies in its format and the kind is Archive,
  // not Io.
  zf::write_file(dir.path() / "junk.jar", "definitely not a zip file");
  auto e = mcl::read_archive_entry(dir.path() / "junk.jar", "a");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), LauncherError::Archive);
  EXPECT_TRUE(e.error().display().starts_with("archive error: ")) << e.error().display();
  EXPECT_EQ(mcl::extract_native_jars(dir.path() / "n", {dir.path() / "junk.jar"}).error().kind(),
            LauncherError::Archive);
}

TEST(JarManifest, PresentAbsentOrUnreadable) {
  testsupport::TempDir dir;
  zf::write_zip(dir.path() / "ok.jar", {{"META-INF/MANIFEST.MF", "Main-Class: a.B\n", zf::Method::Deflate}});
  zf::write_zip(dir.path() / "none.jar", {{"a.class", "x"}});
  // In UTF-8 the byte e9 must be followed by two continuation bytes. Here a newline follows, so
  // the manifest isn't valid text and counts as unreadable.
  zf::write_zip(dir.path() / "latin1.jar", {{"META-INF/MANIFEST.MF", "Main-Class: caf\xe9\n"}});
  // Entry names are matched with case, so the lower-case manifest isn't found.
  zf::write_zip(dir.path() / "lower.jar", {{"meta-inf/manifest.mf", "Main-Class: a.B\n"}});
  EXPECT_EQ(mcl::read_jar_manifest(dir.path() / "ok.jar"), "Main-Class: a.B\n");
  EXPECT_EQ(mcl::read_jar_manifest(dir.path() / "none.jar"), std::nullopt);
  EXPECT_EQ(mcl::read_jar_manifest(dir.path() / "latin1.jar"), std::nullopt);
  EXPECT_EQ(mcl::read_jar_manifest(dir.path() / "lower.jar"), std::nullopt);
}

TEST(ArchiveEntries, ReadAndFindByExactName) {
  testsupport::TempDir dir;
  const fs::path jar = dir.path() / "installer.jar";
  zf::write_zip(jar, {{"version.json", "{\"id\":\"x\"}", zf::Method::Deflate},
                      {"data/", ""},
                      {"data/version.json", "{}"},
                      {"install_profile.json", "{}"},
                      {"bad.txt", "\xff\xfe"}});
  EXPECT_EQ(mcl::read_archive_entry(jar, "version.json").value(), "{\"id\":\"x\"}");
  // The result has two layers: the outer one holds an error, the inner optional says whether the
  // entry exists. A name that differs only in case is absent, which is no error.
  EXPECT_EQ(mcl::read_archive_entry(jar, "Version.json").value(), std::nullopt);
  // The entry is found, but ff fe isn't valid UTF-8, and that is reported as Io rather than
  // Archive.
  auto bad = mcl::read_archive_entry(jar, "bad.txt");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), LauncherError::Io);

  // The copy inside data/ matches as well, and results keep the order of the archive. The folder
  // entry "data/" itself isn't returned by the lookup below either.
  EXPECT_THAT(mcl::find_archive_entries(jar, "version.json").value(),
              ::testing::ElementsAre("version.json", "data/version.json"));
  EXPECT_THAT(mcl::find_archive_entries(jar, "").value(),
              ::testing::ElementsAre("version.json", "data/version.json", "install_profile.json", "bad.txt"));
}

}  // namespace
