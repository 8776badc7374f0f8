// Whether a notification area shows the indicator: on a session bus of the test's own, a stand-in for the
// desktop's StatusNotifierItem watcher appears and goes away, and the icon's hosted() follows.
//
// The bus must be in place before anything in the process talks to a session bus (GLib keeps the first
// connection), so this test runs in a process of its own, as CTest runs every test.

#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "platform/tray/indicator_tray.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace platform::tray;

constexpr const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)XML";

// A message bus of its own: `dbus-daemon` with the session configuration, its address in
// DBUS_SESSION_BUS_ADDRESS for this process.
class PrivateBus {
 public:
  PrivateBus() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string fd_text = std::to_string(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
    std::string print = "--print-address=" + fd_text;
    std::vector<std::string> args = {"dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--nofork",
                                     print};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
      pid_ = -1;
      ::close(fds[0]);
      return;
    }
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address_.push_back(c);
    ::close(fds[0]);
    if (!address_.empty()) ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    // No accessibility bridge: the bus would start the accessibility services, which outlive the test and keep
    // its output open.
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// The desktop's side: owns org.kde.StatusNotifierWatcher on its own connection and accepts every item.
class FakeWatcher {
 public:
  explicit FakeWatcher(const std::string& address) {
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ == nullptr) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, &FakeWatcher::on_get, nullptr, {}};
    object_ = g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                                this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
  }
  ~FakeWatcher() {
    leave();
    if (connection_ != nullptr) {
      if (object_ != 0) g_dbus_connection_unregister_object(connection_, object_);
      g_object_unref(connection_);
    }
  }

  bool ready() const { return connection_ != nullptr && object_ != 0; }
  void appear() { name_ = g_bus_own_name_on_connection(connection_, "org.kde.StatusNotifierWatcher",
                                                       G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr); }
  void leave() {
    if (name_ != 0) g_bus_unown_name(name_);
    name_ = 0;
  }
  int registrations = 0;

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                      GDBusMethodInvocation* invocation, gpointer self) {
    if (std::string(method) == "RegisterStatusNotifierItem") ++static_cast<FakeWatcher*>(self)->registrations;
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError**, gpointer) {
    const std::string name(property);
    if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (name == "ProtocolVersion") return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  GDBusConnection* connection_ = nullptr;
  guint object_ = 0;
  guint name_ = 0;
};

// Runs the main loop until `done` holds; false after the time-out.
template <class F>
bool iterate_until(F done, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

TEST(IndicatorHost, HostedFollowsTheNotificationAreaComingAndGoing) {
  PrivateBus bus;
  if (bus.address().empty()) GTEST_SKIP() << "dbus-daemon did not start";
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0' || !gtk_init_check(nullptr, nullptr)) {
    GTEST_SKIP() << "needs a display (run through scripts/test)";
  }
  FakeWatcher watcher(bus.address());
  ASSERT_TRUE(watcher.ready());

  testsupport::TempDir runtime;
  auto facility = make_indicator_tray_facility({.application_id = "com.example.launcher", .icon_dir = runtime / "icons"});
  TrayOptions options;
  options.id = "main";
  options.image = {2, 2, std::vector<std::uint8_t>(16, 0xFF)};
  options.tooltip = "AmbervaleMC";
  options.menu = Menu{{MenuEntry::item("quit", "Quitter")}};
  auto icon = facility->create(std::move(options));
  ASSERT_TRUE(icon.has_value()) << icon.error();

  // No notification area yet: the icon is not shown anywhere.
  EXPECT_FALSE((*icon)->hosted());

  watcher.appear();
  ASSERT_TRUE(iterate_until([&] { return (*icon)->hosted(); })) << "registrations: " << watcher.registrations;
  EXPECT_GE(watcher.registrations, 1);

  watcher.leave();
  EXPECT_TRUE(iterate_until([&] { return !(*icon)->hosted(); }));
}

}  // namespace
