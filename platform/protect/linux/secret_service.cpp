// The per-user key held by the Secret Service (libsecret), and the choice between it and the key file.

#include <algorithm>
#include <cstdlib>
#include <future>
#include <string>
#include <system_error>
#include <thread>

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "platform/protect/linux/user_key.hpp"

namespace platform::protect_detail {
namespace {

// One item per user: the key as 64 lower-case hex digits.
const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "launcher.DataProtection.UserKey",
      SECRET_SCHEMA_NONE,
      {
          {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* kPurpose = "user-data-protection";

std::string to_hex(const ProtectKey& key) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(key.size() * 2);
  for (const std::uint8_t b : key) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::optional<ProtectKey> from_hex(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  ProtectKey key{};
  if (text.size() != key.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < key.size(); ++i) {
    const int hi = digit(text[2 * i]);
    const int lo = digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    key[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return key;
}

// Runs `work` on a helper thread and waits at most `timeout` for it. On time-out the helper is left to
// finish on its own (a bus that never answers would otherwise hold the caller for good); the shared state
// keeps everything it touches alive.
template <class T, class F>
std::optional<T> run_with_timeout(F work, std::chrono::milliseconds timeout) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> result = promise->get_future();
  try {
    std::thread([promise, work = std::move(work)]() mutable {
      try {
        promise->set_value(work());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (result.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  try {
    return result.get();
  } catch (...) {
    return std::nullopt;
  }
}

class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  ServiceLookup lookup() override {
    auto answer = run_with_timeout<ServiceLookup>(
        [] {
          ServiceLookup out;
          GError* error = nullptr;
          gchar* secret = secret_password_lookup_sync(key_schema(), nullptr, &error, "purpose", kPurpose, nullptr);
          if (error != nullptr) {
            g_error_free(error);
            out.answer = ServiceAnswer::NoAnswer;
          } else if (secret == nullptr) {
            out.answer = ServiceAnswer::Absent;
          } else {
            const std::optional<ProtectKey> key = from_hex(secret);
            // An item that does not hold a key is treated like a service that cannot help.
            out.answer = key ? ServiceAnswer::Found : ServiceAnswer::NoAnswer;
            if (key) out.key = *key;
          }
          if (secret != nullptr) secret_password_free(secret);
          return out;
        },
        timeout_);
    return answer.value_or(ServiceLookup{});
  }

  bool store(const ProtectKey& key) override {
    auto stored = run_with_timeout<bool>(
        [hex = to_hex(key)]() mutable {
          GError* error = nullptr;
          const gboolean ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT,
                                                         "Launcher data protection key", hex.c_str(), nullptr, &error,
                                                         "purpose", kPurpose, nullptr);
          OPENSSL_cleanse(hex.data(), hex.size());
          if (error != nullptr) g_error_free(error);
          return ok == TRUE;
        },
        timeout_);
    return stored.value_or(false);
  }

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace

bool session_bus_available() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return true;
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
  }
  return false;
}

std::unique_ptr<SecretStore> make_libsecret_store(std::chrono::milliseconds timeout) {
  return std::make_unique<LibsecretStore>(timeout);
}

namespace {

bool holds(const std::vector<ProtectKey>& keys, const ProtectKey& key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

UserKeys keys_of(const ProtectKey& seal, const std::vector<ProtectKey>& others) {
  UserKeys out{seal, {seal}};
  for (const auto& k : others) {
    if (!holds(out.open, k)) out.open.push_back(k);
  }
  return out;
}

// The key file, or a new one holding a new key when there is none.
std::optional<UserKeys> key_file_keys(const std::filesystem::path& key_file) {
  auto ring = read_key_ring(key_file);
  if (ring) return keys_of(ring->front(), *ring);
  if (ring.error() == KeyFileError::Unusable) {
    spdlog::warn("[protect] fichier de cle illisible, laisse en place : {}", key_file.string());
    return std::nullopt;
  }
  ProtectKey key = random_key();
  auto created = create_key_file(key_file, key);
  OPENSSL_cleanse(key.data(), key.size());
  if (!created) return std::nullopt;
  return keys_of(*created, {});
}

}  // namespace

std::optional<UserKeys> resolve_user_keys(SecretStore* service, const std::filesystem::path& key_file) {
  // Whichever key sealed a value must still be at hand in a run where the Secret Service does not answer,
  // and the other way round: the key file always holds the keys in use, and the service is given the file's
  // key when it holds none.
  if (service != nullptr) {
    const ServiceLookup found = service->lookup();
    if (found.answer == ServiceAnswer::Found) {
      auto ring = read_key_ring(key_file);
      if (ring) {
        if (!holds(*ring, found.key)) {
          std::vector<ProtectKey> kept{found.key};
          kept.insert(kept.end(), ring->begin(), ring->end());
          if (kept.size() > kMaxKeyFileKeys) kept.resize(kMaxKeyFileKeys);
          replace_key_ring(key_file, kept);  // on failure the values stay readable whenever the service answers
        }
        return keys_of(found.key, *ring);
      }
      if (ring.error() == KeyFileError::Missing) {
        if (auto created = create_key_file(key_file, found.key); created && *created != found.key) {
          return keys_of(found.key, {*created});
        }
      } else {
        spdlog::warn("[protect] fichier de cle illisible, laisse en place : {}", key_file.string());
      }
      return keys_of(found.key, {});
    }
    if (found.answer == ServiceAnswer::Absent) {
      auto ring = read_key_ring(key_file);
      if (ring) {
        // Moved into the service; the file keeps it for the runs where the service does not answer.
        service->store(ring->front());
        return keys_of(ring->front(), *ring);
      }
      if (ring.error() == KeyFileError::Unusable) {
        // The file is left alone: its key may still open earlier values once it can be read again.
        spdlog::warn("[protect] fichier de cle illisible, laisse en place : {}", key_file.string());
        ProtectKey key = random_key();
        std::optional<UserKeys> out;
        if (service->store(key)) out = keys_of(key, {});
        OPENSSL_cleanse(key.data(), key.size());
        return out;
      }
      // A new key, kept by both (either one is enough for this run).
      ProtectKey key = random_key();
      const std::optional<ProtectKey> created = create_key_file(key_file, key);
      const ProtectKey& chosen = created ? *created : key;
      std::optional<UserKeys> out;
      if (service->store(chosen) || created) out = keys_of(chosen, {});
      OPENSSL_cleanse(key.data(), key.size());
      return out;
    }
  }
  return key_file_keys(key_file);
}

}  // namespace platform::protect_detail
