#pragma once
// The connection to the Discord client running on this machine: a local byte stream that the presence protocol
// (src/discord/ipc_client.hpp) speaks over. This header is the transport's interface; each system has its own way
// to find the Discord client and open the stream.
//
// On Linux the Discord client listens on a Unix stream socket named "discord-ipc-0" to "discord-ipc-9" in the
// first of $XDG_RUNTIME_DIR, $TMPDIR, $TMP, $TEMP and /tmp that holds one, or in the sub-folder that a sandboxed
// install of the client uses below one of them. The first socket that accepts the connection and whose peer runs
// as this user wins (another user's socket in a shared folder such as /tmp is passed over).
//
//     auto connector = platform::discord::system_ipc_connector();
//     auto stream = connector(std::chrono::seconds(2));
//     if (stream) (*stream)->write_all(bytes, std::chrono::steady_clock::now() + std::chrono::seconds(2));
//
// Every operation is bounded: connecting by the time-out it is given, each read and write by its deadline. A
// write to a peer that has gone away fails with an error; it never raises a signal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::discord {

using Deadline = std::chrono::steady_clock::time_point;

// One open connection to the Discord client. Closed when destroyed. Not thread-safe: one user at a time.
class IpcTransport {
 public:
  virtual ~IpcTransport() = default;
  // Writes every byte, or fails (the system's text, or a time-out) once `deadline` has passed.
  virtual std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes, Deadline deadline) = 0;
  // Reads what has arrived, up to `into.size()` bytes, waiting until `deadline` for the first byte; 0 when the
  // peer has closed its side.
  virtual std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> into, Deadline deadline) = 0;
};

// Opens a connection to the Discord client within `timeout`; the error says why none could be opened.
using IpcConnector =
    std::function<std::expected<std::unique_ptr<IpcTransport>, std::string>(std::chrono::milliseconds timeout)>;

// Reads one environment variable (nullopt when unset).
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

struct IpcSearch {
  // Empty: the process environment.
  EnvironmentReader environment;
  // The folder tried after the environment's: /tmp.
  std::filesystem::path last_folder = "/tmp";
};

// The sockets to try, in order: for each folder (the environment's, then `last_folder`; each absolute folder once),
// the folder itself and then the sandboxed installs' sub-folders, "discord-ipc-0" to "discord-ipc-9" in each.
std::vector<std::filesystem::path> discord_ipc_paths(const IpcSearch& search = {});

// Connects to the first of discord_ipc_paths() that accepts a connection from a peer of this user.
IpcConnector system_ipc_connector(IpcSearch search = {});

// This process's id, as the Discord client wants it with an activity.
std::int64_t current_process_id();

}  // namespace platform::discord
