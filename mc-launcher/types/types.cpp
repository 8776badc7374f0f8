/*
 * Builds and renders the library's error values, and emits the start and end records of progress
 * steps. Rendering switches on the kind and puts a prefix before the payload; an Auth error nests
 * the sign-in error's text, and an Integrity error lists its paths through the quoting routine
 * that quote_text also uses. Step records draw on two pieces of process-wide state, an atomic id
 * counter and a steady-clock base. Nothing here tracks open steps, so the caller must keep the id
 * from emit_step_start and hand it to emit_step_end.
 */
#include "mc-launcher/types/types.hpp"

#include <atomic>
#include <chrono>

namespace mcl {

std::string AuthError::display() const {
  switch (kind_) {
    case Kind::OAuth2: return "oauth2 error: " + text_;
    case Kind::Network: return "network error: " + text_;
    case Kind::Xbl: return "xbl error: " + text_;
    case Kind::Xsts: return "xsts error: " + text_;
    case Kind::McLogin: return "mcLogin error: " + text_;
    case Kind::McStore: return "mcStore error: " + text_;
    case Kind::McProfile: return "mcProfile error: " + text_;
    case Kind::XboxAccount: return "xboxAccount error: " + text_;
    case Kind::Cancelled: return "authentication cancelled";
  }
  // Reached only when kind_ holds no declared enumerator. Without a default label, compilers can
  // warn about a new kind that lacks a case.
  return text_;
}

LauncherError LauncherError::io(std::error_code code) {
  LauncherError e(Kind::Io, code.message());
  e.io_code_ = code;
  return e;
}

// The given text replaces code.message() in display(); the code itself is then visible only
// through io_code().
LauncherError LauncherError::io(std::error_code code, std::string text) {
  LauncherError e(Kind::Io, std::move(text));
  e.io_code_ = code;
  return e;
}

LauncherError LauncherError::integrity(std::vector<std::string> paths) {
  LauncherError e(Kind::Integrity, std::string());
  e.paths_ = std::move(paths);
  return e;
}

LauncherError LauncherError::auth(AuthError error) {
  LauncherError e(Kind::Auth, std::string());
  e.auth_ = std::move(error);
  return e;
}

namespace {

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would pass the u < 0x20
    // test; the unsigned copy keeps such bytes unescaped.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u{";
          if (u >= 0x10) out.push_back(kHex[u >> 4]);
          out.push_back(kHex[u & 0xf]);
          out.push_back('}');
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string format_path_list(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    append_quoted(out, paths[i]);
  }
  out += "]";
  return out;
}

std::string LauncherError::display() const {
  switch (kind_) {
    case Kind::InvalidOption: return "invalid option: " + text_;
    case Kind::Io: return "io error: " + text_;
    case Kind::Http: return "http error: " + text_;
    case Kind::Json: return "json error: " + text_;
    case Kind::Archive: return "archive error: " + text_;
    case Kind::Integrity: return "file integrity check failed: " + format_path_list(paths_);
    // The prefixes stack: an Xbl error with text "x" gives "auth error: xbl error: x".
    case Kind::Auth: return "auth error: " + (auth_ ? auth_->display() : std::string());
    case Kind::Loader: return "loader error: " + text_;
    case Kind::Process: return "process error: " + text_;
    case Kind::Aborted: return "aborted";
  }
  return text_;
}

namespace {

std::atomic<std::uint64_t> step_counter{0};

std::chrono::steady_clock::time_point step_time_base() {
  // A function-local static is initialised once even when several threads arrive together, so all
  // timestamps share one base.
  static const std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  return base;
}

}  // namespace

std::string step_timestamp() {
  // The base is read before the clock because the first call creates it; in the other order, that
  // call's `now` could precede the base.
  const auto base = step_time_base();
  const auto now = std::chrono::steady_clock::now();
  // Also keeps a negative difference from becoming a huge number in the unsigned cast below.
  if (now <= base) return "0";
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - base).count();
  return std::to_string(static_cast<std::uint64_t>(ns));
}

std::string emit_step_start(const EventSender& events, std::string_view label, std::string_view category,
                            std::optional<std::string> parent_id, std::optional<nlohmann::json> detail) {
  // fetch_add returns the previous value, so the first step is 0 + 1, "pkg-1", and concurrent
  // callers get different numbers.
  const std::uint64_t n = step_counter.fetch_add(1) + 1;
  std::string id = "pkg-" + std::to_string(n);
  ProgressStep record;
  record.id = id;
  record.label = std::string(label);
  record.phase = "start";
  record.category = std::string(category);
  record.timestamp = step_timestamp();
  record.parent_id = std::move(parent_id);
  record.detail = std::move(detail);
  events.send(LauncherEvent(std::move(record)));
  return id;
}

void emit_step_end(const EventSender& events, std::string id, std::optional<std::string> status,
                   std::optional<nlohmann::json> detail, std::optional<std::string> message) {
  ProgressStep record;
  record.id = std::move(id);
  record.phase = "end";
  record.timestamp = step_timestamp();
  // Only an absent status becomes "ok"; a present but empty string is sent as it is.
  record.status = status ? std::move(*status) : std::string("ok");
  record.message = std::move(message);
  record.detail = std::move(detail);
  events.send(LauncherEvent(std::move(record)));
}

}  // namespace mcl
