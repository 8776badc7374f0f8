/*
 * Implements a GTK top-level window that holds one WebKitGTK view. make_window builds a WindowImpl
 * and lists it in the core; GTK and WebKit signals then reach the static on_* functions, which get
 * the object as user data and mostly turn them into WindowEvents for dispatch. Apart from the
 * destructor, teardown runs through on_destroy, which clears open_ and both widget pointers and
 * has the core forget the window. Direct operations belong on the user-interface thread and answer
 * "closed" afterwards. Cookie and browsing-data requests hop to that thread by themselves and
 * report through `done`.
 */
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/shell/bridge.hpp"
#include "platform/posix/c_callback.hpp"
#include "platform/shell/linux/shell_internal.hpp"
#include "platform/shell/ui_queue.hpp"
#include "platform/shell/url.hpp"

namespace platform::shell {

std::string_view theme_name(Theme theme) { return theme == Theme::Light ? "light" : "dark"; }

Theme theme_from_settings(bool prefer_dark, std::optional<std::string_view> theme_name) {
  // Dark is the answer both when it is preferred and when no theme name is known. Otherwise the
  // ending decides, ignoring case: "Adwaita-dark" is dark, "Adwaita" and "Darkish" are light.
  if (prefer_dark || !theme_name) return Theme::Dark;
  std::string lower(*theme_name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
  return lower.ends_with("-dark") || lower.ends_with(":dark") ? Theme::Dark : Theme::Light;
}

WindowError window_closed() { return WindowError{WindowErrorKind::Closed, "the window is closed"}; }

namespace detail {

namespace {

// The std::unexpected converts to a WindowResult of whatever value type the calling method
// returns.
std::unexpected<WindowError> closed() { return std::unexpected(window_closed()); }

std::unexpected<WindowError> refused(WindowErrorKind kind, std::string message) {
  return std::unexpected(WindowError{kind, std::move(message)});
}

// Carries `done` through the gpointer of a C callback. It is allocated before the asynchronous
// call starts, and the completion takes it back into a unique_ptr, which frees it.
template <class T>
struct Box {
  std::function<void(T)> done;
};

// Delivers a result through the queue, never inside the current call, so an early "closed" reaches
// the caller after its request has returned, as a real completion would.
template <class T>
void later(std::function<void(T)> done, T value) {
  if (!done) return;
  post_to_ui([done = std::move(done), value = std::move(value)]() mutable { done(std::move(value)); });
}

// The caller owns the result and frees it with soup_cookie_free. A maximum age of -1 makes a
// session cookie, which stays one unless an expiry is set below.
SoupCookie* to_soup(const Cookie& cookie) {
  SoupCookie* c = soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(),
                                  cookie.path.c_str(), -1);
  if (cookie.expires) {
    // Fractions of a second are cut off: 10.9 s after the epoch is stored as 10.
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(cookie.expires->time_since_epoch()).count();
    GDateTime* when = g_date_time_new_from_unix_utc(static_cast<gint64>(secs));
    soup_cookie_set_expires(c, when);
    g_date_time_unref(when);
  }
  soup_cookie_set_secure(c, cookie.secure);
  soup_cookie_set_http_only(c, cookie.http_only);
  if (cookie.same_site) {
    switch (*cookie.same_site) {
      case SameSite::None: soup_cookie_set_same_site_policy(c, SOUP_SAME_SITE_POLICY_NONE); break;
      case SameSite::Lax: soup_cookie_set_same_site_policy(c, SOUP_SAME_SITE_POLICY_LAX); break;
      case SameSite::Strict: soup_cookie_set_same_site_policy(c, SOUP_SAME_SITE_POLICY_STRICT); break;
    }
  }
  return c;
}

// Copies the fields and leaves `c` with the caller. libsoup has no "unset" same-site policy, so a
// cookie read back carries one even if none was given when it was added.
Cookie from_soup(SoupCookie* c) {
  Cookie cookie;
  cookie.name = soup_cookie_get_name(c);
  cookie.value = soup_cookie_get_value(c);
  if (const char* d = soup_cookie_get_domain(c); d != nullptr) cookie.domain = d;
  if (const char* p = soup_cookie_get_path(c); p != nullptr) cookie.path = p;
  // A session cookie has no expiry date, and `expires` then stays empty.
  if (GDateTime* when = soup_cookie_get_expires(c); when != nullptr) {
    cookie.expires = std::chrono::system_clock::time_point(std::chrono::seconds(g_date_time_to_unix(when)));
  }
  cookie.secure = soup_cookie_get_secure(c);
  cookie.http_only = soup_cookie_get_http_only(c);
  switch (soup_cookie_get_same_site_policy(c)) {
    case SOUP_SAME_SITE_POLICY_NONE: cookie.same_site = SameSite::None; break;
    case SOUP_SAME_SITE_POLICY_LAX: cookie.same_site = SameSite::Lax; break;
    case SOUP_SAME_SITE_POLICY_STRICT: cookie.same_site = SameSite::Strict; break;
  }
  return cookie;
}

// The origin of the page at `uri` as the access check sees it: local for the application's own pages, else the
// origin the engine would report; nullopt for a page without one (about:blank, data: ...).
std::optional<CallerOrigin> page_origin(const AppCore& core, const std::string& uri) {
  const std::string local = core.options.local_scheme + "://localhost";
  // The slash is part of the test so that a host which merely begins with "localhost", such as
  // "localhost2", does not pass as local.
  if (uri == local || uri.starts_with(local + "/")) return CallerOrigin{true, local};
  if (auto origin = web_origin(uri)) return CallerOrigin{false, std::move(*origin)};
  return std::nullopt;
}

using Outcome = WindowResult<>;
using Found = WindowResult<std::vector<Cookie>>;

// Runs `job` with the window on the user-interface thread: at once when called there, else queued, and then
// only if the window still exists; otherwise `done` gets "closed" there.
template <class T>
void on_ui_with(const std::shared_ptr<WindowImpl>& self, std::function<void(T)> done,
                std::function<void(WindowImpl&, std::function<void(T)>)> job) {
  if (on_ui_thread()) {
    job(*self, std::move(done));
    return;
  }
  // The queue holds a weak reference, so a waiting job does not prolong the window's life; lock()
  // then keeps the window alive while the job runs.
  post_to_ui([weak = std::weak_ptr<WindowImpl>(self), done = std::move(done), job = std::move(job)]() mutable {
    if (auto window = weak.lock()) {
      job(*window, std::move(done));
    } else if (done) {
      done(closed());
    }
  });
}

}  // namespace

// The object starts closed: the operations answer "closed" until build has succeeded.
WindowImpl::WindowImpl(AppCore& core, std::string label) : core_(core), label_(std::move(label)) {}

// After on_destroy has run, window_ is null and nothing is left to do here. Otherwise the handlers
// are disconnected before the widget is destroyed, because on_destroy would call shared_from_this
// on an object whose last shared_ptr is gone. No Destroyed event is sent on this path.
WindowImpl::~WindowImpl() {
  if (window_ != nullptr) {
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(window_, this);
    if (open_) gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
}

// Both refusals come before the first widget is created, so a failed build leaves nothing to undo.
// That the label is unique is checked by make_window, not here.
WindowResult<> WindowImpl::build(const WindowOptions& options) {
  CORV_DCHECK_ON_UI_THREAD();
  if (options.label.empty()) return refused(WindowErrorKind::Refused, "a window needs a label");
  GError* uri_error = nullptr;
  if (!g_uri_is_valid(options.url.c_str(), G_URI_FLAGS_NONE, &uri_error)) {
    return refused(WindowErrorKind::InvalidUrl, "invalid first page: " + take_message(uri_error));
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto add_script = [content](std::string_view source) {
    const std::string text(source);
    // Injection at document start runs the script ahead of the page's own scripts, and the
    // top-frame setting keeps it out of embedded frames. The two null lists mean no address is
    // included or excluded specially.
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  page_bridge_ = options.page_bridge;
  // The bridge is added ahead of the init scripts. With page_bridge off neither is added, and emit
  // refuses later on.
  if (page_bridge_) {
    add_script(bridge_script());
    for (const auto& s : options.init_scripts) add_script(s);
  }
  navigation_filter_ = options.navigation_filter;

  // The context and the content manager can be given only at construction, hence g_object_new with
  // properties instead of setters afterwards.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", core_.context.get(),
                                       "user-content-manager", content, nullptr));
  // The view holds its own reference to the content manager by now.
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, core_.options.console_to_stdout);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK owns a top-level window and lets go of it on destruction. This extra reference keeps
  // window_ usable until on_destroy or the destructor releases it.
  g_object_ref(window_);
  gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), options.width, options.height);
  gtk_window_set_decorated(GTK_WINDOW(window_), options.decorations);
  if (options.centered) gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  // The colour is set twice: on the view, behind the page's content, and on the window around it.
  // GdkRGBA channels run from 0 to 1, so 255 becomes 1.0 and 51 becomes 0.2.
  if (options.background) {
    const auto& bg = *options.background;
    GdkRGBA rgba{bg.red / 255.0, bg.green / 255.0, bg.blue / 255.0, bg.alpha / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
    char css[128];
    std::snprintf(css, sizeof css, "window { background-color: rgba(%u, %u, %u, %.4f); }", unsigned{bg.red},
                  unsigned{bg.green}, unsigned{bg.blue}, bg.alpha / 255.0);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  // Without a filter the signal stays unconnected and the engine decides navigations by itself.
  if (navigation_filter_) {
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WindowImpl::on_decide_policy), this);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));

  g_signal_connect(window_, "delete-event", G_CALLBACK(&WindowImpl::on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&WindowImpl::on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&WindowImpl::on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&WindowImpl::on_focus_out), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&WindowImpl::on_scale), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&WindowImpl::on_destroy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&WindowImpl::on_load_changed), this);
  // Set before the first load starts: on_decide_policy lets navigations through unfiltered while
  // open_ is false, and the first page is meant to pass the filter too.
  open_ = true;

  if (options.visible) gtk_widget_show(window_);
  webkit_web_view_load_uri(view_, options.url.c_str());
  return {};
}

