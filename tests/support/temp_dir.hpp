#pragma once
// A private folder for one test, removed with everything in it when the object goes away.

#include <filesystem>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // Creates a new, empty folder with owner-only access under the system temporary folder. `prefix` starts its
  // name (a random suffix makes it unique). Aborts the test program when the folder cannot be created.
  explicit TempDir(std::string_view prefix = "launcher-test-");
  ~TempDir();

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / relative, for brevity in tests.
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// Creates a unique folder (mode 0700) under `parent`, named `prefix` followed by a random suffix.
// Returns an empty path when that fails.
std::filesystem::path make_unique_dir(const std::filesystem::path& parent, std::string_view prefix);

// Removes `root` and everything below it, first giving the owner full access to folders a test left without
// write or search permission. Returns false when something could not be removed.
bool remove_tree(const std::filesystem::path& root) noexcept;

}  // namespace testsupport
