/*
 * Shows desktop notifications through libnotify, which is initialised on the first show rather
 * than at construction, so a failure there is reported as that show's result.
 */
#include "platform/shell/notifications.hpp"

#include <libnotify/notify.h>

#include <mutex>
#include <string>

#include "platform/shell/linux/gobject.hpp"

namespace platform::shell {

namespace {

class DesktopNotifier final : public Notifier {
 public:
  explicit DesktopNotifier(std::string app_name) : app_name_(std::move(app_name)) {}

  std::expected<void, std::string> show(std::string_view title, std::string_view body) override {
    // Once libnotify is initialised, the first test skips notify_init; a failed attempt is tried
    // again on the next show.
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
      return std::unexpected(std::string("the notification service cannot be initialised"));
    }
    const std::string summary(title);
    const std::string text(body);
    // An empty body goes to libnotify as null, meaning no body.
    auto note = detail::GRef<NotifyNotification>::adopt(
        notify_notification_new(summary.c_str(), text.empty() ? nullptr : text.c_str(), nullptr));
    GError* error = nullptr;
    if (!notify_notification_show(note.get(), &error)) return std::unexpected(detail::take_message(error));
    return {};
  }

 private:
  std::string app_name_;
};

}  // namespace

std::shared_ptr<Notifier> make_desktop_notifier(std::string app_name) {
  return std::make_shared<DesktopNotifier>(std::move(app_name));
}

}  // namespace platform::shell
