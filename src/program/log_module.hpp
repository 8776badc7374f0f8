#pragma once
// The log file's place in the program: the first step of the setup. Opens "main.log" in the application data
// folder (none for this run when the folder does not resolve), logs the start line, and narrows what others can
// read in the data and cache folders. Its stop, the shutdown's last, writes out what the log still holds.

#include "src/module/module.hpp"

namespace app {

class LogModule final : public Module {
 public:
  LogModule();

  // Steps 1 and 2.
  std::expected<void, std::string> start(Setup& setup) override;
  void stop() override;
};

}  // namespace app
