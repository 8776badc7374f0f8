// The device key: its seed file in every state a run may find it, the one regeneration of a run, and the signed
// device headers checked the way the backend checks them.

#include "src/signin/device_key.hpp"

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "core/fs/fs.hpp"
#include "src/store/protected_values.hpp"
#include "tests/src/signin/signin_test_doubles.hpp"
#include "tests/support/as_nobody.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using app::signin::DeviceKey;
using app::signin::DeviceKeys;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
namespace fs = std::filesystem;

const std::string kDeviceTag = "test-device-01\n";

std::shared_ptr<const platform::DataProtector> working_protector(std::uint8_t fill = 7) {
  platform::ProtectKey key{};
  key.fill(fill);
  return platform::make_fixed_key_data_protector(key);
}

std::unique_ptr<DeviceKeys> keys_in(const std::optional<fs::path>& folder,
                                    std::shared_ptr<const platform::DataProtector> protector,
                                    const core::Clock* clock = nullptr) {
  auto keys = std::make_unique<DeviceKeys>(DeviceKeys::Options{kDeviceTag, clock});
  if (folder) keys->set_folder(*folder);
  keys->set_protector_source([protector] { return protector; });
  return keys;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::array<std::uint8_t, 32> seed_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return seed;
}

std::string plain_seed_text(std::size_t length, std::uint8_t fill = 9) {
  std::vector<std::uint8_t> seed(length, fill);
  return core::crypto::base64_encode(seed);
}

std::string protected_seed_text(const platform::DataProtector& protector, std::uint8_t fill = 9) {
  return app::store::protect_value(protector, plain_seed_text(32, fill));
}

// What a seed file holds for the seed it was given, read back with the protector.
std::optional<std::string> seed_in(const fs::path& file, const platform::DataProtector& protector) {
  return app::store::unprotect_value(protector, read_text(file));
}

constexpr std::string_view kRegeneration = "[device-key] graine illisible : regeneration";
constexpr std::string_view kEphemeralUnreadable = "[device-key] graine illisible : cle ephemere pour cette session";
constexpr std::string_view kNotStorable =
    "[device-key] graine non persistable : cle ephemere pour cette session, a re-enregistrer au prochain lancement";

