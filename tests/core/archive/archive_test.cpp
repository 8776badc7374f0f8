/*
 * Exercises the archive reader and extract_all against archives built on the spot in a temporary
 * folder. Most tests write a zip with the fixture, open it with Reader, then compare the listing,
 * the content or the extracted tree with what was put in; one builds a 7z with libarchive
 * directly. Entry indexes in the checks follow the order in which the entries were written, so
 * inserting an entry in a fixture shifts the numbers below it. The error tests check the kind of
 * error as well as the failure, since Io, Format, WrongSize and TooManyEntries are told apart.
 */
#include "core/archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/fs/fs.hpp"
#include "tests/core/archive/zip_fixture.hpp"
#include "tests/support/expected_matchers.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;
namespace zf = testsupport::zipfix;
using core::archive::EntryKind;
using core::archive::Reader;
using core::archive::SkipReason;

namespace {

// value() throws when the file cannot be read, so a missing file fails the test instead of passing
// for empty content.
std::string slurp(const fs::path& p) { return core::fs::read_file(p).value(); }

// The name becomes the suffix of the generated test's name, where GoogleTest accepts only letters,
// digits and underscores.
struct MethodCase {
  const char* name;
  zf::Method method;
};

class CompressionMethod : public ::testing::TestWithParam<MethodCase> {};

// Runs once per compression method and reads the same archive in three ways. The indexes are 0 for
// the folder, 1 for the big file, 2 for the small one and 3 for the empty one; a change of order
// in the list must be carried into the reads below.
TEST_P(CompressionMethod, EntriesReadBackByNameIndexAndStream) {
  testsupport::TempDir dir;
  const std::string big = zf::sample_text(300'000, 7);  // several 64 KiB blocks of output
  const std::string small = "hello";
  const fs::path zip = dir.path() / "m.zip";
  zf::write_zip(zip, {{"dir/", "", zf::Method::Stored},
                      {"dir/big.txt", big, GetParam().method},
                      {"small.txt", small, GetParam().method},
                      // libarchive 3.6 cannot read an empty LZMA entry that ends with an end marker (the only
                      // form liblzma writes), so the empty entry of that case is stored.
                      {"empty.txt", "", GetParam().method == zf::Method::Lzma ? zf::Method::Stored
                                                                              : GetParam().method}});

  auto reader = Reader::open(zip);
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_EQ(reader->size(), 4u);
  EXPECT_EQ(reader->entry(0).kind, EntryKind::Directory);
  EXPECT_EQ(reader->entry(1).kind, EntryKind::File);

  auto by_index = reader->read(1);
  ASSERT_TRUE(by_index) << by_index.error().message;
  EXPECT_EQ(*by_index, big);

  // The explicit string_view picks the lookup by name. Its result has two layers: the outer one
  // says whether reading worked, the inner one whether the name exists, hence the two checks and
  // the double dereference.
  auto by_name = reader->read(std::string_view("small.txt"));
  ASSERT_TRUE(by_name) << by_name.error().message;
  ASSERT_TRUE(by_name->has_value());
  EXPECT_EQ(**by_name, small);

  auto empty = reader->read(3);
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_EQ(*empty, "");

  // Going back to an earlier entry works (the reader reopens the archive).
  std::string streamed;
  std::size_t pieces = 0;
  auto s = reader->stream(1, [&](std::span<const char> piece) -> std::expected<void, std::error_code> {
    streamed.append(piece.data(), piece.size());
    ++pieces;
    return {};
  });
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(streamed, big);
  // 300,000 bytes are about 4.6 blocks of 64 KiB, so a single piece would mean that the entry had
  // been gathered whole before delivery.
  EXPECT_GT(pieces, 1u);
}

INSTANTIATE_TEST_SUITE_P(Zip, CompressionMethod,
                         ::testing::Values(MethodCase{"stored", zf::Method::Stored},
                                           MethodCase{"deflate", zf::Method::Deflate},
                                           MethodCase{"bzip2", zf::Method::Bzip2},
                                           MethodCase{"lzma", zf::Method::Lzma},
                                           MethodCase{"xz", zf::Method::Xz},
                                           MethodCase{"zstd", zf::Method::Zstd}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two entries share the name "version.json", at indexes 0 and 4. A lookup by name gives the first,
// and the second can still be reached by its index, so neither hides the other in the listing.
TEST(ArchiveLookup, ExactNamesInArchiveOrder) {
  testsupport::TempDir dir;
  const fs::path zip = dir.path() / "l.jar";
  zf::write_zip(zip, {{"version.json", "a"},
                      {"data/", ""},
                      {"data/version.json", "b", zf::Method::Deflate},
                      {"META-INF/MANIFEST.MF", "Main-Class: x\n"},
                      {"version.json", "duplicate"}});
  auto reader = Reader::open(zip);
  ASSERT_TRUE(reader) << reader.error().message;

  std::vector<std::string> names;
  for (const auto& e : reader->entries()) names.push_back(e.name);
  EXPECT_THAT(names, ::testing::ElementsAre("version.json", "data/", "data/version.json", "META-INF/MANIFEST.MF",
                                            "version.json"));
  EXPECT_EQ(reader->find("version.json"), 0u);  // first of two equal names
  EXPECT_EQ(reader->find("data/version.json"), 2u);
  EXPECT_EQ(reader->find("meta-inf/manifest.mf"), std::nullopt);  // case-sensitive
  EXPECT_EQ(reader->find("./version.json"), std::nullopt);         // no normalisation
  EXPECT_TRUE(core::archive::is_folder_name("data/"));
  EXPECT_TRUE(core::archive::is_folder_name("data\\"));
  EXPECT_FALSE(core::archive::is_folder_name("data"));

  auto absent = reader->read(std::string_view("missing.txt"));
  // An absent name is not an error: the call succeeds and holds an empty optional.
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(reader->read(std::string_view("META-INF/MANIFEST.MF"))->value(), "Main-Class: x\n");
  // Index 4 is read before index 0 on purpose: the contents "duplicate" and "a" show that each
  // index leads to its own entry, also when going backwards.
  EXPECT_EQ(reader->read(4).value(), "duplicate");
  EXPECT_EQ(reader->read(0).value(), "a");
}

// Separates a path that cannot be read as a file from a file that is not an archive. The first is
// Io, and for a missing file it keeps the system's error code; the second is Format, which must
// come with a message.
TEST(ArchiveErrors, MissingFileIsIoAndGarbageIsFormat) {
  testsupport::TempDir dir;
  auto missing = Reader::open(dir.path() / "nope.zip");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, core::archive::Error::Kind::Io);
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);

  auto folder = Reader::open(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, core::archive::Error::Kind::Io);

  zf::write_file(dir.path() / "junk.zip", "this is not an archive at all");
  auto junk = Reader::open(dir.path() / "junk.zip");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().kind, core::archive::Error::Kind::Format);
  EXPECT_FALSE(junk.error().message.empty());
}

// Opening succeeds although two entries cannot be decoded, because the listing does not depend on
// their data. Each bad entry must fail on its own read, with a message.
TEST(ArchiveErrors, CorruptOrUnsupportedEntryFailsItsReadOnly) {
  testsupport::TempDir dir;
  const fs::path zip = dir.path() / "bad.zip";
  zf::Entry unsupported{"shrunk.bin", "abc"};
  unsupported.raw_method = 1;  // "shrink", which nothing here reads
  zf::Entry garbage{"garbage.bin", "\xff\xfe\xfd not a zstd frame"};
  garbage.raw_method = 93;
  zf::write_zip(zip, {{"ok.txt", "fine", zf::Method::Deflate}, unsupported, garbage});
  auto reader = Reader::open(zip);
  ASSERT_TRUE(reader) << reader.error().message;
  for (std::size_t i : {1u, 2u}) {
    auto r = reader->read(i);
    ASSERT_FALSE(r) << reader->entry(i).name;
    EXPECT_EQ(r.error().kind, core::archive::Error::Kind::Format);
    EXPECT_FALSE(r.error().message.empty());
  }
  // Read after both failures, to show that a failed entry leaves the reader usable for the others.
  EXPECT_EQ(reader->read(0).value(), "fine");
}

// The 7z is written with libarchive's own calls, then opened through the same Reader::open call as
// the zips, with no format given.
TEST(SevenZip, FilesReadByNameAndIndex) {
  testsupport::TempDir dir;
  const fs::path path = dir.path() / "a.7z";
  const std::string big = zf::sample_text(200'000, 3);
  {
    struct archive* w = archive_write_new();
    ASSERT_EQ(archive_write_set_format_7zip(w), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open_filename(w, path.c_str()), ARCHIVE_OK);
    // The size has to be set before the header is written. An ASSERT inside this lambda leaves
    // only the lambda, not the test, so the checks on the finished archive still run after a
    // failure here.
    auto add = [&](const char* name, const std::string& data) {
      struct archive_entry* e = archive_entry_new();
      archive_entry_set_pathname(e, name);
      archive_entry_set_filetype(e, AE_IFREG);
      archive_entry_set_perm(e, 0644);
      archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
      ASSERT_EQ(archive_write_header(w, e), ARCHIVE_OK);
      ASSERT_EQ(archive_write_data(w, data.data(), data.size()), static_cast<la_ssize_t>(data.size()));
      archive_entry_free(e);
    };
    add("bin/java", "#!java");
    add("lib/modules", big);
    // The archive is complete only once the writer is closed, which is why the reader is opened
    // after this block.
    ASSERT_EQ(archive_write_close(w), ARCHIVE_OK);
    archive_write_free(w);
  }
  auto reader = Reader::open(path);
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_EQ(reader->size(), 2u);
  EXPECT_EQ(reader->read(std::string_view("lib/modules"))->value(), big);
  EXPECT_EQ(reader->read(0).value(), "#!java");
}

// Twelve entries go in: three files and one folder are extracted, and eight are refused, six for
// their names and two for being links. One refusal does not stop the others: the tool, last in the
// list, is still written.
TEST(Extraction, KeepsSafeEntriesAndRefusesEscapingNamesAndLinks) {
  testsupport::TempDir dir;
  const fs::path zip = dir.path() / "x.zip";
  zf::Entry link{"link.so", "/etc/passwd"};
  // The octal mode marks the entry as a symbolic link (0120000) with permissions 0777; the entry's
  // data is the link's target.
  link.unix_mode = 0120777;
  zf::Entry dir_link{"sub/escape", ".."};
  dir_link.unix_mode = 0120777;
  zf::Entry tool{"bin/tool", "#!/bin/sh\n"};
  tool.unix_mode = 0100755;
  zf::write_zip(zip, {{"top.dll", "top", zf::Method::Deflate},
                      {"sub/lib.dll", "sub", zf::Method::Zstd},
                      {"empty/", ""},
                      {"../evil.dll", "x"},
                      {"sub/../../evil2.dll", "x"},
                      {"..\\evil3.dll", "x"},
                      {"/abs.dll", "x"},
                      {"C:/drive.dll", "x"},
                      {"C:\\drive2.dll", "x"},
                      link,
                      dir_link,
                      tool});
  auto reader = Reader::open(zip);
  ASSERT_TRUE(reader) << reader.error().message;
  // Neither "out" nor "natives" exists yet, so extraction has to create the whole destination
  // path.
  const fs::path out = dir.path() / "out" / "natives";
  auto report = core::archive::extract_all(*reader, out);
  ASSERT_TRUE(report) << report.error().message;

  EXPECT_EQ(slurp(out / "top.dll"), "top");
  EXPECT_EQ(slurp(out / "sub" / "lib.dll"), "sub");
  EXPECT_TRUE(fs::is_directory(out / "empty"));
  EXPECT_EQ(report->files, 3u);
  // Only the explicit "empty/" entry is counted; "sub" and "bin", made to hold files, are not.
  EXPECT_EQ(report->folders, 1u);
  // The execute permission comes from the mode stored with the entry; the file stored without a
  // mode must not get it.
  EXPECT_NE(fs::status(out / "bin" / "tool").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::status(out / "top.dll").permissions() & fs::perms::owner_exec, fs::perms::none);

  // Nothing was written anywhere but the three files, the folders that hold them and the empty folder.
  std::vector<std::string> written;
  // The walk starts at the temporary folder, not at the destination, because "../evil.dll" would
  // land in "out", one level above "natives". A file written to an absolute path would be outside
  // this walk, so for those names the skipped list below is the check.
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    written.push_back(fs::relative(e.path(), dir.path()).generic_string());
  }
  EXPECT_THAT(written, ::testing::UnorderedElementsAre("x.zip", "out", "out/natives", "out/natives/top.dll",
                                                       "out/natives/sub", "out/natives/sub/lib.dll",
                                                       "out/natives/empty", "out/natives/bin",
                                                       "out/natives/bin/tool"));
  // Names are reported as stored, backslashes included; either separator counts when a name is checked.
  using P = std::pair<std::string, SkipReason>;
  // The order matters here: skipped entries are reported in archive order, unlike the directory
  // walk above, whose order is unspecified.
  EXPECT_THAT(report->skipped,
              ::testing::ElementsAre(P{"../evil.dll", SkipReason::Unsafe}, P{"sub/../../evil2.dll", SkipReason::Unsafe},
                                     P{"..\\evil3.dll", SkipReason::Unsafe}, P{"/abs.dll", SkipReason::Unsafe},
                                     P{"C:/drive.dll", SkipReason::Unsafe}, P{"C:\\drive2.dll", SkipReason::Unsafe},
                                     P{"link.so", SkipReason::Link}, P{"sub/escape", SkipReason::Link}));
}

// The order of the four entries carries the test: one filtered out, one good, one broken, one good
// after it. Extraction ends with the broken entry's error, and what was written before it stays in
// place without a rollback.
TEST(Extraction, FilterAndOverwriteAndStopAtFirstError) {
  testsupport::TempDir dir;
  const fs::path zip = dir.path() / "x.zip";
  zf::Entry bad{"b.bin", "\x01\x02 broken"};
  bad.raw_method = 95;
  zf::write_zip(zip, {{"META-INF/MANIFEST.MF", "m"}, {"a.txt", "new", zf::Method::Bzip2}, bad, {"c.txt", "c"}});
  const fs::path out = dir.path() / "out";
  // The old text must be longer than the new one: overwriting without truncation would leave "new
  // content that is longer", which the check for "new" catches.
  zf::write_file(out / "a.txt", "old content that is longer");

  auto reader = Reader::open(zip);
  ASSERT_TRUE(reader);
  core::archive::ExtractOptions options;
  options.filter = [](const core::archive::Entry& e) { return !e.name.starts_with("META-INF"); };
  auto report = core::archive::extract_all(*reader, out, options);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, core::archive::Error::Kind::Format);
  EXPECT_EQ(slurp(out / "a.txt"), "new");  // truncated and rewritten
  EXPECT_FALSE(fs::exists(out / "META-INF"));
  EXPECT_FALSE(fs::exists(out / "c.txt"));  // after the failing entry
}

