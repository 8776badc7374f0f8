/*
 * Turns a tray description into an AppIndicator with a GTK menu and a PNG file on disk. The
 * facility checks its preconditions, builds an icon object and calls its start, which writes the
 * image, creates the indicator and shows it; later changes put the new menu or file in place
 * before dropping the old one. Menu items carry their id and share the icon's one handler, so a
 * GTK activation leads back to the caller with that id. The functions at the end read the live
 * widgets rather than a stored description.
 */
#include "platform/tray/indicator_tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "platform/files/files.hpp"
#include "platform/posix/c_callback.hpp"
#include "platform/shell/ui_queue.hpp"

namespace platform::tray {

namespace {

namespace fs = std::filesystem;

// The key under which an item widget keeps its id; read_entries and find_native_item read it back.
constexpr const char* kIdKey = "corv-tray-id";

// What an item's "activate" signal needs. Owned by the signal connection; the handler is shared with the icon
// so that a handler replacing the menu from inside an activation stays alive until it returns.
struct ItemData {
  // May hold an empty function when the caller gave no handler, so on_item_activate tests both the
  // pointer and the function.
  std::shared_ptr<MenuHandler> handler;
  std::string id;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  platform::guard_c_callback("tray menu item", [&] {
    const auto* item = static_cast<const ItemData*>(data);
    // Local copies, so the call does not lean on ItemData: a handler that replaces the menu
    // destroys this item and ends the connection that owns the data.
    auto handler = item->handler;
    const std::string id = item->id;
    if (handler && *handler) (*handler)(id);
  });
}

void free_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

void append_entries(GtkMenuShell* shell, const std::vector<MenuEntry>& entries,
                    const std::shared_ptr<MenuHandler>& handler) {
  for (const auto& entry : entries) {
    GtkWidget* widget = nullptr;
    switch (entry.kind) {
      case MenuEntryKind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case MenuEntryKind::Submenu: {
        widget = gtk_menu_item_new_with_label(entry.label.c_str());
        GtkWidget* submenu = gtk_menu_new();
        // The recursion passes the same handler down, so items at any depth report to the icon's
        // one handler.
        append_entries(GTK_MENU_SHELL(submenu), entry.children, handler);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), submenu);
        gtk_widget_set_sensitive(widget, entry.enabled);
        break;
      }
      case MenuEntryKind::Item:
        widget = gtk_menu_item_new_with_label(entry.label.c_str());
        // The id is stored twice: here for look-ups on the widget, and in ItemData for the signal.
        // GLib frees this copy with g_free when the widget goes.
        g_object_set_data_full(G_OBJECT(widget), kIdKey, g_strdup(entry.id.c_str()), g_free);
        g_signal_connect_data(widget, "activate", G_CALLBACK(&on_item_activate), new ItemData{handler, entry.id},
                              &free_item_data, GConnectFlags{});
        gtk_widget_set_sensitive(widget, entry.enabled);
        break;
    }
    gtk_menu_shell_append(shell, widget);
  }
}

// A new menu widget holding one reference of ours.
GtkWidget* build_native_menu(const Menu& menu, const std::shared_ptr<MenuHandler>& handler) {
  GtkWidget* native = gtk_menu_new();
  // A new widget starts with a floating reference; sinking it makes that reference ours, and
  // drop_native_menu gives it back.
  g_object_ref_sink(native);
  append_entries(GTK_MENU_SHELL(native), menu.entries, handler);
  // GTK widgets start hidden, so without this the entries would not appear.
  gtk_widget_show_all(native);
  return native;
}

// Destroying comes first because it takes the menu apart even while others still hold references;
// the unref then returns the one from build_native_menu. Null is the case of an icon whose start
// failed before it had a menu.
void drop_native_menu(GtkWidget* native) {
  if (native == nullptr) return;
  gtk_widget_destroy(native);
  g_object_unref(native);
}

