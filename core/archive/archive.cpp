#include "core/archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/fs/fs.hpp"

namespace core::archive {

namespace {

constexpr std::size_t kBlock = 64 * 1024;

Error io_error(std::error_code code) { return Error{Error::Kind::Io, code.message(), code}; }

Error format_error(struct archive* a, std::string_view fallback = "unknown archive error") {
  const char* text = a != nullptr ? archive_error_string(a) : nullptr;
  return Error{Error::Kind::Format, text != nullptr ? std::string(text) : std::string(fallback), {}};
}

std::error_code last_errno() { return {errno, std::generic_category()}; }

// One open libarchive handle over its own file descriptor.
struct Handle {
  struct archive* a = nullptr;
  int fd = -1;

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (a != nullptr) archive_read_free(a);
    if (fd >= 0) ::close(fd);
  }
};

std::expected<std::unique_ptr<Handle>, Error> open_handle(const std::filesystem::path& path, Format format) {
  auto h = std::make_unique<Handle>();
  h->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (h->fd < 0) return std::unexpected(io_error(last_errno()));
  struct stat st {};
  if (::fstat(h->fd, &st) != 0) return std::unexpected(io_error(last_errno()));
  if (S_ISDIR(st.st_mode)) return std::unexpected(io_error(std::make_error_code(std::errc::is_a_directory)));
  h->a = archive_read_new();
  if (h->a == nullptr) return std::unexpected(Error{Error::Kind::Format, "out of memory", {}});
  if (format != Format::SevenZip) archive_read_support_format_zip_seekable(h->a);
  if (format != Format::Zip) archive_read_support_format_7zip(h->a);
  if (archive_read_open_fd(h->a, h->fd, kBlock) != ARCHIVE_OK) return std::unexpected(format_error(h->a));
  return h;
}

Entry describe(struct archive_entry* e) {
  Entry out;
  const char* name = archive_entry_pathname_utf8(e);
  if (name == nullptr) name = archive_entry_pathname(e);
  out.name = name != nullptr ? name : "";
  out.permissions = static_cast<std::uint32_t>(archive_entry_perm(e));
  if (archive_entry_size_is_set(e)) out.size = static_cast<std::uint64_t>(archive_entry_size(e));
  const char* hard = archive_entry_hardlink(e);
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: out.kind = EntryKind::File; break;
    case AE_IFDIR: out.kind = EntryKind::Directory; break;
    case AE_IFLNK: out.kind = EntryKind::Symlink; break;
    default: out.kind = EntryKind::Other; break;
  }
  if (hard != nullptr) {
    out.kind = EntryKind::Hardlink;
    out.link_target = hard;
  } else if (out.kind == EntryKind::Symlink) {
    const char* target = archive_entry_symlink(e);
    out.link_target = target != nullptr ? target : "";
  }
  return out;
}

// Reads the next header; ARCHIVE_WARN (for example an undecodable name) still yields the entry.
int next_header(struct archive* a, struct archive_entry** e) {
  int rc = archive_read_next_header(a, e);
  while (rc == ARCHIVE_RETRY) rc = archive_read_next_header(a, e);
  return rc;
}

}  // namespace

bool is_folder_name(std::string_view name) { return !name.empty() && (name.back() == '/' || name.back() == '\\'); }

struct Reader::Cursor {
  std::unique_ptr<Handle> handle;
  std::ptrdiff_t current = -1;  // index of the last header read
  bool consumed = false;        // its data was read
};

Reader::Reader(std::filesystem::path path, Format format, std::vector<Entry> entries)
    : path_(std::move(path)), format_(format), entries_(std::move(entries)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

std::expected<Reader, Error> Reader::open(const std::filesystem::path& path, Format format) {
  auto handle = open_handle(path, format);
  if (!handle) return std::unexpected(handle.error());
  std::vector<Entry> entries;
  struct archive_entry* e = nullptr;
  for (;;) {
    const int rc = next_header((*handle)->a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(format_error((*handle)->a));
    entries.push_back(describe(e));
  }
  return Reader(path, format, std::move(entries));
}

std::optional<std::size_t> Reader::find(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].name == name) return i;
  }
  return std::nullopt;
}