// Labels must be unique among open windows; a closed one still in the list does not block its
// label. The new window keeps a reference to `core`, which must therefore outlive it.
WindowResult<std::shared_ptr<WindowImpl>> make_window(AppCore& core, WindowOptions options) {
  for (const auto& w : core.windows) {
    if (w->is_open() && w->label() == options.label) {
      return refused(WindowErrorKind::DuplicateLabel, "a window labelled " + options.label + " already exists");
    }
  }
  // A shared_ptr has to own the object before events arrive, since dispatch calls
  // shared_from_this. If build fails, this sole owner drops the window before it is listed.
  auto window = std::make_shared<WindowImpl>(core, options.label);
  if (auto built = window->build(options); !built) return std::unexpected(std::move(built.error()));
  core.windows.push_back(window);
  return window;
}

// A handler may close the window and so make the core drop its reference; `keep` holds the object
// until the last handler has returned. Because the handlers are copied, one added during an event
// first hears the next event.
void WindowImpl::dispatch(const WindowEvent& event) {
  auto keep = shared_from_this();
  auto handlers = handlers_;  // a handler may add another
  for (const auto& h : handlers) h(event);
}

// Skips the CloseRequested event, so no handler can prevent it. The "destroy" signal runs
// on_destroy within this call.
void WindowImpl::destroy_now() {
  if (open_ && window_ != nullptr) gtk_widget_destroy(window_);
}

