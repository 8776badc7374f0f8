/*
 * Starts real children through platform::spawn and checks what reaches them and what comes back:
 * arguments, environment, folder, file mask, signals, descriptors, output and exit codes. Tests
 * that need only the result build a ProcessSpec with piped() and pass it to run(), which spawns,
 * drains both pipes and then waits; tests of termination, notification and failed starts call
 * spawn themselves. Some tests change state of the whole test process, such as the umask, the
 * current folder or the handling of SIGPIPE, and put it back afterwards.
 */
#include "platform/process/process.hpp"
#include "platform/posix/file_mask.hpp"

#include <csignal>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace {

using platform::ProcessSpec;
using platform::Stdio;
using ::testing::HasSubstr;
using ::testing::Not;

// Reads to end of file, which a pipe reaches only when every copy of its write end is closed, so
// this normally blocks until the child ends.
std::string read_all(platform::OwnedFd fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // An interrupted read is not the end of the data, so it is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

ProcessSpec piped(std::string program, std::vector<std::string> arguments) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.arguments = std::move(arguments);
  // A fixed PATH keeps the results independent of the environment the tests run in.
  spec.environment = {"PATH=/usr/bin:/bin"};
  spec.stdout_mode = Stdio::Pipe;
  spec.stderr_mode = Stdio::Pipe;
  return spec;
}

struct Output {
  std::string out;
  std::string err;
  // -1 means that no exit code was obtained.
  int code = -1;
};

// Drains stdout to its end before touching stderr, so a test program must not write more to stderr
// than a pipe holds while its stdout is open. The wait comes last because a child blocked on a
// full pipe would never exit.
Output run(const ProcessSpec& spec) {
  auto child = platform::spawn(spec);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message());
  if (!child) return {};
  Output result;
  result.out = read_all(child->take_stdout());
  result.err = read_all(child->take_stderr());
  auto code = child->wait();
  EXPECT_TRUE(code.has_value());
  result.code = code.value_or(-1);
  return result;
}

// A hang-up or error without POLLIN counts as not readable; a timeout of 0 asks about this moment
// only.
bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN) != 0;
}

void write_script(const std::filesystem::path& path, const std::string& body) {
  // The temporary stream closes at the end of this statement. On Linux, running a file still open
  // for writing can fail with ETXTBSY.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(ChildProcess, ArgumentsArriveOneByOneWithoutAnyShellReading) {
  // printf reuses its format for each further argument, so six arguments give six lines. A shell
  // would have expanded $HOME and * and dropped the empty one.
  const auto result = run(piped("/usr/bin/printf", {"[%s]\n", "two words", "", "quote\"d", "$HOME", "*", "é"}));
  EXPECT_EQ(result.out, "[two words]\n[]\n[quote\"d]\n[$HOME]\n[*]\n[é]\n");
  EXPECT_EQ(result.code, 0);
}

