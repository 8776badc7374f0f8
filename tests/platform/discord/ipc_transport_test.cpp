// Finding the Discord client's socket and talking over it: the folders tried and their order, the first socket
// that answers winning, another user's socket passed over, and bounded, signal-free reads and writes.

#include "platform/discord/ipc_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "tests/support/as_nobody.hpp"
#include "tests/support/fake_discord_peer.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using platform::discord::IpcSearch;
using namespace std::chrono_literals;

IpcSearch search_with(std::map<std::string, std::string> variables, fs::path last_folder) {
  IpcSearch search;
  search.environment = [variables = std::move(variables)](const char* name) -> std::optional<std::string> {
    auto it = variables.find(name);
    if (it == variables.end()) return std::nullopt;
    return it->second;
  };
  search.last_folder = std::move(last_folder);
  return search;
}

// A listening Unix socket at `path`, returned so the caller decides when it goes.
int listen_at(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(DiscordIpcPaths, EachFolderOnceInTheEnvironmentsOrderThenTheLastOneWithTheSandboxedSubFolders) {
  const auto paths = platform::discord::discord_ipc_paths(search_with(
      {{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"TMPDIR", "/tmp/"}, {"TMP", "relative"}, {"TEMP", "/var/tmp"}}, "/tmp"));
  // Three folders (TMPDIR is the last folder, TMP is not absolute), five places in each, ten sockets in each place.
  ASSERT_EQ(paths.size(), 3u * 5u * 10u);
  EXPECT_EQ(paths[0], "/run/user/1000/discord-ipc-0");
  EXPECT_EQ(paths[9], "/run/user/1000/discord-ipc-9");
  EXPECT_EQ(paths[10], "/run/user/1000/app/com.discordapp.Discord/discord-ipc-0");
  EXPECT_EQ(paths[30], "/run/user/1000/snap.discord/discord-ipc-0");
  EXPECT_EQ(paths[50], "/tmp/discord-ipc-0");
  EXPECT_EQ(paths[100], "/var/tmp/discord-ipc-0");
  EXPECT_EQ(paths.back(), "/var/tmp/snap.discord-canary/discord-ipc-9");
}

TEST(DiscordIpcConnect, TheFirstSocketThatAcceptsWinsAndAStaleOneIsPassedOver) {
  testsupport::TempDir runtime;
  testsupport::TempDir empty;
  // A socket file left by a client that has gone: nothing accepts on it.
  const int stale = listen_at(runtime / "discord-ipc-0");
  ASSERT_GE(stale, 0);
  ::close(stale);
  fs::create_directories(runtime / "app/com.discordapp.Discord");
  testsupport::FakeDiscordPeer sandboxed(runtime / "app/com.discordapp.Discord/discord-ipc-0");
  ASSERT_TRUE(sandboxed.start());
  // A later place in the order: never reached.
  fs::create_directories(runtime / "snap.discord");
  testsupport::FakeDiscordPeer later(runtime / "snap.discord/discord-ipc-0");
  ASSERT_TRUE(later.start());

  auto connect =
      platform::discord::system_ipc_connector(search_with({{"XDG_RUNTIME_DIR", runtime.path()}}, empty.path()));
  auto stream = connect(2s);
  ASSERT_TRUE(stream.has_value()) << stream.error();
  const std::string hello("\x03\0\0\0\x02\0\0\0{}", 10);  // a ping frame
  ASSERT_TRUE((*stream)->write_all({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()},
                                   std::chrono::steady_clock::now() + 2s));
  EXPECT_TRUE(sandboxed.wait_for(3, 1));
  EXPECT_EQ(later.connections(), 0u);

  // Nothing anywhere: an error, at once.
  auto none = platform::discord::system_ipc_connector(search_with({}, empty.path()))(2s);
  EXPECT_FALSE(none.has_value());
}

TEST(DiscordIpcConnect, ASocketOfAnotherUserIsPassedOverForOneOfOurOwn) {
  testsupport::TempDir base;
  ::chmod(base.path().c_str(), 0755);
  const fs::path shared = base / "shared";
  const fs::path own = base / "own";
  for (const auto& folder : {shared, own}) {
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 01777);
  }
  // Root's peer in the shared folder, open to everyone.
  testsupport::FakeDiscordPeer foreign(shared / "discord-ipc-0");
  ASSERT_TRUE(foreign.start(0777));

  const std::string outcome = testsupport::as_nobody([&]() -> std::string {
    const int mine = listen_at(own / "discord-ipc-3");
    if (mine < 0) return "no listener of our own";
    auto connect =
        platform::discord::system_ipc_connector(search_with({{"XDG_RUNTIME_DIR", shared}, {"TMPDIR", own}}, own));
    auto stream = connect(2s);
    if (!stream) return "not connected: " + stream.error();
    const int accepted = ::accept4(mine, nullptr, nullptr, SOCK_NONBLOCK);
    return accepted >= 0 ? "own" : "foreign";
  });
  EXPECT_EQ(outcome, "own");
  EXPECT_TRUE(foreign.wait_for_connections(1)) << "tried, and passed over";
  EXPECT_TRUE(foreign.received().empty());
}

TEST(DiscordIpcTransport, AWriteToAPeerThatHasGoneFailsWithoutASignalAndAReadEndsAtItsDeadline) {
  testsupport::TempDir runtime;
  testsupport::TempDir empty;
  testsupport::FakeDiscordPeer peer(runtime / "discord-ipc-0");
  ASSERT_TRUE(peer.start());
  peer.set_handshake_answer(testsupport::FakeDiscordPeer::Answer::Stall);
  auto stream =
      platform::discord::system_ipc_connector(search_with({{"XDG_RUNTIME_DIR", runtime.path()}}, empty.path()))(2s);
  ASSERT_TRUE(stream.has_value()) << stream.error();

  std::uint8_t byte = 0;
  const auto before = std::chrono::steady_clock::now();
  auto read = (*stream)->read_some({&byte, 1}, before + 50ms);
  EXPECT_FALSE(read.has_value()) << "nothing arrives";
  EXPECT_GE(std::chrono::steady_clock::now() - before, 50ms);

  peer.stop();
  // The first write may still be taken by the kernel; by the second the peer's end is known to be gone. A SIGPIPE
  // would end this test program here.
  const std::vector<std::uint8_t> bytes(1024, 'x');
  bool failed = false;
  for (int i = 0; i < 4 && !failed; ++i) {
    failed = !(*stream)->write_all(bytes, std::chrono::steady_clock::now() + 2s).has_value();
  }
  EXPECT_TRUE(failed);
  auto eof = (*stream)->read_some({&byte, 1}, std::chrono::steady_clock::now() + 2s);
  ASSERT_TRUE(eof.has_value());
  EXPECT_EQ(*eof, 0u);
}

}  // namespace