// Asks the handlers whether the window may close; close() calls it directly as well. TRUE stops
// GTK from destroying the window, FALSE lets it go on.
gboolean WindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  return platform::guard_c_callback("delete-event", gboolean{FALSE}, [&]() -> gboolean {
    auto* w = static_cast<WindowImpl*>(self);
    CloseRequest request;
    WindowEvent event{WindowEventKind::CloseRequested};
    // The request lives on this stack frame, so a handler must not keep the pointer after it
    // returns.
    event.close_request = &request;
    w->dispatch(event);
    return request.prevented() ? TRUE : FALSE;
  });
}

gboolean WindowImpl::on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer self) {
  return platform::guard_c_callback("configure-event", gboolean{FALSE}, [&]() -> gboolean {
    auto* w = static_cast<WindowImpl*>(self);
    // GTK sends one signal for moves and resizes alike, so the new geometry is compared with the
    // last one. Going from 800x600 at 10,10 to 800x600 at 40,10 reports Moved alone. The stored
    // values start at -1, so the first real size counts as a resize.
    const bool resized = configure->width != w->width_ || configure->height != w->height_;
    const bool moved = configure->x != w->x_ || configure->y != w->y_;
    w->width_ = configure->width;
    w->height_ = configure->height;
    w->x_ = configure->x;
    w->y_ = configure->y;
    if (resized) {
      WindowEvent event{WindowEventKind::Resized};
      event.width = configure->width;
      event.height = configure->height;
      w->dispatch(event);
    }
    if (moved) w->dispatch(WindowEvent{WindowEventKind::Moved});
    return FALSE;
  });
}

