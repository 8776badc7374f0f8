// libcurl multi interface on an Asio strand.
//
// One CURLM per client. libcurl tells us which sockets to watch (socket callback) and when to call
// it back (timer callback); every call into libcurl happens on the client's strand. A transfer is an
// easy handle plus its state; coroutines wait on it through small one-shot waiters completed from
// the strand and resumed on the coroutine's own executor.
#include "core/http/http.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "core/lock/lock.hpp"

namespace core::http {

namespace {

using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::any_io_executor>;

// Pieces the reader has not taken yet before the transfer pauses.
constexpr std::size_t kMaxReadyPieces = 2;
// libcurl's receive buffer for a streamed body, allocated with the transfer's handle (and kept with it when the
// handle is reused): below the allocator's 128 KiB threshold for mapping memory of its own, so a new one comes from
// the heap rather than being mapped and faulted in page by page.
constexpr long kStreamReceiveBuffer = 96 * 1024;
constexpr long kMaxRedirects = 10;
// Easy handles of finished downloads a client keeps for the next ones: more than the transfers one lane of a batch
// runs at once.
constexpr std::size_t kMaxSpareHandles = 8;

// ASCII only, whatever the process's locale: header names and url schemes are ASCII.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool has_line_break_or_nul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

bool valid_method(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error make_error(ErrorKind kind, std::string message, std::string detail, std::string url) {
  return Error{kind, std::move(message), std::move(detail), std::move(url)};
}

Error aborted_error(const std::string& url) { return make_error(ErrorKind::Aborted, "requete annulee", "", url); }

// The parts of an absolute url (`location` resolved against `base` first when given), each in lower case and
// empty when absent; nullopt when it cannot be parsed. The port is the scheme's default when not written.
struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> url_parts(const std::string& base, const std::string* location = nullptr) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> result;
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
  if (curl_url_set(u, CURLUPART_URL, base.c_str(), flags) == CURLUE_OK &&
      (!location || curl_url_set(u, CURLUPART_URL, location->c_str(), flags) == CURLUE_OK)) {
    result.emplace();
    auto part = [u](CURLUPart which, unsigned part_flags) {
      char* text = nullptr;
      std::string value;
      if (curl_url_get(u, which, &text, part_flags) == CURLUE_OK && text) value = text;
      curl_free(text);
      std::transform(value.begin(), value.end(), value.begin(), ascii_lower);
      return value;
    };
    result->scheme = part(CURLUPART_SCHEME, 0);
    result->host = part(CURLUPART_HOST, 0);
    result->port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(u);
  return result;
}

// Scheme of an absolute url in lower case; empty when it cannot be parsed.
std::string scheme_of(const std::string& base, const std::string* location = nullptr) {
  // An url that starts with "http://" or "https://" names its scheme there; only others are parsed.
  if (location == nullptr) {
    for (std::string_view scheme : {std::string_view("http"), std::string_view("https")}) {
      const std::string_view head = std::string_view(base).substr(0, scheme.size() + 3);
      if (head.size() == scheme.size() + 3 && iequals(head.substr(0, scheme.size()), scheme) &&
          head.substr(scheme.size()) == "://") {
        return std::string(scheme);
      }
    }
  }
  auto parts = url_parts(base, location);
  return parts ? parts->scheme : std::string();
}

// "scheme://host:port" of an absolute url, the port written out; empty when it cannot be parsed or lacks a part.
std::string origin_of(const std::string& base, const std::string* location = nullptr) {
  auto parts = url_parts(base, location);
  if (!parts || parts->scheme.empty() || parts->host.empty() || parts->port.empty()) return {};
  return parts->scheme + "://" + parts->host + ":" + parts->port;
}

// A redirect may go from http to http(s) and from https to https only.
bool redirect_allowed(std::string_view from_scheme, std::string_view to_scheme) {
  if (to_scheme == "https") return true;
  return to_scheme == "http" && from_scheme != "https";
}

// ---- one-shot waiters -----------------------------------------------------------------------

// Completes an awaiting coroutine once, on that coroutine's executor, from any thread.
template <class R>
class Waiter {
 public:
  struct Base {
    virtual ~Base() = default;
    virtual void complete(R&& r) = 0;
  };
  Waiter() = default;
  explicit Waiter(std::unique_ptr<Base> b) : base_(std::move(b)) {}
  explicit operator bool() const { return base_ != nullptr; }
  void operator()(R r) {
    auto b = std::move(base_);
    if (b) b->complete(std::move(r));
  }

 private:
  std::unique_ptr<Base> base_;
};

// Awaitable that runs `start(Waiter<R>)` on `strand` and resumes with what the waiter is given.
// `on_cancel()` is called (on the cancelling thread) when the awaiting operation is cancelled
// through its cancellation slot; it must make the waiter complete soon.
template <class R, class Start, class OnCancel>
Task<R> wait_on_strand(Strand strand, Start start, OnCancel on_cancel) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [strand](auto handler, Start start, OnCancel on_cancel) {
        using Handler = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) {
          slot.template emplace<std::function<void(asio::cancellation_type_t)>>(
              [on_cancel](asio::cancellation_type_t) { on_cancel(); });
        }
        using Work = std::decay_t<decltype(asio::prefer(asio::get_associated_executor(handler),
                                                        asio::execution::outstanding_work.tracked))>;
        Work tracked = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        struct Holder final : Waiter<R>::Base {
          Holder(Handler h, Work w) : handler(std::move(h)), work(std::move(w)) {}
          void complete(R&& r) override {
            asio::post(work, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
          }
          Handler handler;
          Work work;
        };
        Waiter<R> waiter(std::make_unique<Holder>(std::move(handler), std::move(tracked)));
        // Right here when the caller already runs on the strand (a download lane's workers do): the request goes
        // out, or the piece is taken, without a trip through the queue. The waiter itself always completes
        // through a post, so nothing resumes inside this call or inside a libcurl callback.
        asio::dispatch(strand,
                       [start = std::move(start), waiter = std::move(waiter)]() mutable { start(std::move(waiter)); });
      },
      asio::use_awaitable, std::move(start), std::move(on_cancel));
}

}  // namespace

