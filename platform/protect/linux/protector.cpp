// Sealing with AES-256-GCM and the protector objects.

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include "platform/protect/linux/user_key.hpp"
#include "platform/protect/protect.hpp"

namespace platform {

std::string_view to_string(ProtectError error) {
  switch (error) {
    case ProtectError::KeyUnavailable:
      return "per-user key unavailable";
    case ProtectError::SealFailed:
      return "sealing failed";
    case ProtectError::Malformed:
      return "malformed protected data";
    case ProtectError::OpenFailed:
      return "protected data does not open with this user's key";
  }
  return "unknown protection error";
}

namespace protect_detail {
namespace {

// Sealed layout: format byte, 12-byte nonce, ciphertext as long as the plain data, 16-byte tag. A
// 5-byte secret thus takes 1 + 12 + 5 + 16 = 34 bytes. seal() and open() must agree on this order.
constexpr std::uint8_t kFormat = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = 1 + kNonceSize;

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Does not check the range: seal() and open() compare their sizes with INT32_MAX before they
// convert them.
int to_int(std::size_t n) { return static_cast<int>(n); }

}  // namespace

ProtectKey random_key() {
  ProtectKey key{};
  if (RAND_bytes(key.data(), to_int(key.size())) != 1) {
    // Without a working generator no key may be made; the caller cannot do anything sensible.
    spdlog::error("[protect] generateur aleatoire indisponible");
    std::abort();
  }
  return key;
}

std::expected<std::vector<std::uint8_t>, ProtectError> seal(const ProtectKey& key,
                                                            std::span<const std::uint8_t> plain) {
  // GCM takes lengths as int; a secret of 2 GiB is not something this protects.
  if (plain.size() > static_cast<std::size_t>(INT32_MAX) - kHeaderSize - kTagSize) {
    return std::unexpected(ProtectError::SealFailed);
  }
  std::vector<std::uint8_t> out(kHeaderSize + plain.size() + kTagSize);
  out[0] = kFormat;
  std::uint8_t* nonce = out.data() + 1;
  // Each call draws a new nonce, so sealing the same data twice gives different results. Using a
  // nonce twice with one key would break both the secrecy and the authentication of GCM.
  if (RAND_bytes(nonce, to_int(kNonceSize)) != 1) return std::unexpected(ProtectError::SealFailed);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(ProtectError::SealFailed);
  int len = 0;
  // With a null output pointer, EVP_EncryptUpdate takes its input as additional authenticated
  // data. That has to come before the first plain data.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      // The format byte is authenticated with the data.
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, out.data(), 1) != 1) {
    return std::unexpected(ProtectError::SealFailed);
  }
  std::uint8_t* cipher = out.data() + kHeaderSize;
  int written = 0;
  // An empty secret skips this step, as its data pointer may be null. The result is then just
  // header and tag, 29 bytes.
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), cipher, &len, plain.data(), to_int(plain.size())) != 1) {
      return std::unexpected(ProtectError::SealFailed);
    }
    written = len;
  }
  // GCM pads nothing, so this adds no bytes, but the tag can be fetched only after it.
  if (EVP_EncryptFinal_ex(ctx.get(), cipher + written, &len) != 1) return std::unexpected(ProtectError::SealFailed);
  written += len;
  // The ciphertext must be exactly as long as the plain data; then cipher + written is where the
  // 16 bytes reserved for the tag begin.
  if (static_cast<std::size_t>(written) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, to_int(kTagSize), cipher + written) != 1) {
    return std::unexpected(ProtectError::SealFailed);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, ProtectError> open(const ProtectKey& key,
                                                            std::span<const std::uint8_t> sealed) {
  // The shortest valid value is 29 bytes, an empty secret. Malformed depends on the bytes alone,
  // not on the key, and unprotect() relies on that to stop early.
  if (sealed.size() < kHeaderSize + kTagSize || sealed[0] != kFormat) {
    return std::unexpected(ProtectError::Malformed);
  }
  if (sealed.size() > static_cast<std::size_t>(INT32_MAX)) return std::unexpected(ProtectError::Malformed);
  const std::uint8_t* nonce = sealed.data() + 1;
  // For a 34-byte value this is the 5 bytes from offset 13; the last 16 are the tag.
  const std::span<const std::uint8_t> cipher = sealed.subspan(kHeaderSize, sealed.size() - kHeaderSize - kTagSize);
  // Copied because EVP_CIPHER_CTX_ctrl takes a non-const pointer, while `sealed` is read-only.
  std::array<std::uint8_t, kTagSize> tag{};
  std::memcpy(tag.data(), sealed.data() + sealed.size() - kTagSize, kTagSize);

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return std::unexpected(ProtectError::OpenFailed);
  int len = 0;
  // The format byte is fed in just as seal() did; without it the tag would not match.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, sealed.data(), 1) != 1) {
    return std::unexpected(ProtectError::OpenFailed);
  }
  // Until EVP_DecryptFinal_ex succeeds this buffer holds unverified data, so the failure paths
  // below wipe it before returning.
  std::vector<std::uint8_t> plain(cipher.size());
  int written = 0;
  if (!cipher.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, cipher.data(), to_int(cipher.size())) != 1) {
      OPENSSL_cleanse(plain.data(), plain.size());
      return std::unexpected(ProtectError::OpenFailed);
    }
    written = len;
  }
  // The expected tag has to be set before the final call, which is where it is compared. A wrong
  // key and altered data both end here and cannot be told apart.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, to_int(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &len) != 1) {
    // Authentication failed: nothing of the unauthenticated output is handed out.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::unexpected(ProtectError::OpenFailed);
  }
  return plain;
}

}  // namespace protect_detail