gboolean WindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
  return platform::guard_c_callback("focus-in-event", gboolean{FALSE}, [&]() -> gboolean {
    static_cast<WindowImpl*>(self)->dispatch(WindowEvent{WindowEventKind::Focused});
    // FALSE lets GTK carry on with its own focus handling.
    return FALSE;
  });
}

gboolean WindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
  return platform::guard_c_callback("focus-out-event", gboolean{FALSE}, [&]() -> gboolean {
    static_cast<WindowImpl*>(self)->dispatch(WindowEvent{WindowEventKind::Unfocused});
    return FALSE;
  });
}

void WindowImpl::on_scale(GObject*, GParamSpec*, gpointer self) {
  platform::guard_c_callback("notify::scale-factor", [&] {
    // The event carries no factor; it just says that the value changed.
    static_cast<WindowImpl*>(self)->dispatch(WindowEvent{WindowEventKind::ScaleFactorChanged});
  });
}

gboolean WindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer self) {
  return platform::guard_c_callback("decide-policy", gboolean{FALSE}, [&]() -> gboolean {
    auto* w = static_cast<WindowImpl*>(self);
    // Responses (what to do with a loaded resource) are not navigations: the engine decides them.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    if (!w->open_ || !w->navigation_filter_) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
    // A missing action, request or address reaches the filter as an empty string, so the filter
    // still has the say.
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    // If the filter closes the window, on_destroy may release the core's reference while this
    // function is still running.
    auto keep = w->shared_from_this();
    auto filter = w->navigation_filter_;  // the filter may close the window
    if (filter(uri != nullptr ? std::string_view(uri) : std::string_view())) return FALSE;
    // Returning TRUE tells WebKit the decision was taken here, so it has to be paired with an
    // explicit ignore. An allowed navigation returns FALSE and is left to WebKit's default.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  });
}

void WindowImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  platform::guard_c_callback("load-changed", [&] {
    // Before the commit, the view can already name the address being loaded while the old page is
    // still showing. emit judges the page by committed_uri_, so the address is taken at the
    // commit.
    if (event != WEBKIT_LOAD_COMMITTED) return;
    const char* uri = webkit_web_view_get_uri(view);
    static_cast<WindowImpl*>(self)->committed_uri_ = uri != nullptr ? uri : "";
  });
}

void WindowImpl::on_destroy(GtkWidget*, gpointer self) {
  platform::guard_c_callback("destroy", [&] {
    auto* w = static_cast<WindowImpl*>(self);
    // Holds the object to the end of this function, past the point where the core lets go of it.
    auto keep = w->shared_from_this();
    // Cleared before the event goes out, so a Destroyed handler that calls an operation gets
    // "closed" instead of reaching a dying widget.
    w->open_ = false;
    w->dispatch(WindowEvent{WindowEventKind::Destroyed});
    // Disconnecting stops late signals from the widgets from reaching an object that may soon be
    // gone. It must come before the pointers are cleared.
    if (w->view_ != nullptr) g_signal_handlers_disconnect_by_data(w->view_, w);
    g_signal_handlers_disconnect_by_data(w->window_, w);
    w->view_ = nullptr;
    // Releases the reference taken in build; the null pointer then tells the destructor that
    // teardown is done.
    g_object_unref(w->window_);
    w->window_ = nullptr;
    w->core_.forget(w);
  });
}

WindowResult<> WindowImpl::show() {
  CORV_DCHECK_ON_UI_THREAD();
  if (!open_) return closed();
  gtk_widget_show(window_);
  return {};
}

WindowResult<> WindowImpl::hide() {
  CORV_DCHECK_ON_UI_THREAD();
  if (!open_) return closed();
  gtk_widget_hide(window_);
  return {};
}

WindowResult<> WindowImpl::focus() {
  CORV_DCHECK_ON_UI_THREAD();
  if (!open_) return closed();
  // Presenting a hidden window would also show it, so a hidden one is left alone and the call
  // still succeeds.
  if (gtk_widget_get_visible(window_)) gtk_window_present(GTK_WINDOW(window_));
  return {};
}

// This is a request to the window manager: success does not mean the state has changed yet, and
// is_minimized may lag behind. Maximising works the same way.
WindowResult<> WindowImpl::minimize() {
  CORV_DCHECK_ON_UI_THREAD();
  if (!open_) return closed();
  gtk_window_iconify(GTK_WINDOW(window_));
  return {};
}

WindowResult<> WindowImpl::unminimize() {
  CORV_DCHECK_ON_UI_THREAD();
  if (!open_) return closed();
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}

WindowResult<> WindowImpl::maximize() {
  CORV_DCHECK_ON_UI_THREAD();
  if (!open_) return closed();
  gtk_window_maximize(GTK_WINDOW(window_));
  return {};
}

WindowResult<> WindowImpl::unmaximize() {
  CORV_DCHECK_ON_UI_THREAD();
  if (!open_) return closed();
  gtk_window_unmaximize(GTK_WINDOW(window_));
  return {};
}

WindowResult<bool> WindowImpl::is_visible() const {
  CORV_DCHECK_ON_UI_THREAD();
  if (!open_) return closed();
  return gtk_widget_get_visible(window_) != FALSE;
}

WindowResult<bool> WindowImpl::is_minimized() const {
  CORV_DCHECK_ON_UI_THREAD();
  if (!open_) return closed();
  // There is no GdkWindow until the widget is realised; such a window counts as not minimized.
  GdkWindow* gdk = gtk_widget_get_window(window_);
  return gdk != nullptr && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

WindowResult<bool> WindowImpl::is_maximized() const {
  CORV_DCHECK_ON_UI_THREAD();
  if (!open_) return closed();
  return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE;
}

WindowResult<> WindowImpl::close() {
  CORV_DCHECK_ON_UI_THREAD();
  if (!open_) return closed();
  // The same path as the user's close button, run at once (GTK would defer it, and skip unrealised windows).
  if (on_delete(window_, nullptr, this) == FALSE && open_) gtk_widget_destroy(window_);
  // Also reached when a handler prevented the close; is_open tells the two outcomes apart.
  return {};
}

WindowResult<> WindowImpl::navigate(std::string_view url) {
  CORV_DCHECK_ON_UI_THREAD();
  if (!open_) return closed();
  const std::string text(url);
  GError* error = nullptr;
  // The check wants an absolute address, so a relative one such as "page.html" is refused. Success
  // means that the load was started, not that it finished.
  if (!g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, &error)) {
    return refused(WindowErrorKind::InvalidUrl, take_message(error));
  }
  webkit_web_view_load_uri(view_, text.c_str());
  return {};
}

std::string WindowImpl::url() const {
  CORV_DCHECK_ON_UI_THREAD();
  if (!open_) return {};
  // This may already be the address of a load in progress, unlike committed_uri_. It is null
  // before the first load, which gives an empty string.
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr ? uri : "";
}

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  // Four bytes per pixel: a 32x32 image needs 4096. The product is computed in size_t so that
  // large sizes do not overflow int; negative sizes wrap here but fail the next test.
  const std::size_t expected_size = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() != expected_size) return nullptr;
  // g_bytes_new copies the pixels, so the pixbuf does not depend on `image` afterwards. The pixbuf
  // holds its own reference to the bytes, which lets ours be dropped at once.
  GBytes* bytes = g_bytes_new(image.pixels.data(), image.pixels.size());
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
  g_bytes_unref(bytes);
  return pixbuf;
}