// ---- transfer --------------------------------------------------------------------------------

struct BodyStream::State : std::enable_shared_from_this<BodyStream::State> {
  enum class Mode { Collect, Stream };

  State(std::shared_ptr<Client::Impl> c, Strand s) : client(std::move(c)), strand(std::move(s)), read_timer(strand) {}
  ~State();

  bool configure(const Request& req, const ClientOptions& opts);
  void start(Waiter<Result<Response>> waiter);
  void next(Waiter<Result<std::optional<std::string>>> waiter);
  // What `next` would hand out at once (a piece received, the end, the error), or nothing when it would wait.
  // On the strand only.
  std::optional<Result<std::optional<std::string>>> take_now();
  // Ends the transfer now with `e`; `keep_data` hands out the bytes already received first.
  void fail(Error e, bool keep_data);
  void on_done(CURLcode code);
  void abort() { fail(aborted_error(url), false); }

  // curl callbacks
  std::size_t on_header(std::string_view line);
  std::size_t on_write(const char* data, std::size_t n);
  void on_progress(curl_off_t ulnow);
  void on_connected();

  void mark_head_ready();
  bool body_fits(std::size_t more);
  void finish_common();
  void arm_read_timer(Clock::time_point deadline);
  void on_read_timer();
  void resume_if_paused();
  Error error_from_curl(CURLcode code) const;

  std::shared_ptr<Client::Impl> client;
  Strand strand;
  Mode mode = Mode::Collect;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string request_body;
  std::string url;
  std::string original_scheme;
  bool follow_redirects = true;
  bool same_origin_redirects = false;
  std::size_t max_body = kDefaultMaxBody;
  std::chrono::milliseconds read_timeout{0};
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  // response being received
  Response head;
  bool head_ready = false;
  Headers block_headers;  // headers of the response block being received
  long block_status = 0;
  std::string filling;
  std::deque<std::string> ready;
  std::vector<std::string> spare;  // pieces handed back by the reader, reused for the next ones
  // Stream mode: the announced body length (0 when unknown) and the bytes received so far, so that a piece is
  // given the room the body still needs rather than a whole kChunkSize (most downloaded files are small).
  std::uint64_t announced_length = 0;
  std::uint64_t streamed = 0;
  bool paused = false;

  // lifecycle
  bool started = false;
  bool attached = false;  // inside the multi handle
  bool finished = false;
  std::optional<Error> error;      // final error, once finished
  std::optional<Error> own_error;  // why one of our callbacks stopped libcurl

  // read time-out
  asio::steady_timer read_timer;
  bool connected = false;
  Clock::time_point last_activity{};
  curl_off_t last_ulnow = 0;

  Waiter<Result<Response>> head_waiter;
  Waiter<Result<std::optional<std::string>>> chunk_waiter;
};

