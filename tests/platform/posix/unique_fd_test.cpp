#include "platform/posix/unique_fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace {

using platform::UniqueFd;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a fresh pipe, each owned by the caller.
std::pair<int, int> raw_pipe() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  return {fds[0], fds[1]};
}

TEST(UniqueFd, ClosesExactlyOnceWhateverPathTheOwnershipTakes) {
  // Destruction closes.
  auto [r1, w1] = raw_pipe();
  { const UniqueFd owner(r1); }
  EXPECT_FALSE(is_open(r1));
  ::close(w1);

  // A move hands the descriptor over without closing it; the source holds nothing.
  auto [r2, w2] = raw_pipe();
  UniqueFd from(r2);
  UniqueFd to(std::move(from));
  EXPECT_FALSE(from.valid());
  EXPECT_EQ(from.get(), -1);
  EXPECT_EQ(to.get(), r2);
  EXPECT_TRUE(is_open(r2));

  // Move-assigning closes what the target held before.
  auto [r3, w3] = raw_pipe();
  UniqueFd other(r3);
  other = std::move(to);
  EXPECT_FALSE(is_open(r3));
  EXPECT_EQ(other.get(), r2);
  EXPECT_TRUE(is_open(r2));

  // Release gives the descriptor up unclosed; reset closes the held one and takes the new one.
  const int released = other.release();
  EXPECT_EQ(released, r2);
  EXPECT_FALSE(other);
  EXPECT_TRUE(is_open(r2));
  other.reset(released);
  EXPECT_TRUE(other);
  other.reset();
  EXPECT_FALSE(is_open(r2));
  EXPECT_FALSE(other.valid());
  ::close(w2);
  ::close(w3);
}

TEST(UniqueFd, CloseReportsItsResultAndLeavesNothingBehind) {
  auto [r, w] = raw_pipe();
  UniqueFd owner(w);
  EXPECT_TRUE(owner.close());
  EXPECT_FALSE(owner.valid());
  EXPECT_FALSE(is_open(w));
  ::close(r);

  // Nothing held: the failure is reported, not hidden.
  UniqueFd empty;
  errno = 0;
  EXPECT_FALSE(empty.close());
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