WindowResult<> WindowImpl::set_icon(const RgbaImage& image) {
  CORV_DCHECK_ON_UI_THREAD();
  if (!open_) return closed();
  // The same test as in pixbuf_of, made here to tell a size mismatch from a failed conversion in
  // the message.
  const std::size_t expected_size = static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4;
  if (image.width <= 0 || image.height <= 0 || image.pixels.size() != expected_size) {
    return refused(WindowErrorKind::InvalidImage, "the icon's pixels do not match its size");
  }
  GdkPixbuf* pixbuf = pixbuf_of(image);
  if (pixbuf == nullptr) return refused(WindowErrorKind::InvalidImage, "the icon cannot be made into an image");
  gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
  // The window keeps its own reference to the icon.
  g_object_unref(pixbuf);
  return {};
}

WindowResult<> WindowImpl::start_dragging() {
  CORV_DCHECK_ON_UI_THREAD();
  if (!open_) return closed();
  // A drag needs a realised and visible window, as the window manager carries out the move.
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk == nullptr || !gtk_widget_get_visible(window_)) {
    return refused(WindowErrorKind::Refused, "the window is not shown");
  }
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(window_)));
  if (pointer == nullptr) return refused(WindowErrorKind::Refused, "there is no pointer");
  GdkModifierType state{};
  gdk_device_get_state(pointer, gdk, nullptr, &state);
  // The page asks on a press of the primary button; once it is released there is nothing left to drag.
  if ((state & GDK_BUTTON1_MASK) == 0) return {};
  // The move starts from the pointer's position on the screen, not within the window. The 1 passed
  // below is the primary button, the one tested above.
  gint x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
  return {};
}