std::vector<MenuEntry> read_entries(GtkMenuShell* shell) {
  std::vector<MenuEntry> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l != nullptr; l = l->next) {
    GtkWidget* widget = GTK_WIDGET(l->data);
    // Must be tested before the general case: a separator is a menu item too and would otherwise
    // be read back as an Item without an id.
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      out.push_back(MenuEntry::separator());
      continue;
    }
    if (!GTK_IS_MENU_ITEM(widget)) continue;
    const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    MenuEntry entry;
    entry.label = label != nullptr ? label : "";
    // Reads the widget's own flag, the one append_entries set, not the effective state that also
    // depends on its parents.
    entry.enabled = gtk_widget_get_sensitive(widget);
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)); submenu != nullptr) {
      entry.kind = MenuEntryKind::Submenu;
      entry.children = read_entries(GTK_MENU_SHELL(submenu));
    } else {
      entry.kind = MenuEntryKind::Item;
      const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kIdKey));
      entry.id = id != nullptr ? id : "";
    }
    out.push_back(std::move(entry));
  }
  // The list is ours to free, the widgets in it are not.
  g_list_free(children);
  return out;
}

GtkMenuItem* find_native_item(GtkMenuShell* shell, std::string_view id) {
  GtkMenuItem* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  for (GList* l = children; l != nullptr && found == nullptr; l = l->next) {
    if (!GTK_IS_MENU_ITEM(l->data)) continue;
    GtkMenuItem* item = GTK_MENU_ITEM(l->data);
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(item); submenu != nullptr) {
      // An entry with a submenu is only searched through, never returned itself, which matches
      // find_item on the plain description.
      found = find_native_item(GTK_MENU_SHELL(submenu), id);
    } else if (const char* own = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
               own != nullptr && id == own) {
      found = item;
    }
  }
  g_list_free(children);
  return found;
}

std::expected<std::string, std::string> encode_png(const platform::shell::RgbaImage& image) {
  // This check guards the memory access below: the pixbuf reads height rows of width * 4 bytes
  // straight from the vector. A 22x22 image has rows of 88 bytes and needs 1936 in all.
  if (auto checked = check_image(image); !checked) return std::unexpected(checked.error());
  // The pixels are borrowed, not copied, hence no destroy function; the pixbuf is released before
  // this function returns, while the image is still alive.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                               image.height, image.width * 4, nullptr, nullptr);
  if (pixbuf == nullptr) return std::unexpected(std::string("the tray image cannot be made into a picture"));
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string message = error != nullptr ? error->message : "the tray image cannot be encoded";
    if (error != nullptr) g_error_free(error);
    return std::unexpected(std::move(message));
  }
  // Built with the explicit size because PNG data contains zero bytes.
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

// Icon names may only hold characters that survive a trip through an icon theme look-up.
std::string icon_base_name(std::string_view indicator_id) {
  // Works byte by byte, so "my app/main" becomes "my_app_main" and a two-byte UTF-8 letter becomes
  // two underscores. Replacing the slash keeps the name a single path component.
  std::string out;
  for (const char c : indicator_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.';
    out.push_back(plain ? c : '_');
  }
  return out.empty() ? std::string("tray") : out;
}

std::expected<void, std::string> make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("the tray image folder cannot be created: " + ec.message());
  struct stat st{};
  // create_directories also succeeds on a folder that already exists, so its type and owner are
  // checked here. lstat does not follow a link in the last component, so a link to a folder is
  // refused.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(std::string("the tray image folder is not a folder of the user"));
  }
  // Only the group and other bits matter: 0755 & 077 gives 055 and leads to the chmod, 0700 & 077
  // gives 0 and leaves the folder alone.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(std::string("the tray image folder cannot be made private"));
  }
  return {};
}

