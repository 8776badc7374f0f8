#include "platform/shell/open_default.hpp"

#include <gio/gio.h>

#include "platform/posix/file_mask.hpp"
#include "platform/shell/linux/gobject.hpp"

namespace platform::shell {

std::expected<void, std::string> open_uri(std::string_view uri) {
  const std::string text(uri);
  GError* error = nullptr;
  if (!g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, &error)) return std::unexpected(detail::take_message(error));
  // The handler may be started as a child of this process: it gets the user's own file-creation mask.
  const gboolean launched =
      with_user_file_mask([&] { return g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error); });
  if (!launched) {
    return std::unexpected(detail::take_message(error));
  }
  return {};
}

std::expected<void, std::string> open_path(const std::filesystem::path& path) {
  auto file = detail::GRef<GFile>::adopt(g_file_new_for_path(path.c_str()));
  detail::GCharPtr uri(g_file_get_uri(file.get()));
  if (!uri) return std::unexpected(std::string("path cannot be written as an address"));
  return open_uri(uri.get());
}

}  // namespace platform::shell