// ---- client ----------------------------------------------------------------------------------

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  struct Socket {
    explicit Socket(const Strand& s) : descriptor(s) {}
    ~Socket() {
      // The descriptor belongs to libcurl: never close it here.
      if (descriptor.is_open()) descriptor.release();
    }
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / OUT bits
    bool read_waiting = false;
    bool write_waiting = false;
    bool kick_posted = false;
    bool gone = false;
  };

  Impl(asio::any_io_executor ex, ClientOptions opts)
      : strand(asio::make_strand(std::move(ex))), options(std::move(opts)), timer(strand) {
    global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::socket_callback);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::timer_callback);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
    // Keep enough idle connections for a wide download batch; libcurl's default cache is small and closes
    // pooled connections that the next transfers would have reused.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, long{256});
    if (options.max_connections_per_host > 0) {
      curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(options.max_connections_per_host));
    }
  }

  ~Impl() {
    // Only reached once no transfer is left (each holds the client); what remains are idle
    // connections of the pool, which libcurl closes here.
    shutting_down = true;
    // Let go of the descriptors before libcurl closes them, so no stale registration outlives them.
    while (!sockets.empty()) forget_socket(sockets.begin()->first);
    for (CURL* handle : *core::lock_or_recover(spare_handles)) curl_easy_cleanup(handle);
    if (multi) curl_multi_cleanup(multi);
  }

  // An easy handle a finished download left, reset to libcurl's defaults; null when there is none.
  CURL* take_spare_handle() {
    auto spare = core::lock_or_recover(spare_handles);
    if (spare->empty()) return nullptr;
    CURL* handle = spare->back();
    spare->pop_back();
    return handle;
  }

  // Keeps the handle of a finished download (out of the multi handle) for the next one, reset; gives it back
  // when enough are kept already. From any thread: the transfer that used it is over.
  CURL* keep_spare_handle(CURL* handle) {
    curl_easy_reset(handle);
    auto spare = core::lock_or_recover(spare_handles);
    if (spare->size() >= kMaxSpareHandles) return handle;
    spare->push_back(handle);
    return nullptr;
  }

  // libcurl's callbacks are C: nothing may be thrown through them. A failure to watch a socket or arm the timer
  // is reported to libcurl, which then ends the transfers concerned with an error.
  static int socket_callback(CURL*, curl_socket_t s, int what, void* userp, void*) {
    try {
      static_cast<Impl*>(userp)->on_socket(s, what);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  static int timer_callback(CURLM*, long timeout_ms, void* userp) {
    try {
      static_cast<Impl*>(userp)->on_timer_request(timeout_ms);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  static int close_socket_callback(void* clientp, curl_socket_t s) {
    try {
      static_cast<Impl*>(clientp)->forget_socket(s);
    } catch (...) {
      // The descriptor is closed all the same.
    }
    return ::close(s);
  }

  void forget_socket(curl_socket_t s) {
    auto it = sockets.find(s);
    if (it == sockets.end()) return;
    it->second->gone = true;
    asio::error_code ignored;
    it->second->descriptor.cancel(ignored);
    if (it->second->descriptor.is_open()) it->second->descriptor.release();
    sockets.erase(it);
  }

  void on_socket(curl_socket_t s, int what) {
    if (shutting_down) return;
    if (what == CURL_POLL_REMOVE) {
      forget_socket(s);
      return;
    }
    auto& slot = sockets[s];
    if (!slot) {
      auto sock = std::make_shared<Socket>(strand);
      asio::error_code ec;
      sock->descriptor.assign(s, ec);
      if (ec) {
        sockets.erase(s);
        return;  // libcurl's own time-outs end the transfer
      }
      slot = std::move(sock);
    }
    slot->wanted = what;
    watch(s, slot);
  }

  // Waits for what libcurl wants on the socket. The reactor only reports new readiness, so after
  // arming the waits the socket is also polled once: data that is already there is handled now.
  void watch(curl_socket_t s, const std::shared_ptr<Socket>& sock) {
    std::weak_ptr<Impl> weak = weak_from_this();
    if ((sock->wanted & CURL_POLL_IN) && !sock->read_waiting) {
      sock->read_waiting = true;
      sock->descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [weak, sock, s](asio::error_code ec) {
        auto self = weak.lock();
        if (!self) return;
        sock->read_waiting = false;
        if (ec || sock->gone) return;
        self->act(s, CURL_CSELECT_IN, sock);
      });
    }
    if ((sock->wanted & CURL_POLL_OUT) && !sock->write_waiting) {
      sock->write_waiting = true;
      sock->descriptor.async_wait(asio::posix::stream_descriptor::wait_write, [weak, sock, s](asio::error_code ec) {
        auto self = weak.lock();
        if (!self) return;
        sock->write_waiting = false;
        if (ec || sock->gone) return;
        self->act(s, CURL_CSELECT_OUT, sock);
      });
    }
    if (sock->kick_posted || !(sock->wanted & (CURL_POLL_IN | CURL_POLL_OUT))) return;
    pollfd p{s, 0, 0};
    if (sock->wanted & CURL_POLL_IN) p.events |= POLLIN;
    if (sock->wanted & CURL_POLL_OUT) p.events |= POLLOUT;
    if (::poll(&p, 1, 0) <= 0) return;
    int bits = 0;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) bits |= CURL_CSELECT_IN;
    if (p.revents & (POLLOUT | POLLERR)) bits |= CURL_CSELECT_OUT;
    if (p.revents & POLLERR) bits |= CURL_CSELECT_ERR;
    if (!bits) return;
    sock->kick_posted = true;
    asio::post(strand, [weak, sock, s, bits] {
      auto self = weak.lock();
      if (!self) return;
      sock->kick_posted = false;
      if (sock->gone) return;
      self->act(s, bits, sock);
    });
  }

  void act(curl_socket_t s, int bits, const std::shared_ptr<Socket>& sock) {
    int running = 0;
    curl_multi_socket_action(multi, s, bits, &running);
    drain_messages();
    if (!sock->gone) watch(s, sock);
  }

  // libcurl asks to be called back after `timeout_ms` (-1: no call). It asks for 0 ms whenever it has work to do
  // at once (a transfer added, one finished with others waiting): that call is posted to the strand rather than
  // armed on the timer, which would program the system's timer to fire within a nanosecond and take an interrupt
  // for it, twice per file of a batch.
  void on_timer_request(long timeout_ms) {
    if (shutting_down) return;
    timer.cancel();
    if (timeout_ms < 0) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    if (timeout_ms == 0) {
      if (timeout_posted) return;
      timeout_posted = true;
      asio::post(strand, [weak] {
        if (auto self = weak.lock()) self->run_due_timeout();
      });
      return;
    }
    timer.expires_after(std::chrono::milliseconds(timeout_ms));
    timer.async_wait([weak](asio::error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->on_timeout();
    });
  }

  // The 0 ms call-back, if one is still queued: run now by a caller on the strand that wants its effect at once
  // (a transfer just added: its request is sent now rather than after whatever waits in the queue).
  void run_due_timeout() {
    if (!timeout_posted) return;
    timeout_posted = false;
    on_timeout();
  }

  void on_timeout() {
    if (shutting_down) return;
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    drain_messages();
  }

  void drain_messages() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      auto it = active.find(msg->easy_handle);
      CURLcode code = msg->data.result;
      if (it == active.end()) {
        curl_multi_remove_handle(multi, msg->easy_handle);
        continue;
      }
      auto transfer = it->second;
      detach(*transfer);
      transfer->on_done(code);
    }
  }

  bool attach(const std::shared_ptr<BodyStream::State>& t) {
    if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) return false;
    t->attached = true;
    active.emplace(t->easy, t);
    return true;
  }

  void detach(BodyStream::State& t) {
    if (!t.attached) return;
    t.attached = false;
    curl_multi_remove_handle(multi, t.easy);
    active.erase(t.easy);
  }

  Strand strand;
  ClientOptions options;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  bool timeout_posted = false;  // a 0 ms call-back is queued on the strand
  core::Guarded<std::vector<CURL*>> spare_handles;  // of finished downloads, for the next ones
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<BodyStream::State>> active;
  bool shutting_down = false;
};