WindowResult<Theme> WindowImpl::theme() const {
  CORV_DCHECK_ON_UI_THREAD();
  if (!open_) return closed();
  // The theme belongs to the application, so its windows report the same value.
  return core_.theme;
}

WindowResult<> WindowImpl::emit(std::string_view event, std::string_view payload_json) {
  CORV_DCHECK_ON_UI_THREAD();
  if (!open_) return closed();
  if (!page_bridge_) return refused(WindowErrorKind::Refused, "this window has no page bridge");
  // The name is put between quotes in the script without escaping, so it has to pass this check
  // first.
  if (!is_valid_event_name(event)) return refused(WindowErrorKind::InvalidEvent, "invalid event name: " + std::string(event));
  // The payload is written into a script: anything but one JSON value would run as code.
  if (!nlohmann::json::accept(payload_json)) {
    return refused(WindowErrorKind::InvalidEvent, "the event payload is not JSON");
  }
  // Only a page that may listen receives events, and only while the web view still shows that page's origin.
  const auto origin = page_origin(core_, committed_uri_);
  // A page without an origin, or an application without an access check, gets no events. The
  // caller still sees success, as it does when the check says no.
  if (!origin || !core_.options.event_access) return {};
  // The page is judged as if it had itself asked to listen: the same command name, with this
  // window's label and the page's origin.
  CallContext page{std::string(kEventListen), label_, label_, *origin};
  if (!core_.options.event_access(page)) return {};
  // dump adds the quotes and escapes, making the origin a valid script string.
  const std::string expected_origin = nlohmann::json(origin->origin).dump();
  // The script runs later in the web process, when the view may already show another page, so the
  // origin is compared again there. location.protocol includes its colon: "https:" plus "//" plus
  // the host matches the form web_origin builds. A page without the bridge object is skipped.
  std::string script = "(function(){var b=window.__CORV_IPC__;if(b&&location.protocol+'//'+location.host===";
  script.append(expected_origin);
  script.append(")b.__dispatch(\"");
  script.append(event);
  script.append("\",");
  script.append(payload_json);
  script.append(");})();");
  // No completion callback is given, so success means the script was handed to WebKit, not that a
  // listener ran.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
  return {};
}

// The manager comes from the core's data manager, so windows of one core share their cookies.
WebKitCookieManager* WindowImpl::cookie_manager() const {
  return webkit_website_data_manager_get_cookie_manager(core_.data_manager.get());
}

void WindowImpl::clear_browsing_data(std::function<void(Outcome)> done) {
  on_ui_with<Outcome>(shared_from_this(), std::move(done), [](WindowImpl& self, std::function<void(Outcome)> done) {
    if (!self.open_) return later<Outcome>(std::move(done), closed());
    // Ownership passes to the completion through the last argument. The completion uses the box
    // and not the window, so the window may close in the meantime.
    auto* box = new Box<Outcome>{std::move(done)};
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(self.view_);
    // A time span of 0 clears data of whatever age instead of just recent entries.
    webkit_website_data_manager_clear(
        manager, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          platform::guard_c_callback("web view completion", [&] {
            std::unique_ptr<Box<Outcome>> b(static_cast<Box<Outcome>*>(data));
            GError* error = nullptr;
            // A default-constructed Outcome is a success; it is replaced when the finish call
            // reports an error.
            Outcome outcome;
            if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result, &error)) {
              outcome = refused(WindowErrorKind::Refused, take_message(error));
            }
            if (b->done) b->done(std::move(outcome));
          });
        },
        box);
  });
}

