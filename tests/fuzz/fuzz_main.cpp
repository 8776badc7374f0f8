// Runs a fuzz target on inputs: every file named on the command line (a folder stands for the files in it,
// in name order), or standard input when nothing is named. afl-fuzz starts it with the path of each input.
//
// main() starts nothing (no runtime, no thread, no file beyond the input); a target that needs more makes the
// least it needs itself. Built for afl-fuzz, a program that afl-fuzz (or afl-showmap) starts runs its inputs in
// afl-fuzz's persistent loop instead (afl_persistent.cpp).
//
// Log lines are formatted at every level and written nowhere: a fault in formatting one still shows, while
// writing would cost a system call per line, and the time stamp would send the same input down other paths
// from one second to the next.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "tests/fuzz/fuzz_target.hpp"

namespace {

std::string read_all(std::istream& in) { return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}; }

void quiet_log() {
  auto logger = std::make_shared<spdlog::logger>("fuzz", std::make_shared<spdlog::sinks::null_sink_st>());
  logger->set_level(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
}

}  // namespace

namespace fuzz {

void run_exact(const char* data, std::size_t size) {
  const auto copy = std::make_unique_for_overwrite<char[]>(size);
  if (size != 0) std::memcpy(copy.get(), data, size);
  fuzz_one(std::string_view(copy.get(), size));
}

}  // namespace fuzz

#ifdef FUZZ_AFL_PERSISTENT
namespace fuzz {
int run_persistent(int argc, char** argv);
}
#endif

int main(int argc, char** argv) {
  quiet_log();
#ifdef FUZZ_AFL_PERSISTENT
  if (std::getenv("__AFL_SHM_ID") != nullptr) return fuzz::run_persistent(argc, argv);
#endif
  if (argc < 2) {
    const std::string bytes = read_all(std::cin);
    fuzz::run_exact(bytes.data(), bytes.size());
    return 0;
  }
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path named(argv[i]);
    if (std::filesystem::is_directory(named)) {
      std::vector<std::filesystem::path> inside;
      for (const auto& e : std::filesystem::directory_iterator(named)) {
        if (e.is_regular_file()) inside.push_back(e.path());
      }
      std::sort(inside.begin(), inside.end());
      inputs.insert(inputs.end(), inside.begin(), inside.end());
    } else {
      inputs.push_back(named);
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no input found\n");
    return 2;
  }
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 2;
    }
    const std::string bytes = read_all(in);
    fuzz::run_exact(bytes.data(), bytes.size());
  }
  if (argc > 1 && inputs.size() > 1) std::printf("%zu inputs ran\n", inputs.size());
  return 0;
}