// ---- transfer implementation -----------------------------------------------------------------

namespace {

// The transfer's callbacks are C: nothing may be thrown through them. Whatever is thrown inside (memory running
// out, most likely) ends that transfer alone with an error, and the client goes on serving the others.
void note_callback_failure(BodyStream::State& state) noexcept {
  if (state.own_error) return;
  try {
    state.own_error = make_error(ErrorKind::Io, "erreur de transfert", "echec interne pendant la reception", state.url);
  } catch (...) {
    state.own_error.emplace();  // kind Io, no text: nothing more can be built now
  }
}

std::size_t header_trampoline(char* data, std::size_t size, std::size_t n, void* userp) {
  auto& state = *static_cast<BodyStream::State*>(userp);
  try {
    return state.on_header(std::string_view(data, size * n));
  } catch (...) {
    note_callback_failure(state);
    return 0;
  }
}

std::size_t write_trampoline(char* data, std::size_t size, std::size_t n, void* userp) {
  auto& state = *static_cast<BodyStream::State*>(userp);
  try {
    return state.on_write(data, size * n);
  } catch (...) {
    note_callback_failure(state);
    return 0;
  }
}

int progress_trampoline(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto& state = *static_cast<BodyStream::State*>(userp);
  try {
    state.on_progress(ulnow);
    return 0;
  } catch (...) {
    note_callback_failure(state);
    return 1;
  }
}

int prereq_trampoline(void* userp, char*, char*, int, int) {
  auto& state = *static_cast<BodyStream::State*>(userp);
  try {
    state.on_connected();
    return CURL_PREREQFUNC_OK;
  } catch (...) {
    note_callback_failure(state);
    return CURL_PREREQFUNC_ABORT;
  }
}

}  // namespace

BodyStream::State::~State() {
  // Already out of the multi handle: `active` held us until then.
  if (easy && mode == Mode::Stream) easy = client->keep_spare_handle(easy);
  if (easy) curl_easy_cleanup(easy);
  if (header_list) curl_slist_free_all(header_list);
}

