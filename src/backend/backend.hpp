#pragma once
// The connection to the community backend: its base address, the one HTTP client of the backend calls, the JSON
// request with its mapping of HTTP failures to BackendError, the signed raw-body request, and the client-side
// rate limit of the Microsoft-linked sign-in requests.
//
//     app::backend::BackendConnection backend({.fallback_address = "https://api.example.org"});
//     auto reply = co_await backend.request("POST", "/api/launcher/heartbeat", token, body);
//     if (!reply) spdlog::debug("echec: {}", reply.error().message);
//
// The operations never retry and never log: their callers decide. Requests that carry a bearer token or signed
// headers follow redirects only within the backend's own origin; a redirect elsewhere ends them with a transport
// error, so the credentials reach no other server. No secret (token, signature, body) is ever part of an error.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http/http.hpp"
#include "core/json/json.hpp"
#include "core/lock/lock.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"

namespace app::backend {

using core::json::Json;
using Headers = core::http::Headers;

// The failure of a backend request.
struct BackendError {
  std::string message;                // the backend's error text, a French fallback, or the HTTP client's text
  std::optional<std::string> code;    // "TOO_MANY_REQUESTS", or the backend's own code
  std::optional<std::uint16_t> status;  // the HTTP status when a reply arrived
  bool retryable = false;             // a rate limit that a later attempt may pass

  bool operator==(const BackendError&) const = default;
};

// The error of an HTTP 429 reply: message and code "TOO_MANY_REQUESTS", status 429, retryable.
BackendError too_many_requests_error();

// The one rule that reads a failure's text instead of its status and code. A transport failure carries nothing but
// its text, and the sign-in commands also judge a backend message by it: a text holding "429" (anywhere, a URL
// included) names the rate-limit status, one holding "TOO_MANY_REQUESTS" names the rate-limit code.
struct RateLimitMention {
  bool status = false;  // "429"
  bool code = false;    // "TOO_MANY_REQUESTS"
};
RateLimitMention rate_limit_mention(std::string_view text);

// The header every backend request carries: x-corv-launcher = "corvan-tide".
Headers default_backend_headers();

// The answer of a signed request: its status, judged by the caller, and its body (JSON null when the body is not
// JSON).
struct SignedReply {
  std::uint16_t status = 0;
  Json body;
};

// The client-side rate limit: at most kLimit requests of a bucket within kWindow. Counting and recording are two
// separate holds of the lock, so the limit is not atomic (two callers counting at once may both go on).
class RateLimiter {
 public:
  static constexpr std::size_t kLimit = 5;
  static constexpr std::chrono::seconds kWindow{60};

  explicit RateLimiter(core::Clock& clock);

  // Requests of `bucket` younger than the window (in whole seconds), pruning the older ones; a bucket never seen
  // is created empty. Records nothing.
  std::size_t count_recent_requests(std::string_view bucket);
  // With kLimit requests or more in the window: logs "[RateLimit] Attente de <ms>ms pour <bucket>..." and sleeps
  // once for 1000 + (the wall clock's sub-second nanoseconds mod 2000) ms. Then, in every case, records one request
  // of the bucket. A cancelled sleep still records it.
  core::Task<void> rate_limit_wait(std::string bucket, core::CancellationToken cancel = {});

