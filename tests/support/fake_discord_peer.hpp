#pragma once
// A stand-in for the Discord client's local socket: a Unix stream socket (normally "discord-ipc-0" in a temporary
// folder that a test hands to the launcher as $XDG_RUNTIME_DIR) that speaks the presence protocol's frames, records
// what it receives and answers the way the test asks.
//
//     testsupport::TempDir runtime;
//     testsupport::FakeDiscordPeer peer(runtime / "discord-ipc-0");
//     ASSERT_TRUE(peer.start());
//     ... code under test connects and sets an activity ...
//     EXPECT_EQ(peer.handshakes().at(0)["client_id"], "1234");
//     EXPECT_EQ(peer.activities().back()["details"], "Connexion en cours");
//     peer.set_answer(testsupport::FakeDiscordPeer::Answer::Stall);   // from now on, never answers
//
// Frames received are recorded before they are answered, so a command that got its answer finds its frame
// recorded.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/event_recorder.hpp"

namespace testsupport {

class FakeDiscordPeer {
 public:
  enum class Answer {
    Normal,  // READY to a handshake, the command echoed with its nonce
    Stall,   // reads on, answers nothing
    Error,   // a close frame to a handshake, an ERROR answer to a command
    Drop,    // closes the connection when the next frame arrives
  };

  // One frame received: its opcode and body (JSON null when the body is not JSON).
  struct Received {
    std::uint32_t op = 0;
    nlohmann::json body;
  };

  explicit FakeDiscordPeer(std::filesystem::path socket_path);
  ~FakeDiscordPeer();
  FakeDiscordPeer(const FakeDiscordPeer&) = delete;
  FakeDiscordPeer& operator=(const FakeDiscordPeer&) = delete;

  // Listens at the path (its folder must exist); `mode` is given to the socket file.
  bool start(unsigned mode = 0600);
  // Closes every connection and the socket, and removes the socket file.
  void stop();
  // Ends the open connections now, as a Discord client that quits would; goes on listening.
  void drop_connections();

  void set_handshake_answer(Answer answer) { handshake_answer_ = answer; }
  void set_answer(Answer answer) { answer_ = answer; }
  // Sends a ping before each answer to a command, and answers once the next frame (the pong) has come.
  void ping_before_answers(bool on) { ping_ = on; }
  // Answers the next command with a frame longer than 64 KiB.
  void send_oversized_answer();
  // Answers the next command with this frame as it stands (any opcode, any body bytes).
  void send_raw_answer(std::uint32_t op, std::string body);

  std::vector<Received> received() const { return frames_.snapshot(); }
  // Handshake bodies, in order.
  std::vector<nlohmann::json> handshakes() const;
  // The "activity" of every SET_ACTIVITY received, in order; null for a command that clears the activity.
  std::vector<nlohmann::json> activities() const;
  // Close frames (opcode 2) received.
  std::size_t closes() const;
  // Pong bodies received.
  std::vector<nlohmann::json> pongs() const;
  // Connections accepted so far.
  std::size_t connections() const { return accepted_.size(); }
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return accepted_.wait_for_count(count, timeout);
  }

  // Waits until `count` frames of opcode `op` (and, for opcode 1, SET_ACTIVITY commands) have arrived.
  bool wait_for(std::uint32_t op, std::size_t count,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void accept_loop();
  void serve(int fd);
  bool send_frame(int fd, std::uint32_t op, const std::string& body);

  std::filesystem::path path_;
  int listener_ = -1;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> servers_;
  EventRecorder<int> accepted_;
  std::atomic<Answer> handshake_answer_{Answer::Normal};
  std::atomic<Answer> answer_{Answer::Normal};
  std::atomic<bool> ping_{false};
  std::optional<std::pair<std::uint32_t, std::string>> raw_answer_;  // guarded by mutex_
  std::atomic<bool> stopping_{false};
  EventRecorder<Received> frames_;
};

}  // namespace testsupport
