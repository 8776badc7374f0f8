/*
 * Thin layer between the launcher and the core archive reader that turns reader results into
 * LauncherError values. The path-based functions open a Reader for the length of one call and work
 * through the Reader-based helpers, so no state is kept between calls. Text reads all end in
 * read_zip_entry_text, which keeps a failed read apart from an absent entry. Both unpacking
 * functions end in extract_into, so they share one name filter and one error mapping.
 */
#include "mc-launcher/util/archive_tasks.hpp"

#include <filesystem>
#include <system_error>

#include "core/fs/beneath.hpp"
#include "core/text/utf8.hpp"

namespace mcl {

namespace {

// A case-sensitive prefix test on the whole entry name: "META-INF/MANIFEST.MF" and "META-INFO.txt"
// are both skipped, while "lib/META-INF/a" is kept.
bool skipped_by_name(const core::archive::Entry& entry) { return entry.name.starts_with("META-INF"); }

std::expected<void, LauncherError> extract_into(core::archive::Reader& reader, const std::filesystem::path& target,
                                                bool create_target) {
  core::archive::ExtractOptions options;
  // The filter answers true for entries to unpack, hence the negation.
  options.filter = [](const core::archive::Entry& e) { return !skipped_by_name(e); };
  options.create_destination = create_target;
  auto report = core::archive::extract_all(reader, target, options);
  if (!report) return std::unexpected(to_launcher_error(report.error()));
  return {};
}

}  // namespace

LauncherError to_launcher_error(const core::archive::Error& error) {
  if (error.kind == core::archive::Error::Kind::Io) return LauncherError::io(error.code, error.message);
  return LauncherError::archive(error.message);
}

std::expected<std::optional<std::string>, LauncherError> read_zip_entry_text(core::archive::Reader& archive,
                                                                             std::string_view name) {
  auto content = archive.read(name);
  if (!content) {
    if (content.error().kind == core::archive::Error::Kind::Io) return std::unexpected(to_launcher_error(content.error()));
    return std::unexpected(LauncherError::archive(content.error().message));
  }
  // There are two layers here: the expected holds a failed read, the optional inside it an absent
  // entry. A missing name is therefore a success without text, and callers must test both.
  if (!content->has_value()) return std::optional<std::string>();
  if (!core::text::is_valid_utf8(**content)) {
    return std::unexpected(LauncherError::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                             "stream did not contain valid UTF-8"));
  }
  return std::move(*content);
}

std::expected<std::vector<std::string>, LauncherError> list_zip_file_names(core::archive::Reader& archive) {
  std::vector<std::string> names;
  for (const auto& entry : archive.entries()) {
    if (entry.kind == core::archive::EntryKind::Directory || core::archive::is_folder_name(entry.name)) continue;
    names.push_back(entry.name);
  }
  return names;
}

std::optional<std::string> read_jar_manifest(const std::filesystem::path& jar) {
  auto reader = core::archive::Reader::open(jar);
  if (!reader) return std::nullopt;
  auto text = read_zip_entry_text(*reader, "META-INF/MANIFEST.MF");
  if (!text) return std::nullopt;
  // The inner optional is passed on as it stands, so a jar without a manifest gives nullopt just
  // as the failures above do.
  return std::move(*text);
}

std::expected<std::optional<std::string>, LauncherError> read_archive_entry(const std::filesystem::path& path,
                                                                           std::string_view name) {
  auto reader = core::archive::Reader::open(path);
  if (!reader) return std::unexpected(to_launcher_error(reader.error()));
  return read_zip_entry_text(*reader, name);
}

std::expected<std::vector<std::string>, LauncherError> find_archive_entries(const std::filesystem::path& path,
                                                                           std::string_view text) {
  auto reader = core::archive::Reader::open(path);
  if (!reader) return std::unexpected(to_launcher_error(reader.error()));
  auto names = list_zip_file_names(*reader);
  if (!names) return names;
  std::vector<std::string> kept;
  for (auto& name : *names) {
    // The search reads the name before the move empties it, and the names list is not used again
    // afterwards.
    if (name.find(text) != std::string::npos) kept.push_back(std::move(name));
  }
  return kept;
}

std::expected<void, LauncherError> extract_native_jars(const std::filesystem::path& natives_dir,
                                                       const std::vector<std::filesystem::path>& jars) {
  // The folder is kept from run to run: a link planted in its place is replaced, not followed.
  if (auto folder = core::fs::Beneath::make(natives_dir); !folder) {
    return std::unexpected(LauncherError::io(folder.error()));
  }
  // List order matters when two jars hold the same path: the later jar's file replaces the earlier
  // one's.
  for (const auto& jar : jars) {
    auto reader = core::archive::Reader::open(jar);
    if (!reader) return std::unexpected(to_launcher_error(reader.error()));
    // Nothing is rolled back: if the third of five jars fails, files from the first two stay in
    // the folder and the last two are not opened.
    if (auto r = extract_into(*reader, natives_dir, true); !r) return r;
  }
  return {};
}

std::expected<void, LauncherError> extract_zip_archive(const std::filesystem::path& archive,
                                                       const std::filesystem::path& destination) {
  auto reader = core::archive::Reader::open(archive);
  if (!reader) return std::unexpected(to_launcher_error(reader.error()));
  return extract_into(*reader, destination, false);
}

}  // namespace mcl
