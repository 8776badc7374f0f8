// A save interrupted at a random instant never leaves a store file that fails to read.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/src/store/store_fixture.hpp"

// Kills a separate process at random moments while it saves the store over and over, and checks
// after each kill that the file still reads. start_saver spawns the program and blocks until it
// reports its first finished save. The test then sleeps up to 30 ms, sends SIGKILL, reaps the
// process and parses the file. The same folder serves all 100 rounds, so each saver loads what the
// killed one before it left.
extern char** environ;

namespace app::store {
namespace {

using namespace testing_support;

// Starts the saving loop and returns its pid once its first save is complete; -1 on failure.
pid_t start_saver(const fs::path& store, const fs::path& keys) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe ends are close-on-exec; the duplicate on descriptor 3 is not, so it alone reaches the
  // program.
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  const std::string parent = std::to_string(::getpid());
  std::string program = STORE_SAVE_LOOP;
  std::string store_arg = store.string();
  std::string keys_arg = keys.string();
  std::string parent_arg = parent;
  char* argv[] = {program.data(), store_arg.data(), keys_arg.data(), parent_arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  char byte = 0;
  // Our write end is closed by now, so a child that dies early ends the read with 0 instead of
  // blocking it forever.
  const bool started = rc == 0 && ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  if (!started) {
    if (rc == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    return -1;
  }
  return pid;
}

TEST(StoreCrash, SaverKilledAtRandomNeverLeavesAFileThatFailsToRead) {
  testsupport::TempDir dir;
  const fs::path store = dir / "data" / "ambervale.json";
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 30000);

  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t pid = start_saver(store, dir / "keys");
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver stopped by itself with status " << status;

    const std::string text = read_file(store);
    auto data = read_store_document(text, "0");
    ASSERT_TRUE(data.has_value()) << data.error().message << "\n" << text;
    EXPECT_TRUE(data->appConfig.contains("counter"));
    EXPECT_FALSE(fs::exists(store_backup_path(store)));
  }
}

}  // namespace
}  // namespace app::store
