#include "src/app_cmds/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <spdlog/spdlog.h>

#include "platform/posix/file_mask.hpp"

namespace app {

namespace {

// The executable's path. When the file was replaced while running (an update), the system reports the old
// path with " (deleted)" after it; the new file at that path is the one to start.
std::string executable_path() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return "/proc/self/exe";
  buffer.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (buffer.ends_with(kDeleted) && ::access(buffer.c_str(), X_OK) != 0) buffer.resize(buffer.size() - kDeleted.size());
  return buffer;
}

}  // namespace

std::expected<void, std::string> reexec_self(const std::vector<std::string>& args) {
  if (args.empty()) return std::unexpected(std::string("no argument list to start with"));
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return std::unexpected(std::string("an argument holds a NUL byte"));
  }
  const std::string program = executable_path();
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
