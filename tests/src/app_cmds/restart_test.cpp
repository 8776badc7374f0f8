// Starting the program again: the same executable path, the given arguments, and the file now at that path
// when an update replaced the running one.

#include <gtest/gtest.h>

#include <fstream>

#include "platform/process/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

int run(const std::string& program, std::vector<std::string> arguments) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.arguments = std::move(arguments);
  spec.environment = platform::current_environment();
  auto child = platform::spawn(spec);
  EXPECT_TRUE(child.has_value());
  if (!child) return -1;
  auto code = child->wait();
  return code ? *code : -1;
}

TEST(Restart, TheProgramStartsAgainWithTheGivenArguments) { EXPECT_EQ(run(RESTART_PROBE, {}), 42); }

TEST(Restart, AnUpdateInstalledOverTheRunningProgramIsWhatStarts) {
  testsupport::TempDir dir;
  const auto program = dir / "launcher";
  std::filesystem::copy_file(RESTART_PROBE, program);

  platform::ProcessSpec spec;
  spec.program = program.string();
  spec.arguments = {"wait", dir.path().string()};
  spec.environment = platform::current_environment();
  auto child = platform::spawn(spec);
  ASSERT_TRUE(child.has_value());

  // The "update": a new file renamed over the running program's path.
  const auto update = dir / "launcher.new";
  {
    std::ofstream out(update);
    out << "#!/bin/sh\nexit 77\n";
  }
  std::filesystem::permissions(update, std::filesystem::perms::owner_all);
  std::filesystem::rename(update, program);
  std::ofstream(dir / "go").put('x');

  auto code = child->wait();
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 77);
}

}  // namespace