std::expected<void, Error> Reader::seek(std::size_t index) {
  if (index >= entries_.size()) return std::unexpected(Error{Error::Kind::Format, "entry index out of range", {}});
  const auto target = static_cast<std::ptrdiff_t>(index);
  const bool reusable = cursor_ && (cursor_->current < target || (cursor_->current == target && !cursor_->consumed));
  if (!reusable) {
    auto handle = open_handle(path_, format_);
    if (!handle) return std::unexpected(handle.error());
    cursor_ = std::make_unique<Cursor>();
    cursor_->handle = std::move(*handle);
  }
  struct archive_entry* e = nullptr;
  while (cursor_->current < target) {
    const int rc = next_header(cursor_->handle->a, &e);
    if (rc == ARCHIVE_EOF) {
      cursor_.reset();
      return std::unexpected(Error{Error::Kind::Format, "archive changed while it was read", {}});
    }
    if (rc < ARCHIVE_WARN) {
      Error err = format_error(cursor_->handle->a);
      cursor_.reset();
      return std::unexpected(std::move(err));
    }
    ++cursor_->current;
    cursor_->consumed = false;
  }
  return {};
}

std::expected<void, Error> Reader::stream(std::size_t index, const Sink& sink) {
  if (auto s = seek(index); !s) return s;
  cursor_->consumed = true;
  struct archive* a = cursor_->handle->a;
  std::unique_ptr<char[]> buffer(new char[kBlock]);
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer.get(), kBlock);
    if (n == 0) break;
    if (n < 0) {
      Error err = format_error(a);
      cursor_.reset();
      return std::unexpected(std::move(err));
    }
    if (auto w = sink(std::span<const char>(buffer.get(), static_cast<std::size_t>(n))); !w) {
      cursor_.reset();
      return std::unexpected(io_error(w.error()));
    }
  }
  return {};
}

std::expected<std::string, Error> Reader::read(std::size_t index) {
  std::string out;
  if (entries_.at(index).size) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*entries_[index].size, 1u << 26)));
  auto r = stream(index, [&out](std::span<const char> piece) -> std::expected<void, std::error_code> {
    out.append(piece.data(), piece.size());
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

std::expected<std::optional<std::string>, Error> Reader::read(std::string_view name) {
  const auto index = find(name);
  if (!index) return std::optional<std::string>();
  auto r = read(*index);
  if (!r) return std::unexpected(r.error());
  return std::optional<std::string>(std::move(*r));
}

namespace {

class OutFile {
 public:
  explicit OutFile(int fd) : fd_(fd) {}
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
  ~OutFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::expected<void, std::error_code> write(std::span<const char> piece) {
    std::size_t done = 0;
    while (done < piece.size()) {
      const ssize_t n = ::write(fd_, piece.data() + done, piece.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_errno());
      }
      if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }
  std::expected<void, std::error_code> close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(last_errno());
    return {};
  }

 private:
  int fd_;
};

}  // namespace

std::expected<ExtractReport, Error> extract_all(Reader& reader, const std::filesystem::path& destination,
                                                const ExtractOptions& options) {
  ExtractReport report;
  std::error_code ec;
  if (options.create_destination) {
    std::filesystem::create_directories(destination, ec);
    if (ec) return std::unexpected(io_error(ec));
  }
  for (std::size_t i = 0; i < reader.size(); ++i) {
    const Entry& entry = reader.entry(i);
    if (options.filter && !options.filter(entry)) {
      report.skipped.emplace_back(entry.name, SkipReason::Filtered);
      continue;
    }
    const auto target = core::fs::safe_join(destination, entry.name);
    if (!target) {
      report.skipped.emplace_back(entry.name, SkipReason::Unsafe);
      continue;
    }
    if (entry.kind == EntryKind::Symlink || entry.kind == EntryKind::Hardlink) {
      report.skipped.emplace_back(entry.name, SkipReason::Link);
      continue;
    }
    if (entry.kind == EntryKind::Directory || is_folder_name(entry.name)) {
      std::filesystem::create_directories(*target, ec);
      if (ec) return std::unexpected(io_error(ec));
      ++report.folders;
      continue;
    }
    if (entry.kind != EntryKind::File) {
      report.skipped.emplace_back(entry.name, SkipReason::Special);
      continue;
    }
    std::filesystem::create_directories(target->parent_path(), ec);
    if (ec) return std::unexpected(io_error(ec));
    // Owner-executable entries (launchers and tools inside runtime archives) stay executable.
    const mode_t mode = (entry.permissions & S_IXUSR) != 0 ? 0755 : 0644;
    const int fd = ::open(target->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(io_error(last_errno()));
    OutFile out(fd);
    auto copied = reader.stream(i, [&out](std::span<const char> piece) { return out.write(piece); });
    if (!copied) return std::unexpected(copied.error());
    if (auto c = out.close(); !c) return std::unexpected(io_error(c.error()));
    ++report.files;
  }
  return report;
}

}  // namespace core::archive
