// Data cleanup: only with an active session, only the three named folders, links never followed, the accounts
// cleared while everything else in the store stays, and a running game stopped before its files go.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "src/cleanup/cleanup.hpp"
#include "src/db/db_bodies.hpp"
#include "tests/src/tray/app_fakes.hpp"

namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Runs the cleanup command through a Dispatcher, with the session check, the launch stop and the
// roaming folder replaced by callbacks that the fixture controls. A typical test writes files
// below the targets, calls cleanup(), then compares the reply, the disk and the accounts.
// install() wires a set of dependencies and makes a new dispatcher, so a test that changes them
// calls it again before the command. The launch stop also records which targets still exist, which
// lets the tests check the order of the steps.
void write_file(const fs::path& path, std::string_view text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Makes one file impossible to delete for the lifetime of the object: a read-only parent folder for an
// ordinary user, the immutable flag for root (who ignores permissions).
class Undeletable {
 public:
  // The file must already exist. An object that could not lock it stays inactive, and its
  // destructor then changes nothing.
  explicit Undeletable(fs::path file) : file_(std::move(file)) {
    if (::geteuid() != 0) {
      // Deleting a file needs write permission on its folder, not on the file. Read and execute
      // stay, so the folder can still be listed and entered.
      fs::permissions(file_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
      active_ = true;
      return;
    }
    const int fd = ::open(file_.c_str(), O_RDONLY);
    if (fd < 0) return;
    int flags = 0;
    // Setting the flags replaces the whole set, so the present ones are read first and the
    // immutable bit is added to them.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      active_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
  }
  // Undoes the lock so that the file can be deleted again. A test's local object ends before the
  // fixture's members, so this happens before `roaming` is destroyed.
  ~Undeletable() {
    if (!active_) return;
    if (::geteuid() != 0) {
      fs::permissions(file_.parent_path(), fs::perms::owner_all);
      return;
    }
    const int fd = ::open(file_.c_str(), O_RDONLY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  // False where the file system refuses the flag; a test must then skip, as the file would simply
  // be deleted.
  bool active() const { return active_; }

 private:
  fs::path file_;
  bool active_ = false;
};

class CleanupTest : public ::testing::Test {
 protected:
  CleanupTest() {
    // Calls carry only the app handle, so the store has to be managed there for the command bodies
    // to find it.
    app->states().manage(store.state);
    {
      auto guard = core::lock_or_recover(*store.state);
      app::store::create_account(*guard, Json{{"username", "Steve"}, {"accessToken", "secret-a"}});
      app::store::create_account(*guard, Json{{"username", "Alex"}});
      // This entry and the configuration value below must survive a cleanup; the two accounts
      // above must not.
      app::store::set_auth_value(*guard, "microsoft_refresh", "token-r", "microsoft", std::nullopt);
      app::store::set_config_value(*guard, "close_behavior", "minimize", std::nullopt);
    }
    // Lets a test ask the store commands through the same dispatcher after a cleanup.
    app::add_store_bodies(bodies.store);
    install(default_deps());
  }

  // The callbacks read the fixture's flags when they are called, so a test can change
  // session_active or launches_stop after install(). app_data_folder is not set here, and the
  // cache is still expected beside the store file.
  app::CleanupDeps default_deps() {
    app::CleanupDeps deps;
    deps.require_session = [this](app::AppHandle&) -> std::optional<app::CommandError> {
      if (session_active) return std::nullopt;
      return app::session_required();
    };
    deps.stop_launches = [this](app::AppHandle&) -> core::Task<bool> {
      std::vector<bool> present;
      // symlink_status looks at the entry itself, so a link counts as present whatever it points
      // at.
      for (const auto& t : targets()) present.push_back(fs::exists(fs::symlink_status(t)));
      stops.push_back(present);
      co_return launches_stop;
    };
    deps.roaming_folder = [this]() -> std::expected<fs::path, std::string> { return roaming.path(); };
    return deps;
  }

  void install(app::CleanupDeps deps) {
    app::add_cleanup_bodies(bodies.cleanup, std::move(deps));
    dispatcher = std::make_unique<app::Dispatcher>(bodies);
  }

  // The order matters: the reply lists deleted paths in it, and the tests use the indexes 0 and 1
  // for the roaming folders and 2 for the cache.
  std::vector<fs::path> targets() const {
    return {roaming / ".AmbervaleMC Launcher", roaming / "AmbervaleMC Launcher", store.path.parent_path() / "cache"};
  }

  Json cleanup() { return db("cleanup_data"); }

  // An asynchronous command, answered from the runtime.
  Json db(const std::string& command, const std::string& arguments = "{}") {
    std::promise<app::CallReply> answer;
    app::Call call;
    call.command = command;
    call.arguments = app::CallArguments::json_text(arguments);
    call.app = app;
    // Captures the local promise by reference; db() stays in this frame until future.get() has the
    // answer, which turns the asynchronous reply into a return value.
    call.reply = [&answer](app::CallReply r) { answer.set_value(std::move(r)); };
    EXPECT_TRUE(dispatcher->invoke_handler(std::move(call)));
    auto future = answer.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return Json::parse(future.get().json);
  }

  // Counts the accounts in memory; store.on_disk() gives the saved ones.
  std::size_t accounts() {
    auto guard = core::lock_or_recover(*store.state);
    return guard->data.userAccounts.size();
  }

  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  TestStore store;
  TempDir roaming;
  bool session_active = true;
  bool launches_stop = true;  // what the launch stop answers
  // One row for each stop request, with one flag per target in the order of targets().
  std::vector<std::vector<bool>> stops;
  app::CommandBodies bodies;
  // Declared last and so destroyed first, while the state that the callbacks reach through `this`
  // still exists.
  std::unique_ptr<app::Dispatcher> dispatcher;
};

TEST_F(CleanupTest, WithoutASessionNothingIsDeletedAndTheSessionReplyIsGiven) {
  for (const auto& t : targets()) write_file(t / "keep.txt");
  const Json expected = {{"success", false},
                         {"error", "Authentification Microsoft requise - reconnectez-vous avec Microsoft"},
                         {"code", "SESSION_REQUIRED"},
                         {"deletedPaths", Json::array()}};
  session_active = false;
  EXPECT_EQ(cleanup(), expected);

  // Until the backend provides the session check, no session is ever active.
  app::CleanupDeps unwired = default_deps();
  // An unset check counts as no session, so the command refuses instead of going ahead.
  unwired.require_session = nullptr;
  install(std::move(unwired));
  EXPECT_EQ(cleanup(), expected);

  for (const auto& t : targets()) EXPECT_TRUE(fs::exists(t / "keep.txt")) << t;
  EXPECT_EQ(accounts(), 2u);
  EXPECT_EQ(store.on_disk().userAccounts.size(), 2u);
  EXPECT_TRUE(stops.empty()) << "a running game is left alone";
}

TEST_F(CleanupTest, WithNothingPresentTheAccountsAreStillClearedAndTheRestStays) {
  const auto before = store.on_disk();
  EXPECT_EQ(cleanup(), Json({{"success", true}, {"deletedPaths", Json::array()}}));

  const auto after = store.on_disk();
  EXPECT_TRUE(after.userAccounts.empty());
  // Two accounts were created, which left the counter at 3. Clearing them does not wind it back,
  // so their ids are not handed out again.
  EXPECT_EQ(after.metadata.nextUserAccountId, 3u);
  EXPECT_EQ(after.userSettings, before.userSettings);
  EXPECT_EQ(after.appConfig, before.appConfig);
  EXPECT_EQ(after.authData, before.authData);

  // Asks through the commands as well, so the state in memory has to agree with the file.
  EXPECT_EQ(db("db_get_accounts"), Json({{"success", true}, {"data", Json::array()}}));
  EXPECT_EQ(db("db_get_auth_data", with_payload(R"("microsoft_refresh")")),
            Json({{"success", true}, {"data", "token-r"}}));
}

TEST_F(CleanupTest, OnlyThePresentTargetsAreRemovedAndListedInTargetOrder) {
  write_file(roaming / "AmbervaleMC Launcher" / "versions" / "1.21" / "client.jar");
  write_file(roaming / "unrelated" / "file.txt");
  // Shares its beginning with a target's name, so matching by prefix would delete it.
  write_file(roaming / "AmbervaleMC Launcher.bak" / "file.txt");
  write_file(store.path.parent_path() / "other" / "file.txt");
  EXPECT_EQ(cleanup(), Json({{"success", true}, {"deletedPaths", {(roaming / "AmbervaleMC Launcher").string()}}}));
  EXPECT_FALSE(fs::exists(roaming / "AmbervaleMC Launcher"));
  EXPECT_TRUE(fs::exists(roaming / "unrelated" / "file.txt"));
  EXPECT_TRUE(fs::exists(roaming / "AmbervaleMC Launcher.bak" / "file.txt"));
  EXPECT_TRUE(fs::exists(store.path.parent_path() / "other" / "file.txt"));
  // The store file lies in the same folder as the cache target, which must go without it.
  EXPECT_TRUE(fs::exists(store.path));

  // Second round with all three targets present. JSON arrays compare in order, so the reply must
  // follow targets().
  for (const auto& t : targets()) write_file(t / "deep" / "er" / "file.bin");
  Json listed = Json::array();
  for (const auto& t : targets()) listed.push_back(t.string());
  EXPECT_EQ(cleanup(), Json({{"success", true}, {"deletedPaths", listed}}));
  for (const auto& t : targets()) EXPECT_FALSE(fs::exists(t)) << t;
}

TEST_F(CleanupTest, LinksAreRemovedWithoutTouchingWhatTheyPointAt) {
  TempDir elsewhere;
  write_file(elsewhere / "precious" / "world.dat");
  write_file(elsewhere / "note.txt");
  // The game data folder itself is a link to another disk; inside the cache a link points out too.
  fs::create_directory_symlink(elsewhere / "precious", roaming / "AmbervaleMC Launcher");
  write_file(targets()[2] / "inside.txt");
  fs::create_symlink(elsewhere / "note.txt", targets()[2] / "link-to-note");
  fs::create_directory_symlink(elsewhere.path(), targets()[2] / "link-to-folder");

  // The first target was never created and is not listed, while the linked game folder counts as
  // deleted although only the link goes.
  EXPECT_EQ(cleanup(), Json({{"success", true},
                             {"deletedPaths", {(roaming / "AmbervaleMC Launcher").string(), targets()[2].string()}}}));
  EXPECT_TRUE(fs::exists(elsewhere / "precious" / "world.dat"));
  EXPECT_TRUE(fs::exists(elsewhere / "note.txt"));
  // Checks the link itself without following it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(roaming / "AmbervaleMC Launcher")));
}

TEST_F(CleanupTest, AFolderThatCannotGoIsLeftOutAndTheRestGoesOn) {
  write_file(targets()[0] / "a.txt");
  write_file(targets()[1] / "locked" / "in-use.jar");
  write_file(targets()[1] / "loose.txt");
  write_file(targets()[2] / "c.txt");
  // Made after the files, because an ordinary user cannot add any to the folder once it is
  // read-only. The locked file sits one level down, so the failure comes from inside the target.
  Undeletable locked(targets()[1] / "locked" / "in-use.jar");
  if (!locked.active()) GTEST_SKIP() << "this file system cannot make a file undeletable";

  // The reply is still a success: the missing second path is the only sign of the failure, and the
  // third target is handled after it.
  EXPECT_EQ(cleanup(), Json({{"success", true}, {"deletedPaths", {targets()[0].string(), targets()[2].string()}}}));
  EXPECT_TRUE(fs::exists(targets()[1] / "locked" / "in-use.jar"));
  EXPECT_EQ(accounts(), 0u);
}

TEST_F(CleanupTest, ARunningGameIsStoppedBeforeItsFilesGo) {
  for (const auto& t : targets()) write_file(t / "f");
  cleanup();
  // A single stop request that found all three targets in place, so nothing had been deleted
  // before it.
  EXPECT_EQ(stops, (std::vector<std::vector<bool>>{{true, true, true}}));
}

TEST_F(CleanupTest, ALaunchThatDoesNotStopInTimeFailsTheCommandAndNothingGoes) {
  for (const auto& t : targets()) write_file(t / "f");
  // The stop answers false, and the command must give up before touching files or accounts.
  launches_stop = false;
  EXPECT_EQ(cleanup(), Json({{"success", false},
                             {"error", std::string(app::kLaunchStillRunning)},
                             {"deletedPaths", Json::array()}}));
  for (const auto& t : targets()) EXPECT_TRUE(fs::exists(t / "f")) << t;
  EXPECT_EQ(accounts(), 2u);
}

TEST_F(CleanupTest, AnUnresolvableFolderChangesNothing) {
  write_file(targets()[1] / "f");
  // Each round breaks one of the two folder lookups and leaves the other at its default; the
  // lookup's own error text becomes the reply's error.
  for (int which = 0; which < 2; ++which) {
    app::CleanupDeps deps = default_deps();
    auto unknown = []() -> std::expected<fs::path, std::string> { return std::unexpected(std::string("unknown path")); };
    if (which == 0) deps.roaming_folder = unknown;
    else deps.app_data_folder = unknown;
    install(std::move(deps));
    EXPECT_EQ(cleanup(), Json({{"success", false}, {"error", "unknown path"}, {"deletedPaths", Json::array()}}));
  }
  EXPECT_TRUE(fs::exists(targets()[1] / "f"));
  EXPECT_EQ(accounts(), 2u);
  // The folders are resolved before the stop is requested, so a bad path does not end a running
  // game.
  EXPECT_TRUE(stops.empty());
}

TEST_F(CleanupTest, PathsThatAreNotUtf8AreListedWithReplacementCharacters) {
  // The byte FF never occurs in valid UTF-8, so this name cannot go into a JSON reply as it is.
  const fs::path odd = roaming / std::string("r\xFFz");
  fs::create_directories(odd);
  app::CleanupDeps deps = default_deps();
  deps.roaming_folder = [odd]() -> std::expected<fs::path, std::string> { return odd; };
  install(std::move(deps));
  write_file(odd / "AmbervaleMC Launcher" / "f");

  const Json reply = cleanup();
  ASSERT_EQ(reply["deletedPaths"].size(), 1u);
  // EF BF BD is U+FFFD, the replacement character, standing for the single bad byte. Only the
  // listed text changes: the deletion checked below used the real name.
  EXPECT_EQ(reply["deletedPaths"][0], (roaming / "r\xEF\xBF\xBDz" / "AmbervaleMC Launcher").string());
  EXPECT_FALSE(fs::exists(odd / "AmbervaleMC Launcher"));
}

}  // namespace