// Construction only stores values; start does the work that can fail, and must succeed before
// set_menu or set_image is called. The signal connection holds a raw pointer to the object, so it
// must stay at its address until the destructor disconnects it.
class IndicatorIcon final : public TrayIcon {
 public:
  IndicatorIcon(std::string id, std::string indicator_id, fs::path icon_dir, std::string title, MenuHandler on_menu)
      : id_(std::move(id)),
        indicator_id_(std::move(indicator_id)),
        icon_dir_(std::move(icon_dir)),
        title_(std::move(title)),
        handler_(std::make_shared<MenuHandler>(std::move(on_menu))) {}

  ~IndicatorIcon() override {
    if (indicator_ != nullptr) {
      // Comes before the unref: should anything else keep the indicator alive, it can no longer
      // call back into a destroyed icon.
      g_signal_handlers_disconnect_by_data(indicator_, this);
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
    }
    drop_native_menu(menu_);
    remove_file(image_file_);
  }

  std::expected<void, std::string> start(const platform::shell::RgbaImage& image, const Menu& menu) {
    // Checked before the image is written, so a bad menu leaves no file behind.
    if (auto checked = check_menu(menu); !checked) return checked;
    auto written = write_image(image);
    if (!written) return std::unexpected(written.error());
    // The indicator takes an icon name without the extension: "app-main-1.png" is passed as
    // "app-main-1".
    indicator_ = app_indicator_new(indicator_id_.c_str(), written->stem().c_str(),
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (indicator_ == nullptr) {
      // image_file_ is not set yet, so the destructor would not find this file.
      remove_file(*written);
      return std::unexpected(std::string("the notification-area icon cannot be created"));
    }
    // Connected before the indicator becomes active, so that the first connection change reaches
    // hosted_.
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(&on_connection_changed), this);
    app_indicator_set_icon_theme_path(indicator_, icon_dir_.c_str());
    app_indicator_set_icon_full(indicator_, written->stem().c_str(), title_.c_str());
    app_indicator_set_title(indicator_, title_.c_str());
    image_file_ = *written;
    menu_ = build_native_menu(menu, handler_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    return {};
  }

  const std::string& id() const override { return id_; }

  std::expected<void, std::string> set_menu(const Menu& menu) override {
    CORV_DCHECK_ON_UI_THREAD();
    if (auto checked = check_menu(menu); !checked) return checked;
    GtkWidget* fresh = build_native_menu(menu, handler_);
    // The indicator gets the new menu before the old one is destroyed, so it is not left with a
    // dead widget.
    app_indicator_set_menu(indicator_, GTK_MENU(fresh));
    GtkWidget* old = std::exchange(menu_, fresh);
    drop_native_menu(old);
    return {};
  }

  std::expected<void, std::string> set_image(const platform::shell::RgbaImage& image) override {
    CORV_DCHECK_ON_UI_THREAD();
    auto written = write_image(image);
    if (!written) return std::unexpected(written.error());
    app_indicator_set_icon_full(indicator_, written->stem().c_str(), title_.c_str());
    // The old file goes only once the indicator names the new one; a failed write returns earlier
    // and keeps the old picture.
    remove_file(std::exchange(image_file_, *written));
    return {};
  }

  bool hosted() const override { return hosted_; }

  GtkWidget* native_menu() const { return menu_; }
  const fs::path& image_file() const { return image_file_; }
  std::string title() const {
    const char* t = indicator_ != nullptr ? app_indicator_get_title(indicator_) : nullptr;
    return t != nullptr ? t : "";
  }

 private:
  // Desktops cache images by name, so every image gets a name of its own.
  std::expected<fs::path, std::string> write_image(const platform::shell::RgbaImage& image) {
    auto png = encode_png(image);
    if (!png) return std::unexpected(png.error());
    if (auto made = make_private_dir(icon_dir_); !made) return std::unexpected(made.error());
    // The serial starts at 1 and rises before the write, so a failed write uses up its number:
    // "app-main-1.png", then "app-main-2.png".
    const fs::path file = icon_dir_ / (icon_base_name(indicator_id_) + "-" + std::to_string(++image_serial_) + ".png");
    if (auto saved = platform::atomic_replace(file, *png, std::nullopt, fs::perms::owner_read | fs::perms::owner_write);
        !saved) {
      return std::unexpected("the tray image cannot be written: " + saved.error().code.message());
    }
    return file;
  }

  // The indicator has registered with the desktop's notification area, or lost it.
  static void on_connection_changed(AppIndicator*, gboolean connected, gpointer self) {
    static_cast<IndicatorIcon*>(self)->hosted_ = connected != FALSE;
  }

  static void remove_file(const fs::path& file) {
    if (file.empty()) return;
    // The error_code overload does not throw on a failed removal, which matters because the
    // destructor calls this.
    std::error_code ec;
    fs::remove(file, ec);
  }

  std::string id_;
  std::string indicator_id_;
  fs::path icon_dir_;
  std::string title_;
  std::shared_ptr<MenuHandler> handler_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  fs::path image_file_;
  std::uint64_t image_serial_ = 0;
  // Stays false until the indicator's connection signal says otherwise.
  bool hosted_ = false;
};

class IndicatorFacility final : public TrayFacility {
 public:
  explicit IndicatorFacility(IndicatorOptions options) : options_(std::move(options)) {}

