/*
 * Runs the GTK main loop of the Linux shell and owns what its windows share: the WebKit context,
 * the website data, the current theme and the window list, held together in one AppCore.
 * Application::create() builds these in a fixed order and registers the URI scheme handlers; run()
 * then blocks in the loop until an exit request quits it. GTK, WebKit and signal callbacks get a
 * raw pointer to that AppCore, so the destructor removes the signal sources and settings handlers
 * before the core goes. The core belongs to the UI thread; exit() called elsewhere posts its work
 * there.
 */
#include "platform/shell/application.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cstring>
#include <system_error>

#include "platform/posix/c_callback.hpp"
#include "platform/shell/linux/shell_internal.hpp"
#include "platform/shell/linux/ui_thread.hpp"
#include "platform/shell/ui_queue.hpp"

namespace platform::shell {

namespace {

// Claimed by exchange() in create() and given back by the destructor or a failed GTK start, so at
// most one application exists at a time.
std::atomic<bool> g_application_exists{false};

// Must stay equal to the scheme in the URL that the bridge script fetches.
constexpr const char* kIpcScheme = "ipc";

// Falls back to Dark when GTK has no settings object. g_object_get() hands out a copy of the theme
// name, which owned frees only after the returned theme has been worked out from it.
Theme read_desktop_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return Theme::Dark;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  detail::GCharPtr owned(name);
  return theme_from_settings(prefer_dark != FALSE,
                             name != nullptr ? std::optional<std::string_view>(name) : std::nullopt);
}

// Answers with a status and an empty body.
void finish_status(WebKitURISchemeRequest* request, guint status, const char* reason) {
  GInputStream* stream = g_memory_input_stream_new();
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void on_local_request(WebKitURISchemeRequest* request, gpointer data) {
  platform::guard_c_callback("local scheme request", [&] {
    auto* core = static_cast<detail::AppCore*>(data);
    // Local pages live under one host only; a page at any other host is not one of ours.
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    const bool our_host = uri != nullptr && g_uri_get_host(uri) != nullptr &&
                          std::strcmp(g_uri_get_host(uri), "localhost") == 0 && g_uri_get_port(uri) == -1;
    // Released only after the check above, because the host string belongs to the parsed URI.
    if (uri != nullptr) g_uri_unref(uri);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A missing method counts as GET.
    if (!our_host || (method != nullptr && std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0)) {
      finish_status(request, 404, "Not Found");
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::optional<LocalResource> resource;
    // Without a resource callback the optional stays empty and the request ends as a 404, just as
    // for an unknown path.
    if (core->options.local_resources) resource = core->options.local_resources(path != nullptr ? path : "/");
    if (!resource) {
      finish_status(request, 404, "Not Found");
      return;
    }
    GInputStream* stream =
        g_memory_input_stream_new_from_data(resource->bytes.data(), static_cast<gssize>(resource->bytes.size()),
                                            nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(resource->bytes.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, resource->mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Appending keeps repeated names as separate headers instead of replacing the earlier value.
    for (const auto& [name, value] : resource->headers) {
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    // The response takes ownership of the headers, so they are not released here, unlike the
    // response and the stream.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  });
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer data) {
  platform::guard_c_callback("command bridge request", [&] {
    detail::handle_ipc_request(*static_cast<detail::AppCore*>(data), request);
  });
}

// GLib calls this from the main loop, not from inside the signal handler, so it may use ordinary
// code. The source stays installed, which keeps its id valid for g_source_remove() in the
// destructor.
gboolean on_termination_signal(gpointer data) {
  return platform::guard_c_callback("termination signal", gboolean{G_SOURCE_CONTINUE}, [&]() -> gboolean {
    static_cast<detail::AppCore*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
  });
}

void on_theme_setting(GObject*, GParamSpec*, gpointer data) {
  platform::guard_c_callback("theme setting", [&] {
    auto* core = static_cast<detail::AppCore*>(data);
    const Theme now = read_desktop_theme();
    // One desktop change can touch both watched settings and so arrive twice; the second call
    // finds the theme unchanged and stops here.
    if (now == core->theme) return;
    // Stored before the windows hear of it, so a handler that asks system_theme() gets the new
    // value.
    core->theme = now;
    auto windows = core->windows;  // handlers may open or close windows
    for (const auto& w : windows) {
      WindowEvent event{WindowEventKind::ThemeChanged};
      event.theme = now;
      w->dispatch(event);
    }
  });
}

}  // namespace

// Held by shared_ptr so that tasks posted to the UI queue can keep a weak_ptr and notice that the
// application is gone. The atomics carry an exit request across threads; core itself has no
// locking.
struct Application::Impl {
  detail::AppCore core;
  std::vector<guint> signal_sources;
  std::atomic<bool> exit_requested{false};
  std::atomic<int> requested_code{0};
};

// UI thread only. Quitting makes g_main_loop_run() return, and run() then hands back exit_code; if
// several calls come first, the last code wins.
void detail::AppCore::exit(int code) {
  exit_code = code;
  if (loop != nullptr) g_main_loop_quit(loop);
}

// Maps a web view to the window that hosts it. Closed windows are skipped before their view is
// asked for, and nullptr makes the command bridge refuse the call.
detail::WindowImpl* detail::AppCore::find_by_view(WebKitWebView* view) const {
  for (const auto& w : windows) {
    if (w->is_open() && w->view() == view) return w.get();
  }
  return nullptr;
}

// Drops the list's reference to the window, which may be the last one, so the pointer is only
// compared and not followed. Emptying the list ends the application with code 0 if the options ask
// for it.
void detail::AppCore::forget(const WindowImpl* window) {
  std::erase_if(windows, [window](const auto& w) { return w.get() == window; });
  if (windows.empty() && options.exit_when_last_window_closed) exit(0);
}

// The calling thread becomes the UI thread, and run() and the window methods must be called there.
// Errors come back as text; options are moved into the core, so later steps read them from
// core.options.
std::expected<std::unique_ptr<Application>, std::string> Application::create(ApplicationOptions options) {
  if (g_application_exists.exchange(true)) return std::unexpected(std::string("an application already exists"));
  // Before GTK starts: it names the windows after the program name.
  if (!options.desktop_id.empty()) g_set_prgname(options.desktop_id.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    // Gives the claim back so that a later create() can try again.
    g_application_exists = false;
    return std::unexpected(std::string("cannot open the display"));
  }
  detail::mark_ui_thread();

  auto impl = std::make_shared<Impl>();
  auto& core = impl->core;
  core.options = std::move(options);
  core.loop = g_main_loop_new(nullptr, FALSE);

  // No data directory means an ephemeral session that leaves nothing on disk; cache_dir is not
  // consulted then.
  if (core.options.data_dir.empty()) {
    core.data_manager = detail::GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new_ephemeral());
  } else {
    // The error_code overloads keep these calls from throwing, also for an empty cache_dir, which
    // the data manager below replaces with data_dir.
    std::error_code ec;
    std::filesystem::create_directories(core.options.data_dir, ec);
    std::filesystem::create_directories(core.options.cache_dir, ec);
    core.data_manager = detail::GRef<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
        "base-data-directory", core.options.data_dir.c_str(), "base-cache-directory",
        core.options.cache_dir.empty() ? core.options.data_dir.c_str() : core.options.cache_dir.c_str(), nullptr));
    WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(core.data_manager.get());
    const auto cookie_file = core.options.data_dir / "cookies.sqlite";
    // WebKit keeps cookies in memory only unless it is given a storage file, even when the data
    // manager has a directory.
    webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  }
  core.context = detail::GRef<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(core.data_manager.get()));

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.context.get());
  const std::string& local = core.options.local_scheme;
  // The handler gets the address of core, which stays put because Impl lives on the heap and is
  // shared, not moved.
  webkit_web_context_register_uri_scheme(core.context.get(), local.c_str(), &on_local_request, &core, nullptr);
  // Marked secure so that pages of this scheme are not treated as insecure content, and
  // CORS-enabled so that cross-origin requests to it are possible.
  webkit_security_manager_register_uri_scheme_as_secure(security, local.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, local.c_str());
  webkit_web_context_register_uri_scheme(core.context.get(), kIpcScheme, &on_ipc_request, &core, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, kIpcScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kIpcScheme);

  if (core.options.default_window_icon) {
    if (GdkPixbuf* icon = detail::pixbuf_of(*core.options.default_window_icon); icon != nullptr) {
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }
  }
  // Read before the handlers are connected, so that on_theme_setting() has a value to compare
  // with.
  core.theme = read_desktop_theme();
  if (GtkSettings* settings = gtk_settings_get_default(); settings != nullptr) {
    core.settings_handlers.push_back(
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(&on_theme_setting), &core));
    core.settings_handlers.push_back(g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                                                      G_CALLBACK(&on_theme_setting), &core));
  }
  if (core.options.exit_on_termination_signals) {
    // Replaces the default action, which would kill the process at once, with a quit of the main
    // loop and a normal return from run().
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
      impl->signal_sources.push_back(g_unix_signal_add(signal, &on_termination_signal, &core));
    }
  }
  return std::unique_ptr<Application>(new Application(std::move(impl)));
}

