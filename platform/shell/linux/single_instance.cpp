/*
 * Lets one process per folder run as the first instance and passes later launches to it. An flock
 * on a lock file decides who is first; the winner binds a Unix socket beside it and gets a Guard
 * that owns both. A loser connects to that socket, sends its arguments and working directory as
 * length-prefixed JSON and waits for a one-byte acknowledgement. The Guard answers connections one
 * at a time on its own thread, started by listen; a launch that arrives earlier waits in the
 * socket's backlog.
 */
#include "platform/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/posix/unique_fd.hpp"

namespace platform::shell {

namespace {

namespace fs = std::filesystem;

// 1 << 20 is 1048576 bytes; the receiver compares the announced length with it before allocating
// the buffer.
constexpr std::uint32_t kMaxMessageBytes = 1u << 20;
constexpr char kAck = 'k';

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// The folder holding the lock and the socket, created owner-only and checked to be the user's own real folder.
std::expected<fs::path, std::string> private_folder(const SingleInstanceOptions& options) {
  fs::path folder;
  // An explicit runtime_dir wins, then an absolute XDG_RUNTIME_DIR. The fallback in /tmp is shared
  // between users, so the uid goes into the name: identifier "app" and uid 1000 give "app-1000".
  if (!options.runtime_dir.empty()) {
    folder = options.runtime_dir / options.identifier;
  } else if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    folder = fs::path(xdg) / options.identifier;
  } else {
    folder = fs::path("/tmp") / (options.identifier + "-" + std::to_string(::getuid()));
  }
  // mkdir creates just the last component, so the parent must exist. A folder that is already
  // there is accepted here and judged by the checks below.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text(folder.c_str(), errno));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link in the folder's place fails the S_ISDIR test.
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(errno_text(folder.c_str(), errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(folder.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return std::unexpected(folder.string() + " belongs to another user");
  // 077 masks the group and other bits: mode 0700 passes, while 0750 leaves 050 and is refused.
  if ((st.st_mode & 077) != 0) return std::unexpected(folder.string() + " is open to other users");
  return folder;
}

std::expected<sockaddr_un, std::string> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The terminating zero must fit too, hence >=: with the 108 bytes Linux gives sun_path, the
  // longest path has 107 characters.
  if (text.size() >= sizeof(addr.sun_path)) return std::unexpected(text + ": socket path too long");
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const char*>(data);
  while (size > 0) {
    // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would by default end the
    // process.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, void* data, std::size_t size) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::recv(fd, p, size, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the peer closed before `size` bytes had come; an expired receive timeout arrives
    // here as a negative result.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  // 1500 ms becomes 1 s and 500000 us. The limit applies to each single send or receive, not to a
  // whole message.
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

class Guard final : public SingleInstance {
 public:
  Guard(UniqueFd lock, UniqueFd listener, fs::path socket_path)
      : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  ~Guard() override {
    // The write makes wake_ readable, which ends the poll in serve; the join then waits for a
    // launch still being handled, its callback included.
    if (wake_.valid()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] const auto n = ::write(wake_.get(), &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    // The socket goes while lock_ is still held, so the path unlinked next cannot yet belong to a
    // successor.
    listener_.reset();
    ::unlink(socket_path_.c_str());
    // Closing the lock file releases the lock.
  }

  // A repeated call leaves the first callback in place. The callback runs on the serving thread,
  // not on the caller's.
  void listen(std::function<void(SecondLaunch)> on_second) override {
    if (thread_.joinable()) return;
    thread_ = std::thread([this, cb = std::move(on_second)] {
      ::pthread_setname_np(::pthread_self(), "corv-instance");
      serve(cb);
    });
  }

 private:
  void serve(const std::function<void(SecondLaunch)>& on_second) {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before the listener, so shutdown wins over a connection that is already waiting.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer.valid()) continue;
      handle(peer.get(), on_second);
    }
  }

  static void handle(int fd, const std::function<void(SecondLaunch)>& on_second) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return;
    // Connections are served in turn, so a silent peer would otherwise hold up later launches and
    // the destructor's join.
    set_timeouts(fd, std::chrono::seconds(2));
    unsigned char header[4];
    if (!read_all(fd, header, sizeof header)) return;
    // The length is big-endian, as hand_over writes it: bytes 0, 0, 1, 2 give 258.
    const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                               (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
    if (size > kMaxMessageBytes) return;
    std::string text(size, '\0');
    if (!read_all(fd, text.data(), text.size())) return;
    // With exceptions off, malformed JSON yields a discarded value that is not an object; the
    // callback then gets an empty launch.
    const auto message = nlohmann::json::parse(text, nullptr, false);
    SecondLaunch launch;
    if (message.is_object()) {
      if (auto it = message.find("args"); it != message.end() && it->is_array()) {
        for (const auto& a : *it) {
          if (a.is_string()) launch.args.push_back(a.get<std::string>());
        }
      }
      if (auto it = message.find("cwd"); it != message.end() && it->is_string()) launch.cwd = it->get<std::string>();
    }
    if (on_second) on_second(std::move(launch));
    write_all(fd, &kAck, 1);
  }

  // Declared first and so destroyed last: the flock outlives the other members.
  UniqueFd lock_;
  UniqueFd listener_;
  fs::path socket_path_;
  UniqueFd wake_;
  std::thread thread_;
};

// The caller must already hold the flock on `lock`. On failure the descriptor closes with this
// parameter, which lets another start become the first.
std::expected<std::unique_ptr<SingleInstance>, std::string> become_first(UniqueFd lock, const fs::path& socket_path) {
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return std::unexpected(errno_text("socket", errno));
  // A socket left by an instance that ended without cleaning up: we hold the lock, so it is stale.
  ::unlink(socket_path.c_str());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    return std::unexpected(errno_text(socket_path.c_str(), errno));
  }
  if (::listen(listener.get(), 8) != 0) return std::unexpected(errno_text("listen", errno));
  return std::make_unique<Guard>(std::move(lock), std::move(listener), socket_path);
}

// One attempt to give our launch to the running instance. True once it acknowledged.
bool hand_over(const fs::path& socket_path, const std::string& message) {
  auto addr = socket_address(socket_path);
  if (!addr) return false;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) return false;
  set_timeouts(fd.get(), std::chrono::seconds(5));
  const auto size = static_cast<std::uint32_t>(message.size());
  const unsigned char header[4] = {static_cast<unsigned char>(size >> 24), static_cast<unsigned char>(size >> 16),
                                   static_cast<unsigned char>(size >> 8), static_cast<unsigned char>(size)};
  if (!write_all(fd.get(), header, sizeof header) || !write_all(fd.get(), message.data(), message.size())) return false;
  char ack = 0;
  return read_all(fd.get(), &ack, 1) && ack == kAck;
}

}  // namespace

std::expected<SingleInstanceResult, std::string> acquire_single_instance(const SingleInstanceOptions& options,
                                                                         const std::vector<std::string>& args,
                                                                         const std::string& cwd) {
  auto folder = private_folder(options);
  if (!folder) return std::unexpected(folder.error());
  const fs::path lock_path = *folder / "instance.lock";
  const fs::path socket_path = *folder / "instance.sock";

  // O_CLOEXEC keeps programs started later from inheriting the descriptor, which would hold the
  // flock beyond this process's end.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) return std::unexpected(errno_text(lock_path.c_str(), errno));

  nlohmann::json message = {{"args", args}, {"cwd", cwd}};
  // Arguments need not be valid UTF-8: the replace handler substitutes bad bytes where the default
  // one would throw.
  const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  const auto deadline = std::chrono::steady_clock::now() + options.handover_timeout;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      auto first = become_first(std::move(lock), socket_path);
      if (!first) return std::unexpected(first.error());
      SingleInstanceResult result;
      result.instance = std::move(*first);
      return result;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(errno_text(lock_path.c_str(), errno));
    // The running instance may still be setting up its socket; it may also be ending, in which case the lock
    // comes free and this start becomes the first one.
    if (hand_over(socket_path, text)) {
      SingleInstanceResult result;
      result.handed_over = true;
      return result;
    }
    // Tested after an attempt, so even a zero timeout tries the lock and the handover once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return std::unexpected(std::string("another instance holds ") + lock_path.string() + " but does not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace platform::shell