// A folder standing where a file must go is not replaced: the extraction fails, and as Io, since
// the archive itself is sound.
TEST(Extraction, WriteFailureIsIo) {
  testsupport::TempDir dir;
  const fs::path zip = dir.path() / "x.zip";
  zf::write_zip(zip, {{"a.txt", "x"}});
  const fs::path out = dir.path() / "out";
  fs::create_directories(out / "a.txt");  // a folder where the file goes
  auto reader = Reader::open(zip);
  ASSERT_TRUE(reader);
  auto report = core::archive::extract_all(*reader, out);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, core::archive::Error::Kind::Io);
}

// Each planted link leads to the "outside" folder or its victim file, so any write that follows
// one shows up as a new file there or as changed content.
TEST(Extraction, LinksAlreadyInTheDestinationAreReplacedNeverFollowed) {
  testsupport::TempDir dir;
  const fs::path outside = dir.path() / "outside";
  zf::write_file(outside / "victim.txt", "outside content");
  const fs::path out = dir.path() / "natives";
  fs::create_directories(out);
  // Planted by an earlier run: a folder link, a file link, a hard link, and a link through which a folder
  // entry would be made.
  fs::create_directory_symlink("../outside", out / "link");
  fs::create_symlink(outside / "victim.txt", out / "file.so");
  // A hard link shares its data with the victim file, so truncating it in place would destroy the
  // victim's content. The old name has to be removed and a new file created.
  fs::create_hard_link(outside / "victim.txt", out / "hard.so");
  fs::create_directory_symlink(outside, out / "made");
  const fs::path zip = dir.path() / "x.zip";
  // "made/" tests a folder entry that meets a link, and "made/deeper/y.so" tests a file placed
  // below it afterwards.
  zf::write_zip(zip, {{"link/x.so", "new x"}, {"file.so", "new file"}, {"hard.so", "new hard"}, {"made/", ""},
                      {"made/deeper/y.so", "new y"}});
  auto reader = Reader::open(zip);
  ASSERT_TRUE(reader) << reader.error().message;
  auto report = core::archive::extract_all(*reader, out);
  ASSERT_TRUE(report) << report.error().message;

  std::vector<std::string> outside_now;
  for (const auto& e : fs::recursive_directory_iterator(outside)) outside_now.push_back(e.path().filename());
  EXPECT_THAT(outside_now, ::testing::ElementsAre("victim.txt"));
  // This is the check that covers the hard link: is_symlink below is false for a hard link whether
  // or not it was replaced.
  EXPECT_EQ(slurp(outside / "victim.txt"), "outside content");
  for (const char* name : {"link", "made", "file.so", "hard.so"}) EXPECT_FALSE(fs::is_symlink(out / name)) << name;
  EXPECT_EQ(slurp(out / "link" / "x.so"), "new x");
  EXPECT_EQ(slurp(out / "file.so"), "new file");
  EXPECT_EQ(slurp(out / "hard.so"), "new hard");
  EXPECT_EQ(slurp(out / "made" / "deeper" / "y.so"), "new y");

  // A link in the destination's own place is replaced as well.
  const fs::path linked = dir.path() / "linked-natives";
  fs::create_directory_symlink(outside, linked);
  auto again = Reader::open(zip);
  ASSERT_TRUE(again);
  ASSERT_TRUE(core::archive::extract_all(*again, linked));
  // The destination must have become a real folder; the two checks after it show that the files
  // went there and not through the old link.
  EXPECT_FALSE(fs::is_symlink(linked));
  EXPECT_TRUE(fs::exists(linked / "file.so"));
  EXPECT_FALSE(fs::exists(outside / "file.so"));
}

