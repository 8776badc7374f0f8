#pragma once
// Reading zip/jar and 7z archives (libarchive) and extracting them safely.
//
//   auto reader = core::archive::Reader::open("/path/lib.jar");
//   if (!reader) return fail(reader.error().message);
//   if (auto i = reader->find("META-INF/MANIFEST.MF")) auto text = reader->read(*i);
//
// Entries are addressed by index (archive order, as in the zip central directory) or by exact stored name.
// Every operation is blocking: run it on core::blocking_pool(). A Reader is not thread-safe; use one per task.
//
// Extraction never creates links (symbolic or hard) and never writes outside its destination: an entry whose
// name is absolute, carries a drive prefix, has a ".." component or holds a NUL byte is skipped
// (core::fs::safe_join decides), and a link already inside the destination is replaced, never followed
// (core::fs::Beneath).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace core::archive {

struct Error {
  enum class Kind {
    Io,              // opening the archive file, or writing an extracted file, failed: `code` holds the system error
    Format,          // the archive reader failed (bad directory, unsupported method, corrupt or encrypted entry)
    TooManyEntries,  // the archive lists more entries than the reader was allowed to take
    WrongSize,       // an entry's data is shorter or longer than the archive's directory says
  };
  Kind kind = Kind::Format;
  std::string message;  // the system's or the archive reader's own text
  std::error_code code;
};

enum class EntryKind { File, Directory, Symlink, Hardlink, Other };

struct Entry {
  // Stored name, decoded to UTF-8 where the archive says how; '/' or '\\' separated, each separator as stored (a
  // zip name written with '\\' keeps it). A zip name with a NUL byte inside keeps it (and what follows it as
  // stored), so nothing takes it for the name cut at the NUL.
  std::string name;
  EntryKind kind = EntryKind::File;
  std::optional<std::uint64_t> size;  // uncompressed size when the archive states it
  std::string link_target;            // Symlink / Hardlink only
  std::uint32_t permissions = 0;      // POSIX permission bits when the archive records them, else 0
};

// Which archive formats a reader accepts. The format of a file is then taken from its bytes.
enum class Format { Any, Zip, SevenZip };

class Reader {
 public:
  // Opens a zip (jar) or 7z file and reads its directory of entries. The file itself failing to open gives an
  // Io error; anything the archive reader refuses (a format other than `format` included) gives a Format error.
  // The listing stops at `max_entries`: an archive with more gives a TooManyEntries error.
  static std::expected<Reader, Error> open(const std::filesystem::path& path, Format format = Format::Any,
                                           std::size_t max_entries = static_cast<std::size_t>(-1));

  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  std::size_t size() const { return entries_.size(); }
  const std::vector<Entry>& entries() const { return entries_; }
  const Entry& entry(std::size_t index) const { return entries_.at(index); }

  // Index of the first entry whose stored name is exactly `name` (case-sensitive, no normalisation).
  std::optional<std::size_t> find(std::string_view name) const;

  // The whole decompressed content of entry `index` (an index out of range is a Format error).
  std::expected<std::string, Error> read(std::size_t index);
  // The whole content of the entry named `name`; nullopt when there is none.
  std::expected<std::optional<std::string>, Error> read(std::string_view name);

  // Streams the decompressed content of entry `index` to `sink` piece by piece (bounded memory). An error
  // returned by the sink ends the stream and is passed on as an Io error.
  using Sink = std::function<std::expected<void, std::error_code>(std::span<const char>)>;
  std::expected<void, Error> stream(std::size_t index, const Sink& sink);

 private:
  struct Cursor;
  Reader(std::filesystem::path path, Format format, std::vector<Entry> entries);
  std::expected<void, Error> seek(std::size_t index);

  std::filesystem::path path_;
  Format format_ = Format::Any;
  std::vector<Entry> entries_;
  std::unique_ptr<Cursor> cursor_;
};

// Why an entry was left out of an extraction.
enum class SkipReason { Unsafe, Link, Special, Filtered };

struct ExtractOptions {
  // Called for every entry before the safety checks; return false to leave the entry out.
  std::function<bool(const Entry&)> filter;
  // Create the destination folder (with its parents) before the first entry.
  bool create_destination = true;
};

struct ExtractReport {
  std::size_t files = 0;
  std::size_t folders = 0;
  std::vector<std::pair<std::string, SkipReason>> skipped;
};

// Extracts every entry, in index order, below `destination`. Folder entries (a directory entry, or a name
// ending in '/' or '\\') become folders; file entries are written with their parent folders created, an
// existing file being truncated. Links and special files are skipped and never created; unsafe names are
// skipped. Stops at the first error; what was written stays.
std::expected<ExtractReport, Error> extract_all(Reader& reader, const std::filesystem::path& destination,
                                                const ExtractOptions& options = {});

// True when the stored name denotes a folder: it ends with '/' or '\\'.
bool is_folder_name(std::string_view name);

}  // namespace core::archive
