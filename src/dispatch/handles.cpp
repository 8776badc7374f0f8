/*
 * Sends window events as compact JSON text and refuses window creation by default.
 */
#include "src/dispatch/handles.hpp"

namespace app {

WindowResult<> emit_to(Window& window, std::string_view event, const core::json::OrderedJson& payload) {
  // Invalid UTF-8 is replaced with U+FFFD; the strict handler would throw.
  return window.emit(event, payload.dump(-1, ' ', false, core::json::OrderedJson::error_handler_t::replace));
}

WindowResult<std::shared_ptr<Window>> AppHandle::create_window(platform::shell::WindowOptions) {
  return std::unexpected(WindowError{WindowErrorKind::Refused, "this application makes no windows"});
}

}  // namespace app