 private:
  using History = std::map<std::string, std::vector<std::chrono::steady_clock::time_point>, std::less<>>;
  core::Clock& clock_;
  core::Guarded<History> history_;
};

// The jittered pause of the Microsoft-linked sign-in requests (the rate limit's, and the sign-in's before each
// login): 1000 ms plus the wall clock's sub-second nanoseconds modulo 2000; 1000 ms before 1970.
std::chrono::milliseconds jittered_pause(const core::Clock& clock);

// The bucket of the Microsoft-linked sign-in requests.
inline constexpr std::string_view kMicrosoftAuthBucket = "microsoft-auth";

// A backend request as its caller describes it. make_backend_request builds every backend request from one: the
// JSON body with "Content-Type: application/json", then "Authorization: Bearer <token>", then the extra headers in
// order; redirects stay on the backend's origin whenever the request carries a bearer token or asks it (a signed
// body), so neither reaches another server.
struct BackendRequest {
  std::string method = "GET";
  std::optional<std::string> bearer;     // the token of "Authorization: Bearer <token>", an empty one included
  std::optional<std::string> json_body;  // sent exactly as given
  Headers extra_headers;
  bool same_origin = false;  // keep redirects on the backend's origin even without a bearer token
};
core::http::Request make_backend_request(std::string url, BackendRequest call);

struct ConnectionSettings {
  // The fallback backend address: an origin (possibly with a path), the address backend_url() uses while the base
  // address is not set and "CORV_BACKEND_URL" is absent.
  std::string fallback_address;
  // The whole of each request: connection, sending, status and body.
  std::chrono::milliseconds request_timeout{15000};
  // Reads one environment variable (nullopt when absent). Empty: the process environment.
  std::function<std::optional<std::string>(const char* name)> environment;
  // The clock of the rate limit. Null: the real clock.
  core::Clock* clock = nullptr;
  // Where the shared client runs. Empty: the shared runtime at the first request.
  asio::any_io_executor executor;
  // Tests trusting a loopback certificate.
  std::optional<std::filesystem::path> ca_file;
};

class BackendConnection {
 public:
  explicit BackendConnection(ConnectionSettings settings);
  BackendConnection(const BackendConnection&) = delete;
  BackendConnection& operator=(const BackendConnection&) = delete;

  // backend_url: the base address (else "CORV_BACKEND_URL" when present and UTF-8, used as it is even when empty,
  // else the fallback address) without its trailing "/"s, then `path`, with one "/" between them when `path` does
  // not start with one. The path is never altered. Any thread.
  std::string url(std::string_view path) const;

  // Writes the base address; only the first write counts (false for a later one, which changes nothing).
  bool set_base(std::string address);
  std::optional<std::string> base() const;

  // The shared backend client, built on first use (15 s per request, the default backend headers). Any thread.
  core::http::Client& client();

  // One request to url(path) on the shared client, built by make_backend_request; the reply as it came, for the
  // callers that judge its status and body themselves.
  core::Task<core::http::Result<core::http::Response>> send(std::string_view path, BackendRequest call,
                                                            core::CancellationToken cancel = {});

  // backend_request: one request with the shared client to url(path); `body` as compact JSON, `token` as
  // "Authorization: Bearer <token>" (an empty token included). The 2xx reply's body as JSON, or the BackendError of
  // the mapping (no reply, 429, other statuses, a 2xx body that is not JSON).
  core::Task<std::expected<Json, BackendError>> request(std::string method, std::string path,
                                                        std::optional<std::string> token,
                                                        std::optional<Json> body,
                                                        core::CancellationToken cancel = {});

  // backend_post_signed: one POST of `body` exactly as given, with Content-Type, "Authorization: Bearer <token>" and
  // the extra headers in list order. Any status is an answer; only no reply at all is a BackendError (never
  // retryable).
  core::Task<std::expected<SignedReply, BackendError>> post_signed(std::string body, std::string path,
                                                                   std::string token, Headers extra_headers,
                                                                   core::CancellationToken cancel = {});

  RateLimiter& rate_limiter() { return limiter_; }
  core::Clock& clock() { return clock_; }

 private:
  std::optional<std::string> environment(const char* name) const;

  const ConnectionSettings settings_;
  core::Clock& clock_;
  mutable core::Guarded<std::optional<std::string>> base_;
  std::once_flag client_once_;
  std::optional<core::http::Client> client_;
  RateLimiter limiter_;
};

// The backend's own error text of a failure body: its "error" when a string, else "Erreur API: <status> <reason>".
// Exposed for the fuzz target of the reply readers.
BackendError error_from_reply(std::uint16_t status, std::string_view body);
// A 2xx body read as JSON, or the error of a body that is not.
std::expected<Json, BackendError> json_from_reply(std::uint16_t status, std::string_view body);

}  // namespace app::backend
