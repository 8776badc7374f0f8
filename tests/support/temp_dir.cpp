/*
 * Creates uniquely named private folders and removes them again, even when a test has taken away
 * its own access to parts of the tree. TempDir ties the two together: its constructor creates the
 * folder or aborts, and its destructor removes the tree and merely reports a failure.
 */
#include "tests/support/temp_dir.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>  // mkdtemp

namespace testsupport {

namespace fs = std::filesystem;

fs::path make_unique_dir(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / std::string(prefix)).string() + "XXXXXX";
  // mkdtemp overwrites the six X characters in place, so it needs a writable, zero-terminated
  // copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) return {};  // mkdtemp creates the folder with mode 0700
  return fs::path(buffer.data());
}

namespace {

// Gives the owner rwx on every folder below root (not following links) so their entries can be unlinked.
void open_up_folders(const fs::path& root) noexcept {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return;
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  // The iterator enters a folder when it is incremented, after the loop body has opened that
  // folder up, so one pass reaches nested locked folders.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, entry_ec);
    }
  }
}

}  // namespace

// Permissions are changed after a plain removal has failed, and removal is then tried once more.
bool remove_tree(const fs::path& root) noexcept {
  if (root.empty()) return true;
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!ec) return true;
  open_up_folders(root);
  ec.clear();
  fs::remove_all(root, ec);
  return !ec;
}

TempDir::TempDir(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  path_ = make_unique_dir(ec ? fs::path("/tmp") : base, prefix);
  if (path_.empty()) {
    std::fprintf(stderr, "testsupport: cannot create a temporary folder\n");
    std::abort();
  }
}

TempDir::~TempDir() {
  if (!remove_tree(path_)) std::fprintf(stderr, "testsupport: could not remove %s\n", path_.c_str());
}

}  // namespace testsupport
