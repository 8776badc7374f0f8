// The one HTTP client of the launcher: libcurl's multi interface driven by an Asio executor.
//
// A `Client` is a cheap, copyable handle; copies share one connection pool (keep-alive, HTTP/2
// multiplexing), so build one per purpose and hand copies around. Every call races the given
// cancellation token: a cancelled call removes its transfer at once and resolves `ErrorKind::Aborted`.
//
// Threads: libcurl is only ever touched on a strand of the executor given to the constructor. The
// coroutines returned by `send`, `open`, `stream`, `post_json` and `BodyStream::next` resume on the
// executor of the coroutine that awaits them, and `StreamHandler` callbacks run there too. Any number
// of calls may run at once from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"

namespace core::http {

// Header lists keep their order; names in responses are lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// Largest body piece handed out by a stream. Smaller pieces only come last (or before an error).
inline constexpr std::size_t kChunkSize = 256 * 1024;

// Largest body `send` collects unless the request says otherwise: room for any JSON reply of an API.
inline constexpr std::size_t kDefaultMaxBody = 4 * 1024 * 1024;
// For the documents that outgrow an API reply: game and loader metadata (version manifests and lists, asset
// indexes, runtime manifests, loader profiles).
inline constexpr std::size_t kDocumentMaxBody = 64 * 1024 * 1024;

struct Timeouts {
  // Establishing the connection, TLS handshake included. 0 = libcurl's own limit (300 s).
  std::chrono::milliseconds connect{std::chrono::seconds{10}};
  // Longest silence once connected: waiting for the response head, then for each next bytes of the
  // body (and of an upload). A server that keeps sending, however slowly, is never cut. 0 = none.
  std::chrono::milliseconds read{std::chrono::seconds{30}};
  // Whole exchange, from start to the last body byte. 0 = none.
  std::chrono::milliseconds total{0};
};

struct ClientOptions {
  std::string user_agent = "corvlauncher/0.1";
  // Sent with every request, unless the request carries a header of the same name.
  Headers default_headers;
  // Used by requests that carry no time-outs of their own.
  Timeouts timeouts;
  // 0 = no limit. Transfers beyond the limit wait for a free connection.
  std::size_t max_connections_per_host = 0;
  // Replaces the system certificate store; only tests set it (to trust a loopback certificate).
  std::optional<std::filesystem::path> ca_file;
};

struct Request {
  std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH, DELETE, ...
  std::string url;             // http:// or https:// only
  Headers headers;
  std::optional<std::string> body;
  std::optional<Timeouts> timeouts;          // nullopt = the client's
  std::optional<std::uint64_t> range_from;   // adds "Range: bytes=N-"
  // Redirects are followed (at most 10) unless this is false; a redirect from https to anything but
  // https is always refused (`ErrorKind::Redirect`), as is one to a scheme other than http(s).
  bool follow_redirects = true;
  // With this set, a redirect is followed only within the request's own origin (scheme, host and port): one
  // anywhere else is refused (`ErrorKind::Redirect`) before anything is sent there. For requests that carry
  // credentials meant for one server only.
  bool same_origin_redirects = false;
  // Largest body `send` (and `post_json`) collects: a longer one, or one announced longer, ends the exchange with
  // `ErrorKind::TooLarge` and nothing of it is kept. A streamed body is not limited here; its reader bounds it.
  std::size_t max_body = kDefaultMaxBody;
};

struct Response {
  long status = 0;
  Headers headers;            // of the final response, names in lower case, in arrival order
  std::string body;           // empty for HEAD and for streamed responses
  std::string effective_url;  // after redirects

  // First header of that name (case-insensitive), value without surrounding blanks.
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status <= 299; }
};

enum class ErrorKind {
  InvalidUrl,      // empty, unparsable or not http(s)
  InvalidRequest,  // method or header holding a line break or NUL (never sent)
  Connect,         // name resolution, refused or unreachable
  Timeout,         // connect, read (stall) or total time-out
  Tls,             // handshake or certificate verification
  Redirect,        // refused redirect (https -> http, other scheme) or too many
  Protocol,        // malformed or unexpected reply
  Io,              // connection cut, send/receive failure, anything else of the transfer
  TooLarge,        // a collected body beyond the request's `max_body`
  Aborted,         // cancelled by the token, by a handler returning false, or the stream was dropped
};

