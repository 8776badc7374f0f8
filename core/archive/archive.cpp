#include "core/archive/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/fs/beneath.hpp"
#include "core/fs/fs.hpp"

namespace core::archive {

namespace {

constexpr std::size_t kBlock = 64 * 1024;

Error io_error(std::error_code code) { return Error{Error::Kind::Io, code.message(), code}; }

Error format_error(struct archive* a, std::string_view fallback = "unknown archive error") {
  const char* text = a != nullptr ? archive_error_string(a) : nullptr;
  return Error{Error::Kind::Format, text != nullptr ? std::string(text) : std::string(fallback), {}};
}

// The failure of reading an entry's data. The reader reports its own check of the data's size against the
// directory only in its message ("... is wrong size"): this is the one place that reads it.
Error data_error(struct archive* a) {
  Error err = format_error(a);
  if (err.message.find("wrong size") != std::string::npos) err.kind = Error::Kind::WrongSize;
  return err;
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

// ---- names as the zip file stores them ----
//
// The archive library hands names out as C strings, so a stored name with a NUL inside ("evil\0.txt") comes
// out cut short ("evil"). The zip's own directory is read here to find such names.

std::uint32_t le16(const unsigned char* p) { return static_cast<std::uint32_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | (le16(p + 2) << 16); }
std::uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

bool read_at(int fd, std::uint64_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct RawName {
  std::uint64_t offset = 0;  // of the entry's local header
  std::string name;          // the directory's name, or the local header's when that one holds a NUL
};

// The stored names of a zip's entries in the order of their local headers (the order in which the archive
// library lists them); none when the file is not a zip this reader understands.
std::optional<std::vector<RawName>> zip_raw_names(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, 22 + 0xFFFF);
  std::string tail;
  if (!read_at(fd, size - tail_size, static_cast<std::size_t>(tail_size), tail)) return std::nullopt;
  const auto* t = reinterpret_cast<const unsigned char*>(tail.data());
  std::optional<std::size_t> end_record;
  for (std::size_t i = tail.size() - 22 + 1; i-- > 0;) {
    if (le32(t + i) == 0x06054b50) {
      end_record = i;
      break;
    }
  }
  if (!end_record) return std::nullopt;
  std::uint64_t count = le16(t + *end_record + 10);
  std::uint64_t dir_size = le32(t + *end_record + 12);
  std::uint64_t dir_offset = le32(t + *end_record + 16);
  const std::uint64_t end_at = size - tail_size + *end_record;
  if ((count == 0xFFFF || dir_size == 0xFFFFFFFF || dir_offset == 0xFFFFFFFF) && end_at >= 20) {
    std::string locator;
    std::string record;
    if (read_at(fd, end_at - 20, 20, locator) &&
        le32(reinterpret_cast<const unsigned char*>(locator.data())) == 0x07064b50 &&
        read_at(fd, le64(reinterpret_cast<const unsigned char*>(locator.data()) + 8), 56, record) &&
        le32(reinterpret_cast<const unsigned char*>(record.data())) == 0x06064b50) {
      const auto* r = reinterpret_cast<const unsigned char*>(record.data());
      count = le64(r + 32);
      dir_size = le64(r + 40);
      dir_offset = le64(r + 48);
    }
  }
  if (dir_offset > size || dir_size > size - dir_offset || count > dir_size / 46) return std::nullopt;
  std::string dir;
  if (!read_at(fd, dir_offset, static_cast<std::size_t>(dir_size), dir)) return std::nullopt;
  const auto* d = reinterpret_cast<const unsigned char*>(dir.data());
  std::vector<RawName> names;
  names.reserve(static_cast<std::size_t>(count));
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (pos + 46 > dir.size() || le32(d + pos) != 0x02014b50) return std::nullopt;
    const std::size_t name_len = le16(d + pos + 28);
    const std::size_t extra_len = le16(d + pos + 30);
    const std::size_t comment_len = le16(d + pos + 32);
    if (pos + 46 + name_len + extra_len + comment_len > dir.size()) return std::nullopt;
    RawName raw;
    raw.offset = le32(d + pos + 42);
    raw.name.assign(dir.data() + pos + 46, name_len);
    if (raw.offset == 0xFFFFFFFF) {
      // The 64-bit offset sits in the zip64 extra field, after whichever sizes are also too large.
      std::size_t e = pos + 46 + name_len;
      const std::size_t e_end = e + extra_len;
      while (e + 4 <= e_end) {
        const std::uint32_t id = le16(d + e);
        const std::size_t len = le16(d + e + 2);
        if (e + 4 + len > e_end) break;
        if (id == 0x0001) {
          std::size_t field = e + 4;
          if (le32(d + pos + 24) == 0xFFFFFFFF) field += 8;
          if (le32(d + pos + 20) == 0xFFFFFFFF) field += 8;
          if (field + 8 <= e + 4 + len) raw.offset = le64(d + field);
          break;
        }
        e += 4 + len;
      }
    }
    if (raw.name.find('\0') == std::string::npos) {
      std::string local;
      if (read_at(fd, raw.offset, 30, local) && le32(reinterpret_cast<const unsigned char*>(local.data())) == 0x04034b50) {
        const std::size_t local_len = le16(reinterpret_cast<const unsigned char*>(local.data()) + 26);
        std::string local_name;
        if (read_at(fd, raw.offset + 30, local_len, local_name) && local_name.find('\0') != std::string::npos) {
          raw.name = std::move(local_name);
        }
      }
    }
    names.push_back(std::move(raw));
    pos += 46 + name_len + extra_len + comment_len;
  }
  std::stable_sort(names.begin(), names.end(), [](const RawName& a, const RawName& b) { return a.offset < b.offset; });
  return names;
}

// The library's form of a stored name with each separator put back as the one the stored name has at that place
// (the library may write '\\' as '/'). Names whose separators do not line up (nothing the library is known to do)
// become the stored bytes as they are.
std::string with_stored_separators(const std::string& name, std::string_view stored) {
  std::string separators;
  for (const char c : stored) {
    if (c == '/' || c == '\\') separators.push_back(c);
  }
  const auto is_separator = [](char c) { return c == '/' || c == '\\'; };
  if (static_cast<std::size_t>(std::count_if(name.begin(), name.end(), is_separator)) != separators.size()) {
    return std::string(stored);
  }
  std::string out = name;
  std::size_t k = 0;
  for (char& c : out) {
    if (is_separator(c)) c = separators[k++];
  }
  return out;
}

// Gives every entry its name as the zip stores it where the library changed it: a name with a NUL inside gets
// the part after the NUL back (so no lookup by the cut name finds it and the safe join refuses it), and a name
// with '\\' in it gets its '\\' back (so a check of the name sees what the archive holds).
void restore_stored_names(int fd, std::vector<Entry>& entries) {
  const auto raw = zip_raw_names(fd);
  if (!raw) return;
  const auto has_nul = [](const RawName& r) { return r.name.find('\0') != std::string::npos; };
  // The stored name up to its NUL, when it holds a backslash there.
  const auto backslashed = [](const RawName& r) -> std::optional<std::string_view> {
    const std::string_view before_nul = std::string_view(r.name).substr(0, r.name.find('\0'));
    if (before_nul.find('\\') == std::string_view::npos) return std::nullopt;
    return before_nul;
  };
  const auto changed = [&](const RawName& r) { return has_nul(r) || backslashed(r).has_value(); };
  if (std::none_of(raw->begin(), raw->end(), changed)) return;
  const auto restore = [&](Entry& entry, const RawName& r) {
    if (const auto stored = backslashed(r)) entry.name = with_stored_separators(entry.name, *stored);
    if (has_nul(r)) entry.name += r.name.substr(r.name.find('\0'));
  };
  if (raw->size() == entries.size()) {
    for (std::size_t i = 0; i < entries.size(); ++i) restore(entries[i], (*raw)[i]);
    return;
  }
  // The library merged or dropped entries, so the two lists do not line up: every entry that carries the
  // library's form of such a name is given the stored one.
  for (const auto& r : *raw) {
    if (!changed(r)) continue;
    std::string library_form = r.name.substr(0, r.name.find('\0'));
    std::replace(library_form.begin(), library_form.end(), '\\', '/');
    for (auto& entry : entries) {
      if (entry.name == library_form) restore(entry, r);
    }
  }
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

std::expected<Reader, Error> Reader::open(const std::filesystem::path& path, Format format, std::size_t max_entries) {
  auto handle = open_handle(path, format);
  if (!handle) return std::unexpected(handle.error());
  std::vector<Entry> entries;
  struct archive_entry* e = nullptr;
  for (;;) {
    const int rc = next_header((*handle)->a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return std::unexpected(format_error((*handle)->a));
    if (entries.size() == max_entries) {
      return std::unexpected(Error{Error::Kind::TooManyEntries, "too many entries in the archive", {}});
    }
    entries.push_back(describe(e));
  }
  restore_stored_names((*handle)->fd, entries);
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
      Error err = data_error(a);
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
  if (index >= entries_.size()) return std::unexpected(Error{Error::Kind::Format, "entry index out of range", {}});
  std::string out;
  if (entries_[index].size) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*entries_[index].size, 1u << 26)));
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
  // Without `create_destination` the destination is made with the first entry written into it.
  std::optional<core::fs::Beneath> writer;
  const auto open_writer = [&]() -> std::expected<void, Error> {
    if (writer) return {};
    auto opened = core::fs::Beneath::make(destination);
    if (!opened) return std::unexpected(io_error(opened.error()));
    writer.emplace(std::move(*opened));
    return {};
  };
  if (options.create_destination) {
    if (auto opened = open_writer(); !opened) return std::unexpected(opened.error());
  }
  for (std::size_t i = 0; i < reader.size(); ++i) {
    const Entry& entry = reader.entry(i);
    if (options.filter && !options.filter(entry)) {
      report.skipped.emplace_back(entry.name, SkipReason::Filtered);
      continue;
    }
    const auto parts = core::fs::safe_join(destination, entry.name) ? core::fs::relative_components(entry.name)
                                                                      : std::nullopt;
    if (!parts) {
      report.skipped.emplace_back(entry.name, SkipReason::Unsafe);
      continue;
    }
    if (entry.kind == EntryKind::Symlink || entry.kind == EntryKind::Hardlink) {
      report.skipped.emplace_back(entry.name, SkipReason::Link);
      continue;
    }
    const bool folder = entry.kind == EntryKind::Directory || is_folder_name(entry.name);
    if (!folder && entry.kind != EntryKind::File) {
      report.skipped.emplace_back(entry.name, SkipReason::Special);
      continue;
    }
    if (auto opened = open_writer(); !opened) return std::unexpected(opened.error());
    if (folder) {
      if (auto made = writer->make_folders(*parts); !made) return std::unexpected(io_error(made.error()));
      ++report.folders;
      continue;
    }
    // Owner-executable entries (launchers and tools inside runtime archives) stay executable.
    const mode_t mode = (entry.permissions & S_IXUSR) != 0 ? 0755 : 0644;
    // A file already there is replaced, never written through (it may be a link, or linked from elsewhere).
    auto created = writer->create_file(*parts, core::fs::Beneath::Create::Replace, mode);
    if (!created) return std::unexpected(io_error(created.error()));
    OutFile out(created->release());
    auto copied = reader.stream(i, [&out](std::span<const char> piece) { return out.write(piece); });
    if (!copied) return std::unexpected(copied.error());
    if (auto c = out.close(); !c) return std::unexpected(io_error(c.error()));
    ++report.files;
  }
  return report;
}

}  // namespace core::archive
