/*
 * Builds and sends the requests to the backend and turns their outcomes into JSON or BackendError.
 * Both request and post_signed describe their call as a BackendRequest and go through send, which
 * resolves the address and uses the one lazily built client. They differ in judgement: request
 * maps every status outside 2xx to an error, while post_signed hands any status back. The rate
 * limiter is separate: nothing in the sending path consults it, so a caller has to await it before
 * its request. The base address and the request history are each behind their own lock.
 */
#include "src/backend/backend.hpp"

#include <cstdlib>

#include <spdlog/spdlog.h>

#include "core/text/utf8.hpp"

namespace app::backend {

namespace {

constexpr std::string_view kUnknownStatus = "<unknown status code>";

// A status that does not fit 16 bits gives nullopt instead of being cut down to some other,
// valid-looking number; the callers turn it into 0, which is no success.
std::optional<std::uint16_t> status_of(long status) {
  if (status < 0 || status > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(status);
}

BackendError transport_error(const core::http::Error& error, bool retryable_on_429) {
  // No reply arrived, so status and code stay empty and the text is all there is to judge by.
  // request asks for the "429" test; post_signed does not, so its transport errors are never
  // retryable.
  BackendError out;
  out.message = error.to_string();  // carries no header or body
  out.retryable = retryable_on_429 && rate_limit_mention(out.message).status;
  return out;
}

}  // namespace

RateLimitMention rate_limit_mention(std::string_view text) {
  // These are plain substring tests, independent of each other: "HTTP 4290" sets status and leaves
  // code false.
  return RateLimitMention{text.find("429") != std::string_view::npos,
                          text.find("TOO_MANY_REQUESTS") != std::string_view::npos};
}

BackendError too_many_requests_error() {
  return BackendError{"TOO_MANY_REQUESTS", std::string("TOO_MANY_REQUESTS"), std::uint16_t{429}, true};
}

Headers default_backend_headers() { return {{"x-corv-launcher", "corvan-tide"}}; }

BackendError error_from_reply(std::uint16_t status, std::string_view body) {
  BackendError out;
  out.status = status;
  out.retryable = false;
  const auto parsed = core::json::parse(body);
  // The parse may fail or give something other than an object; both leave a null pointer here and
  // lead to the fallback message.
  const Json* error = parsed && parsed->is_object() ? core::json::find(*parsed, "/error") : nullptr;
  if (error != nullptr && error->is_string()) {
    out.message = error->get<std::string>();
  } else {
    const std::string_view reason = core::http::reason_phrase(status).value_or(kUnknownStatus);
    out.message = "Erreur API: " + std::to_string(status) + " " + std::string(reason);
  }
  // The code is read independently of the message, so a reply may have the fallback text and still
  // carry the backend's code.
  if (parsed && parsed->is_object()) out.code = core::json::get_string(*parsed, "/code");
  return out;
}

std::expected<Json, BackendError> json_from_reply(std::uint16_t status, std::string_view body) {
  auto parsed = core::json::parse(body);
  if (!parsed) {
    // The status is kept although it was a success: it tells the caller that a reply did arrive
    // and only its body was unreadable.
    return std::unexpected(BackendError{"corps de reponse illisible : " + parsed.error().message, std::nullopt,
                                        status, false});
  }
  return std::move(*parsed);
}

// ---- rate limit ----

std::chrono::milliseconds jittered_pause(const core::Clock& clock) {
  const auto since_epoch = clock.wall_now().time_since_epoch();
  // Before 1970 the count is negative and so would be the remainder, which could push the pause
  // below one second.
  if (since_epoch.count() < 0) return std::chrono::milliseconds(1000);
  // The result lies between 1000 and 2999 ms. At 0.123456789 s past a full second, 123456789 mod
  // 2000 is 789, so the pause is 1789 ms.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  return std::chrono::milliseconds(1000 + nanos % 2000);
}

RateLimiter::RateLimiter(core::Clock& clock) : clock_(clock) {}

std::size_t RateLimiter::count_recent_requests(std::string_view bucket) {
  auto history = core::lock_or_recover(history_);
  auto it = history->find(bucket);
  // The map's transparent comparison lets the lookup use the view directly; a string is built only
  // for a bucket not seen before.
  if (it == history->end()) it = history->emplace(std::string(bucket), std::vector<std::chrono::steady_clock::time_point>{}).first;
  const auto now = clock_.now();
  // The cast truncates to whole seconds: an entry 59.9 s old counts as 59 and stays, one of
  // exactly 60 s goes.
  std::erase_if(it->second, [&](const auto& instant) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - instant) >= kWindow;
  });
  return it->second.size();
}

core::Task<void> RateLimiter::rate_limit_wait(std::string bucket, core::CancellationToken cancel) {
  // The count's lock is already released when the pause begins. There is no second count
  // afterwards, so a caller waits once at most, even if the bucket is still full.
  if (count_recent_requests(bucket) >= kLimit) {
    const std::chrono::milliseconds pause = jittered_pause(clock_);
    spdlog::info("[RateLimit] Attente de {}ms pour {}...", pause.count(), bucket);
    (void)co_await clock_.sleep_for(pause, cancel);
  }
  // The lock is taken only after the await, so it is not held while the coroutine is suspended.
  // The time recorded is the one after the pause, not that of the call.
  auto history = core::lock_or_recover(history_);
  (*history)[bucket].push_back(clock_.now());
}

