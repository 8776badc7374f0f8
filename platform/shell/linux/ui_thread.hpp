#pragma once

namespace platform::shell::detail {
// Records the calling thread as the user-interface thread.
void mark_ui_thread();
}  // namespace platform::shell::detail
