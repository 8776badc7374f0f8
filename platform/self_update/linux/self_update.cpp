/*
 * Finds the path of the running executable and swaps a new executable into a program's place. A
 * replacement goes through gates in order: the package's ELF header, the type of the current file,
 * then a random sibling name, so nothing is written until all three pass. The write and rename are
 * left to atomic_replace, whose failure stage decides whether the caller sees an error. The
 * functions share no state.
 */
#include "platform/self_update/self_update.hpp"

#include <elf.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/files/files.hpp"

namespace platform {

namespace {

std::string hex_of(const unsigned char* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

// A name no one can have prepared: the program's own name, hidden, with random bytes after it.
std::optional<std::filesystem::path> new_file_beside(const std::filesystem::path& program) {
  std::array<unsigned char, 8> random{};
  // A short read counts as failure too, so the name is never built from bytes left at zero.
  if (::getrandom(random.data(), random.size(), 0) != static_cast<ssize_t>(random.size())) return std::nullopt;
  // Staying in the program's folder keeps the later rename within one directory; the 8 bytes
  // become 16 hex digits.
  const std::string name = "." + program.filename().string() + ".update-" + hex_of(random.data(), random.size());
  return program.parent_path() / name;
}

// The caller must ensure that at + 1 is inside `bytes`. The unsigned casts stop bytes from 0x80 up
// from sign-extending; 3E 00 gives 0x003E.
std::uint16_t read_u16_le(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

}  // namespace

std::optional<std::filesystem::path> running_program() {
  std::string buffer(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long path silently, so a completely filled buffer is taken as truncated.
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  // The suffix stays when an executable really exists under the full name; otherwise "/opt/app
  // (deleted)" becomes "/opt/app".
  if (buffer.ends_with(kDeleted) && ::access(buffer.c_str(), X_OK) != 0) buffer.resize(buffer.size() - kDeleted.size());
  return std::filesystem::path(buffer);
}

bool is_native_program(std::string_view package) {
  // Every fixed-offset read below relies on this size check.
  if (package.size() < sizeof(Elf64_Ehdr)) return false;
  if (package.substr(0, SELFMAG) != std::string_view(ELFMAG, SELFMAG)) return false;
  if (package[EI_CLASS] != ELFCLASS64 || package[EI_DATA] != ELFDATA2LSB || package[EI_VERSION] != EV_CURRENT) {
    return false;
  }
  const std::uint16_t type = read_u16_le(package, offsetof(Elf64_Ehdr, e_type));
  const std::uint16_t machine = read_u16_le(package, offsetof(Elf64_Ehdr, e_machine));
  // ET_DYN is accepted because position-independent executables carry that type; shared libraries
  // carry it as well.
  return (type == ET_EXEC || type == ET_DYN) && machine == EM_X86_64;
}

std::expected<void, std::string> replace_program(const std::filesystem::path& program, std::string_view package) {
  if (!is_native_program(package)) {
    return std::unexpected(std::string("the package is not an ELF 64-bit x86-64 program"));
  }
  struct stat st{};
  // lstat does not follow a symbolic link, so a link at `program` is refused by the regular-file
  // check.
  if (::lstat(program.c_str(), &st) != 0) {
    return std::unexpected("the program file cannot be read: " + std::string(std::strerror(errno)));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("the program path is not a regular file"));
  const auto temporary = new_file_beside(program);
  if (!temporary) return std::unexpected(std::string("no random name for the new program file"));

  // An exclusive create that never follows a link, the program's own mode, flushed before and after the rename;
  // on failure the temporary file is removed and the program left alone.
  auto replaced = atomic_replace(program, package, *temporary, static_cast<std::filesystem::perms>(st.st_mode & 0777),
                                 ExistingMode::Reset, StaleTemporary::Fail, Durability::Flushed);
  if (replaced) return {};
  switch (replaced.error().stage) {
    case ReplaceStage::WriteTemporary:
      return std::unexpected("the new program file cannot be written: " + replaced.error().code.message());
    case ReplaceStage::Rename:
      return std::unexpected("the new program file cannot be moved into place: " + replaced.error().code.message());
    case ReplaceStage::SyncFolder:
      // The new program is in place; only the durability of the rename is in doubt.
      return {};
  }
  return {};
}

}  // namespace platform
