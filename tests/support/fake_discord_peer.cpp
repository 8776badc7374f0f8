/*
 * Speaks the answering side of a framed protocol on a Unix socket: eight header bytes, holding
 * opcode and body length, then the body. start() binds the socket and runs accept_loop() on one
 * thread, which gives each connection a serve() thread of its own. That thread records a frame in
 * frames_, then answers by the settings in force at that moment; the query methods work on
 * snapshots of frames_. mutex_ guards the open descriptors, the serving threads and the one-shot
 * raw answer.
 */
#include "tests/support/fake_discord_peer.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace testsupport {

namespace {

// recv() may return only part of what was asked, hence the loop. End of stream and errors both
// give false, even halfway through; a size of zero gives true without reading, so an empty body
// passes.
bool read_exact(int fd, void* into, std::size_t size) {
  auto* p = static_cast<char*>(into);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t got = ::recv(fd, p + done, size - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// Assembled byte by byte, so the host's byte order does not matter: 01 02 00 00 gives 1 + 2 * 256
// = 513.
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void put_le32(std::string& out, std::uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// is_object() is tested first because value() throws on any other JSON type, and a body that did
// not parse is kept as null.
bool is_set_activity(const FakeDiscordPeer::Received& frame) {
  return frame.op == 1 && frame.body.is_object() && frame.body.value("cmd", "") == "SET_ACTIVITY";
}

}  // namespace

FakeDiscordPeer::FakeDiscordPeer(std::filesystem::path socket_path) : path_(std::move(socket_path)) {}

FakeDiscordPeer::~FakeDiscordPeer() { stop(); }

bool FakeDiscordPeer::start(unsigned mode) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path_.native().size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, path_.c_str(), path_.native().size() + 1);
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  // The mode is set before listen(): until then connections are refused, so no client gets in
  // under the default mode.
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::chmod(path_.c_str(), mode) != 0 || ::listen(listener_, 16) != 0) {
    ::close(listener_);
    listener_ = -1;
    return false;
  }
  stopping_ = false;
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void FakeDiscordPeer::stop() {
  if (listener_ < 0) return;
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // The acceptor ends first, so no connection can be added after drop_connections() has gone
  // through the open ones.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listener_);
  listener_ = -1;
  drop_connections();
  // The threads are moved out and joined without the mutex, because serve() needs it for its last
  // step; joining under it would deadlock.
  std::vector<std::thread> servers;
  {
    std::lock_guard lock(mutex_);
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void FakeDiscordPeer::drop_connections() {
  std::lock_guard lock(mutex_);
  // Only shuts down: the blocked recv() in serve() then returns, and that thread closes its own
  // descriptor.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void FakeDiscordPeer::accept_loop() {
  while (!stopping_) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    accepted_.push(fd);
    std::lock_guard lock(mutex_);
    open_.push_back(fd);
    servers_.emplace_back([this, fd] { serve(fd); });
  }
}

bool FakeDiscordPeer::send_frame(int fd, std::uint32_t op, const std::string& body) {
  std::string frame;
  put_le32(frame, op);
  put_le32(frame, static_cast<std::uint32_t>(body.size()));
  frame += body;
  std::size_t done = 0;
  while (done < frame.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE, which
    // would end the test process.
    const ssize_t sent = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    done += static_cast<std::size_t>(sent);
  }
  return true;
}

void FakeDiscordPeer::serve(int fd) {
  using nlohmann::json;
  // Reads and records the next frame; false when the connection has ended.
  const auto next = [&](Received& frame) {
    unsigned char head[8];
    if (!read_exact(fd, head, sizeof(head))) return false;
    std::string body(le32(head + 4), '\0');
    if (!read_exact(fd, body.data(), body.size())) return false;
    frame = Received{le32(head), json::parse(body, nullptr, false)};
    if (frame.body.is_discarded()) frame.body = nullptr;
    frames_.push(frame);
    return true;
  };
  while (true) {
    Received frame;
    if (!next(frame)) break;
    const std::uint32_t op = frame.op;

    // Read anew for each frame, so a changed setting applies from the next frame on, also on open
    // connections. Every opcode but 0 follows answer_.
    const Answer answer = op == 0 ? handshake_answer_.load() : answer_.load();
    if (op == 2) break;
    if (op == 4) continue;
    if (answer == Answer::Drop) break;
    if (answer == Answer::Stall) continue;
    // Failed writes change nothing: the frames the other side sent before it went are still read.
    if (ping_ && op == 1) {
      // The next frame is taken as the pong whatever its opcode; next() records it, but it gets no
      // answer of its own.
      Received pong;
      if (!send_frame(fd, 3, R"({"ping":1})") || !next(pong)) break;
    }
    if (op == 0) {
      if (answer == Answer::Error) {
        send_frame(fd, 2, R"({"code":4000,"message":"Invalid Client ID"})");
        break;
      }
      send_frame(fd, 1,
                 R"({"cmd":"DISPATCH","data":{"v":1,"user":{"id":"1","username":"fake"}},"evt":"READY","nonce":null})");
      continue;
    }
    if (op != 1) continue;
    const json nonce = frame.body.is_object() ? frame.body.value("nonce", json()) : json();
    std::optional<std::pair<std::uint32_t, std::string>> raw;
    {
      // Taken out under the lock, so it serves one command on one connection. Stall and Drop were
      // handled above and leave it waiting; it wins over Error.
      std::lock_guard lock(mutex_);
      raw.swap(raw_answer_);
    }
    if (raw) {
      // dump() brings its own quotes for a string nonce, so the placeholder is written without
      // any.
      std::string body = std::move(raw->second);
      // A command's nonce stands where the test wrote "<nonce>".
      if (const auto at = body.find("<nonce>"); at != std::string::npos) body.replace(at, 7, nonce.dump());
      send_frame(fd, raw->first, body);
      continue;
    }
    json reply;
    if (answer == Answer::Error) {
      reply = {{"cmd", "SET_ACTIVITY"},
               {"data", {{"code", 4000}, {"message", "refused"}}},
               {"evt", "ERROR"},
               {"nonce", nonce}};
    } else {
      // Stays null when the command carries no activity, so the echo then has null data.
      json activity;
      if (frame.body.is_object() && frame.body.contains("args") && frame.body["args"].is_object() &&
          frame.body["args"].contains("activity")) {
        activity = frame.body["args"]["activity"];
      }
      reply = {{"cmd", "SET_ACTIVITY"}, {"data", activity}, {"evt", nullptr}, {"nonce", nonce}};
    }
    send_frame(fd, 1, reply.dump());
  }
  // Removal and close share one lock, so drop_connections() never shuts down a descriptor number
  // that has been closed and reused.
  std::lock_guard lock(mutex_);
  open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  ::close(fd);
}

void FakeDiscordPeer::send_oversized_answer() {
  std::string huge = R"({"cmd":"SET_ACTIVITY","nonce":<nonce>,"pad":")";
  // The padding alone is 65536 bytes, so the text around it takes the body past 64 KiB.
  huge.append(64 * 1024, 'x');
  huge += "\"}";
  send_raw_answer(1, std::move(huge));
}

void FakeDiscordPeer::send_raw_answer(std::uint32_t op, std::string body) {
  std::lock_guard lock(mutex_);
  raw_answer_.emplace(op, std::move(body));
}

std::vector<nlohmann::json> FakeDiscordPeer::handshakes() const {
  std::vector<nlohmann::json> out;
  for (const auto& f : frames_.snapshot()) {
    if (f.op == 0) out.push_back(f.body);
  }
  return out;
}

std::vector<nlohmann::json> FakeDiscordPeer::activities() const {
  std::vector<nlohmann::json> out;
  for (const auto& f : frames_.snapshot()) {
    if (!is_set_activity(f)) continue;
    const auto args = f.body.find("args");
    // A missing activity and an explicit null both come out as null.
    const bool has = args != f.body.end() && args->is_object() && args->contains("activity");
    out.push_back(has ? args->at("activity") : nlohmann::json());
  }
  return out;
}

std::size_t FakeDiscordPeer::closes() const {
  const auto frames = frames_.snapshot();
  return static_cast<std::size_t>(
      std::count_if(frames.begin(), frames.end(), [](const Received& f) { return f.op == 2; }));
}

std::vector<nlohmann::json> FakeDiscordPeer::pongs() const {
  std::vector<nlohmann::json> out;
  for (const auto& f : frames_.snapshot()) {
    if (f.op == 4) out.push_back(f.body);
  }
  return out;
}

bool FakeDiscordPeer::wait_for(std::uint32_t op, std::size_t count, std::chrono::milliseconds timeout) const {
  return frames_.wait_until(
      [&](const std::vector<Received>& frames) {
        return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [&](const Received& f) {
                 // Other commands with opcode 1 are left out: one of those and one SET_ACTIVITY
                 // satisfy a count of 1, not 2.
                 return f.op == op && (op != 1 || is_set_activity(f));
               })) >= count;
      },
      timeout);
}

}  // namespace testsupport
