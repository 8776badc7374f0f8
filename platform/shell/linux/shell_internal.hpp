#pragma once
// Internals shared by the Linux application and window implementations.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/shell/application.hpp"
#include "platform/shell/linux/gobject.hpp"
#include "platform/shell/window.hpp"

namespace platform::shell::detail {

class WindowImpl;

struct AppCore {
  ApplicationOptions options;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  GRef<WebKitWebsiteDataManager> data_manager;
  GRef<WebKitWebContext> context;
  std::vector<std::shared_ptr<WindowImpl>> windows;  // open windows, in creation order
  Theme theme = Theme::Dark;
  std::vector<gulong> settings_handlers;
  std::uint64_t listener_ids = 0;  // the last id "plugin:event|listen" handed out

  void exit(int code);
  WindowImpl* find_by_view(WebKitWebView* view) const;
  void forget(const WindowImpl* window);
};

WindowResult<std::shared_ptr<WindowImpl>> make_window(AppCore& core, WindowOptions options);

// A pixbuf of the image's pixels (owned by the caller); null when they do not make an image.
GdkPixbuf* pixbuf_of(const RgbaImage& image);

class WindowImpl final : public Window, public std::enable_shared_from_this<WindowImpl> {
 public:
  WindowImpl(AppCore& core, std::string label);
  ~WindowImpl() override;

  const std::string& label() const override { return label_; }
  bool is_open() const override { return open_.load(); }
  WindowResult<> show() override;
  WindowResult<> hide() override;
  WindowResult<> focus() override;
  WindowResult<> minimize() override;
  WindowResult<> unminimize() override;
  WindowResult<> maximize() override;
  WindowResult<> unmaximize() override;
  WindowResult<bool> is_visible() const override;
  WindowResult<bool> is_minimized() const override;
  WindowResult<bool> is_maximized() const override;
  WindowResult<> close() override;
  WindowResult<> navigate(std::string_view url) override;
  std::string url() const override;
  WindowResult<> set_icon(const RgbaImage& image) override;
  WindowResult<Theme> theme() const override;
  WindowResult<> emit(std::string_view event, std::string_view payload_json) override;
  void on_event(std::function<void(const WindowEvent&)> handler) override;
  void clear_browsing_data(std::function<void(WindowResult<>)> done) override;
  void set_cookie(Cookie cookie, std::function<void(WindowResult<>)> done) override;
  void get_cookies(std::string uri, std::function<void(WindowResult<std::vector<Cookie>>)> done) override;
  void delete_cookie(Cookie cookie, std::function<void(WindowResult<>)> done) override;

  // Called by the application.
  WindowResult<> build(const WindowOptions& options);
  void dispatch(const WindowEvent& event);
  void destroy_now();
  WebKitWebView* view() const { return view_; }
  WebKitCookieManager* cookie_manager() const;
  // Moves the window with the pointer while the primary button is held (the "plugin:window|start_dragging"
  // command); does nothing when the button is not held.
  WindowResult<> start_dragging();
  bool has_page_bridge() const { return page_bridge_; }

 private:
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);

  AppCore& core_;
  std::string label_;
  std::atomic<bool> open_{false};  // written on the UI thread, read anywhere
  GtkWidget* window_ = nullptr;  // one reference of ours while open
  WebKitWebView* view_ = nullptr;
  int width_ = -1, height_ = -1, x_ = -1, y_ = -1;
  // The address of the page the web view shows (its last committed load); empty before the first.
  std::string committed_uri_;
  std::vector<std::function<void(const WindowEvent&)>> handlers_;
  bool page_bridge_ = true;
  std::function<bool(std::string_view)> navigation_filter_;
};

// The ipc:// scheme handler (bridge.cpp).
void handle_ipc_request(AppCore& core, WebKitURISchemeRequest* request);

}  // namespace platform::shell::detail