std::string_view to_string(ErrorKind);

// The standard reason phrase of an HTTP status ("Not Found" for 404); nullopt for a status without one.
std::optional<std::string_view> reason_phrase(long status);

struct Error {
  ErrorKind kind = ErrorKind::Io;
  std::string message;  // short French text of this client, e.g. "delai de lecture depasse"
  std::string detail;   // libcurl's own explanation when it gave one (English), else empty
  std::string url;      // the request's url

  // "<message>: <detail> (url: <url>)", leaving out the parts that are empty. Carries no header or
  // body, so it is safe to log.
  std::string to_string() const;
};

template <class T>
using Result = std::expected<T, Error>;

// The body of a response, read piece by piece with back-pressure: while the reader holds back,
// the transfer pauses after at most two pieces instead of filling memory (such a pause never counts
// against the read time-out). Move-only; destroying it, or calling `cancel`, stops the transfer.
class BodyStream {
 public:
  BodyStream();  // no transfer: `next` gives ErrorKind::Aborted
  BodyStream(BodyStream&&) noexcept;
  BodyStream& operator=(BodyStream&&) noexcept;
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;
  ~BodyStream();

  // Status, headers and effective url; `body` is empty.
  const Response& head() const { return head_; }
  long status() const { return head_.status; }

  // The next piece (1 to kChunkSize bytes), nullopt at the end of the body, or the transfer's
  // error (bytes received before the error are always handed out first). After an error or a
  // cancellation every further call gives that same error.
  Task<Result<std::optional<std::string>>> next(CancellationToken token = {});

  void cancel();

  // Hands back a piece `next` gave out once its bytes have been used, so that its memory holds a later piece
  // instead of being freed and allocated (and faulted in) again. Only kept when called on the client's strand
  // (see Client::executor()); elsewhere the piece is simply freed.
  void recycle(std::string piece);

  struct State;  // implementation

 private:
  friend class Client;
  BodyStream(std::shared_ptr<State>, Response head);
  std::shared_ptr<State> state_;
  Response head_;
};

// Push-style reading for callers that prefer callbacks; both run on the awaiting coroutine's
// executor. Returning false stops the transfer, and the call resolves `ErrorKind::Aborted`.
class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  virtual bool on_headers(const Response& head) { (void)head; return true; }
  virtual bool on_chunk(std::string_view piece) = 0;
};

class Client {
 public:
  explicit Client(asio::any_io_executor executor, ClientOptions options = {});

  // Sends the request and reads the whole body (none for HEAD). Any status is a success here:
  // judging it is the caller's business.
  Task<Result<Response>> send(Request request, CancellationToken token = {});

  // Sends the request and resolves once the final response head has arrived (with the first body
  // bytes, or at the end of a response without body); the body is then read through the stream.
  // `token` covers this wait only: hand it to `BodyStream::next` as well.
  Task<Result<BodyStream>> open(Request request, CancellationToken token = {});

  // `open` plus a loop handing each piece to `handler`; resolves with the head (empty body).
  Task<Result<Response>> stream(Request request, StreamHandler& handler, CancellationToken token = {});

  // POST (or `method`) of the body as compact JSON with "Content-Type: application/json" and
  // "Accept: application/json", then the whole reply (at most kDefaultMaxBody) as `send` does.
  Task<Result<Response>> post_json(std::string url, const nlohmann::json& body, Headers headers = {},
                                   CancellationToken token = {}, std::string method = "POST");

  const ClientOptions& options() const;

  // The strand on which this client calls libcurl. A coroutine that runs on it (as the download workers do)
  // sends its requests and takes the body pieces already received without going through the executor's queue;
  // its waits still end through that queue.
  asio::any_io_executor executor() const;

  struct Impl;  // implementation

 private:
  static Task<Result<BodyStream>> open_on(std::shared_ptr<Impl> impl, Request request, CancellationToken token);
  static Task<Result<Response>> stream_on(std::shared_ptr<Impl> impl, Request request, StreamHandler& handler,
                                          CancellationToken token);
  std::shared_ptr<Impl> impl_;
};

}  // namespace core::http
