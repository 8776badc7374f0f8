#pragma once
// Listening sockets of the loopback fakes.
//
// A download batch opens up to thirty connections in the same instant. With a short accept queue the kernel
// drops the SYNs that do not fit and the client sends them again a second later, so a run that takes one
// second can take fifty. The HTTP library listens with a backlog of 5; every fake that takes parallel clients
// listens with kListenBacklog instead.
//
//     httplib::Server server;
//     const int port = testsupport::bind_loopback(server);   // 127.0.0.1, port chosen by the system
//     std::thread([&] { server.listen_after_bind(); });

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

inline constexpr int kListenBacklog = 1024;

// Whether a fake may listen on `port`. The backend connection counts a transport failure whose text contains "429"
// as a rate limit, and that text carries the request's address: a fake on port 34290 would turn a test's "no
// answer" into "too many requests".
inline bool usable_fake_port(int port) { return std::to_string(port).find("429") == std::string::npos; }

// A TCP socket bound to 127.0.0.1 on a usable port the system picks (with SO_REUSEPORT when `shared`, so that a
// server with that option can bind the same port while this socket still holds it), or -1. Unusable picks are held
// until a usable one comes, so that the system does not hand them out again, then closed.
inline int bind_usable_loopback_socket(bool shared) {
  std::vector<int> passed_over;
  int found = -1;
  for (int attempt = 0; attempt < 64 && found < 0; ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    int yes = 1;
    if (shared) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd);
      break;
    }
    if (usable_fake_port(ntohs(address.sin_port))) {
      found = fd;
    } else {
      passed_over.push_back(fd);
    }
  }
  for (const int fd : passed_over) ::close(fd);
  return found;
}

// The port `fd` is bound to, or -1.
inline int bound_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return -1;
  return ntohs(address.sin_port);
}

// Binds `server` to 127.0.0.1 (on `port`, or on one the system picks when it is 0) with the library's usual
// socket options and widens the accept queue of the bound socket. Any socket options set on the server before
// are replaced. Returns the bound port, or -1 when binding failed.
template <class Server>
int bind_loopback(Server& server, int port = 0) {
  auto listening = std::make_shared<int>(-1);
  server.set_socket_options([listening](socket_t sock) {
    httplib::default_socket_options(sock);
    *listening = sock;
  });
  int bound = -1;
  if (port == 0) {
    // The library's sockets take SO_REUSEPORT, so the server binds the port the placeholder holds; the
    // placeholder never listens, so every connection goes to the server.
    const int placeholder = bind_usable_loopback_socket(true);
    if (placeholder < 0) return -1;
    const int chosen = bound_port(placeholder);
    if (chosen > 0 && server.bind_to_port("127.0.0.1", chosen)) bound = chosen;
    ::close(placeholder);
  } else if (server.bind_to_port("127.0.0.1", port)) {
    bound = port;
  }
  if (bound <= 0) return -1;
  // Calling listen() again on a listening socket only changes the length of its queue.
  if (*listening >= 0) ::listen(*listening, kListenBacklog);
  return bound;
}

}  // namespace testsupport
