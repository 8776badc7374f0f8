// The Discord client's local socket on Linux: a Unix stream socket, non-blocking, every wait bounded by poll().

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/discord/ipc_transport.hpp"
#include "platform/posix/unique_fd.hpp"

namespace platform::discord {

namespace {

using Clock = std::chrono::steady_clock;

// The sub-folders of a runtime folder in which sandboxed installs of the Discord client (Flatpak, Snap) put their
// sockets; the folder itself comes first.
constexpr std::string_view kSubFolders[] = {"", "app/com.discordapp.Discord", "app/com.discordapp.DiscordCanary",
                                            "snap.discord", "snap.discord-canary"};
constexpr int kSocketsPerFolder = 10;

// The variables that may name a folder holding the sockets, in the order they are tried.
constexpr const char* kFolderVariables[] = {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"};

std::string system_text(int error) { return std::system_category().message(error); }

// Milliseconds left until `deadline`, for poll(): at least 0.
int millis_left(Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events` or `deadline` has passed. An error text on time-out or failure.
std::expected<void, std::string> wait_ready(int fd, short events, Deadline deadline) {
  while (true) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int ready = ::poll(&p, 1, millis_left(deadline));
    if (ready > 0) return {};
    if (ready == 0) {
      if (Clock::now() >= deadline) return std::unexpected(std::string("delai depasse"));
      continue;  // poll() waits at most a minute at a time
    }
    if (errno != EINTR) return std::unexpected(system_text(errno));
  }
}

class UnixTransport final : public IpcTransport {
 public:
  explicit UnixTransport(UniqueFd fd) : fd_(std::move(fd)) {}

  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes, Deadline deadline) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL: a peer that has gone away is an error here, not a SIGPIPE for the whole program.
      const ssize_t sent = ::send(fd_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent >= 0) {
        done += static_cast<std::size_t>(sent);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_text(errno));
      if (auto ready = wait_ready(fd_.get(), POLLOUT, deadline); !ready) return ready;
    }
    return {};
  }

  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> into, Deadline deadline) override {
    while (true) {
      const ssize_t got = ::recv(fd_.get(), into.data(), into.size(), 0);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(system_text(errno));
      if (auto ready = wait_ready(fd_.get(), POLLIN, deadline); !ready) return std::unexpected(ready.error());
    }
  }

 private:
  UniqueFd fd_;
};

// Connects to one socket path; the peer must run as this process's user.
std::expected<UniqueFd, std::string> connect_one(const std::filesystem::path& path, Deadline deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) return std::unexpected(std::string("chemin trop long"));
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(system_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(system_text(errno));
    if (auto ready = wait_ready(fd.get(), POLLOUT, deadline); !ready) return std::unexpected(ready.error());
    int error = 0;
    socklen_t size = sizeof(error);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return std::unexpected(system_text(errno));
    if (error != 0) return std::unexpected(system_text(error));
  }
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::unexpected(system_text(errno));
  if (peer.uid != ::geteuid())
    return std::unexpected(std::string("le processus a l'ecoute appartient a un autre utilisateur"));
  return fd;
}

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::vector<std::filesystem::path> discord_ipc_paths(const IpcSearch& search) {
  const EnvironmentReader& read = search.environment ? search.environment : EnvironmentReader(&process_environment);
  std::vector<std::filesystem::path> folders;
  std::set<std::filesystem::path> seen;
  const auto add_folder = [&](const std::filesystem::path& folder) {
    if (folder.empty() || !folder.is_absolute()) return;
    auto normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();  // "/tmp/" is "/tmp"
    if (seen.insert(normal).second) folders.push_back(normal);
  };
  for (const char* variable : kFolderVariables) {
    if (auto value = read(variable)) add_folder(*value);
  }
  add_folder(search.last_folder);

  std::vector<std::filesystem::path> paths;
  for (const auto& folder : folders) {
    for (std::string_view sub : kSubFolders) {
      const auto base = sub.empty() ? folder : folder / sub;
      for (int i = 0; i < kSocketsPerFolder; ++i) paths.push_back(base / ("discord-ipc-" + std::to_string(i)));
    }
  }
  return paths;
}

IpcConnector system_ipc_connector(IpcSearch search) {
  return [search = std::move(search)](
             std::chrono::milliseconds timeout) -> std::expected<std::unique_ptr<IpcTransport>, std::string> {
    const Deadline deadline = Clock::now() + timeout;
    std::string last_error = "aucun client Discord a l'ecoute";
    for (const auto& path : discord_ipc_paths(search)) {
      std::error_code ec;
      if (!std::filesystem::is_socket(path, ec)) continue;
      auto fd = connect_one(path, deadline);
      if (fd) return std::make_unique<UnixTransport>(std::move(*fd));
      last_error = fd.error();
      if (Clock::now() >= deadline) break;
    }
    return std::unexpected(last_error);
  };
}

std::int64_t current_process_id() { return static_cast<std::int64_t>(::getpid()); }

}  // namespace platform::discord