// ---- the connection ----

core::http::Request make_backend_request(std::string url, BackendRequest call) {
  core::http::Request request;
  request.method = std::move(call.method);
  request.url = std::move(url);
  if (call.json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = std::move(*call.json_body);
  }
  // The test is for presence, not content: an empty token still sends the header.
  if (call.bearer) request.headers.emplace_back("Authorization", "Bearer " + *call.bearer);
  for (auto& header : call.extra_headers) request.headers.push_back(std::move(header));
  // A bearer token forces this by itself, so a caller cannot forget it; same_origin is for calls
  // without a token whose other headers or body must not leave.
  request.same_origin_redirects = call.same_origin || call.bearer.has_value();
  return request;
}

// Members are initialised in the order of their declaration, and this relies on it: clock_ reads
// settings_ after the move from the parameter, and limiter_ takes clock_. Both keep references, so
// a supplied clock must outlive the connection.
BackendConnection::BackendConnection(ConnectionSettings settings)
    : settings_(std::move(settings)),
      clock_(settings_.clock != nullptr ? *settings_.clock : core::real_clock()),
      limiter_(clock_) {}

std::optional<std::string> BackendConnection::environment(const char* name) const {
  // A supplied reader replaces the process environment entirely: its nullopt does not fall through
  // to getenv.
  if (settings_.environment) return settings_.environment(name);
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string BackendConnection::url(std::string_view path) const {
  std::string address;
  // base() returns a copy made under the lock, so the rest works without it.
  if (auto set = base()) {
    address = std::move(*set);
  } else if (auto variable = environment("CORV_BACKEND_URL"); variable && core::text::is_valid_utf8(*variable)) {
    address = std::move(*variable);
  } else {
    address = settings_.fallback_address;
  }
  while (!address.empty() && address.back() == '/') address.pop_back();
  // With the base "B//", both "x" and "/x" give "B/x"; an empty path gives "B/".
  if (!path.empty() && path.front() == '/') return address + std::string(path);
  return address + "/" + std::string(path);
}

bool BackendConnection::set_base(std::string address) {
  auto base = core::lock_or_recover(base_);
  // The check and the write share one hold of the lock, so of two threads racing to set the
  // address exactly one gets true.
  if (base->has_value()) return false;
  *base = std::move(address);
  return true;
}

std::optional<std::string> BackendConnection::base() const { return *core::lock_or_recover(base_); }

core::http::Client& BackendConnection::client() {
  // Concurrent first callers wait here until the client exists. If building it throws, the flag
  // stays unset and the next call tries again.
  std::call_once(client_once_, [this] {
    core::http::ClientOptions options;
    options.default_headers = default_backend_headers();
    options.timeouts.total = settings_.request_timeout;
    options.ca_file = settings_.ca_file;
    client_.emplace(settings_.executor ? settings_.executor : core::shared_runtime().executor(), std::move(options));
  });
  return *client_;
}

core::Task<core::http::Result<core::http::Response>> BackendConnection::send(std::string_view path, BackendRequest call,
                                                                            core::CancellationToken cancel) {
  auto sent = client().send(make_backend_request(url(path), std::move(call)), std::move(cancel));
  co_return co_await std::move(sent);
}

core::Task<std::expected<Json, BackendError>> BackendConnection::request(std::string method, std::string path,
                                                                         std::optional<std::string> token,
                                                                         std::optional<Json> body,
                                                                         core::CancellationToken cancel) {
  BackendRequest call;
  call.method = std::move(method);
  call.bearer = std::move(token);
  if (body) call.json_body = body->dump();
  // send receives a view of path, which points into this coroutine's own parameter and so stays
  // valid until the await is over.
  auto sent = send(path, std::move(call), std::move(cancel));
  core::http::Result<core::http::Response> reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(transport_error(reply.error(), true));
  const auto status = status_of(reply->status).value_or(0);
  // This comes before the general error branch so that a 429 always gives the same message and
  // code, whatever its body says, and is marked retryable.
  if (status == 429) co_return std::unexpected(too_many_requests_error());
  if (status < 200 || status > 299) co_return std::unexpected(error_from_reply(status, reply->body));
  co_return json_from_reply(status, reply->body);
}

core::Task<std::expected<SignedReply, BackendError>> BackendConnection::post_signed(std::string body,
                                                                                    std::string path,
                                                                                    std::string token,
                                                                                    Headers extra_headers,
                                                                                    core::CancellationToken cancel) {
  BackendRequest call;
  call.method = "POST";
  call.bearer = std::move(token);
  // The body is passed on as text, not parsed and written anew: a change in spacing or member
  // order would alter the bytes that were signed.
  call.json_body = std::move(body);
  // same_origin can stay false, because the bearer is always set here and make_backend_request
  // restricts redirects on that ground.
  call.extra_headers = std::move(extra_headers);
  auto sent = send(path, std::move(call), std::move(cancel));
  core::http::Result<core::http::Response> reply = co_await std::move(sent);
  if (!reply) co_return std::unexpected(transport_error(reply.error(), false));
  SignedReply answer;
  answer.status = status_of(reply->status).value_or(0);
  auto parsed = core::json::parse(reply->body);
  // An unreadable body is not an error here, since the caller still needs the status; it looks the
  // same as a body that is a literal null.
  answer.body = parsed ? std::move(*parsed) : Json(nullptr);
  co_return answer;
}

}  // namespace app::backend
