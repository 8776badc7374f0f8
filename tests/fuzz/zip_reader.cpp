// The archive reader (zip and 7z) and extraction below a folder: entries, lookups, bounded reads, and an
// extraction that must never write outside its folder.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/archive/archive.hpp"
#include "tests/fuzz/fuzz_target.hpp"
#include "tests/fuzz/scratch.hpp"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kReadLimit = 1u << 20;        // bytes read from one entry
constexpr std::uint64_t kExtractLimit = 256u << 10;  // entries stated larger are not extracted

// Beside the folder an input extracts to: must stay empty.
const fs::path& outside_folder() {
  static const fs::path folder = [] {
    fs::create_directories(scratch_folder() / "outside");
    return scratch_folder() / "outside";
  }();
  return folder;
}

}  // namespace

void fuzz_one(std::string_view input) {
  static const int fd = ::memfd_create("fuzz-archive", 0);
  const fs::path& outside = outside_folder();
  if (fd < 0 || ::ftruncate(fd, 0) != 0 ||
      ::pwrite(fd, input.data(), input.size(), 0) != static_cast<ssize_t>(input.size())) {
    return;
  }
  auto reader = core::archive::Reader::open("/proc/self/fd/" + std::to_string(fd));
  if (!reader) return;

  for (std::size_t i = 0; i < reader->size(); ++i) {
    const auto& entry = reader->entry(i);
    const auto found = reader->find(entry.name);
    if (!found || *found > i) broken("an entry is not found under its own name");
    std::size_t total = 0;
    (void)reader->stream(i, [&total](std::span<const char> piece) -> std::expected<void, std::error_code> {
      total += piece.size();
      if (total > kReadLimit) return std::unexpected(std::make_error_code(std::errc::file_too_large));
      return {};
    });
  }
  if (reader->read(reader->size())) broken("an index out of range was read");

  const InputFolder folder("out");
  const fs::path& out = folder.path();
  core::archive::ExtractOptions options;
  options.filter = [](const core::archive::Entry& e) { return e.size.value_or(0) <= kExtractLimit; };
  (void)core::archive::extract_all(*reader, out, options);
  if (fs::directory_iterator(outside) != fs::directory_iterator()) broken("extraction wrote outside its folder");
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(out, ec)) {
    if (e.is_symlink()) broken("extraction created a link");
  }
}

}  // namespace fuzz
