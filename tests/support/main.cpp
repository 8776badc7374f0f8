// Entry point of every test program: runs the tests inside a private home so nothing touches the real user's
// folders, keeps library logging silent unless a test captures it, and owns the program's runtimes.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "core/runtime/runtime.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Creates `path` (and missing parents) with owner-only access.
bool make_private_folder(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return false;
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, ec);
  return !ec;
}

// HOME and the XDG base folders point inside `root`, laid out as the XDG defaults would be under that home.
// Every folder is created with mode 0700 (which XDG_RUNTIME_DIR requires).
bool point_environment_at(const fs::path& root) {
  const fs::path home = root / "home";
  const std::pair<const char*, fs::path> folders[] = {
      {"HOME", home},
      {"XDG_DATA_HOME", home / ".local" / "share"},
      {"XDG_CONFIG_HOME", home / ".config"},
      {"XDG_CACHE_HOME", home / ".cache"},
      {"XDG_STATE_HOME", home / ".local" / "state"},
      {"XDG_RUNTIME_DIR", root / "runtime"},
  };
  for (const auto& [name, path] : folders) {
    if (!make_private_folder(path)) return false;
    if (::setenv(name, path.c_str(), 1) != 0) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleMock(&argc, argv);
  // The test program owns its runtimes, as the launcher's run() does: they stop before main() returns.
  core::Runtimes runtimes;

  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  const fs::path root = testsupport::make_unique_dir(base, "launcher-tests-");
  if (root.empty() || !point_environment_at(root)) {
    std::fprintf(stderr, "testsupport: cannot prepare the temporary home folder\n");
    testsupport::remove_tree(root);
    return 1;
  }

  auto quiet = std::make_shared<spdlog::logger>("testsupport-null", std::make_shared<spdlog::sinks::null_sink_mt>());
  quiet->set_level(spdlog::level::off);
  spdlog::set_default_logger(quiet);

  const int result = RUN_ALL_TESTS();

  if (!testsupport::remove_tree(root)) {
    std::fprintf(stderr, "testsupport: could not remove %s\n", root.c_str());
  }
  return result;
}