  std::expected<std::shared_ptr<TrayIcon>, std::string> create(TrayOptions options) override {
    CORV_DCHECK_ON_UI_THREAD();
    if (options.id.empty()) return std::unexpected(std::string("a notification-area icon needs an id"));
    if (options_.icon_dir.empty()) return std::unexpected(std::string("no folder for the tray images"));
    if (gdk_display_get_default() == nullptr) {
      return std::unexpected(std::string("the notification area needs the desktop's display"));
    }
    // "app" and "main" give "app-main"; without an application id the icon's id stands alone.
    const std::string indicator_id =
        options_.application_id.empty() ? options.id : options_.application_id + "-" + options.id;
    auto icon = std::make_shared<IndicatorIcon>(options.id, indicator_id, options_.icon_dir, options.tooltip,
                                                std::move(options.on_menu));
    // On failure the shared pointer drops the half-built icon, and its destructor releases
    // whatever parts exist.
    if (auto started = icon->start(options.image, options.menu); !started) return std::unexpected(started.error());
    return icon;
  }

 private:
  IndicatorOptions options_;
};

}  // namespace

std::shared_ptr<TrayFacility> make_indicator_tray_facility(IndicatorOptions options) {
  return std::make_shared<IndicatorFacility>(std::move(options));
}

std::optional<Menu> indicator_native_menu(TrayIcon& icon) {
  auto* native = dynamic_cast<IndicatorIcon*>(&icon);
  if (native == nullptr || native->native_menu() == nullptr) return std::nullopt;
  return Menu{read_entries(GTK_MENU_SHELL(native->native_menu()))};
}

bool indicator_activate(TrayIcon& icon, std::string_view id) {
  auto* native = dynamic_cast<IndicatorIcon*>(&icon);
  if (native == nullptr || native->native_menu() == nullptr) return false;
  GtkMenuItem* item = find_native_item(GTK_MENU_SHELL(native->native_menu()), id);
  // Unlike the flag read_entries reports, this also takes the widget's parents into account.
  if (item == nullptr || !gtk_widget_is_sensitive(GTK_WIDGET(item))) return false;
  // Emits "activate", so on_item_activate runs before this returns. True means the item was
  // activated, even when the icon has no handler to run.
  gtk_menu_item_activate(item);
  return true;
}

std::filesystem::path indicator_image_file(TrayIcon& icon) {
  auto* native = dynamic_cast<IndicatorIcon*>(&icon);
  return native != nullptr ? native->image_file() : std::filesystem::path();
}

std::string indicator_title(TrayIcon& icon) {
  auto* native = dynamic_cast<IndicatorIcon*>(&icon);
  return native != nullptr ? native->title() : std::string();
}

}  // namespace platform::tray
