#pragma once
// Fixtures of the upkeep tests: files written and read back, 7z archives made with the archive library's
// writer, a listing of a folder tree, and running a piece of a test as the unprivileged user "nobody".

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "tests/core/archive/zip_fixture.hpp"
#include "tests/support/as_nobody.hpp"

namespace upkeep_testing {

namespace fs = std::filesystem;
namespace zf = testsupport::zipfix;
using testsupport::as_nobody;

inline void write(const fs::path& path, std::string_view bytes) { zf::write_file(path, bytes); }

inline std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string sha1_hex(std::string_view bytes) { return core::crypto::to_hex(core::crypto::sha1(bytes)); }
inline std::string md5_hex(std::string_view bytes) { return core::crypto::to_hex(core::crypto::md5(bytes)); }

// Every entry below `root` (links not followed): relative path -> "d", "l:<target>" or the file's content.
inline std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[rel] = "l:" + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[rel] = "d";
    } else {
      out[rel] = read(it->path());
    }
  }
  return out;
}

struct SevenZipEntry {
  enum class Kind { File, Folder, Link };
  std::string name;
  std::string data;  // file content, or the link's target
  Kind kind = Kind::File;
};

inline void write_7z(const fs::path& path, const std::vector<SevenZipEntry>& entries) {
  fs::create_directories(path.parent_path());
  struct archive* w = archive_write_new();
  archive_write_set_format_7zip(w);
  if (archive_write_open_filename(w, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("7z open");
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.kind) {
      case SevenZipEntry::Kind::File:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case SevenZipEntry::Kind::Folder:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case SevenZipEntry::Kind::Link:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_perm(entry, 0777);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
    }
    if (archive_write_header(w, entry) != ARCHIVE_OK) throw std::runtime_error("7z header");
    if (e.kind == SevenZipEntry::Kind::File && !e.data.empty()) {
      archive_write_data(w, e.data.data(), e.data.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(w);
  archive_write_free(w);
}

// A valid server pack: pack.mcmeta and one texture.
inline std::vector<zf::Entry> pack_entries(std::string description = "\"old\"") {
  return {{"pack.mcmeta", R"({"pack":{"pack_format":15,"description":)" + description + "}}", zf::Method::Deflate},
          {"assets/", ""},
          {"assets/minecraft/textures/stone.png", "PNG-stone", zf::Method::Deflate}};
}


// Gives `path` and everything below it to "nobody" (links themselves, never their targets).
inline void give_to_nobody(const fs::path& path) {
  ::lchown(path.c_str(), 65534, 65534);
  if (fs::is_directory(fs::symlink_status(path))) {
    for (auto it = fs::recursive_directory_iterator(path); it != fs::recursive_directory_iterator(); ++it) {
      ::lchown(it->path().c_str(), 65534, 65534);
    }
  }
}

}  // namespace upkeep_testing