bool BodyStream::State::configure(const Request& req, const ClientOptions& opts) {
  url = req.url;
  follow_redirects = req.follow_redirects;
  same_origin_redirects = req.same_origin_redirects;
  max_body = req.max_body;
  const Timeouts t = req.timeouts.value_or(opts.timeouts);
  read_timeout = t.read;

  if (url.empty()) {
    error = make_error(ErrorKind::InvalidUrl, "adresse invalide", "adresse vide", url);
    return false;
  }
  original_scheme = scheme_of(url);
  if (original_scheme != "http" && original_scheme != "https") {
    error = make_error(ErrorKind::InvalidUrl, "adresse invalide", "seuls http et https sont acceptes", url);
    return false;
  }
  if (!valid_method(req.method)) {
    error = make_error(ErrorKind::InvalidRequest, "requete invalide", "methode invalide", url);
    return false;
  }

  // Request headers win over the client's defaults of the same name.
  Headers headers = req.headers;
  for (const auto& [name, value] : opts.default_headers) {
    bool overridden = std::any_of(req.headers.begin(), req.headers.end(), [&](const auto& h) { return iequals(h.first, name); });
    if (!overridden) headers.emplace_back(name, value);
  }
  for (const auto& [name, value] : headers) {
    if (name.empty() || has_line_break_or_nul(name) || name.find(':') != std::string::npos || has_line_break_or_nul(value)) {
      error = make_error(ErrorKind::InvalidRequest, "requete invalide", "en-tete invalide", url);
      return false;
    }
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    header_list = curl_slist_append(header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip before bodies.
  header_list = curl_slist_append(header_list, "Expect:");

  // A download reuses a handle an earlier one of this client left (libcurl keeps its buffers and settles less),
  // all its options set again below.
  if (mode == Mode::Stream) easy = client->take_spare_handle();
  if (!easy) easy = curl_easy_init();
  if (!easy) {
    error = make_error(ErrorKind::Io, "erreur de transfert", "curl_easy_init", url);
    return false;
  }
  CURL* e = easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, this);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf.data());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, original_scheme == "https" ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (opts.ca_file) curl_easy_setopt(e, CURLOPT_CAINFO, opts.ca_file->c_str());
  if (!opts.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opts.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(t.connect.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t.total.count()));
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_trampoline);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_trampoline);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  // A streamed body (a download) is received in larger reads than libcurl's 16 KiB, so that a small file comes in
  // one read and a large one in fewer.
  if (mode == Mode::Stream) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kStreamReceiveBuffer);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &progress_trampoline);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, this);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &prereq_trampoline);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Client::Impl::close_socket_callback);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, client.get());
  if (req.range_from) {
    std::string range = std::to_string(*req.range_from) + "-";
    curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());  // copied by libcurl
  }

  const std::string& m = req.method;
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (m == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
    if (m == "POST" || req.body) {
      request_body = req.body.value_or(std::string{});
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, request_body.c_str());
    }
  }
  return true;
}

void BodyStream::State::start(Waiter<Result<Response>> waiter) {
  if (finished || started) {
    waiter(std::unexpected(error.value_or(aborted_error(url))));
    return;
  }
  started = true;
  if (!client->attach(shared_from_this())) {
    finished = true;
    error = make_error(ErrorKind::Io, "erreur de transfert", "curl_multi_add_handle", url);
    waiter(std::unexpected(*error));
    return;
  }
  head_waiter = std::move(waiter);
  last_activity = Clock::now();
  if (read_timeout.count() > 0) arm_read_timer(last_activity + read_timeout);
  // Adding the transfer asked libcurl for a call at once: made here, it sends the request (on a reused
  // connection) before this handler returns. Not from a libcurl callback: `start` runs from a coroutine's wait.
  client->run_due_timeout();
}

void BodyStream::State::next(Waiter<Result<std::optional<std::string>>> waiter) {
  if (!ready.empty()) {
    std::string piece = std::move(ready.front());
    ready.pop_front();
    waiter(std::optional<std::string>(std::move(piece)));
    resume_if_paused();
    return;
  }
  if (finished) {
    if (error) {
      waiter(std::unexpected(*error));
    } else {
      waiter(std::optional<std::string>{});
    }
    return;
  }
  if (chunk_waiter) chunk_waiter(std::unexpected(make_error(ErrorKind::Aborted, "lecture concurrente", "", url)));
  chunk_waiter = std::move(waiter);
  resume_if_paused();
}

std::optional<Result<std::optional<std::string>>> BodyStream::State::take_now() {
  if (chunk_waiter) return std::nullopt;  // a read already waits: the next one joins the queue's order
  if (!ready.empty()) {
    std::string piece = std::move(ready.front());
    ready.pop_front();
    resume_if_paused();
    return Result<std::optional<std::string>>(std::move(piece));
  }
  if (!finished) return std::nullopt;
  if (error) return Result<std::optional<std::string>>(std::unexpected(*error));
  return Result<std::optional<std::string>>(std::optional<std::string>{});
}

void BodyStream::State::resume_if_paused() {
  if (!paused || finished || ready.size() >= kMaxReadyPieces) return;
  paused = false;
  last_activity = Clock::now();  // the pause was ours, not the server's
  curl_easy_pause(easy, CURLPAUSE_CONT);
}

void BodyStream::State::on_connected() {
  connected = true;
  last_activity = Clock::now();
}

void BodyStream::State::on_progress(curl_off_t ulnow) {
  if (ulnow != last_ulnow) {
    last_ulnow = ulnow;
    last_activity = Clock::now();
  }
}

