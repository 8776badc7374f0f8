/*
 * Computes file digests by streaming a descriptor through a hash object in fixed-size blocks, so
 * memory use does not grow with the file. hash_file opens the path and hands the descriptor to
 * hash_fd, which picks the digest type at run time and runs the template loop. The two coroutines
 * wrap the same path for asynchronous callers and turn exceptions into their own failure values.
 */
#include "mc-launcher/util/hash.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>

#include "core/crypto/crypto.hpp"
#include "platform/posix/unique_fd.hpp"

namespace mcl {

namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

template <class Digest>
std::expected<std::string, std::error_code> digest_fd(int fd) {
  Digest digest;
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kBlockSize]);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), kBlockSize);
    // A read may come back short, so just n bytes are hashed and a result of 0 marks the end: a
    // 150,000-byte file can arrive as 65,536, 65,536 and 18,928 bytes, then 0.
    if (n == 0) break;
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    digest.update(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
  }
  const auto bytes = digest.finish();
  return core::crypto::to_hex(bytes);
}

}  // namespace

std::expected<std::string, std::error_code> hash_file(const std::filesystem::path& path, HashAlgorithm algorithm) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  return hash_fd(fd.get(), algorithm);
}

std::expected<std::string, std::error_code> hash_fd(int fd, HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::Sha1: return digest_fd<core::crypto::Sha1>(fd);
    case HashAlgorithm::Md5: return digest_fd<core::crypto::Md5>(fd);
  }
  // Reached only when algorithm holds a value outside the enumerators, such as one made by a cast.
  return std::unexpected(std::make_error_code(std::errc::invalid_argument));
}

core::Task<std::optional<std::string>> sha1_file_task(std::filesystem::path path) {
  try {
    // A named job: GCC 12 destroys a lambda passed as a prvalue argument to a coroutine twice.
    auto job = [p = std::move(path)] { return sha1_file(p); };
    auto digest = co_await core::run_blocking(std::move(job));
    if (!digest) co_return std::nullopt;
    co_return std::move(*digest);
  } catch (...) {
    co_return std::nullopt;
  }
}

core::Task<std::expected<std::string, std::error_code>> md5_file_task(std::filesystem::path path) {
  try {
    auto job = [p = std::move(path)] { return md5_file(p); };
    co_return co_await core::run_blocking(std::move(job));
  } catch (...) {
    co_return std::unexpected(std::make_error_code(std::errc::io_error));
  }
}

}  // namespace mcl
