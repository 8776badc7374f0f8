/*
 * Speaks the framed JSON protocol over a replaceable transport. Each exchange takes one deadline,
 * writes a frame and, where an answer matters, reads frames until the matching one comes, replying
 * to pings meanwhile. Protocol and transport failures pass through fail(), which drops the
 * transport, so a broken stream is never reused and connect() has to come again. The private read
 * and write helpers use the transport unchecked; the public calls make sure first that one is
 * open.
 */
#include "src/discord/ipc_client.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/crypto/crypto.hpp"

namespace app::discord {

namespace {

using core::json::Json;
using core::json::OrderedJson;

// Built from shifts, so neither host byte order nor alignment matters: 00 01 00 00 gives 256.
// Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of an int.
std::uint32_t read_u32_le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void append_u32_le(std::vector<std::uint8_t>& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The empty check is needed because all_of holds for an empty text.
bool is_decimal(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string text_member(const Json& body, const char* pointer) {
  return core::json::get_string(body, pointer).value_or(std::string());
}

// The reason a close or an ERROR answer gives, for the failure's text.
std::string refusal_text(const char* what, const Json& body) {
  // The reason is looked for at the top level first, then under "data". With "x" found, "activite
  // refusee" becomes "activite refusee: x"; with neither, the bare text stays.
  std::string message = text_member(body, "/message");
  if (message.empty()) message = text_member(body, "/data/message");
  return message.empty() ? std::string(what) : std::string(what) + ": " + message;
}

IpcError not_connected() { return IpcError{IpcError::Kind::NotConnected, "non connecte"}; }

}  // namespace

// Optional fields that are not set are left out instead of being sent as null; details, state and
// the large image's fields go out even when empty.
OrderedJson activity_json(const Activity& activity) {
  OrderedJson out = OrderedJson::object();
  out["details"] = activity.details;
  out["state"] = activity.state;
  if (activity.start_ms) out["timestamps"] = OrderedJson{{"start", *activity.start_ms}};
  OrderedJson assets = OrderedJson::object();
  assets["large_image"] = activity.large_image;
  assets["large_text"] = activity.large_text;
  if (activity.small_image) assets["small_image"] = *activity.small_image;
  if (activity.small_text) assets["small_text"] = *activity.small_text;
  out["assets"] = std::move(assets);
  if (!activity.buttons.empty()) {
    OrderedJson buttons = OrderedJson::array();
    for (const auto& button : activity.buttons)
      buttons.push_back(OrderedJson{{"label", button.label}, {"url", button.url}});
    out["buttons"] = std::move(buttons);
  }
  return out;
}

// The length counts the body only, not the 8 header bytes. Close with "{}" gives 02 00 00 00 02 00
// 00 00 7B 7D, 10 bytes in all.
std::vector<std::uint8_t> encode_frame(Opcode op, std::string_view body) {
  std::vector<std::uint8_t> frame;
  frame.reserve(8 + body.size());
  append_u32_le(frame, static_cast<std::uint32_t>(op));
  append_u32_le(frame, static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

std::expected<DiscordIpcClient, IpcError> DiscordIpcClient::create(std::string client_id,
                                                                   platform::discord::IpcConnector connector,
                                                                   std::chrono::milliseconds timeout) {
  if (!is_decimal(client_id)) {
    return std::unexpected(IpcError{IpcError::Kind::InvalidClientId, "identifiant d'application Discord invalide"});
  }
  if (!connector) return std::unexpected(IpcError{IpcError::Kind::NoConnector, "aucun moyen de joindre Discord"});
  return DiscordIpcClient(std::move(client_id), std::move(connector), timeout);
}

DiscordIpcClient::DiscordIpcClient(std::string client_id, platform::discord::IpcConnector connector,
                                   std::chrono::milliseconds timeout)
    : client_id_(std::move(client_id)), connector_(std::move(connector)), timeout_(timeout) {}

DiscordIpcClient::DiscordIpcClient(DiscordIpcClient&&) noexcept = default;
DiscordIpcClient& DiscordIpcClient::operator=(DiscordIpcClient&&) noexcept = default;
DiscordIpcClient::~DiscordIpcClient() = default;

// An absolute point in time, taken once per exchange and shared by its write and all its reads, so
// a stream of pings or unrelated events cannot stretch the wait.
platform::discord::Deadline DiscordIpcClient::deadline() const { return std::chrono::steady_clock::now() + timeout_; }

template <class T>
std::expected<T, IpcError> DiscordIpcClient::fail(IpcError::Kind kind, std::string why) {
  // `why` is the function's own string, so a text that came from the transport survives the reset.
  transport_.reset();
  return std::unexpected(IpcError{kind, std::move(why)});
}

std::expected<void, IpcError> DiscordIpcClient::connect() {
  transport_.reset();
  // The connector gets the full time-out, and the handshake's deadline starts only once it
  // returns: with 2 s each, connect() may take about 4 s.
  auto opened = connector_(timeout_);
  if (!opened) return std::unexpected(IpcError{IpcError::Kind::Transport, std::move(opened.error())});
  transport_ = std::move(*opened);

  const auto until = deadline();
  const std::string hello = core::json::dump_ordered(OrderedJson{{"v", 1}, {"client_id", client_id_}});
  if (auto sent = write_frame(Opcode::Handshake, hello, until); !sent) return sent;
  // READY answers no command, so it is recognised by "cmd" and "evt", not by a nonce. A missing
  // member reads as null and simply does not match; value() needs an object, which read_frame has
  // ensured.
  auto ready = await_answer(
      [](const Json& body) { return body.value("cmd", Json()) == "DISPATCH" && body.value("evt", Json()) == "READY"; },
      until);
  if (!ready) return std::unexpected(ready.error());
  return {};
}

std::expected<void, IpcError> DiscordIpcClient::set_activity(const Activity& activity) {
  if (!transport_) return std::unexpected(not_connected());
  // A fresh nonce for each command tells its answer from late answers to earlier ones.
  const std::string nonce = core::crypto::uuid_v4();
  OrderedJson command{
      {"cmd", "SET_ACTIVITY"},
      {"args", OrderedJson{{"pid", platform::discord::current_process_id()}, {"activity", activity_json(activity)}}},
      {"nonce", nonce}};
  const auto until = deadline();
  if (auto sent = write_frame(Opcode::Frame, core::json::dump_ordered(command), until); !sent) return sent;
  auto answer = await_answer([&](const Json& body) { return body.value("nonce", Json()) == nonce; }, until);
  if (!answer) return std::unexpected(answer.error());
  // An ERROR that carries this command's nonce comes back from await_answer as an ordinary answer,
  // so it has to be told apart here. Refusal drops the connection too.
  if (answer->value("evt", Json()) == "ERROR") {
    return fail<void>(IpcError::Kind::Refused, refusal_text("activite refusee", *answer));
  }
  return {};
}

std::expected<void, IpcError> DiscordIpcClient::clear_activity() {
  if (!transport_) return std::unexpected(not_connected());
  // The answer stays unread in the stream. A later set_activity() skips it, even if it is an
  // ERROR, since its nonce is neither the new one nor null.
  OrderedJson command{{"cmd", "SET_ACTIVITY"},
                      {"args", OrderedJson{{"pid", platform::discord::current_process_id()}}},
                      {"nonce", core::crypto::uuid_v4()}};
  return write_frame(Opcode::Frame, core::json::dump_ordered(command), deadline());
}

std::expected<void, IpcError> DiscordIpcClient::close() {
  if (!transport_) return {};
  // The result is kept and returned after the drop, so the connection is gone even when the
  // goodbye could not be written.
  auto sent = write_frame(Opcode::Close, "{}", deadline());
  transport_.reset();
  return sent;
}

std::expected<void, IpcError> DiscordIpcClient::write_frame(Opcode op, std::string_view body,
                                                         platform::discord::Deadline until) {
  const auto frame = encode_frame(op, body);
  if (auto written = transport_->write_all(frame, until); !written) {
    return fail<void>(IpcError::Kind::Transport, std::move(written.error()));
  }
  return {};
}

std::expected<void, IpcError> DiscordIpcClient::read_exact(std::uint8_t* into, std::size_t size,
                                                           platform::discord::Deadline until) {
  std::size_t done = 0;
  // One read may bring only part of what is asked, so the rest is requested until `size` bytes are
  // in. A size of 0 reads nothing.
  while (done < size) {
    auto got = transport_->read_some(std::span(into + done, size - done), until);
    if (!got) return fail<void>(IpcError::Kind::Transport, std::move(got.error()));
    // Zero bytes mean the end of the stream; without this the loop would spin without progress.
    if (*got == 0) return fail<void>(IpcError::Kind::Closed, "connexion fermee par Discord");
    done += *got;
  }
  return {};
}

std::expected<DiscordIpcClient::Frame, IpcError> DiscordIpcClient::read_frame(platform::discord::Deadline until) {
  std::array<std::uint8_t, 8> head{};
  if (auto read = read_exact(head.data(), head.size(), until); !read) return std::unexpected(read.error());
  const std::uint32_t op = read_u32_le(head.data());
  const std::uint32_t length = read_u32_le(head.data() + 4);
  // The opcode is unsigned, so this one test limits it to 0 to 4 and makes the cast to Opcode
  // below valid.
  if (op > static_cast<std::uint32_t>(Opcode::Pong)) return fail<Frame>(IpcError::Kind::BadFrame, "trame inconnue");
  // Tested before the body is allocated, as the 32-bit field could ask for almost 4 GiB. Exactly
  // 65536 bytes still pass.
  if (length > kMaxFrameBytes) return fail<Frame>(IpcError::Kind::BadFrame, "trame trop longue");
  std::string body(length, '\0');
  if (auto read = read_exact(reinterpret_cast<std::uint8_t*>(body.data()), length, until); !read) {
    return std::unexpected(read.error());
  }
  auto parsed = core::json::parse(body);
  // A body of length 0 ends here as well, since empty text is not JSON. From here on the body is
  // an object, on which the callers' value() lookups rely.
  if (!parsed || !parsed->is_object()) return fail<Frame>(IpcError::Kind::BadFrame, "trame illisible");
  return Frame{static_cast<Opcode>(op), std::move(*parsed)};
}

template <class Pred>
std::expected<core::json::Json, IpcError> DiscordIpcClient::await_answer(Pred is_answer,
                                                                         platform::discord::Deadline until) {
  // Left only by an answer or a failure; a silent peer is ended by the deadline handed down to
  // each read.
  while (true) {
    auto frame = read_frame(until);
    if (!frame) return std::unexpected(frame.error());
    switch (frame->op) {
      case Opcode::Ping:
        if (auto sent = write_frame(Opcode::Pong, core::json::dump_sorted(frame->body), until); !sent) {
          return std::unexpected(sent.error());
        }
        break;
      case Opcode::Close:
        return fail<Json>(IpcError::Kind::Closed, refusal_text("connexion fermee par Discord", frame->body));
      case Opcode::Frame:
        // Asked before the ERROR test, so an error addressed to the awaited command goes to the
        // caller, which words its own refusal.
        if (is_answer(frame->body)) return std::move(frame->body);
        // An ERROR with no nonce cannot be tied to a command and is taken as ending this exchange;
        // one with another nonce belongs to an earlier command and is passed over.
        if (frame->body.value("evt", Json()) == "ERROR" && frame->body.value("nonce", Json()).is_null()) {
          return fail<Json>(IpcError::Kind::Refused, refusal_text("erreur de Discord", frame->body));
        }
        break;  // an event meant for someone else
      default:
        break;  // a handshake or a pong from the other side: nothing to do
    }
  }
}

}  // namespace app::discord
