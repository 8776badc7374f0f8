#pragma once
// Desktop notifications.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace platform::shell {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notification. The error is the notification service's own text (for example when no
  // notification daemon runs).
  virtual std::expected<void, std::string> show(std::string_view title, std::string_view body) = 0;
};

// Notifications through the desktop's notification service (libnotify), sent under `app_name`.
std::shared_ptr<Notifier> make_desktop_notifier(std::string app_name);

}  // namespace platform::shell