TEST(DeviceKeySeedFile, EachStateOfTheFileGivesItsKeyFileAndLogLine) {
  const auto protector = working_protector();
  const auto other_user = working_protector(8);
  const auto unavailable = std::make_shared<testsupport::UnavailableProtector>();
  const std::string known_seed = plain_seed_text(32);
  const auto known_key = app::signin::derive_device_key(seed_of(9), false);

  enum class File { Unchanged, NewProtected, SameSeedProtected, Missing };
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::shared_ptr<const platform::DataProtector> protector;
    bool ephemeral;
    bool known;       // the key is the one of the seed in the file
    File file;
    bool set_aside;   // ".corrupt" holds the old content
    std::string log;  // the one warning, or empty
  };
  const Case cases[] = {
      {"no file", std::nullopt, protector, false, false, File::NewProtected, false, ""},
      {"protected seed", protected_seed_text(*protector), protector, false, true, File::Unchanged, false, ""},
      {"protected seed with white space around", "\n  " + protected_seed_text(*protector) + " \r\n", protector, false,
       true, File::Unchanged, false, ""},
      {"legacy plain seed", known_seed, protector, false, true, File::SameSeedProtected, false, ""},
      {"unavailable marker", "enc:unavailable", protector, false, false, File::NewProtected, true,
       std::string(kRegeneration)},
      {"other version", "enc:v1:AAAA", protector, false, false, File::NewProtected, true, std::string(kRegeneration)},
      {"damaged base64", "enc:v2:@@@", protector, false, false, File::NewProtected, true, std::string(kRegeneration)},
      {"sealed for another user", protected_seed_text(*other_user), protector, false, false, File::NewProtected, true,
       std::string(kRegeneration)},
      {"31 bytes", plain_seed_text(31), protector, false, false, File::NewProtected, true, std::string(kRegeneration)},
      {"33 bytes", plain_seed_text(33), protector, false, false, File::NewProtected, true, std::string(kRegeneration)},
      {"not UTF-8", "\xff\xfe", protector, false, false, File::NewProtected, true, std::string(kRegeneration)},
      {"protection unavailable this run", protected_seed_text(*protector), unavailable, true, false, File::Unchanged,
       false, std::string(kEphemeralUnreadable)},
      // A file that cannot be read whole may still be the device's identity: it is never replaced.
      {"over 64 KiB", std::string(64 * 1024 + 1, 'A'), protector, true, false, File::Unchanged, false,
       std::string(kEphemeralUnreadable)},
      {"no file and protection unavailable", std::nullopt, unavailable, true, false, File::Missing, false,
       std::string(kNotStorable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path folder = dir / "data";
    const fs::path file = folder / "device-key.v1";
    if (c.content) write_text(file, *c.content);
    testsupport::LogCapture logs(spdlog::level::warn);

    const auto key = keys_in(folder, c.protector)->get();

    EXPECT_EQ(key->ephemeral, c.ephemeral);
    if (c.known) {
      EXPECT_EQ(key->key_id, known_key.key_id);
    } else {
      EXPECT_NE(key->key_id, known_key.key_id);
    }
    if (c.log.empty()) {
      EXPECT_THAT(logs.messages(), IsEmpty());
    } else {
      EXPECT_EQ(logs.messages(), std::vector<std::string>{c.log});
    }
    switch (c.file) {
      case File::Unchanged: EXPECT_EQ(read_text(file), *c.content); break;
      case File::Missing: EXPECT_FALSE(fs::exists(file)); break;
      case File::SameSeedProtected:
        EXPECT_THAT(read_text(file), ::testing::StartsWith("enc:v2:"));
        EXPECT_EQ(seed_in(file, *protector), known_seed);
        break;
      case File::NewProtected: {
        EXPECT_THAT(read_text(file), ::testing::StartsWith("enc:v2:"));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The next run reads the same key back.
        EXPECT_EQ(keys_in(folder, protector)->get()->key_id, key->key_id);
        break;
      }
    }
    if (c.set_aside) {
      EXPECT_EQ(read_text(fs::path(file) += ".corrupt"), *c.content);
    } else {
      EXPECT_FALSE(fs::exists(fs::path(file) += ".corrupt"));
    }
    // No line holds the seed, in any of its forms.
    for (const auto& line : logs.messages()) EXPECT_THAT(line, Not(HasSubstr(known_seed)));
  }
}

TEST(DeviceKeySeedFile, AFileThisUserCannotReadIsLeftAsItIs) {
  testsupport::TempDir dir;
  const fs::path folder = dir / "data";
  const fs::path file = folder / "device-key.v1";
  const auto protector = working_protector();
  const std::string content = protected_seed_text(*protector);
  write_text(file, content);
  // The folder is open to all, so only the choice not to write keeps the file as it is.
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(folder, fs::perms(0777));
  fs::permissions(file, fs::perms(0600));

  // Neither the first key of the run nor a regeneration (the server refusing that key) replaces it.
  const std::string out = testsupport::as_nobody([&] {
    testsupport::LogCapture logs(spdlog::level::warn);
    auto keys = keys_in(folder, protector);
    const auto key = keys->get();
    const auto fresh = keys->regenerate();
    std::string lines;
    for (const auto& line : logs.messages()) lines += line + "\n";
    return std::string(key->ephemeral ? "ephemeral\n" : "stored\n") +
           (fresh && fresh->ephemeral ? "ephemeral\n" : "stored\n") + lines;
  });

  const std::string unreadable(kEphemeralUnreadable);
  EXPECT_EQ(out, "ephemeral\nephemeral\n" + unreadable + "\n" + unreadable +
                     "\n[device-key] cle d'appareil regeneree apres refus du serveur\n");
  EXPECT_EQ(read_text(file), content);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_EQ(keys_in(folder, protector)->get()->key_id, app::signin::derive_device_key(seed_of(9), false).key_id);
}

TEST(DeviceKeySeedFile, DamagedSeedsAreEachKeptAsideAndNoneIsReplaced) {
  testsupport::TempDir dir;
  const fs::path file = dir / "device-key.v1";
  const auto protector = working_protector();
  const std::string damaged[] = {"enc:v2:first", "enc:v2:second", "enc:v2:third"};
  std::string last_key;
  for (const auto& text : damaged) {
    write_text(file, text);
    const auto key = keys_in(dir.path(), protector)->get();
    EXPECT_FALSE(key->ephemeral);
    EXPECT_NE(key->key_id, last_key);
    last_key = key->key_id;
  }
  EXPECT_EQ(read_text(dir / "device-key.v1.corrupt"), damaged[0]);
  EXPECT_EQ(read_text(dir / "device-key.v1.corrupt.2"), damaged[1]);
  EXPECT_EQ(read_text(dir / "device-key.v1.corrupt.3"), damaged[2]);
  EXPECT_EQ(keys_in(dir.path(), protector)->get()->key_id, last_key);

  // With every place aside taken, a damaged file stays where it is and the run's key is its own.
  for (int n = 4; n <= 10; ++n) write_text(dir / ("device-key.v1.corrupt." + std::to_string(n)), "kept");
  write_text(file, "enc:v2:eleventh");
  testsupport::LogCapture logs(spdlog::level::warn);
  EXPECT_TRUE(keys_in(dir.path(), protector)->get()->ephemeral);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{std::string(kEphemeralUnreadable)});
  EXPECT_EQ(read_text(file), "enc:v2:eleventh");
  EXPECT_EQ(read_text(dir / "device-key.v1.corrupt"), damaged[0]);
}