namespace {

using CookieStart = void (*)(WebKitCookieManager*, SoupCookie*, GCancellable*, GAsyncReadyCallback, gpointer);
using CookieFinish = gboolean (*)(WebKitCookieManager*, GAsyncResult*, GError**);

// Adds or deletes one cookie of the window's profile (`Start` and `Finish`: WebKit's pair for it).
template <CookieStart Start, CookieFinish Finish>
void change_cookie(const std::shared_ptr<WindowImpl>& window, Cookie cookie, std::function<void(Outcome)> done) {
  // Start and Finish are template arguments because the completion must convert to a plain C
  // function pointer and so cannot capture them.
  on_ui_with<Outcome>(window, std::move(done),
                      [cookie = std::move(cookie)](WindowImpl& self, std::function<void(Outcome)> done) {
    if (!self.is_open()) return later<Outcome>(std::move(done), closed());
    auto* box = new Box<Outcome>{std::move(done)};
    SoupCookie* c = to_soup(cookie);
    Start(self.cookie_manager(), c, nullptr,
          +[](GObject* source, GAsyncResult* result, gpointer data) {
            platform::guard_c_callback("web view completion", [&] {
              std::unique_ptr<Box<Outcome>> b(static_cast<Box<Outcome>*>(data));
              GError* error = nullptr;
              Outcome outcome;
              if (!Finish(WEBKIT_COOKIE_MANAGER(source), result, &error)) {
                outcome = refused(WindowErrorKind::Refused, take_message(error));
              }
              if (b->done) b->done(std::move(outcome));
            });
          },
          box);
    // Start leaves the cookie in our ownership, so it is freed here without waiting for the
    // completion.
    soup_cookie_free(c);
  });
}

}  // namespace

void WindowImpl::set_cookie(Cookie cookie, std::function<void(Outcome)> done) {
  change_cookie<&webkit_cookie_manager_add_cookie, &webkit_cookie_manager_add_cookie_finish>(
      shared_from_this(), std::move(cookie), std::move(done));
}

void WindowImpl::delete_cookie(Cookie cookie, std::function<void(Outcome)> done) {
  change_cookie<&webkit_cookie_manager_delete_cookie, &webkit_cookie_manager_delete_cookie_finish>(
      shared_from_this(), std::move(cookie), std::move(done));
}

void WindowImpl::get_cookies(std::string uri, std::function<void(Found)> done) {
  on_ui_with<Found>(shared_from_this(), std::move(done),
                    [uri = std::move(uri)](WindowImpl& self, std::function<void(Found)> done) {
    if (!self.open_) return later<Found>(std::move(done), closed());
    auto* box = new Box<Found>{std::move(done)};
    webkit_cookie_manager_get_cookies(
        self.cookie_manager(), uri.c_str(), nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          platform::guard_c_callback("web view completion", [&] {
            std::unique_ptr<Box<Found>> b(static_cast<Box<Found>*>(data));
            GError* error = nullptr;
            GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
            Found found;
            // The error is tested rather than the list, because a null list is also the normal
            // answer for an address without cookies.
            if (error != nullptr) {
              found = refused(WindowErrorKind::Refused, take_message(error));
            } else {
              for (GList* l = list; l != nullptr; l = l->next) {
                found->push_back(from_soup(static_cast<SoupCookie*>(l->data)));
              }
            }
            // The list and its cookies belong to us, and from_soup has copied what is needed. A
            // null list is fine here.
            g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
            if (b->done) b->done(std::move(found));
          });
        },
        box);
  });
}

void WindowImpl::on_event(std::function<void(const WindowEvent&)> handler) {
  CORV_DCHECK_ON_UI_THREAD();
  // Handlers run in the order they were added. An empty one is dropped, since calling it in
  // dispatch would throw.
  if (handler) handlers_.push_back(std::move(handler));
}

}  // namespace detail
}  // namespace platform::shell
