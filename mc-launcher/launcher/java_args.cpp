/*
 * Keeps credentials out of the game's visible arguments by moving the tail of the argument list
 * into a short-lived file that Java reads back. protect_game_arguments makes the decision: it
 * needs the runtime's version, read beforehand from the Java home, and the position of the first
 * secret. It then has JavaArgumentFile write the quoted tail and puts a reference to it on the
 * command line. The returned object owns the file, so it must stay alive until Java has read it;
 * destroying it deletes the file.
 */
#include "mc-launcher/launcher/java_args.hpp"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto/crypto.hpp"

namespace mcl {

namespace fs = std::filesystem;

namespace {

// Parsing stops at the first non-digit, so "22-ea" gives 22. Text without a leading digit gives
// nullopt, not zero.
std::optional<unsigned> leading_number(std::string_view text) {
  unsigned value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Tested before multiplying, so the value never exceeds 1,000,009 and cannot overflow.
    if (value > 100'000) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  if (i == 0) return std::nullopt;
  return value;
}

std::optional<fs::path> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    // An empty PATH entry, as in "/usr/bin::/opt", means the current folder. At the last entry
    // colon is npos and substr takes all that remains.
    const std::string_view dir = rest.substr(0, colon);
    const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<unsigned> parse_java_feature_version(std::string_view version) {
  // The legacy scheme names Java 8 "1.8.0_x".
  if (version.starts_with("1.")) return leading_number(version.substr(2));
  // "11.0.2" lands here, since its second character is not a dot, and gives 11.
  return leading_number(version);
}

std::optional<unsigned> java_feature_version(const fs::path& java_executable) {
  std::error_code ec;
  fs::path exe = java_executable;
  if (exe.empty()) return std::nullopt;
  if (exe.native().find('/') == std::string::npos) {
    auto found = find_in_path(exe.native());
    if (!found) return std::nullopt;
    exe = *found;
  }
  // A link such as /usr/bin/java must be resolved first, or the two parent steps below would end
  // in /usr instead of the Java home.
  const fs::path real = fs::canonical(exe, ec);
  if (ec) return std::nullopt;
  std::ifstream release(real.parent_path().parent_path() / "release");
  if (!release) return std::nullopt;
  std::string line;
  constexpr std::string_view kKey = "JAVA_VERSION=";
  while (std::getline(release, line)) {
    if (!line.starts_with(kKey)) continue;
    std::string_view value(line);
    value.remove_prefix(kKey.size());
    // getline strips only the newline; a leftover carriage return would hide the closing quote
    // from the next check.
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return parse_java_feature_version(value);
  }
  return std::nullopt;
}

std::optional<std::size_t> first_secret_argument(std::span<const std::string> arguments,
                                                 const LaunchAccount& account) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    if (a.starts_with(kLaunchTokenProperty)) return i;
    // Searching for an empty token would match at position 0 of every argument, hence the first
    // test.
    if (!account.access_token.empty() && a.find(account.access_token) != std::string::npos) return i;
  }
  return std::nullopt;
}

std::string java_argument_file_text(std::span<const std::string> arguments) {
  std::string out;
  for (const auto& a : arguments) {
    out.push_back('"');
    for (const char c : a) {
      // Java treats a backslash inside quotes as an escape, so a\b must be written as a\\b to
      // survive.
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\f': out += "\\f"; break;
        default: out.push_back(c);
      }
    }
    out += "\"\n";
  }
  return out;
}

std::vector<std::string> launch_token_values(std::span<const std::string> arguments) {
  std::vector<std::string> out;
  for (const auto& a : arguments) {
    // The strict size comparison skips a bare property with nothing after its equals sign.
    if (a.starts_with(kLaunchTokenProperty) && a.size() > kLaunchTokenProperty.size()) {
      out.push_back(a.substr(kLaunchTokenProperty.size()));
    }
  }
  return out;
}

JavaArgumentFile& JavaArgumentFile::operator=(JavaArgumentFile&& other) noexcept {
  // Without this check, self-assignment would delete the file still in use.
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void JavaArgumentFile::remove() noexcept {
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload does not throw on a failed deletion. The path is cleared regardless,
  // so a later call or the destructor does nothing.
  fs::remove(path_, ec);
  path_.clear();
}

std::expected<JavaArgumentFile, std::error_code> JavaArgumentFile::create(const fs::path& folder,
                                                                          std::span<const std::string> arguments) {
  const std::string text = java_argument_file_text(arguments);
  const fs::path path = folder / ("java-args-" + core::crypto::to_hex(core::crypto::random_bytes(12)) + ".txt");
  // O_CLOEXEC keeps the descriptor from leaking into a program started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  JavaArgumentFile file(path);  // removed again on any failure below
  // The umask can only narrow the mode; make sure nobody else gets in either way.
  if (::fchmod(fd, 0600) != 0) {
    // errno is saved before close, which may overwrite it.
    const std::error_code ec(errno, std::system_category());
    ::close(fd);
    return std::unexpected(ec);
  }
  std::size_t written = 0;
  while (written < text.size()) {
    // write may accept only part of the text, so the loop resumes at the first unwritten byte.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code ec(errno, std::system_category());
      ::close(fd);
      return std::unexpected(ec);
    }
    written += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so an error here also discards the
  // file.
  if (::close(fd) != 0) return std::unexpected(std::error_code(errno, std::system_category()));
  // Returning moves the path out of the local object, whose destructor then leaves the file alone.
  return file;
}

fs::path java_argument_file_folder() {
  // A relative value is ignored: the game runs in its own working folder, where it would name
  // another place.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    std::error_code ec;
    if (fs::is_directory(runtime, ec)) return runtime;
  }
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

std::expected<GameArguments, std::error_code> protect_game_arguments(std::vector<std::string> arguments,
                                                                     const LaunchAccount& account,
                                                                     std::optional<unsigned> java_version,
                                                                     const fs::path& folder,
                                                                     std::optional<std::size_t> main_class_index) {
  GameArguments out;
  auto first = first_secret_argument(arguments, account);
  if (!first || !java_version || *java_version < 9) {
    out.command_line = std::move(arguments);
    return out;
  }
  // "@<file>" after the main class would reach the game as a literal argument.
  if (main_class_index && *main_class_index < *first) first = main_class_index;
  // With six arguments, the main class at 2 and the token at 4, the file receives 2 to 5 and the
  // command line becomes 0, 1 and the reference.
  const std::span<const std::string> all(arguments);
  auto file = JavaArgumentFile::create(folder, all.subspan(*first));
  // A failed write ends the launch instead of falling back to the plain command line.
  if (!file) return std::unexpected(file.error());
  out.command_line.assign(std::make_move_iterator(arguments.begin()),
                          std::make_move_iterator(arguments.begin() + static_cast<std::ptrdiff_t>(*first)));
  std::string reference = "@";  // built by appending: GCC 12 warns falsely on "@" + string at -O3
  reference += file->path().string();
  out.command_line.push_back(std::move(reference));
  // Comes after the reference is built, because the move empties the path.
  out.file.emplace(std::move(*file));
  return out;
}

}  // namespace mcl