std::size_t BodyStream::State::on_header(std::string_view line) {
  last_activity = Clock::now();
  if (head_ready) return line.size();  // trailers
  std::string_view text = trim(line);
  if (text.starts_with("HTTP/")) {
    block_headers.clear();
    block_status = 0;
    auto space = text.find(' ');
    if (space != text.npos) {
      std::string_view rest = trim(text.substr(space + 1));
      long status = 0;
      for (char c : rest.substr(0, 3)) {
        if (c < '0' || c > '9') break;
        status = status * 10 + (c - '0');
      }
      block_status = status;
    }
    return line.size();
  }
  if (text.empty()) return line.size();
  auto colon = text.find(':');
  if (colon == text.npos) return line.size();
  std::string name(trim(text.substr(0, colon)));
  std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
  std::string value(trim(text.substr(colon + 1)));

  if (name == "location" && follow_redirects && block_status >= 300 && block_status < 400 && block_status != 304) {
    char* current = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
    std::string from = current ? current : url;
    std::string from_scheme = scheme_of(from);
    std::string to_scheme = scheme_of(from, &value);
    if (!to_scheme.empty() && !redirect_allowed(from_scheme, to_scheme)) {
      own_error = make_error(ErrorKind::Redirect, "redirection refusee",
                             "de " + from_scheme + " vers " + to_scheme, url);
      return 0;  // makes libcurl stop with a write error
    }
    if (same_origin_redirects) {
      const std::string from_origin = origin_of(from);
      if (from_origin.empty() || origin_of(from, &value) != from_origin) {
        own_error = make_error(ErrorKind::Redirect, "redirection refusee", "vers une autre origine", url);
        return 0;
      }
    }
  }
  block_headers.emplace_back(std::move(name), std::move(value));
  return line.size();
}

std::size_t BodyStream::State::on_write(const char* data, std::size_t n) {
  last_activity = Clock::now();
  if (!head_ready) mark_head_ready();
  if (mode == Mode::Collect) {
    if (!body_fits(n)) return 0;  // makes libcurl stop with a write error
    head.body.append(data, n);
    return n;
  }
  if (ready.size() >= kMaxReadyPieces) {
    paused = true;  // libcurl keeps these bytes and hands them again once resumed
    return CURL_WRITEFUNC_PAUSE;
  }
  std::string_view rest(data, n);
  while (!rest.empty()) {
    if (filling.empty()) {
      if (!spare.empty()) {
        filling = std::move(spare.back());
        spare.pop_back();
        filling.clear();
      }
      // A body of unknown length gets a whole piece at once rather than growing one by doublings.
      const std::uint64_t left = announced_length > streamed ? announced_length - streamed : kChunkSize;
      const std::uint64_t room = std::min<std::uint64_t>(kChunkSize, std::max<std::uint64_t>(left, rest.size()));
      filling.reserve(static_cast<std::size_t>(room));
    }
    std::size_t take = std::min(rest.size(), kChunkSize - filling.size());
    filling.append(rest.substr(0, take));
    rest.remove_prefix(take);
    streamed += take;
    if (filling.size() == kChunkSize) ready.push_back(std::exchange(filling, {}));
  }
  if (chunk_waiter && !ready.empty()) {
    std::string piece = std::move(ready.front());
    ready.pop_front();
    chunk_waiter(std::optional<std::string>(std::move(piece)));
  }
  return n;
}

void BodyStream::State::mark_head_ready() {
  head_ready = true;
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  head.status = status != 0 ? status : block_status;
  char* effective = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
  head.effective_url = effective ? effective : url;
  head.headers = std::move(block_headers);
  block_headers.clear();
  if (mode == Mode::Stream) {
    if (const std::optional<std::string> announced = head.header("content-length")) {
      const char* end = announced->data() + announced->size();
      std::uint64_t length = 0;
      if (const auto [stop, ec] = std::from_chars(announced->data(), end, length); stop == end && ec == std::errc{}) {
        announced_length = length;
      }
    }
  }
  if (mode == Mode::Stream && head_waiter) head_waiter(head);
}

// Checks `more` bytes against the body limit, and the announced length against it on the first bytes; past the
// limit the collected bytes are let go and the transfer's error is set.
bool BodyStream::State::body_fits(std::size_t more) {
  bool fits = more <= max_body && head.body.size() <= max_body - more;
  if (fits && head.body.empty()) {
    if (const std::optional<std::string> announced = head.header("content-length")) {
      std::uint64_t length = 0;
      const char* end = announced->data() + announced->size();
      const auto [stop, ec] = std::from_chars(announced->data(), end, length);
      if (stop == end && ec == std::errc::result_out_of_range) fits = false;
      if (stop == end && ec == std::errc{} && length > max_body) fits = false;
    }
  }
  if (fits) return true;
  head.body = std::string();
  own_error = make_error(ErrorKind::TooLarge, "reponse trop volumineuse",
                         "plus de " + std::to_string(max_body) + " octets", url);
  return false;
}

