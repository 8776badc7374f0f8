// A program for the restart test. "again": ends with 42. "wait <folder>": waits (generously) until
// <folder>/go exists, then starts itself again with "again".
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "src/app_cmds/restart.hpp"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "again") return 42;
  if (mode == "wait" && argc > 2) {
    const std::filesystem::path go = std::filesystem::path(argv[2]) / "go";
    for (int i = 0; i < 6000 && !std::filesystem::exists(go); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  auto restarted = app::reexec_self({argv[0], "again"});
  return restarted ? 0 : 3;
}
