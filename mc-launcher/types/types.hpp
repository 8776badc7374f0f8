#pragma once
// Shared records of the game launcher library: its one error type (`LauncherError`), the sign-in error it can
// carry (`AuthError`), the progress-step record with the two operations that emit steps, and the value sent on
// a launch's event channel (`LauncherEvent`).
//
// Every operation of the library returns its result or a `LauncherError`; everything it reports while it
// runs travels as `LauncherEvent` values on the launch's unbounded channel (`EventSender`). A send on a closed
// channel is dropped silently, so emitting never fails and never waits.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime/channel.hpp"

namespace mcl {

// The sign-in error of a Minecraft account: one variant per stage of the sign-in, each with a text, and
// `Cancelled` without one. Display: "<stage> error: <text>", or "authentication cancelled".
class AuthError {
 public:
  enum class Kind : std::uint8_t { OAuth2, Network, Xbl, Xsts, McLogin, McStore, McProfile, XboxAccount, Cancelled };
  static constexpr Kind OAuth2 = Kind::OAuth2;
  static constexpr Kind Network = Kind::Network;
  static constexpr Kind Xbl = Kind::Xbl;
  static constexpr Kind Xsts = Kind::Xsts;
  static constexpr Kind McLogin = Kind::McLogin;
  static constexpr Kind McStore = Kind::McStore;
  static constexpr Kind McProfile = Kind::McProfile;
  static constexpr Kind XboxAccount = Kind::XboxAccount;
  static constexpr Kind Cancelled = Kind::Cancelled;

  AuthError(Kind kind, std::string text) : kind_(kind), text_(kind == Kind::Cancelled ? std::string() : std::move(text)) {}
  static AuthError cancelled() { return AuthError(Kind::Cancelled, {}); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // empty for Cancelled
  std::string display() const;

  friend bool operator==(const AuthError&, const AuthError&) = default;

 private:
  Kind kind_;
  std::string text_;
};

// The launcher library's one error value: a closed set of ten variants, declared in this order.
//
//   Kind           payload                    display text
//   InvalidOption  text                       "invalid option: " + text
//   Io             I/O error (code + text)    "io error: " + the I/O error's own text
//   Http           text                       "http error: " + text
//   Json           text of the JSON reader    "json error: " + text
//   Archive        text of the archive reader "archive error: " + text
//   Integrity      list of file paths         "file integrity check failed: " + ["a", "b"]
//   Auth           AuthError                  "auth error: " + the AuthError's display text
//   Loader         text                       "loader error: " + text
//   Process        text                       "process error: " + text
//   Aborted        none                       "aborted"
//
// Compare kinds with the constants: `if (err.kind() == LauncherError::Aborted) ...`.
class LauncherError {
 public:
  enum class Kind : std::uint8_t { InvalidOption, Io, Http, Json, Archive, Integrity, Auth, Loader, Process, Aborted };
  static constexpr Kind InvalidOption = Kind::InvalidOption;
  static constexpr Kind Io = Kind::Io;
  static constexpr Kind Http = Kind::Http;
  static constexpr Kind Json = Kind::Json;
  static constexpr Kind Archive = Kind::Archive;
  static constexpr Kind Integrity = Kind::Integrity;
  static constexpr Kind Auth = Kind::Auth;
  static constexpr Kind Loader = Kind::Loader;
  static constexpr Kind Process = Kind::Process;
  static constexpr Kind Aborted = Kind::Aborted;

  static LauncherError invalid_option(std::string text) { return {Kind::InvalidOption, std::move(text)}; }
  // The I/O error's own text is `code.message()`.
  static LauncherError io(std::error_code code);
  // An I/O error with a text of its own, e.g. "background task failed".
  static LauncherError io(std::error_code code, std::string text);
  static LauncherError http(std::string text) { return {Kind::Http, std::move(text)}; }
  static LauncherError json(std::string text) { return {Kind::Json, std::move(text)}; }
  static LauncherError archive(std::string text) { return {Kind::Archive, std::move(text)}; }
  static LauncherError integrity(std::vector<std::string> paths);
  static LauncherError auth(AuthError error);
  static LauncherError loader(std::string text) { return {Kind::Loader, std::move(text)}; }
  static LauncherError process(std::string text) { return {Kind::Process, std::move(text)}; }
  static LauncherError aborted() { return {Kind::Aborted, std::string()}; }

  Kind kind() const { return kind_; }
  bool is_aborted() const { return kind_ == Kind::Aborted; }

  // The payload text of the text variants (and of Io and Json); empty for Integrity, Auth and Aborted.
  const std::string& text() const { return text_; }
  // Io only: the platform's error code (empty otherwise).
  std::error_code io_code() const { return io_code_; }
  // Integrity only: the paths (empty otherwise).
  const std::vector<std::string>& paths() const { return paths_; }
  // Auth only.
  const std::optional<AuthError>& auth_error() const { return auth_; }

  // The display text of the table above.
  std::string display() const;

  friend bool operator==(const LauncherError&, const LauncherError&) = default;
  friend std::ostream& operator<<(std::ostream& out, const LauncherError& e) { return out << e.display(); }

