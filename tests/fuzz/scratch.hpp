#pragma once
// A private folder for the targets that read or write files: made on first use below /dev/shm when there is
// one (a flush costs nothing there, and afl-fuzz runs thousands of inputs a second), else below the temporary
// folder, and removed with everything in it when the process ends normally. A crash leaves it for the finding's
// inspection.

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace fuzz {

inline const std::filesystem::path& scratch_folder() {
  struct Folder {
    std::filesystem::path path;
    Folder() {
      std::error_code ec;
      const std::filesystem::path base =
          std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
      std::string name = (base / "fuzz-XXXXXX").string();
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
