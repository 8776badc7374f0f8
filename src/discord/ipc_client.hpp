#pragma once
// The launcher's client of the Discord client's local protocol, for Rich Presence: it connects under an
// application id, sets the activity shown on the player's profile, clears it and says goodbye.
//
// The protocol is a stream of frames: a 32-bit little-endian opcode, a 32-bit little-endian length and that many
// bytes of UTF-8 JSON. Opcode 0 is the handshake ({"v":1,"client_id":"<id>"}), answered by a READY dispatch; 1 a
// command and its answer (SET_ACTIVITY with the process id and the activity, or without an activity to clear it;
// the answer carries the command's nonce); 2 closes; 3 is a ping that opcode 4 answers with the same body.
//
//     auto client = app::discord::DiscordIpcClient::create(presence_id, platform::discord::system_ipc_connector());
//     if (client && client->connect()) client->set_activity(activity);
//
// Every exchange is bounded: connecting, each write and each awaited answer by the client's time-out (2 s); a
// Discord client that never answers is a failure like any other. Every failure ends the connection (a frame longer
// than 64 KiB, a body that is not a JSON object, a close or an ERROR answer from the other side, a transport
// failure); connect() opens a new one. Not thread-safe: its owner serialises the calls.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "platform/discord/ipc_transport.hpp"

namespace app::discord {

struct ActivityButton {
  std::string label;
  std::string url;
  bool operator==(const ActivityButton&) const = default;
};

// The fields of an activity that the launcher fills.
struct Activity {
  std::string details;
  std::string state;
  std::optional<std::int64_t> start_ms;  // milliseconds since the Unix epoch
  std::string large_image;
  std::string large_text;
  std::optional<std::string> small_image;
  std::optional<std::string> small_text;
  std::vector<ActivityButton> buttons;  // none: the field is left out
  bool operator==(const Activity&) const = default;
};

// The activity as the protocol carries it: details, state, timestamps.start, assets, buttons.
core::json::OrderedJson activity_json(const Activity& activity);

enum class Opcode : std::uint32_t { Handshake = 0, Frame = 1, Close = 2, Ping = 3, Pong = 4 };

// The largest frame body accepted.
inline constexpr std::size_t kMaxFrameBytes = 64 * 1024;

// The bytes of one frame.
std::vector<std::uint8_t> encode_frame(Opcode op, std::string_view body);

// Why a call of the client failed. `message` is the text the log shows (French, as the client always wrote it).
struct IpcError {
  enum class Kind {
    InvalidClientId,  // the application id is not made of decimal digits
    NoConnector,      // the client was given no way to reach Discord
    NotConnected,     // no connection is open
    Transport,        // the connection could not be opened, written or read in time (the transport's text)
    Closed,           // Discord ended the connection: end of stream, or a close frame (with its reason)
    BadFrame,         // a frame of an unknown opcode, longer than kMaxFrameBytes, or not a JSON object
    Refused,          // Discord answered with an ERROR event (with its reason)
  };
  Kind kind = Kind::Transport;
  std::string message;

  bool operator==(const IpcError&) const = default;
};

inline constexpr std::chrono::milliseconds kIpcTimeout{2000};

class DiscordIpcClient {
 public:
  // A client for the application `client_id` (decimal digits; anything else fails). Connects nowhere yet.
  static std::expected<DiscordIpcClient, IpcError> create(std::string client_id,
                                                          platform::discord::IpcConnector connector,
                                                          std::chrono::milliseconds timeout = kIpcTimeout);

  DiscordIpcClient(DiscordIpcClient&&) noexcept;
  DiscordIpcClient& operator=(DiscordIpcClient&&) noexcept;
  ~DiscordIpcClient();

  // Opens a connection and shakes hands (any earlier connection is dropped first).
  std::expected<void, IpcError> connect();
  bool is_open() const { return transport_ != nullptr; }

  // Sends the activity and waits for its answer; an ERROR answer is a failure.
  std::expected<void, IpcError> set_activity(const Activity& activity);
  // Sends the command that clears the activity; does not wait for its answer.
  std::expected<void, IpcError> clear_activity();
  // Says goodbye (opcode 2) and drops the connection; nothing to do when none is open.
  std::expected<void, IpcError> close();

 private:
  DiscordIpcClient(std::string client_id, platform::discord::IpcConnector connector, std::chrono::milliseconds timeout);

  struct Frame {
    Opcode op = Opcode::Frame;
    core::json::Json body;
  };

  platform::discord::Deadline deadline() const;
  std::expected<void, IpcError> write_frame(Opcode op, std::string_view body, platform::discord::Deadline deadline);
  std::expected<Frame, IpcError> read_frame(platform::discord::Deadline deadline);
  std::expected<void, IpcError> read_exact(std::uint8_t* into, std::size_t size,
                                           platform::discord::Deadline deadline);
  // Reads frames until one of opcode 1 for which `is_answer` holds, answering pings on the way. A close from the
  // other side, a time-out or a transport failure is a failure.
  template <class Pred>
  std::expected<core::json::Json, IpcError> await_answer(Pred is_answer, platform::discord::Deadline deadline);
  // Any failure ends the connection.
  template <class T>
  std::expected<T, IpcError> fail(IpcError::Kind kind, std::string why);

  std::string client_id_;
  platform::discord::IpcConnector connector_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<platform::discord::IpcTransport> transport_;
};

}  // namespace app::discord
