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

#include <sys/socket.h>

#include <httplib.h>

#include <memory>

namespace testsupport {

inline constexpr int kListenBacklog = 1024;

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
    bound = server.bind_to_any_port("127.0.0.1");
  } else if (server.bind_to_port("127.0.0.1", port)) {
    bound = port;
  }
  if (bound <= 0) return -1;
  // Calling listen() again on a listening socket only changes the length of its queue.
  if (*listening >= 0) ::listen(*listening, kListenBacklog);
  return bound;
}

}  // namespace testsupport