Error BodyStream::State::error_from_curl(CURLcode code) const {
  std::string detail = errbuf[0] != '\0' ? std::string(errbuf.data()) : std::string(curl_easy_strerror(code));
  switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return make_error(ErrorKind::InvalidUrl, "adresse invalide", detail, url);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return make_error(ErrorKind::Connect, "nom d'hote introuvable", detail, url);
    case CURLE_COULDNT_CONNECT:
      return make_error(ErrorKind::Connect, "connexion impossible", detail, url);
    case CURLE_OPERATION_TIMEDOUT:
      return make_error(ErrorKind::Timeout, connected ? "delai total depasse" : "delai de connexion depasse", detail, url);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return make_error(ErrorKind::Tls, "echec de la connexion securisee", detail, url);
    case CURLE_TOO_MANY_REDIRECTS:
      return make_error(ErrorKind::Redirect, "trop de redirections", detail, url);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_HTTP3:
      return make_error(ErrorKind::Protocol, "reponse invalide du serveur", detail, url);
    default:
      return make_error(ErrorKind::Io, "transfert interrompu", detail, url);
  }
}

void BodyStream::State::fail(Error e, bool keep_data) {
  if (finished) return;
  if (!started) {
    // Cancelled before `start` ran on the strand: it will report the error.
    finished = true;
    error = std::move(e);
    return;
  }
  client->detach(*this);
  error = std::move(e);
  if (!keep_data) {
    ready.clear();
    filling.clear();
  }
  finish_common();
}

void BodyStream::State::on_done(CURLcode code) {
  if (finished) return;
  if (code != CURLE_OK) error = own_error ? *own_error : error_from_curl(code);
  finish_common();
}

void BodyStream::State::finish_common() {
  finished = true;
  paused = false;
  read_timer.cancel();
  if (!error && !head_ready) mark_head_ready();
  if (!filling.empty()) ready.push_back(std::exchange(filling, {}));
  if (head_waiter) {
    if (error) {
      head_waiter(std::unexpected(*error));
    } else {
      head_waiter(std::move(head));  // Collect mode: the whole response, handed over once
    }
  }
  if (chunk_waiter) {
    if (!ready.empty()) {
      std::string piece = std::move(ready.front());
      ready.pop_front();
      chunk_waiter(std::optional<std::string>(std::move(piece)));
    } else if (error) {
      chunk_waiter(std::unexpected(*error));
    } else {
      chunk_waiter(std::optional<std::string>{});
    }
  }
}

void BodyStream::State::arm_read_timer(Clock::time_point deadline) {
  read_timer.expires_at(deadline);
  std::weak_ptr<State> weak = weak_from_this();
  read_timer.async_wait([weak](asio::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->on_read_timer();
  });
}

void BodyStream::State::on_read_timer() {
  if (finished) return;
  auto now = Clock::now();
  // Before the connection stands the connect time-out applies; while paused the reader is slow,
  // not the server.
  if (!connected || paused) {
    arm_read_timer(now + read_timeout);
    return;
  }
  auto deadline = last_activity + read_timeout;
  if (now >= deadline) {
    fail(make_error(ErrorKind::Timeout, "delai de lecture depasse",
                    "aucun octet recu depuis " + std::to_string(read_timeout.count()) + " ms", url),
         true);
    return;
  }
  arm_read_timer(deadline);
}

// ---- public API ------------------------------------------------------------------------------

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidUrl: return "invalid_url";
    case ErrorKind::InvalidRequest: return "invalid_request";
    case ErrorKind::Connect: return "connect";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Tls: return "tls";
    case ErrorKind::Redirect: return "redirect";
    case ErrorKind::Protocol: return "protocol";
    case ErrorKind::Io: return "io";
    case ErrorKind::TooLarge: return "too_large";
    case ErrorKind::Aborted: return "aborted";
  }
  return "unknown";
}

std::optional<std::string_view> reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return std::nullopt;
  }
}

std::string Error::to_string() const {
  std::string out = message;
  if (!detail.empty()) out += (out.empty() ? "" : ": ") + detail;
  if (!url.empty()) out += " (url: " + url + ")";
  return out;
}

