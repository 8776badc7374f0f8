// The presence client reading what the Discord client sends: any byte stream from the peer, through the
// handshake, an activity, clearing it and goodbye, over a transport kept in memory. The client must send only
// well-formed frames, answer each ping with that ping's own body, end the connection with every failure, and
// take an activity as set only when the peer answered its nonce.
//
// Input: one byte that cuts the peer's stream into reads of 1 to 256 bytes, then the stream. The text
// "00000000-0000-4000-8000-000000000000" in the stream stands for the nonce of the last command the client
// sent (it is put in place when the command goes out), so inputs can answer a command.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/json/json.hpp"
#include "src/discord/ipc_client.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace fuzz {
namespace {

using core::json::Json;
using platform::discord::Deadline;

constexpr std::string_view kNoncePlaceholder = "00000000-0000-4000-8000-000000000000";

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

struct Frame {
  std::uint32_t op = 0;
  std::string body;
};

// The whole frames at the start of `bytes`, read independently of the client.
std::vector<Frame> frames_of(std::string_view bytes) {
  std::vector<Frame> out;
  while (bytes.size() >= 8) {
    const auto* head = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::uint32_t length = le32(head + 4);
    if (bytes.size() - 8 < length) break;
    out.push_back(Frame{le32(head), std::string(bytes.substr(8, length))});
    bytes.remove_prefix(8 + std::size_t{length});
  }
  return out;
}

// What both ends of the connection saw.
struct Wire {
  std::string from_peer;  // the input, nonces put in place as commands go out
  std::size_t consumed = 0;
  std::size_t read_size = 1;
  std::string from_client;
  std::vector<std::string> answered;  // the nonces put in place of the placeholder
  bool open = false;
};

class MemoryTransport final : public platform::discord::IpcTransport {
 public:
  explicit MemoryTransport(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) { wire_->open = true; }
  ~MemoryTransport() override { wire_->open = false; }

  std::expected<void, std::string> write_all(std::span<const std::uint8_t> bytes, Deadline) override {
    const std::string_view written(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    wire_->from_client.append(written);
    // A command's nonce is what the peer's placeholder stands for from now on.
    const bool command = !bytes.empty() && bytes[0] == 1;
    if (const auto at = written.find("\"nonce\":\""); command && at != std::string_view::npos) {
      const std::string_view nonce = written.substr(at + 9, kNoncePlaceholder.size());
      std::string& rest = wire_->from_peer;
      bool put = false;
      for (auto pos = rest.find(kNoncePlaceholder, wire_->consumed); pos != std::string::npos;
           pos = rest.find(kNoncePlaceholder, pos + kNoncePlaceholder.size())) {
        rest.replace(pos, kNoncePlaceholder.size(), nonce);
        put = true;
      }
      if (put) wire_->answered.emplace_back(nonce);
    }
    return {};
  }

  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> into, Deadline) override {
    const std::size_t left = wire_->from_peer.size() - wire_->consumed;
    if (left == 0) return std::unexpected(std::string("temps d'attente depasse"));
    const std::size_t n = std::min({into.size(), left, wire_->read_size});
    std::memcpy(into.data(), wire_->from_peer.data() + wire_->consumed, n);
    wire_->consumed += n;
    return n;
  }

 private:
  std::shared_ptr<Wire> wire_;
};

app::discord::Activity some_activity() {
  app::discord::Activity activity;
  activity.details = "Connecte a Ambre";
  activity.state = "En jeu";
  activity.start_ms = 1700000000123;
  activity.large_image = "logo";
  activity.large_text = "AmbervaleMC";
  activity.buttons = {{"Rejoindre", "https://discord.gg/x"}};
  return activity;
}

// After a failure the connection is gone; after a success it is still there.
template <class T>
void check_outcome(const std::expected<T, app::discord::IpcError>& outcome,
                   const app::discord::DiscordIpcClient& client, const Wire& wire) {
  if (!outcome && outcome.error().message.empty()) broken("a failure without a reason");
  if (!outcome && (client.is_open() || wire.open)) broken("a failed exchange left the connection open");
  if (outcome && !client.is_open()) broken("a successful exchange closed the connection");
}

}  // namespace

void fuzz_one(std::string_view input) {
  if (input.empty()) return;
  auto wire = std::make_shared<Wire>();
  wire->read_size = static_cast<unsigned char>(input[0]) + std::size_t{1};
  wire->from_peer = std::string(input.substr(1));

  auto connector = [wire](std::chrono::milliseconds)
      -> std::expected<std::unique_ptr<platform::discord::IpcTransport>, std::string> {
    if (wire->open) broken("a second connection while one is open");
    return std::make_unique<MemoryTransport>(wire);
  };
  auto client = app::discord::DiscordIpcClient::create("1234567890123456789", connector);
  if (!client) broken("a valid application id was refused");

  const auto connected = client->connect();
  check_outcome(connected, *client, *wire);
  if (connected) {
    const auto activity = client->set_activity(some_activity());
    check_outcome(activity, *client, *wire);
    if (activity) {
      // The answer carried the command's nonce, so the peer's bytes held it.
      const auto commands = frames_of(wire->from_client);
      const auto set = std::find_if(commands.begin(), commands.end(), [](const Frame& f) {
        return f.op == 1 && f.body.find("\"activity\"") != std::string::npos;
      });
      if (set == commands.end()) broken("an activity was taken as set without being sent");
      const auto command = core::json::parse(set->body);
      if (!command) broken("the activity command is not JSON");
      const std::string nonce = (*command)["nonce"].get<std::string>();
      // Compared whole, not searched for: the nonce is random, and a search's work would vary with it.
      if (std::find(wire->answered.begin(), wire->answered.end(), nonce) == wire->answered.end()) {
        broken("an activity was taken as set without its answer");
      }
      if (!client->clear_activity()) broken("clearing on an open connection failed");
    }
  }
  (void)client->close();
  if (client->is_open() || wire->open) broken("close left the connection open");

  // Everything the client sent is whole frames of the protocol's opcodes with JSON object bodies.
  const auto sent = frames_of(wire->from_client);
  std::size_t length = 0;
  for (const auto& frame : sent) {
    length += 8 + frame.body.size();
    if (frame.op > 4 || frame.op == 3) broken("the client sent an opcode it never sends");
    const auto body = core::json::parse(frame.body);
    if (!body || !body->is_object()) broken("the client sent a body that is not a JSON object");
  }
  if (length != wire->from_client.size()) broken("the client sent a partial frame");
  if (sent.empty() || sent.front().op != 0) broken("the connection did not start with the handshake");

  // Each pong answers the ping read before it with the same body, in order.
  std::vector<Json> pings;
  for (const auto& frame : frames_of(std::string_view(wire->from_peer).substr(0, wire->consumed))) {
    if (frame.op != 3) continue;
    if (auto body = core::json::parse(frame.body); body && body->is_object()) pings.push_back(std::move(*body));
  }
  std::size_t pong = 0;
  for (const auto& frame : sent) {
    if (frame.op != 4) continue;
    if (pong >= pings.size() || core::json::parse(frame.body) != pings[pong]) broken("a pong does not echo its ping");
    ++pong;
  }
  if (pong != pings.size()) broken("a ping was left unanswered");
}

}  // namespace fuzz