TEST(ChildProcess, ChildrenGetTheUsersFileMaskNotTheProgramsPrivateOne) {
  // Must come before make_created_files_private(): 022 plays the user's mask that the child has to
  // get back.
  const mode_t before = ::umask(022);
  platform::make_created_files_private();
  testsupport::TempDir dir;
  { std::ofstream(dir / "mine") << "x"; }
  EXPECT_EQ(std::filesystem::status(dir / "mine").permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(run(piped("/bin/sh", {"-c", "umask"})).out, "0022\n");
  // umask() can only be read by setting it, so the expected value is also the one set.
  EXPECT_EQ(::umask(077), 077u) << "the program's own mask stays private after the spawn";

  // This value outlives the test, so it is reset to keep 022 from reaching children of later
  // tests.
  platform::detail::g_user_file_mask.store(-1);
  ::umask(before);
}

TEST(ChildProcess, EnvironmentIsExactlyTheGivenOne) {
  auto spec = piped("/usr/bin/env", {});
  spec.environment = {"A=1", "B=two words", "EMPTY="};
  EXPECT_EQ(run(spec).out, "A=1\nB=two words\nEMPTY=\n");
}

TEST(ChildProcess, RunsInTheGivenWorkingDirectory) {
  testsupport::TempDir dir;
  auto spec = piped("/bin/pwd", {"-P"});
  spec.working_directory = dir.path();
  // Both sides resolve symbolic links, since the temporary folder may itself lie behind one.
  EXPECT_EQ(run(spec).out, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(ChildProcess, StandardOutputAndErrorAreSeparatePipes) {
  const auto result = run(piped("/bin/sh", {"-c", "echo out; echo err >&2; echo more"}));
  EXPECT_EQ(result.out, "out\nmore\n");
  EXPECT_EQ(result.err, "err\n");
}

TEST(ChildProcess, ExitCodesMapExitsAndSignals) {
  struct Case {
    const char* script;
    int code;
  };
  // The shell signals itself through $$; SIGTERM is 15, so its row expects 143.
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 7", 7},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      // A kill from elsewhere is not ours: 128 + 9, not 1.
      {"kill -KILL $$", 128 + SIGKILL},
      {"kill -SEGV $$", 128 + SIGSEGV},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(piped("/bin/sh", {"-c", c.script})).code, c.code) << c.script;
  }
}

// W_EXITCODE builds a raw wait status, so no child is needed. `ours` matters for SIGKILL, 1
// against 137, while SIGTERM stays 143 and a plain exit 3 stays 3 even with it set.
TEST(ChildProcess, WaitStatusTable) {
  struct Case {
    int status;
    bool ours;
    int code;
  };
  const Case cases[] = {
      {W_EXITCODE(0, 0), false, 0},           {W_EXITCODE(3, 0), true, 3},
      {W_EXITCODE(0, SIGKILL), true, 1},      {W_EXITCODE(0, SIGKILL), false, 137},
      {W_EXITCODE(0, SIGTERM), true, 143},    {W_EXITCODE(0, SIGABRT), false, 128 + SIGABRT},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::exit_code_from_wait_status(c.status, c.ours), c.code) << c.status << " " << c.ours;
  }
}

