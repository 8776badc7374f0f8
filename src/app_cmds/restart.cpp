#include "src/app_cmds/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <spdlog/spdlog.h>

#include "platform/posix/file_mask.hpp"
#include "platform/self_update/self_update.hpp"

namespace app {

std::expected<void, std::string> reexec_self(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(std::string("no argument list to start with"));
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return std::unexpected(std::string("an argument holds a NUL byte"));
  }
  // The file now at the program's path: after an update, the new one.
  const auto running = platform::running_program();
  const std::string program = running ? running->string() : std::string("/proc/self/exe");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (auto logger = spdlog::default_logger()) logger->flush();
  // The program starts again with the file-creation mask it was first given, and narrows it itself.
  platform::with_user_file_mask([&] { ::execv(program.c_str(), argv.data()); });
  return std::unexpected(std::string("the program cannot be started again: ") + std::strerror(errno));
}

}  // namespace app