namespace {

using StatePtr = std::shared_ptr<BodyStream::State>;

// Makes `state` end with Aborted, from any thread.
void post_abort(const StatePtr& state) {
  asio::post(state->strand, [state] { state->abort(); });
}

auto abort_callback(const StatePtr& state) {
  std::weak_ptr<BodyStream::State> weak = state;
  Strand strand = state->strand;
  return [weak, strand] {
    asio::post(strand, [weak] {
      if (auto s = weak.lock()) s->abort();
    });
  };
}

Task<Result<Response>> start_transfer(StatePtr state, CancellationToken token) {
  if (token.is_cancelled()) co_return std::unexpected(aborted_error(state->url));
  auto on_cancel = abort_callback(state);
  CancelRegistration registration = token.on_cancel(on_cancel);
  auto wait = wait_on_strand<Result<Response>>(
      state->strand, [state](Waiter<Result<Response>> w) { state->start(std::move(w)); }, on_cancel);
  Result<Response> result = co_await std::move(wait);
  co_return result;
}

StatePtr make_state(const std::shared_ptr<Client::Impl>& impl, const Request& request, BodyStream::State::Mode mode) {
  auto state = std::make_shared<BodyStream::State>(impl, impl->strand);
  state->mode = mode;
  if (!state->configure(request, impl->options)) state->finished = true;
  return state;
}

Task<Result<Response>> do_send(std::shared_ptr<Client::Impl> impl, Request request, CancellationToken token) {
  auto state = make_state(impl, request, BodyStream::State::Mode::Collect);
  if (state->finished) co_return std::unexpected(*state->error);
  auto task = start_transfer(state, std::move(token));
  Result<Response> result = co_await std::move(task);
  co_return result;
}

Task<Result<std::optional<std::string>>> do_next(StatePtr state, CancellationToken token) {
  if (!state) co_return std::unexpected(aborted_error(""));
  if (token.is_cancelled()) {
    post_abort(state);
    co_return std::unexpected(aborted_error(state->url));
  }
  // A reader on the strand takes what is already there without waiting (a small file's whole body is usually
  // there once its head is).
  if (state->strand.running_in_this_thread()) {
    if (auto now = state->take_now()) co_return std::move(*now);
  }
  auto on_cancel = abort_callback(state);
  CancelRegistration registration = token.on_cancel(on_cancel);
  using R = Result<std::optional<std::string>>;
  auto wait = wait_on_strand<R>(state->strand, [state](Waiter<R> w) { state->next(std::move(w)); }, on_cancel);
  R result = co_await std::move(wait);
  co_return result;
}

}  // namespace

BodyStream::BodyStream(std::shared_ptr<State> state, Response head) : state_(std::move(state)), head_(std::move(head)) {}
BodyStream::BodyStream() = default;
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&& other) noexcept {
  if (this != &other) {
    cancel();
    state_ = std::move(other.state_);
    head_ = std::move(other.head_);
  }
  return *this;
}
BodyStream::~BodyStream() { cancel(); }

void BodyStream::recycle(std::string piece) {
  if (!state_ || !state_->strand.running_in_this_thread() || piece.capacity() < kChunkSize / 2) return;
  // Enough for the pieces a transfer holds at once (those ready, the one filling) to come from it.
  if (state_->spare.size() < kMaxReadyPieces + 1) state_->spare.push_back(std::move(piece));
}

void BodyStream::cancel() {
  // A transfer that has ended needs no abort; only on its strand can that be seen without a trip there.
  if (state_ && !(state_->strand.running_in_this_thread() && state_->finished)) post_abort(state_);
  state_.reset();
}

Task<Result<std::optional<std::string>>> BodyStream::next(CancellationToken token) {
  return do_next(state_, std::move(token));
}

Client::Client(asio::any_io_executor executor, ClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

const ClientOptions& Client::options() const { return impl_->options; }

asio::any_io_executor Client::executor() const { return impl_->strand; }

Task<Result<Response>> Client::send(Request request, CancellationToken token) {
  return do_send(impl_, std::move(request), std::move(token));
}

Task<Result<BodyStream>> Client::open_on(std::shared_ptr<Impl> impl, Request request, CancellationToken token) {
  auto state = make_state(impl, request, BodyStream::State::Mode::Stream);
  if (state->finished) co_return std::unexpected(*state->error);
  auto task = start_transfer(state, std::move(token));
  Result<Response> head = co_await std::move(task);
  if (!head) {
    post_abort(state);
    co_return std::unexpected(std::move(head.error()));
  }
  co_return BodyStream(std::move(state), std::move(*head));
}

Task<Result<BodyStream>> Client::open(Request request, CancellationToken token) {
  return open_on(impl_, std::move(request), std::move(token));
}

Task<Result<Response>> Client::stream_on(std::shared_ptr<Impl> impl, Request request, StreamHandler& handler,
                                         CancellationToken token) {
  const std::string url = request.url;
  auto task = open_on(std::move(impl), std::move(request), token);
  Result<BodyStream> opened = co_await std::move(task);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  BodyStream body = std::move(*opened);
  Response head = body.head();
  auto stopped = [&] { return make_error(ErrorKind::Aborted, "lecture interrompue", "", url); };
  if (!handler.on_headers(head)) co_return std::unexpected(stopped());
  for (;;) {
    auto next = body.next(token);
    auto piece = co_await std::move(next);
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    if (!*piece) co_return head;
    if (!handler.on_chunk(**piece)) co_return std::unexpected(stopped());
  }
}

Task<Result<Response>> Client::stream(Request request, StreamHandler& handler, CancellationToken token) {
  return stream_on(impl_, std::move(request), handler, std::move(token));
}

Task<Result<Response>> Client::post_json(std::string url, const nlohmann::json& body, Headers headers,
                                         CancellationToken token, std::string method) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  auto has = [&](std::string_view name) {
    return std::any_of(request.headers.begin(), request.headers.end(), [&](const auto& h) { return iequals(h.first, name); });
  };
  if (!has("content-type")) request.headers.emplace_back("Content-Type", "application/json");
  if (!has("accept")) request.headers.emplace_back("Accept", "application/json");
  // Invalid UTF-8 in strings is replaced rather than thrown.
  request.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return send(std::move(request), std::move(token));
}

}  // namespace core::http