TEST(ChildProcess, TerminateEndsTheChildWithCodeOne) {
  auto child = platform::spawn(piped("/bin/sleep", {"600"}));
  ASSERT_TRUE(child.has_value());
  // A value holding nullopt means still running, as opposed to a failed query.
  ASSERT_EQ(child->try_wait().value(), std::nullopt);
  EXPECT_FALSE(readable(child->exit_notify_fd(), 0));

  EXPECT_FALSE(child->terminate());
  EXPECT_TRUE(readable(child->exit_notify_fd(), 30'000));
  // The same code the status table expects for a SIGKILL of ours, not 137.
  EXPECT_EQ(child->wait().value(), 1);
  // Waiting again gives the same code; terminating a reaped child does nothing.
  EXPECT_EQ(child->wait().value(), 1);
  EXPECT_FALSE(child->terminate());
  EXPECT_EQ(read_all(child->take_stdout()), "");
}

TEST(ChildProcess, ExitNotificationFollowsTheEndOfTheChild) {
  auto child = platform::spawn(piped("/bin/sh", {"-c", "exit 4"}));
  ASSERT_TRUE(child.has_value());
  ASSERT_GE(child->exit_notify_fd(), 0);
  EXPECT_TRUE(readable(child->exit_notify_fd(), 30'000));
  // Once the descriptor is readable the code must be there already, so a poll loop never has to
  // block in wait().
  EXPECT_EQ(child->try_wait().value(), std::optional<int>(4));
}

// A program that cannot start is an error of spawn() itself, not an exit code of some child.
TEST(ChildProcess, StartFailuresCarryTheSystemError) {
  testsupport::TempDir dir;
  const auto not_executable = dir / "plain.txt";
  std::ofstream(not_executable) << "data";

  auto missing_program = piped((dir / "no-such-program").string(), {});
  EXPECT_EQ(platform::spawn(missing_program).error(), std::error_code(ENOENT, std::system_category()));

  auto missing_dir = piped("/bin/true", {});
  missing_dir.working_directory = dir / "no-such-folder";
  EXPECT_EQ(platform::spawn(missing_dir).error(), std::error_code(ENOENT, std::system_category()));

  // The file exists but has no execute bit, hence EACCES and not ENOENT.
  EXPECT_EQ(platform::spawn(piped(not_executable.string(), {})).error(),
            std::error_code(EACCES, std::system_category()));

  // Text that cannot cross into a C argument is refused rather than cut short.
  EXPECT_EQ(platform::spawn(piped("/bin/true", {std::string("a\0b", 3)})).error(), std::errc::invalid_argument);
  auto nul_env = piped("/bin/true", {});
  // The explicit length keeps the bytes after the NUL; without it the string would end at "X=a".
  nul_env.environment.push_back(std::string("X=a\0b", 5));
  EXPECT_EQ(platform::spawn(nul_env).error(), std::errc::invalid_argument);
  EXPECT_EQ(platform::spawn(piped("", {})).error(), std::errc::invalid_argument);
}

TEST(ChildProcess, ProgramNamesAndRelativePaths) {
  // A bare name is looked up in the launcher's PATH.
  EXPECT_EQ(run(piped("printf", {"found"})).out, "found");

  // A relative path is the launcher's, not the working directory's.
  testsupport::TempDir here;
  testsupport::TempDir there;
  write_script(here / "tool", "echo here");
  write_script(there / "tool", "echo there");
  const auto saved = std::filesystem::current_path();
  // The current folder belongs to the whole process, so it is restored before the result is
  // checked and before `here` is removed.
  std::filesystem::current_path(here.path());
  auto spec = piped("./tool", {});
  spec.working_directory = there.path();
  const auto result = run(spec);
  std::filesystem::current_path(saved);
  EXPECT_EQ(result.out, "here\n");
}

TEST(ChildProcess, OnlyTheStandardStreamsCrossIntoTheChild) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately inheritable
  // dup2 leaves close-on-exec off on the copy, so 100 would show up in the child unless spawn
  // keeps it out.
  ASSERT_EQ(::dup2(fds[1], 100), 100);
  const auto listing = run(piped("/bin/ls", {"/proc/self/fd"})).out;
  ::close(100);
  ::close(fds[0]);
  ::close(fds[1]);
  // ls opens the folder it lists and so shows a descriptor of its own; the check therefore looks
  // for a part of the listing.
  EXPECT_THAT(listing, HasSubstr("0\n1\n2\n"));
  EXPECT_THAT(listing, Not(HasSubstr("100")));
}

TEST(ChildProcess, ChildStartsWithDefaultSignalDispositions) {
  // An ignored signal stays ignored across exec, so the child would inherit this unless spawn
  // resets it.
  auto* previous = std::signal(SIGPIPE, SIG_IGN);
  const auto status = run(piped("/bin/grep", {"^SigIgn", "/proc/self/status"})).out;
  std::signal(SIGPIPE, previous);
  // glibc's spawn leaves its two internal signals (32, 33) ignored; a new program installs their handlers
  // itself when it needs them. Every ordinary signal must be back to its default.
  ASSERT_THAT(status, ::testing::StartsWith("SigIgn:\t"));
  // The label with its tab is 8 characters long and a hexadecimal mask follows. Signal n is bit n
  // - 1, so SIGPIPE, 13, would show as 0x1000; the check below covers signals 1 to 31.
  const auto ignored = std::stoull(status.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & ((1ULL << 31) - 1), 0U) << status;
}

TEST(ChildProcess, NullStreamsDiscardOutput) {
  auto spec = piped("/bin/sh", {"-c", "echo gone; echo kept >&2"});
  // Only stdout is discarded; stderr stays a pipe to show that the two modes are independent.
  spec.stdout_mode = Stdio::Null;
  auto child = platform::spawn(spec);
  ASSERT_TRUE(child.has_value());
  EXPECT_FALSE(child->take_stdout().valid());
  EXPECT_EQ(read_all(child->take_stderr()), "kept\n");
  EXPECT_EQ(child->wait().value(), 0);
}

}  // namespace