namespace {

// Seals with the keys that `load` provides once, at first use; the outcome (keys or none) holds for the
// protector's life.
class KeyedProtector final : public DataProtector {
 public:
  using Keys = protect_detail::UserKeys;
  // Only stores `load`; nothing is read until the first protect() or unprotect().
  explicit KeyedProtector(std::function<std::optional<Keys>()> load) : load_(std::move(load)) {}
  ~KeyedProtector() override {
    if (keys_) {
      OPENSSL_cleanse(keys_->seal.data(), keys_->seal.size());
      for (auto& k : keys_->open) OPENSSL_cleanse(k.data(), k.size());
    }
  }

  std::expected<std::vector<std::uint8_t>, ProtectError> protect(std::span<const std::uint8_t> plain) const override {
    // A reference to the member rather than a copy, so the keys are not duplicated on each call.
    const std::optional<Keys>& k = keys();
    if (!k) return std::unexpected(ProtectError::KeyUnavailable);
    return protect_detail::seal(k->seal, plain);
  }

  std::expected<std::vector<std::uint8_t>, ProtectError> unprotect(
      std::span<const std::uint8_t> sealed) const override {
    const std::optional<Keys>& k = keys();
    if (!k) return std::unexpected(ProtectError::KeyUnavailable);
    // The authentication tag tells which key sealed the value; the sealing key is tried first.
    std::expected<std::vector<std::uint8_t>, ProtectError> opened = std::unexpected(ProtectError::OpenFailed);
    // Trying several keys lets values sealed under an earlier key still open after the sealing key
    // has changed, as long as that key is in the list. With an empty list the result stays
    // OpenFailed.
    for (const auto& key : k->open) {
      opened = protect_detail::open(key, sealed);
      // Another key cannot help malformed data, so only OpenFailed moves on to the next one.
      if (opened || opened.error() == ProtectError::Malformed) return opened;
    }
    return opened;
  }

 private:
  const std::optional<Keys>& keys() const {
    // Threads that arrive during the first load wait for it to finish. Afterwards keys_ is not
    // written again, so it can be read without a lock.
    std::call_once(once_, [this] {
      try {
        keys_ = load_();
      } catch (...) {
        keys_.reset();
      }
      if (!keys_) spdlog::warn("[protect] cle utilisateur indisponible : protection des donnees desactivee");
    });
    return keys_;
  }

  std::function<std::optional<Keys>()> load_;
  mutable std::once_flag once_;
  // Empty both before the load and after a failed one, so protect() and unprotect() go through
  // keys() instead of reading it directly. Mutable because those methods are const.
  mutable std::optional<Keys> keys_;
};

}  // namespace

namespace protect_detail {

std::shared_ptr<DataProtector> make_keys_protector(std::function<std::optional<UserKeys>()> load) {
  return std::make_shared<KeyedProtector>(std::move(load));
}

}  // namespace protect_detail

std::shared_ptr<DataProtector> make_user_data_protector(UserProtectorOptions options) {
  // The lambda owns the options, since it runs at first use, long after this function may have
  // returned. The session bus is therefore also probed only then.
  return std::make_shared<KeyedProtector>([options = std::move(options)]() -> std::optional<protect_detail::UserKeys> {
    const std::filesystem::path file = protect_detail::key_file_path(options.data_dir);
    std::unique_ptr<protect_detail::SecretStore> service;
    // When the option is off or there is no session bus, `service` stays null and
    // resolve_user_keys() gets only the file to work with.
    if (options.use_secret_service && protect_detail::session_bus_available()) {
      service = protect_detail::make_libsecret_store(options.secret_service_timeout);
    }
    return protect_detail::resolve_user_keys(service.get(), file);
  });
}

std::shared_ptr<DataProtector> make_key_file_data_protector(const std::filesystem::path& data_dir) {
  // The path is worked out now, but the keys are resolved at first use.
  return std::make_shared<KeyedProtector>([file = protect_detail::key_file_path(data_dir)] {
    return protect_detail::resolve_user_keys(nullptr, file);
  });
}

std::shared_ptr<DataProtector> make_fixed_key_data_protector(const ProtectKey& key) {
  return std::make_shared<KeyedProtector>(
      [key]() -> std::optional<protect_detail::UserKeys> { return protect_detail::UserKeys{key, {key}}; });
}

}  // namespace platform