TEST(DeviceKeySeedFile, NoFolderGivesAnEphemeralKeyAndAMissingFolderIsCreated) {
  testsupport::LogCapture logs(spdlog::level::warn);
  EXPECT_TRUE(keys_in(std::nullopt, working_protector())->get()->ephemeral);
  EXPECT_THAT(logs.messages(), IsEmpty());

  testsupport::TempDir dir;
  const fs::path folder = dir / "a" / "b" / "data";
  const auto key = keys_in(folder, working_protector())->get();
  EXPECT_FALSE(key->ephemeral);
  EXPECT_TRUE(fs::exists(folder / "device-key.v1"));
}

TEST(DeviceKeyShape, IdAndPublicKeyHaveTheirFormsAndTheIdIsTheDigestOfThePublicKey) {
  const std::regex id("[0-9a-f]{32}");
  const std::regex b64("[A-Za-z0-9+/]{43}=");
  for (std::uint8_t fill : {0, 1, 200}) {
    const DeviceKey key = app::signin::derive_device_key(seed_of(fill), false);
    EXPECT_TRUE(std::regex_match(key.key_id, id)) << key.key_id;
    EXPECT_TRUE(std::regex_match(key.public_key, b64)) << key.public_key;
    const auto raw = *core::crypto::base64_decode(key.public_key);
    EXPECT_EQ(key.key_id, core::crypto::to_hex(core::crypto::sha256(raw)).substr(0, 32));
  }
}

TEST(DeviceKeyRegeneration, OnlyTheFirstOfARunMakesAndStoresANewKey) {
  testsupport::TempDir dir;
  const auto protector = working_protector();
  auto keys = keys_in(dir.path(), protector);
  const auto before = keys->get();
  testsupport::LogCapture logs(spdlog::level::warn);

  const auto fresh = keys->regenerate();
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh->key_id, before->key_id);
  EXPECT_EQ(keys->get(), fresh);
  EXPECT_EQ(keys_in(dir.path(), protector)->get()->key_id, fresh->key_id);  // stored: the next run has it
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"[device-key] cle d'appareil regeneree apres refus du serveur"});

  logs.clear();
  EXPECT_EQ(keys->regenerate(), nullptr);
  EXPECT_EQ(keys->get(), fresh);
  EXPECT_THAT(logs.messages(), IsEmpty());
  // A caller that fetched the old key keeps a usable one.
  EXPECT_TRUE(core::crypto::ed25519_verify(before->signing_key.public_key(), std::string_view("x"),
                                           before->signing_key.sign(std::string_view("x"))));
}

TEST(DeviceKeyConcurrency, ConcurrentFirstCallersShareOneKey) {
  testsupport::TempDir dir;
  auto keys = keys_in(dir.path(), working_protector());
  std::vector<std::shared_ptr<const DeviceKey>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = keys->get(); });
  for (auto& t : threads) t.join();
  for (const auto& key : got) EXPECT_EQ(key, got.front());
}

// The backend's side of a signed request.
bool verifies(const DeviceKey& key, const std::string& tag, const app::signin::HeaderList& headers,
              std::string_view body) {
  std::map<std::string, std::string> h(headers.begin(), headers.end());
  const auto signature = core::crypto::from_hex(h["X-Corv-Device-Signature"]);
  if (!signature || signature->size() != 64) return false;
  core::crypto::Ed25519Signature sig{};
  std::copy(signature->begin(), signature->end(), sig.begin());
  const std::string message = tag + h["X-Vexil-Timestamp"] + "." + h["X-Vexil-Nonce"] + "." + std::string(body);
  return core::crypto::ed25519_verify(key.signing_key.public_key(), message, sig);
}

TEST(SignedDeviceHeaders, SignTheTagTimeNonceAndExactBody) {
  testsupport::TempDir dir;
  testsupport::FakeClock clock(std::chrono::steady_clock::time_point(std::chrono::hours(24)),
                              std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123)));
  auto keys = keys_in(dir.path(), working_protector(), &clock);
  const auto key = keys->get();

  for (const std::string& body : {std::string("{\"hwid\":\"x\"}"), std::string()}) {
    const auto headers = keys->signed_headers(body);
    ASSERT_EQ(headers.size(), 4u);
    EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"X-Corv-Device-Key", key->key_id}));
    EXPECT_EQ(headers[1].first, "X-Corv-Device-Signature");
    EXPECT_TRUE(std::regex_match(headers[1].second, std::regex("[0-9a-f]{128}")));
    EXPECT_EQ(headers[2], (std::pair<std::string, std::string>{"X-Vexil-Timestamp", "1767225600123"}));
    EXPECT_EQ(headers[3].first, "X-Vexil-Nonce");
    EXPECT_TRUE(std::regex_match(headers[3].second, std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(verifies(*key, kDeviceTag, headers, body));
    EXPECT_FALSE(verifies(*key, kDeviceTag, headers, body + " "));
    EXPECT_FALSE(verifies(*key, "test-device-02\n", headers, body));
  }
  // A fresh nonce for every request.
  EXPECT_NE(keys->signed_headers("b")[3].second, keys->signed_headers("b")[3].second);
}

}  // namespace
