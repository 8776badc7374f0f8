#pragma once
// A private folder for the targets that read or write files: made on first use below $TMPDIR when it is set
// (scripts/fuzz points it at a folder of the run, removed afterwards), else below /dev/shm when there is one (a
// flush costs nothing there, and afl-fuzz runs thousands of inputs a second), else below /tmp, and removed with
// everything in it when the process ends normally. A process that afl-fuzz kills, or that crashes, leaves it.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace fuzz {

inline const std::filesystem::path& scratch_folder() {
  struct Folder {
    static std::filesystem::path base() {
      if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && *tmpdir != '\0') return tmpdir;
      std::error_code ec;
      return std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
    }
    std::filesystem::path path;
    Folder() {
      std::string name = (base() / "fuzz-XXXXXX").string();
      if (::mkdtemp(name.data()) == nullptr) std::abort();
      path = name;
    }
    ~Folder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static const Folder folder;
  return folder.path;
}

// A folder of one input below the scratch folder, made empty and removed with whatever the input left in it when
// the input ends (a broken promise stops the process first and leaves it for inspection).
class InputFolder {
 public:
  explicit InputFolder(std::string_view name) : path_(scratch_folder() / name) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    std::filesystem::create_directories(path_);
  }
  ~InputFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  InputFolder(const InputFolder&) = delete;
  InputFolder& operator=(const InputFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace fuzz
