// A temporary game data folder for the pack-file tests: files are written and inspected by their path
// relative to the game directory, and the scope, events and bundle entries are built from it.
#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/packfiles/packfiles.hpp"
#include "tests/support/run_on.hpp"
#include "tests/support/temp_dir.hpp"

namespace testsupport::packfiles {

namespace fs = std::filesystem;

inline std::string sha1_of(std::string_view content) {
  return core::crypto::to_hex(core::crypto::sha1(content));
}

struct Declaration {
  std::set<std::string> pack;
  std::set<std::string> mixed;
};

class GameFolder {
 public:
  // `instance`: the game directory is "<data>/instances/<id>"; otherwise the data folder itself.
  explicit GameFolder(std::optional<std::string> instance = "survie") : instance_(std::move(instance)) {
    root_ = (tmp_.path() / "data").generic_string();
    game_dir_ = instance_ ? root_ + "/instances/" + *instance_ : root_;
    fs::create_directories(game_dir_);
  }

  const std::string& root() const { return root_; }
  const std::string& game_dir() const { return game_dir_; }
  const std::optional<std::string>& instance() const { return instance_; }
  const fs::path& temp() const { return tmp_.path(); }

  fs::path at(std::string_view relative) const { return fs::path(game_dir_) / relative; }
  std::string full(std::string_view relative) const { return game_dir_ + "/" + std::string(relative); }
  // The path of a game-directory file relative to the data folder, as bundle entries carry it.
  std::string from_root(std::string_view relative) const {
    return instance_ ? "instances/" + *instance_ + "/" + std::string(relative) : std::string(relative);
  }

  void write(std::string_view relative, std::string_view content) const { write_file(at(relative), content); }
  void mkdir(std::string_view relative) const { fs::create_directories(at(relative)); }

  static void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  static std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string read(std::string_view relative) const { return read_file(at(relative)); }
  // Anything at the path, a dangling link included.
  bool has(std::string_view relative) const {
    std::error_code ec;
    return fs::symlink_status(at(relative), ec).type() != fs::file_type::not_found && !ec;
  }

  mcl::PackScope scope(std::optional<Declaration> declaration = std::nullopt,
                       const std::vector<std::string>& ignored = {}) const {
    mcl::PathPolicy policy = mcl::new_path_policy(ignored);
    if (declaration) {
      policy.pack_paths = declaration->pack;
      policy.mixed_paths = declaration->mixed;
    }
    return mcl::new_pack_scope(root_, instance_, std::move(policy));
  }

  // A custom-asset entry of the game directory, relative to the data folder, as the fetch returns it.
  mcl::BundleFile asset(std::string_view relative, std::optional<std::string> sha1) const {
    mcl::BundleFile file;
    file.path = from_root(relative);
    file.sha1 = std::move(sha1);
    file.url = "http://127.0.0.1/" + std::string(relative);
    return file;
  }

 private:
  testsupport::TempDir tmp_;
  std::optional<std::string> instance_;
  std::string root_;
  std::string game_dir_;
};

// The log lines sent on a channel so far.
inline std::vector<std::string> drain_logs(mcl::EventReceiver& events) {
  std::vector<std::string> lines;
  while (auto event = events.try_recv()) {
    if (const auto* log = event->get_if<mcl::LauncherEvent::Log>()) lines.push_back(log->line);
  }
  return lines;
}

template <class T>
T run(core::Task<T> task) {
  return testsupport::run_on(core::shared_runtime().executor(), std::move(task));
}

}  // namespace testsupport::packfiles
