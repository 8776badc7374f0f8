// Loading the store file with its repair rules, and saving it atomically.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/src/store/store_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace app::store {
namespace {

using namespace testing_support;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;

// Keeps the messages that begin with [store], in their original order, so count checks such as
// messages.size() == 1 are not upset by what other parts log.
std::vector<std::string> store_messages(const testsupport::LogCapture& logs) {
  std::vector<std::string> out;
  for (auto& m : logs.messages()) {
    if (m.starts_with("[store]")) out.push_back(std::move(m));
  }
  return out;
}

// Sets or clears the immutable attribute; false when the file system or the privileges do not allow it.
bool set_immutable(const fs::path& path, bool on) {
  // Read-only is enough for the attribute calls, and it is needed when clearing: a file that is
  // already immutable refuses to be opened for writing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  // The set call replaces the whole flag word, so the current flags are read first and just the
  // immutable bit is changed. Starting from zero would drop other attributes of the file.
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

class StoreFile : public StoreTest {};

// Loading alone must leave the disk as it was, folder included. The first change then creates the
// folder and the file with their owner-only modes.
TEST_F(StoreFile, MissingFileGivesDefaultsSilentlyAndIsCreatedAtTheFirstChange) {
  testsupport::LogCapture logs;
  AppStore store = load();
  EXPECT_EQ(store.data, default_store_data("1735689600"));
  EXPECT_FALSE(store.saves_disabled);
  EXPECT_FALSE(fs::exists(data_dir));
  EXPECT_THAT(store_messages(logs), IsEmpty());

  set_config_value(store, "k", "v", std::nullopt);
  // on_disk() parses the file again, so this equality covers both the write and the round trip
  // through the text form.
  EXPECT_EQ(on_disk(), store.data);
  EXPECT_EQ(mode_of(store_path), 0600U);
  EXPECT_EQ(mode_of(data_dir), 0700U);
  EXPECT_FALSE(fs::exists(store_temporary_path(store_path)));
  EXPECT_THAT(store_messages(logs), IsEmpty());
}

TEST_F(StoreFile, BlankFileLogsOnceAndStaysUntilTheFirstChange) {
  // Unicode white space counts as blank too (no-break space, ideographic space).
  const std::string blank = " \n\t\r\n\xc2\xa0\xe3\x80\x80 ";
  write_file(store_path, blank);
  testsupport::LogCapture logs;
  AppStore store = load();
  EXPECT_THAT(store_messages(logs),
              ElementsAre("[store] fichier vide (" + store_path.string() + ") : store reinitialise"));
  EXPECT_EQ(store.data, default_store_data("1735689600"));
  // The load reports the blank file but does not rewrite it, and makes no backup because there is
  // no content to keep.
  EXPECT_EQ(read_file(store_path), blank);
  EXPECT_FALSE(fs::exists(store_backup_path(store_path)));

  // A patch without members still saves, so an empty object is enough to replace the blank file
  // with a full document.
  update_user_settings(store, core::json::Json::object());
  EXPECT_EQ(on_disk(), store.data);
}

// Unlike a blank file, "{}" is a valid document with its sections missing. They are filled in
// memory without a message, and the two bytes on disk stay until something changes.
TEST_F(StoreFile, EmptyObjectTakesAllDefaultsWithoutLoggingOrWriting) {
  write_file(store_path, "{}");
  testsupport::LogCapture logs;
  AppStore store = load();
  EXPECT_EQ(store.data, default_store_data("1735689600"));
  EXPECT_THAT(store_messages(logs), IsEmpty());
  EXPECT_EQ(read_file(store_path), "{}");
}

TEST_F(StoreFile, UnparseableFileIsKeptAsideAndReplacesAnOlderBackup) {
  const std::string broken = "{\n  \"appConfig\": {\"k\": }\n}";
  write_file(store_path, broken);
  fs::permissions(store_path, fs::perms(0644));  // made wider by hand, or by an older version
  write_file(store_backup_path(store_path), "older backup");
  testsupport::LogCapture logs;
  AppStore store = load();
  // The copy kept aside can hold tokens: owner-only, like the store.
  EXPECT_EQ(fs::status(store_backup_path(store_path)).permissions() & fs::perms::all, fs::perms(0600));

  const auto messages = store_messages(logs);
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_THAT(messages[0], StartsWith("[store] fichier illisible ("));
  EXPECT_THAT(messages[0], HasSubstr("at line 2 column"));
  EXPECT_THAT(messages[0], testing::EndsWith(") : conserve en " + store_backup_path(store_path).string() +
                                             " et store reinitialise"));
  // messages() gives the text from [store] onward, so the ERROR level can be checked only on the
  // full line.
  EXPECT_THAT(logs.lines().at(0), HasSubstr("] [ERROR] [store] fichier illisible"));
  EXPECT_FALSE(fs::exists(store_path));
  EXPECT_EQ(read_file(store_backup_path(store_path)), broken);
  EXPECT_EQ(store.data, default_store_data("1735689600"));
  EXPECT_FALSE(store.saves_disabled);

  // The unreadable file was moved away, so this save creates a new one. The backup must keep the
  // broken bytes through later saves.
  set_config_value(store, "k", "v", std::nullopt);
  EXPECT_EQ(on_disk(), store.data);
  EXPECT_EQ(read_file(store_backup_path(store_path)), broken);
}

TEST_F(StoreFile, FileThatCannotBeReadIsKeptAside) {
  struct Case {
    const char* name;
    // A plain function pointer works here because the lambdas capture nothing; each receives the
    // path as its argument.
    void (*make)(const fs::path&);
  };
  // In the second case C0 A0 is an overlong encoding of an ordinary space. A lenient decoder would
  // see "{}" followed by a blank and accept it, so the test expects the file to be refused.
  const Case cases[] = {
      {"not UTF-8", [](const fs::path& p) { write_file(p, "{\"appConfig\":{\"k\":{\"value\":\"\xff\xfe\"}}}"); }},
      {"overlong UTF-8 outside strings", [](const fs::path& p) { write_file(p, "{}\xc0\xa0"); }},
      // A folder where the file should be: reading it fails as for a file locked or refused to us.
      {"unreadable", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case ends with a saved store file and a backup. Without this cleanup the folder
    // case would fail, since no folder can be created below a regular file.
    fs::remove_all(data_dir);
    c.make(store_path);
    testsupport::LogCapture logs;
    AppStore store = load();
    const auto messages = store_messages(logs);
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_THAT(messages[0], StartsWith("[store] fichier illisible ("));
    EXPECT_FALSE(fs::exists(store_path));
    // In the last case it is a folder that gets renamed, and exists() accepts that as well as a
    // file.
    EXPECT_TRUE(fs::exists(store_backup_path(store_path)));
    EXPECT_FALSE(store.saves_disabled);

    set_config_value(store, "k", "v", std::nullopt);
    EXPECT_EQ(on_disk(), store.data);
  }
}

// When the unreadable file cannot be moved away it is the only copy of its content, so saving is
// switched off for this store and changes live in memory.
TEST_F(StoreFile, FileThatCannotBeKeptAsideIsNeverReplaced) {
  const std::string broken = "{\"appConfig\":";
  write_file(store_path, broken);
  // A folder with content under the backup name makes the rename fail.
  fs::create_directories(store_backup_path(store_path) / "inside");
  testsupport::LogCapture logs;
  AppStore store = load();

  const auto messages = store_messages(logs);
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_THAT(messages[0], StartsWith("[store] fichier illisible ("));
  EXPECT_THAT(messages[1], StartsWith("[store] mise de cote impossible ("));
  EXPECT_THAT(messages[1], HasSubstr("le store ne sera pas enregistre pendant cette session"));
  EXPECT_TRUE(store.saves_disabled);

  // These three operations normally save after their change. With saves_disabled set, none may
  // touch the file or even start a temporary.
  set_config_value(store, "k", "v", std::nullopt);
  set_auth_value(store, "t", "secret", "token", std::nullopt);
  create_account(store, core::json::Json::object());
  EXPECT_EQ(read_file(store_path), broken);
  EXPECT_FALSE(fs::exists(store_temporary_path(store_path)));
  // The changes are still served from memory.
  EXPECT_EQ(get_config_value(store, "k"), "v");
}

TEST_F(StoreFile, LegacyPlainSecretsArePurgedAndSavedDuringLoad) {
  struct Case {
    std::vector<std::string> present;
    std::string listed;
  };
  // The second case names its keys in the opposite order to the expected text, so the logged list
  // must not depend on the order in which they were added.
  const Case cases[] = {
      {{"launcher_token_expires_at"}, R"(["launcher_token_expires_at"])"},
      {{"launcher_token_expires_at", "launcher_token"}, R"(["launcher_token", "launcher_token_expires_at"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listed);
    StoreData d = default_store_data("5");
    d.appConfig["keep"] = ConfigEntry{"kept", std::nullopt, "1", "1"};
    for (const auto& key : c.present) d.appConfig[key] = ConfigEntry{"plain-secret-" + key, std::nullopt, "1", "1"};
    write_file(store_path, write_store_document(d).value());

    testsupport::LogCapture logs;
    AppStore store = load();
    EXPECT_THAT(store_messages(logs), ElementsAre("[store] purge de secrets legacy en clair : " + c.listed));
    // Both planted values begin with "plain-secret", so one search covers them: the message may
    // name the keys but not show their values.
    EXPECT_FALSE(logs.contains("plain-secret"));
    // Nothing has changed the store since load(), so a purged document on disk proves that the
    // load saved it.
    const StoreData saved = on_disk();
    EXPECT_EQ(saved, store.data);
    EXPECT_EQ(saved.appConfig.size(), 1U);
    EXPECT_EQ(saved.appConfig.at("keep").value, "kept");
  }
}

TEST_F(StoreFile, LoadWithoutLegacyKeysWritesNothing) {
  StoreData d = default_store_data("5");
  // This key merely begins like a purged one. It must survive, which shows that the purge compares
  // whole names and not prefixes.
  d.appConfig["launcher_token_x"] = ConfigEntry{"v", std::nullopt, "1", "1"};
  const std::string bytes = write_store_document(d).value();
  write_file(store_path, bytes);
  // The file is dated an hour back so that a rewrite during the load would visibly move its time.
  // With a fresh time, a quick rewrite could fall within the clock's resolution.
  fs::last_write_time(store_path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The time is read back instead of reusing the computed one, because the file system may round
  // it.
  const auto before = fs::last_write_time(store_path);
  AppStore store = load();
  EXPECT_EQ(store.data, d);
  EXPECT_EQ(fs::last_write_time(store_path), before);
}

TEST_F(StoreFile, SaveReplacesALeftoverTemporaryWithoutWritingThroughIt) {
  AppStore store = load();
  // This first save also creates the data folder, which must exist before the link can be placed
  // in it.
  set_config_value(store, "k", "1", std::nullopt);
  // An interrupted save left a temporary behind; here it is even a link to a file outside the store.
  const fs::path outside = dir / "outside.txt";
  write_file(outside, "untouched");
  fs::create_symlink(outside, store_temporary_path(store_path));

  set_config_value(store, "k", "2", std::nullopt);
  EXPECT_EQ(on_disk().appConfig.at("k").value, "2");
  // symlink_status looks at the link itself, so a leftover link would be found even if its target
  // were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(store_temporary_path(store_path))));
  EXPECT_EQ(read_file(outside), "untouched");
}

TEST_F(StoreFile, SaveWhoseRenameIsRefusedKeepsThePreviousDocument) {
  AppStore store = load();
  set_config_value(store, "k", "before", std::nullopt);
  const std::string previous = read_file(store_path);
  // An immutable file cannot be replaced by a rename, while the folder still accepts new files.
  // The temporary is therefore written and the save fails at its last step.
  if (!set_immutable(store_path, true)) GTEST_SKIP() << "the immutable attribute is not available here";
  // ASSERT_EQ can leave the test early, and an immutable file could not be deleted with its
  // folder. The destructor clears the attribute on each way out.
  struct Clear {
    fs::path path;
    ~Clear() { set_immutable(path, false); }
  } clear{store_path};

  testsupport::LogCapture logs;
  set_config_value(store, "k", "after", std::nullopt);
  const auto messages = store_messages(logs);
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_THAT(messages[0], StartsWith("[store] bascule atomique impossible : "));
  EXPECT_FALSE(fs::exists(store_temporary_path(store_path)));
  EXPECT_EQ(read_file(store_path), previous);
  // The change is kept in memory and reaches the file with the next save that succeeds.
  EXPECT_EQ(get_config_value(store, "k"), "after");
  set_immutable(store_path, false);
  set_config_value(store, "other", "x", std::nullopt);
  EXPECT_EQ(on_disk().appConfig.at("k").value, "after");
}

TEST_F(StoreFile, SaveWhoseTemporaryCannotBeWrittenLeavesTheFileAlone) {
  AppStore store = load();
  set_config_value(store, "k", "before", std::nullopt);
  const std::string previous = read_file(store_path);
  // A non-empty folder under the temporary name can be neither opened for writing nor unlinked, so
  // the save fails before it reaches the store file.
  fs::create_directories(store_temporary_path(store_path) / "inside");

  testsupport::LogCapture logs;
  set_config_value(store, "k", "after", std::nullopt);
  const auto messages = store_messages(logs);
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_THAT(messages[0], StartsWith("[store] ecriture temporaire impossible : "));
  EXPECT_EQ(read_file(store_path), previous);
}

TEST_F(StoreFile, SavedFileIsOwnerOnlyAndStartsWithTheSectionsInOrder) {
  StoreData d = default_store_data("5");
  write_file(store_path, write_store_document(d).value());
  // The file is widened first to show that a save does not carry over the mode of the file it
  // replaces.
  fs::permissions(store_path, fs::perms(0644), fs::perm_options::replace);
  AppStore store = load();
  set_auth_value(store, "corv_token", "tok", "token", 5);
  EXPECT_EQ(mode_of(store_path), 0600U);
  const std::string text = read_file(store_path);
  // Each search text includes the opening bracket, so userAccounts is looked for as an array and
  // the other sections as objects.
  const std::size_t positions[] = {text.find("{\"userSettings\":{"), text.find(",\"appConfig\":{"),
                                   text.find(",\"userAccounts\":["), text.find(",\"authData\":{"),
                                   text.find(",\"metadata\":{")};
  EXPECT_EQ(positions[0], 0U);
  for (std::size_t i = 1; i < std::size(positions); ++i) EXPECT_GT(positions[i], positions[i - 1]);
  EXPECT_EQ(text.back(), '}');
}

// The suffix follows the complete name, .json included, and the folder stays the same. A rename
// between these names therefore stays in one directory.
TEST(StoreFilePaths, SideFilesReplaceTheExtension) {
  EXPECT_EQ(store_temporary_path("/d/ambervale.json"), fs::path("/d/ambervale.json.tmp"));
  EXPECT_EQ(store_backup_path("/d/ambervale.json"), fs::path("/d/ambervale.json.corrupt"));
}

}  // namespace
}  // namespace app::store