// A name cut at the NUL would look like a harmless "evil". Keeping all nine bytes lets extraction
// refuse the entry as Unsafe, while the good entry beside it is still written.
TEST(ArchiveNames, ANulInsideAStoredNameIsKeptSoTheEntryIsRefused) {
  testsupport::TempDir dir;
  const fs::path zip = dir.path() / "x.zip";
  // The length 9 is given explicitly because building the string from the literal alone would stop
  // at the NUL.
  zf::write_zip(zip, {{std::string("evil\0.txt", 9), "hidden"}, {"ok.txt", "fine"}});
  auto reader = Reader::open(zip);
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_EQ(reader->size(), 2u);
  EXPECT_EQ(reader->entry(0).name, std::string("evil\0.txt", 9));
  EXPECT_EQ(reader->find("evil"), std::nullopt);
  EXPECT_EQ(reader->read(std::string_view("ok.txt"))->value(), "fine");

  const fs::path out = dir.path() / "out";
  auto report = core::archive::extract_all(*reader, out);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->files, 1u);
  ASSERT_EQ(report->skipped.size(), 1u);
  EXPECT_EQ(report->skipped[0].second, SkipReason::Unsafe);
  // Looks for the shortened name, which is what a C-style file call would have created.
  EXPECT_FALSE(fs::exists(out / "evil"));
  EXPECT_TRUE(fs::exists(out / "ok.txt"));
}