Application::Application(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Takes things down in the reverse direction: first the sources that could call in, then the
// windows, then the settings handlers, the engine and the loop.
Application::~Application() {
  auto& core = impl_->core;
  for (const guint source : impl_->signal_sources) g_source_remove(source);
  // Otherwise forget() would ask for an exit when the last window leaves the list during teardown.
  core.options.exit_when_last_window_closed = false;
  // A copy, because closing a window can erase it from core.windows while the loop runs.
  auto windows = core.windows;
  for (const auto& w : windows) w->destroy_now();
  windows.clear();
  // Let the engine and GTK finish what the closed windows left behind.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  if (GtkSettings* settings = gtk_settings_get_default(); settings != nullptr) {
    // These handlers hold a pointer to core, and the settings object belongs to GTK and outlives
    // it.
    for (const gulong id : core.settings_handlers) g_signal_handler_disconnect(settings, id);
  }
  // The context was built on the data manager and is let go first.
  core.context = {};
  core.data_manager = {};
  if (core.loop != nullptr) g_main_loop_unref(core.loop);
  g_application_exists = false;
}

// Blocks until the loop is quit and returns the exit code. on_ready is queued, not called, so it
// runs once the loop is turning, and is skipped if the application has gone by then.
int Application::run(std::function<void()> on_ready) {
  CORV_DCHECK_ON_UI_THREAD();
  auto& core = impl_->core;
  // g_main_loop_run() would start afresh and ignore an earlier quit. After exit(3) before run(),
  // this returns 3 without entering the loop.
  if (impl_->exit_requested.load()) return impl_->requested_code.load();
  if (on_ready) {
    post_to_ui([weak = std::weak_ptr<Impl>(impl_), on_ready = std::move(on_ready)] {
      if (weak.lock()) on_ready();
    });
  }
  g_main_loop_run(core.loop);
  return core.exit_code;
}

