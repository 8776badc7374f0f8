#include "src/signin/device_key.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/crypto/crypto.hpp"
#include "core/fs/fs.hpp"
#include "core/text/utf8.hpp"
#include "src/backend/front_gate.hpp"
#include "src/signin/settings.hpp"
#include "src/store/protected_values.hpp"

namespace app::signin {

namespace {

using Seed = core::crypto::Ed25519Seed;

constexpr std::string_view kUnreadableRegenerate = "[device-key] graine illisible : regeneration";
constexpr std::string_view kUnreadableEphemeral = "[device-key] graine illisible : cle ephemere pour cette session";
constexpr std::string_view kNotStorable =
    "[device-key] graine non persistable : cle ephemere pour cette session, a re-enregistrer au prochain lancement";
constexpr std::string_view kRegenerated = "[device-key] cle d'appareil regeneree apres refus du serveur";
constexpr std::size_t kSeedFileLimit = 64 * 1024;
// How many damaged seed files are kept aside, at most.
constexpr int kKeptDamagedSeeds = 10;

// A seed that wipes itself when it goes.
class SeedBox {
 public:
  SeedBox() = default;
  SeedBox(const SeedBox&) = delete;
  SeedBox& operator=(const SeedBox&) = delete;
  ~SeedBox() { core::crypto::secure_wipe(bytes); }
  Seed bytes{};
};

// Text holding a secret, wiped when it goes.
struct SecretText {
  std::string text;
  SecretText() = default;
  explicit SecretText(std::string t) : text(std::move(t)) {}
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { core::crypto::secure_wipe(text); }
};

void new_device_seed(SeedBox& seed) {
  auto drawn = core::crypto::random_bytes(seed.bytes.size());
  std::copy(drawn.begin(), drawn.end(), seed.bytes.begin());
  core::crypto::secure_wipe(drawn);
}

// The seed from its base64 text; false when it is not the base64 of exactly 32 bytes.
bool seed_from_base64(std::string_view text, SeedBox& seed) {
  auto decoded = core::crypto::base64_decode(text);
  if (!decoded) return false;
  const bool fits = decoded->size() == seed.bytes.size();
  if (fits) std::copy(decoded->begin(), decoded->end(), seed.bytes.begin());
  core::crypto::secure_wipe(*decoded);
  return fits;
}

// Stores `seed` protected as the whole seed file; false (and the file as it was) when protection or the write
// fails.
bool store_seed(const std::filesystem::path& folder, const platform::DataProtector* protector, const Seed& seed) {
  if (protector == nullptr) return false;
  SecretText encoded(core::crypto::base64_encode(std::span<const std::uint8_t>(seed)));
  auto sealed = store::try_protect_value(*protector, encoded.text);
  if (!sealed) return false;
  SecretText sealed_text(std::move(*sealed));
  if (!core::fs::create_private_directories(folder)) return false;
  const auto written = core::fs::atomic_replace(folder / kDeviceKeyFileName, sealed_text.text, std::nullopt,
                                                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                                core::fs::ExistingMode::Reset);
  // A failed flush of the folder comes after the new file is in place.
  return written || written.error().stage == core::fs::ReplaceStage::SyncFolder;
}

// Draws a new seed and stores it; false when it cannot be stored.
bool persist_new_seed(const std::filesystem::path& folder, const platform::DataProtector* protector, SeedBox& seed) {
  new_device_seed(seed);
  return store_seed(folder, protector, seed.bytes);
}

// Moves a damaged seed file aside, under the first free name of "<file>.corrupt", "<file>.corrupt.2", ...: a
// file put aside earlier is never replaced. False when it could not be moved (the file then stays in place).
bool set_aside(const std::filesystem::path& file) {
  for (int n = 1; n <= kKeptDamagedSeeds; ++n) {
    std::filesystem::path aside = file;
    aside += n == 1 ? std::string(".corrupt") : ".corrupt." + std::to_string(n);
    const auto moved = core::fs::rename_no_replace(file, aside);
    if (moved) return true;
    if (moved.error() != std::errc::file_exists) return false;
  }
  return false;
}

std::int64_t now_ms(const core::Clock* clock) {
  const auto now = clock != nullptr ? clock->wall_now() : std::chrono::system_clock::now();
  return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

// What reading the seed file gave.
enum class Read {
  Seed,         // the seed
  Missing,      // no file: a new seed is drawn and stored
  Unreadable,   // the file is there but cannot be read (permissions, I/O, over-size): it is left as it is
  Unavailable,  // protection cannot open it this run: it is left as it is
  Damaged,      // it holds no seed
};

Read read_seed_file(const std::filesystem::path& file, const platform::DataProtector* protector, SeedBox& seed,
                    bool& legacy_plain) {
  auto content = core::fs::read_file(file, kSeedFileLimit);
  if (!content) {
    return content.error() == std::errc::no_such_file_or_directory ? Read::Missing : Read::Unreadable;
  }
  SecretText raw(std::move(*content));
  if (!core::text::is_valid_utf8(raw.text)) return Read::Damaged;
  const std::string_view text = core::text::trim_white_space(raw.text);
  legacy_plain = !text.starts_with("enc:");
  if (legacy_plain) return seed_from_base64(text, seed) ? Read::Seed : Read::Damaged;
  if (protector == nullptr) return text.starts_with(store::kProtectedPrefix) ? Read::Unavailable : Read::Damaged;
  auto plain = store::unprotect_value_checked(*protector, text);
  if (!plain) return plain.error() == store::UnprotectFailure::Unavailable ? Read::Unavailable : Read::Damaged;
  SecretText opened(std::move(*plain));
  return seed_from_base64(core::text::trim_white_space(opened.text), seed) ? Read::Seed : Read::Damaged;
}

}  // namespace

DeviceKey derive_device_key(std::span<const std::uint8_t, 32> seed, bool ephemeral) {
  auto signing_key = core::crypto::Ed25519SigningKey::from_seed(seed);
  const auto& public_key = signing_key.public_key();
  std::string key_id = core::crypto::to_hex(core::crypto::sha256(std::span<const std::uint8_t>(public_key)));
  key_id.resize(32);
  return DeviceKey{.public_key = core::crypto::base64_encode(std::span<const std::uint8_t>(public_key)),
                   .key_id = std::move(key_id),
                   .signing_key = std::move(signing_key),
                   .ephemeral = ephemeral};
}

DeviceKeys::DeviceKeys(Options options) : options_(std::move(options)), holder_(nullptr) {}

void DeviceKeys::set_folder(std::filesystem::path folder) {
  auto config = core::lock_or_recover(config_);
  if (!config->folder) config->folder = std::move(folder);
}

void DeviceKeys::set_protector_source(std::function<std::shared_ptr<const platform::DataProtector>()> source) {
  core::lock_or_recover(config_)->protector_source = std::move(source);
}

std::optional<std::filesystem::path> DeviceKeys::folder() const { return core::lock_or_recover(config_)->folder; }

std::shared_ptr<const platform::DataProtector> DeviceKeys::protector() const {
  std::function<std::shared_ptr<const platform::DataProtector>()> source;
  {
    source = core::lock_or_recover(config_)->protector_source;
  }
  return source ? source() : nullptr;
}

DeviceKey DeviceKeys::load_or_create(bool force_new) {
  SeedBox seed;
  const auto dir = folder();
  if (!dir) {
    new_device_seed(seed);
    return derive_device_key(seed.bytes, true);
  }
  const auto protection = protector();
  const platform::DataProtector* sealer = protection.get();
  bool stored = false;
  if (force_new && file_left_.load()) {
    // This run could not read the file and left it as it is: a regeneration leaves it too.
    spdlog::warn("{}", kUnreadableEphemeral);
    new_device_seed(seed);
    return derive_device_key(seed.bytes, true);
  }
  if (force_new) {
    stored = persist_new_seed(*dir, sealer, seed);
  } else {
    const auto file = *dir / kDeviceKeyFileName;
    bool legacy_plain = false;
    switch (read_seed_file(file, sealer, seed, legacy_plain)) {
      case Read::Seed:
        // A legacy plain seed is stored again, protected; it stays in use if that fails.
        if (legacy_plain) (void)store_seed(*dir, sealer, seed.bytes);
        return derive_device_key(seed.bytes, false);
      case Read::Missing:
        stored = persist_new_seed(*dir, sealer, seed);
        break;
      case Read::Damaged:
        // Kept aside, never overwritten: a seed sealed with a key that comes back may still open.
        if (set_aside(file)) {
          spdlog::warn("{}", kUnreadableRegenerate);
          stored = persist_new_seed(*dir, sealer, seed);
          break;
        }
        [[fallthrough]];
      case Read::Unreadable:
      case Read::Unavailable:
        // The file may hold the device's one identity: this run makes do without it and leaves it as it is.
        file_left_.store(true);
        spdlog::warn("{}", kUnreadableEphemeral);
        new_device_seed(seed);
        return derive_device_key(seed.bytes, true);
    }
  }
  if (stored) return derive_device_key(seed.bytes, false);
  spdlog::warn("{}", kNotStorable);
  new_device_seed(seed);
  return derive_device_key(seed.bytes, true);
}

std::shared_ptr<const DeviceKey> DeviceKeys::get() {
  auto held = core::lock_or_recover(holder_);
  if (!*held) *held = std::make_shared<const DeviceKey>(load_or_create(false));
  return *held;
}

std::shared_ptr<const DeviceKey> DeviceKeys::regenerate() {
  bool expected = false;
  if (!regenerated_.compare_exchange_strong(expected, true)) return nullptr;
  auto key = std::make_shared<const DeviceKey>(load_or_create(true));
  {
    *core::lock_or_recover(holder_) = key;
  }
  spdlog::warn("{}", kRegenerated);
  return key;
}

std::string DeviceKeys::device_message(std::string_view tag, std::int64_t timestamp_ms, std::string_view nonce,
                                       std::string_view body) {
  std::string message(tag);
  message += std::to_string(timestamp_ms);
  message += '.';
  message += nonce;
  message += '.';
  message += body;
  return message;
}

HeaderList DeviceKeys::signed_headers(std::string_view body) {
  const std::int64_t timestamp = now_ms(options_.clock);
  std::string nonce = backend::new_nonce();
  const auto key = get();
  const auto signature =
      key->signing_key.sign(device_message(options_.device_signature_tag, timestamp, nonce, body));
  return {{"X-Corv-Device-Key", key->key_id},
          {"X-Corv-Device-Signature", core::crypto::to_hex(signature)},
          {"X-Vexil-Timestamp", std::to_string(timestamp)},
          {"X-Vexil-Nonce", std::move(nonce)}};
}

DeviceKeys& device_keys() {
  static DeviceKeys keys(DeviceKeys::Options{.device_signature_tag = build_signin_settings().device_signature_tag,
                                             .clock = nullptr});
  return keys;
}

void set_device_key_folder(std::filesystem::path folder) { device_keys().set_folder(std::move(folder)); }

}  // namespace app::signin