// The archive library writes a zip name's '\\' as '/': the reader gives each separator back as stored, so a check
// of the name sees what the archive holds ("dir\\file" is not "dir/file"), and a lookup finds only the stored name.
TEST(ArchiveNames, BackslashesInsideAStoredNameAreKept) {
  testsupport::TempDir dir;
  const fs::path zip = dir.path() / "x.zip";
  zf::Entry made_on_unix{"unix\\file", "u"};
  made_on_unix.unix_mode = 0100644;
  // Covers a lone backslash, both separators in one name, a trailing backslash, non-ASCII letters,
  // a NUL after a backslash, and a name that needs no care. "folder\" must stay at index 2, where
  // it is checked as a folder name below.
  const std::vector<std::string> names = {"dir\\file", "a/b\\c/d", "folder\\", "\xc3\xa9t\xc3\xa9\\x",
                                          std::string("n\\ul\0.txt", 10), "plain/name"};
  std::vector<zf::Entry> entries;
  for (const auto& name : names) entries.emplace_back(name, "data");
  // Added last, so its index is names.size(); an entry stored with a Unix mode must keep its
  // backslash like the others.
  entries.push_back(made_on_unix);
  zf::write_zip(zip, entries);

  auto reader = Reader::open(zip);
  ASSERT_TRUE(reader) << reader.error().message;
  ASSERT_EQ(reader->size(), names.size() + 1);
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(reader->entry(i).name, names[i]);
  EXPECT_EQ(reader->entry(names.size()).name, "unix\\file");
  EXPECT_TRUE(core::archive::is_folder_name(reader->entry(2).name));
  EXPECT_EQ(reader->find("dir/file"), std::nullopt);
  EXPECT_EQ(reader->read(std::string_view("dir\\file"))->value(), "data");
}