// Callable from any thread. The code is stored before the flag, so a reader that sees the flag set
// also finds the matching code.
void Application::exit(int code) {
  impl_->requested_code = code;
  impl_->exit_requested = true;
  if (on_ui_thread()) {
    impl_->core.exit(code);
  } else {
    // The code is set on the loop's own thread so that run() reads it without a race; an application gone by
    // then has nothing left to end.
    post_to_ui([weak = std::weak_ptr<Impl>(impl_), code] {
      if (auto impl = weak.lock()) impl->core.exit(code);
    });
  }
}

bool Application::exiting() const { return impl_->exit_requested.load(); }

WindowResult<std::shared_ptr<Window>> Application::create_window(WindowOptions options) {
  CORV_DCHECK_ON_UI_THREAD();
  auto made = detail::make_window(impl_->core, std::move(options));
  if (!made) return std::unexpected(std::move(made.error()));
  return std::shared_ptr<Window>(*made);
}

// Returns the first open window with this label, or nullptr; a closed window still in the list
// does not match.
std::shared_ptr<Window> Application::window(std::string_view label) const {
  CORV_DCHECK_ON_UI_THREAD();
  for (const auto& w : impl_->core.windows) {
    if (w->is_open() && w->label() == label) return w;
  }
  return nullptr;
}

std::vector<std::shared_ptr<Window>> Application::windows() const {
  CORV_DCHECK_ON_UI_THREAD();
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& w : impl_->core.windows) {
    if (w->is_open()) out.push_back(w);
  }
  return out;
}

// Sends to each open-bridge window in list order and stops at the first failure, so windows after
// it do not get the event. The name is checked first, so an invalid one reaches no window.
WindowResult<> Application::emit(std::string_view event, std::string_view payload_json) {
  CORV_DCHECK_ON_UI_THREAD();
  if (!is_valid_event_name(event)) {
    return std::unexpected(WindowError{WindowErrorKind::InvalidEvent, "invalid event name: " + std::string(event)});
  }
  // A copy keeps the loop valid and the windows alive if the list changes while events go out.
  auto windows = impl_->core.windows;
  for (const auto& w : windows) {
    if (!w->has_page_bridge()) continue;  // its pages listen to nothing of ours
    if (auto sent = w->emit(event, payload_json); !sent) return sent;
  }
  return {};
}

// The cached value, kept up to date by on_theme_setting().
Theme Application::system_theme() const { return impl_->core.theme; }

std::string Application::local_origin() const { return impl_->core.options.local_scheme + "://localhost"; }

std::string Application::local_url(std::string_view path) const { return local_origin() + std::string(path); }

}  // namespace platform::shell
