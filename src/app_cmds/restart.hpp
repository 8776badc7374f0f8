#pragma once
// Starting the program again in place of the running one.

#include <expected>
#include <string>
#include <vector>

namespace app {

// Replaces the running process with a fresh start of the launcher's executable, with `args` as its argument
// list (args[0] included, normally the original argv). The executable is the file at the path this process
// was started from, so an update installed over it starts in its new version. Returns only on failure.
//
// Call it once the event loop has ended and everything that must not survive is gone: the single-instance
// guard (its lock would make the new start hand over to nobody), windows, the store, and the log flushed.
std::expected<void, std::string> reexec_self(const std::vector<std::string>& args);

}  // namespace app