// The limit is inclusive: three entries pass with a limit of 3 and fail with a limit of 2. The
// failure comes from open itself, before any entry is read.
TEST(ArchiveLimits, TheListingStopsPastTheEntriesAllowed) {
  testsupport::TempDir dir;
  const fs::path zip = dir.path() / "x.zip";
  zf::write_zip(zip, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  EXPECT_EQ(Reader::open(zip, core::archive::Format::Zip, 3)->size(), 3u);
  EXPECT_THAT(Reader::open(zip, core::archive::Format::Zip, 2),
              testsupport::FailsWith(core::archive::Error::Kind::TooManyEntries));
}

// An entry whose data does not match the size the directory gives fails as WrongSize, not as a damaged archive.
TEST(ArchiveErrors, DataOfTheWrongSizeIsToldApart) {
  testsupport::TempDir dir;
  // The two cases miss in opposite directions: ten bytes of data declared as 11, and ten declared
  // as 9.
  zf::Entry shorter{"short.bin", "0123456789"};
  shorter.declared_size = 11;
  zf::Entry longer{"long.bin", "0123456789", zf::Method::Deflate};
  longer.declared_size = 9;
  for (const zf::Entry& entry : {shorter, longer}) {
    const fs::path zip = dir.path() / (entry.name + ".zip");
    zf::write_zip(zip, {entry});
    auto reader = Reader::open(zip);
    ASSERT_TRUE(reader) << entry.name;
    // The callback accepts every piece, so the error can come only from the reader's own check of
    // the size. Opening has succeeded by then: the mismatch is found while the data is read.
    auto streamed = reader->stream(0, [](std::span<const char>) -> std::expected<void, std::error_code> { return {}; });
    EXPECT_THAT(streamed, testsupport::FailsWith(core::archive::Error::Kind::WrongSize)) << entry.name;
  }
}

// With one entry, index 0 is the only valid one. The cases are the first index past the end, one
// far beyond it, and -1 converted to the largest size_t, which a check that adds one to the index
// would wrap to zero.
TEST(ArchiveErrors, AnIndexOutOfRangeIsAnErrorValue) {
  testsupport::TempDir dir;
  const fs::path zip = dir.path() / "x.zip";
  zf::write_zip(zip, {{"a.txt", "a"}});
  auto reader = Reader::open(zip);
  ASSERT_TRUE(reader);
  for (const std::size_t index : {std::size_t{1}, std::size_t{1000}, static_cast<std::size_t>(-1)}) {
    EXPECT_THAT(reader->read(index), testsupport::FailsWith(core::archive::Error::Kind::Format));
    auto streamed = reader->stream(index, [](std::span<const char>) -> std::expected<void, std::error_code> { return {}; });
    EXPECT_THAT(streamed, testsupport::FailsWith(core::archive::Error::Kind::Format));
  }
  // The refused indexes must leave the reader able to serve a valid one.
  EXPECT_EQ(reader->read(0).value(), "a");
}

}  // namespace