 private:
  LauncherError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::error_code io_code_;
  std::vector<std::string> paths_;
  std::optional<AuthError> auth_;
};

// `text` between double quotes, with backslash, double quote and control characters escaped ("\n", "\0",
// "\u{1b}"); other bytes as they are. The path list below and the account reader's error texts use it.
std::string quote_text(std::string_view text);

// Writes `paths` in bracketed list notation: ["a", "b\\c"], backslash, double quote and control characters
// escaped. The Integrity display uses it.
std::string format_path_list(const std::vector<std::string>& paths);

// One progress-step record, the payload of `LauncherEvent::Step`. A step is one start record and one end
// record with the same `id`.
struct ProgressStep {
  std::string id;                        // "pkg-<n>"
  std::string label;                     // empty on an end record
  std::string phase;                     // "start" or "end"
  std::string category;                  // empty on an end record
  std::string timestamp;                 // decimal nanoseconds since the process's step time base
  std::optional<std::string> parent_id;  // absent on every record the library emits
  std::optional<std::string> status;     // end records: "ok" unless the caller gives another text
  std::optional<std::string> message;    // end record of a failed step: the error's display text
  std::optional<nlohmann::json> detail;

  friend bool operator==(const ProgressStep&, const ProgressStep&) = default;
};

// The value sent on a launch's event channel. Eleven variants, in this order (the index of `value`).
// A launch ends, for the receiver, with exactly one `Finished` or one `Error` sent by the launch itself; other
// parts of the launcher (downloads, loader installers) may have sent `Error` events of their own before, marked
// `Origin::Part`: those report a failure and end nothing (what the failure means for the launch, the launch's
// own end says). The game's output arrives as `Log` events of whole lines, one stream's lines at a time, all
// of it before `Finished`; every other `Log` (the launcher's own) is one line without its newline.
struct LauncherEvent {
  // Bytes received so far by the running download batch and the batch's byte total; `label` is the label
  // of the file entry whose bytes just arrived.
  struct Progress {
    std::optional<std::string> label;
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
  };
  struct Speed {
    std::uint64_t bytes_per_second = 0;
    friend bool operator==(const Speed&, const Speed&) = default;
  };
  struct Eta {
    std::uint64_t seconds = 0;
    friend bool operator==(const Eta&, const Eta&) = default;
  };
  struct Status {
    std::string message;
    friend bool operator==(const Status&, const Status&) = default;
  };
  struct VerifyProgress {
    std::string label;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    friend bool operator==(const VerifyProgress&, const VerifyProgress&) = default;
  };
  struct InstallerOutput {
    std::string line;
    friend bool operator==(const InstallerOutput&, const InstallerOutput&) = default;
  };
  struct Log {
    std::string line;
    friend bool operator==(const Log&, const Log&) = default;
  };
  struct GameStarted {
    std::optional<std::uint32_t> pid;
    friend bool operator==(const GameStarted&, const GameStarted&) = default;
  };
  struct Finished {
    std::optional<std::int32_t> exit_code;
    bool aborted = false;
    friend bool operator==(const Finished&, const Finished&) = default;
  };
  struct Error {
    LauncherError error;
    friend bool operator==(const Error&, const Error&) = default;
  };
  using Step = ProgressStep;

  using Value = std::variant<Progress, Speed, Eta, Status, VerifyProgress, InstallerOutput, Log, GameStarted,
                             Finished, Error, Step>;
  Value value;

  // Who sent the event: the launch itself, or a part of the launcher reporting on its own (only `Error` events
  // are ever marked `Part`; see part_error).
  enum class Origin : std::uint8_t { Launch, Part };
  Origin origin = Origin::Launch;

  // An Error reported by a part of the launcher (a file that could not be downloaded, a library not found, a
  // failed processor): shown to the player, it does not end the launch.
  static LauncherEvent part_error(LauncherError error) {
    LauncherEvent event(Error{std::move(error)});
    event.origin = Origin::Part;
    return event;
  }
  // True for the Error that ends the launch.
  bool ends_launch_with_error() const { return is<Error>() && origin == Origin::Launch; }

  template <class T>
    requires std::is_constructible_v<Value, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, LauncherEvent>)
  LauncherEvent(T&& v) : value(std::forward<T>(v)) {}  // NOLINT: implicit on purpose, `send(LauncherEvent::Eta{3})`

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }

  friend bool operator==(const LauncherEvent&, const LauncherEvent&) = default;
};

using EventSender = core::Sender<LauncherEvent>;
using EventReceiver = core::Receiver<LauncherEvent>;

// Opens a step: sends a start record with a fresh id ("pkg-" + a process-wide counter that starts at 1 and
// is never reset) and returns that id, also when the channel is closed.
std::string emit_step_start(const EventSender& events, std::string_view label, std::string_view category,
                            std::optional<std::string> parent_id = std::nullopt,
                            std::optional<nlohmann::json> detail = std::nullopt);

// Closes the step `id`: sends an end record with empty label and category and `status` ("ok" when absent).
void emit_step_end(const EventSender& events, std::string id, std::optional<std::string> status = std::nullopt,
                   std::optional<nlohmann::json> detail = std::nullopt,
                   std::optional<std::string> message = std::nullopt);

// Nanoseconds since the process's step time base (taken once, on first use), in decimal.
std::string step_timestamp();

}  // namespace mcl

template <>
struct fmt::formatter<mcl::LauncherError> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const mcl::LauncherError& e, Ctx& ctx) const {
    const std::string text = e.display();
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};
