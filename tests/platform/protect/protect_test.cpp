// Sealing secrets for the current user with a per-user key.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/protect/linux/user_key.hpp"
#include "platform/protect/protect.hpp"
#include "tests/support/temp_dir.hpp"

namespace platform {
namespace {

namespace fs = std::filesystem;
using protect_detail::KeyFileError;
using protect_detail::ServiceAnswer;
using protect_detail::ServiceLookup;
using ::testing::ElementsAre;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Returns 0 when stat fails, a mode no check here expects, so a missing file fails the comparison.
// The mask drops the file type and keeps the permission, set-id and sticky bits.
unsigned mode_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A file that cannot be opened reads as an empty string.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Filling all bytes alike makes keys that are easy to tell apart: different fills are different
// keys.
ProtectKey key_of(std::uint8_t fill) {
  ProtectKey k{};
  k.fill(fill);
  return k;
}

// Each folder gets a key of its own at first use, so a value sealed through one protector must not
// open through the other.
TEST(DataProtector, SealedValuesOpenOnlyUnderTheirOwnKey) {
  testsupport::TempDir dir;
  const auto mine = make_key_file_data_protector(dir / "a");
  const auto other = make_key_file_data_protector(dir / "b");
  // The length of 9 keeps the leading zero byte, at which a plain literal would end.
  for (const std::string_view plain : {std::string_view("token"), std::string_view(""),
                                       std::string_view("\x00\xff binary", 9)}) {
    auto sealed = mine->protect(bytes(plain));
    ASSERT_TRUE(sealed.has_value());
    // Sealing adds 29 bytes whatever the length: "token" becomes 34 bytes and the empty value 29.
    EXPECT_EQ(sealed->size(), plain.size() + 29);
    EXPECT_EQ(mine->unprotect(*sealed), bytes(plain));
    // The blob is well formed, so the wrong key shows as OpenFailed and not as Malformed.
    EXPECT_EQ(other->unprotect(*sealed).error(), ProtectError::OpenFailed);
  }
  // A fresh nonce per seal.
  EXPECT_NE(mine->protect(bytes("x")).value(), mine->protect(bytes("x")).value());
}

TEST(DataProtector, AlteredOrTruncatedBlobsDoNotOpen) {
  const auto p = make_fixed_key_data_protector(key_of(7));
  const std::vector<std::uint8_t> sealed = p->protect(bytes("secret value")).value();
  // Flips one bit in each byte in turn, over all 41 bytes of this 12-byte value, so no part of the
  // blob may go unchecked. Which error comes back is left open.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::vector<std::uint8_t> altered = sealed;
    altered[i] ^= 0x01;
    EXPECT_FALSE(p->unprotect(altered).has_value()) << "byte " << i;
  }
  // 28 is one byte less than the seal of an empty value, so no valid blob can be this short.
  EXPECT_EQ(p->unprotect(std::span(sealed).first(28)).error(), ProtectError::Malformed);
  EXPECT_EQ(p->unprotect({}).error(), ProtectError::Malformed);
  // The uncut span opens, so the failures above come from the length and not from passing a span.
  EXPECT_TRUE(p->unprotect(std::span(sealed).first(sealed.size())).has_value());
}

TEST(DataProtector, KeyFileIsPrivateAndServesTheNextRun) {
  testsupport::TempDir dir;
  // Neither level exists yet, so the first use has to create the folders as well as the key.
  const fs::path data = dir / "app" / "data";
  std::vector<std::uint8_t> sealed;
  {
    // The scope ends the first protector, so the second one below can get the key only from the
    // file.
    const auto first_run = make_key_file_data_protector(data);
    EXPECT_FALSE(fs::exists(data)) << "the key is read at first use, not at construction";
    sealed = first_run->protect(bytes("kept")).value();
  }
  const fs::path file = protect_detail::key_file_path(data);
  EXPECT_EQ(fs::file_size(file), 32U);
  EXPECT_EQ(mode_of(file), 0600U);
  EXPECT_EQ(mode_of(file.parent_path()), 0700U);
  EXPECT_TRUE(fs::directory_iterator(file.parent_path()) != fs::directory_iterator());
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1)
      << "no temporary file is left beside the key";

  const auto second_run = make_key_file_data_protector(data);
  EXPECT_EQ(second_run->unprotect(sealed), bytes("kept"));
}

TEST(DataProtector, KeyIsReadOncePerProtector) {
  testsupport::TempDir dir;
  const auto p = make_key_file_data_protector(dir.path());
  const auto sealed = p->protect(bytes("v")).value();
  // With the key file gone, the value can open only with the key the protector already holds in
  // memory, and opening must not write the file again.
  fs::remove_all(dir / "protect");
  EXPECT_EQ(p->unprotect(sealed), bytes("v"));
  EXPECT_FALSE(fs::exists(dir / "protect"));
}

// A new key in place of a damaged file would leave everything sealed under the old key closed for
// good, so both calls fail and the file keeps its content.
TEST(DataProtector, UnusableKeyFileIsNeverReplaced) {
  testsupport::TempDir dir;
  const fs::path file = protect_detail::key_file_path(dir.path());
  fs::create_directories(file.parent_path());
  { std::ofstream(file, std::ios::binary) << "short"; }
  const auto p = make_key_file_data_protector(dir.path());
  EXPECT_EQ(p->protect(bytes("v")).error(), ProtectError::KeyUnavailable);
  // These 8 bytes are too short to be a seal, yet the answer is KeyUnavailable: the missing key is
  // reported ahead of the malformed blob.
  EXPECT_EQ(p->unprotect(bytes("anything")).error(), ProtectError::KeyUnavailable);
  EXPECT_EQ(read_all(file), "short");
}

TEST(DataProtector, KeyFileThatCannotBeCreatedLeavesProtectionUnavailable) {
  testsupport::TempDir dir;
  { std::ofstream(dir / "not-a-folder") << "x"; }
  // A regular file stands where the data folder should be, so creation fails even for root, whom
  // mere permissions would not stop.
  const auto p = make_key_file_data_protector(dir / "not-a-folder");
  EXPECT_EQ(p->protect(bytes("v")).error(), ProtectError::KeyUnavailable);
}

TEST(KeyFile, ReadRefusesLinksAndWrongSizes) {
  testsupport::TempDir dir;
  const fs::path file = dir / "user.key";
  // Missing and Unusable must stay apart: a missing file may be created, an unusable one must be
  // left alone.
  EXPECT_EQ(protect_detail::read_key_file(file).error(), KeyFileError::Missing);
  { std::ofstream(dir / "target", std::ios::binary) << std::string(32, 'k'); }
  // The target has the right size of 32 bytes, so the link itself is the only ground for refusal.
  fs::create_symlink(dir / "target", file);
  EXPECT_EQ(protect_detail::read_key_file(file).error(), KeyFileError::Unusable);
  fs::remove(file);
  { std::ofstream(file, std::ios::binary) << std::string(33, 'k'); }
  EXPECT_EQ(protect_detail::read_key_file(file).error(), KeyFileError::Unusable);
}

TEST(KeyFile, CreationKeepsAKeyFileThatAppearedFirst) {
  testsupport::TempDir dir;
  const fs::path file = dir / "keys" / "user.key";
  EXPECT_EQ(protect_detail::create_key_file(file, key_of(1)), key_of(1));
  // The return value is the key in the file, not the one passed in. Callers must use what comes
  // back, so that two programs starting together settle on one key.
  EXPECT_EQ(protect_detail::create_key_file(file, key_of(2)), key_of(1));
  EXPECT_EQ(protect_detail::read_key_file(file).value(), key_of(1));
}

// A Secret Service stand-in that answers as told and records what it was asked to keep.
class ScriptedService final : public protect_detail::SecretStore {
 public:
  ServiceLookup answer;
  bool accept_store = true;
  // Empty until store() is called, which lets a test tell that nothing was offered to the service.
  std::optional<ProtectKey> stored;

  ServiceLookup lookup() override { return answer; }
  bool store(const ProtectKey& key) override {
    // Recorded before the refusal, so this shows what was offered and not whether it was kept.
    stored = key;
    return accept_store;
  }
};

// The cases share one path, and the file is removed between them so that each starts from a known
// state.
TEST(UserKeyChoice, TheServiceAndTheKeyFileEndUpHoldingTheKeysInUse) {
  testsupport::TempDir dir;
  const fs::path file = dir / "protect" / "user.key";
  // Reads the file anew at each call; value() throws when there is no usable file.
  const auto ring = [&] { return protect_detail::read_key_ring(file).value(); };

  // The service holds a key the file lacks: it seals, and the file gets it in front of its own.
  ScriptedService found;
  found.answer = {ServiceAnswer::Found, key_of(9)};
  protect_detail::create_key_file(file, key_of(1));
  auto keys = protect_detail::resolve_user_keys(&found, file);
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ(keys->seal, key_of(9));
  // The service's key seals, but the file's former key stays in the list so that values sealed
  // under it still open.
  EXPECT_THAT(keys->open, ElementsAre(key_of(9), key_of(1)));
  EXPECT_THAT(ring(), ElementsAre(key_of(9), key_of(1)));
  // The service had a key already, so nothing may be written to it.
  EXPECT_FALSE(found.stored.has_value());
  EXPECT_EQ(mode_of(file), 0600U);
  // A second run finds key 9 in both places and must not add it to the list twice.
  EXPECT_THAT(protect_detail::resolve_user_keys(&found, file)->open, ElementsAre(key_of(9), key_of(1)));
  fs::remove(file);

  // Found and no file: the file is made with the service's key.
  EXPECT_EQ(protect_detail::resolve_user_keys(&found, file)->seal, key_of(9));
  EXPECT_THAT(ring(), ElementsAre(key_of(9)));
  fs::remove(file);

  // Absent from the service, no file: a new key, kept by both.
  ScriptedService absent;
  absent.answer = {ServiceAnswer::Absent, {}};
  const auto created = protect_detail::resolve_user_keys(&absent, file);
  ASSERT_TRUE(created.has_value());
  // Equal only if a key was offered at all and it is the one now used for sealing.
  EXPECT_EQ(absent.stored, created->seal);
  EXPECT_THAT(ring(), ElementsAre(created->seal));
  fs::remove(file);

  // Absent, with a key file from a run without the service: the file's key moves into the service.
  protect_detail::create_key_file(file, key_of(3));
  // A fresh service, so that `stored` cannot be left over from the case before.
  ScriptedService absent_with_file;
  absent_with_file.answer = {ServiceAnswer::Absent, {}};
  EXPECT_EQ(protect_detail::resolve_user_keys(&absent_with_file, file)->seal, key_of(3));
  EXPECT_EQ(absent_with_file.stored, key_of(3));
  fs::remove(file);

  // Absent and refusing to keep the key: the key file alone holds it.
  ScriptedService refusing;
  refusing.answer = {ServiceAnswer::Absent, {}};
  refusing.accept_store = false;
  const auto kept = protect_detail::resolve_user_keys(&refusing, file);
  ASSERT_TRUE(kept.has_value());
  EXPECT_THAT(ring(), ElementsAre(kept->seal));
}

TEST(UserKeyChoice, UsesTheKeyFileWhenTheServiceDoesNotAnswer) {
  testsupport::TempDir dir;
  const fs::path file = dir / "protect" / "user.key";
  ScriptedService silent;
  silent.answer = {ServiceAnswer::NoAnswer, {}};
  const auto first = protect_detail::resolve_user_keys(&silent, file);
  ASSERT_TRUE(first.has_value());
  // No answer is not the same as Absent: the service may hold another key, so none is offered to
  // it.
  EXPECT_FALSE(silent.stored.has_value());
  EXPECT_EQ(protect_detail::resolve_user_keys(&silent, file)->seal, first->seal);
  // A null service means there is none to ask, and the result matches that of a silent one.
  EXPECT_EQ(protect_detail::resolve_user_keys(nullptr, file)->seal, first->seal);

  // A key file that cannot be used is left alone, whatever the service does.
  { std::ofstream(file, std::ios::binary | std::ios::trunc) << "short"; }
  // With neither a service nor a usable file there are no keys at all; no new one is made up.
  EXPECT_FALSE(protect_detail::resolve_user_keys(&silent, file).has_value());
  ScriptedService found;
  found.answer = {ServiceAnswer::Found, key_of(4)};
  // The service's key is enough to seal with, even though it cannot be added to the damaged file.
  EXPECT_EQ(protect_detail::resolve_user_keys(&found, file)->seal, key_of(4));
  EXPECT_EQ(read_all(file), "short");
}

// A keyring that keeps its key from run to run and answers only while `answering`.
class FakeKeyring final : public protect_detail::SecretStore {
 public:
  bool answering = true;
  // Survives from run to run because the test keeps one FakeKeyring while it builds a new
  // protector for each run.
  std::optional<ProtectKey> held;

  // Tells a keyring that is away from one that answers but holds nothing; only the latter invites
  // a store().
  ServiceLookup lookup() override {
    if (!answering) return {ServiceAnswer::NoAnswer, {}};
    return held ? ServiceLookup{ServiceAnswer::Found, *held} : ServiceLookup{ServiceAnswer::Absent, {}};
  }
  // While away it refuses the key and leaves `held` as it was.
  bool store(const ProtectKey& key) override {
    if (!answering) return false;
    held = key;
    return true;
  }
};

TEST(UserKeyChoice, NoValueBecomesUnreadableWhenTheSecretServiceComesAndGoes) {
  struct Case {
    const char* name;
    bool keyring_holds_another_key;  // left by an older version: the keyring and the file disagree
    std::vector<bool> answering;     // one element per run
  };
  // In the second case run 0 makes a key in the file, run 1 moves it into the empty keyring, and
  // run 2 reads it from the file again, so one key seals all three values.
  const Case cases[] = {
      {"present, absent, present", false, {true, false, true}},
      {"absent, present, absent", false, {false, true, false}},
      // An older version left a key in the keyring and another in the file; the first run with the keyring
      // copies its key into the file.
      {"alternating from a keyring and a file that disagree", true, {true, false, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const fs::path file = dir / "protect" / "user.key";
    FakeKeyring keyring;
    // Every value sealed so far with a label for failures; each run adds one, and each later run
    // must open them all.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sealed;
    if (c.keyring_holds_another_key) {
      // Key 0x51 is only in the keyring and 0xF1 only in the file, with one value sealed under
      // each before the first run.
      keyring.held = key_of(0x51);
      protect_detail::create_key_file(file, key_of(0xF1));
      sealed.emplace_back("older, keyring", make_fixed_key_data_protector(key_of(0x51))->protect(bytes("k")).value());
      sealed.emplace_back("older, file", make_fixed_key_data_protector(key_of(0xF1))->protect(bytes("f")).value());
    }
    // One pass stands for one run of the program: a new protector over the same keyring and file.
    // In the third case run 1 has only the file and must open three values: the two older ones and
    // that of run 0.
    for (std::size_t run = 0; run < c.answering.size(); ++run) {
      keyring.answering = c.answering[run];
      const auto protector =
          protect_detail::make_keys_protector([&] { return protect_detail::resolve_user_keys(&keyring, file); });
      for (const auto& [what, blob] : sealed) {
        const auto opened = protector->unprotect(blob);
        EXPECT_TRUE(opened.has_value()) << "run " << run << " cannot open the value of " << what;
      }
      auto next = protector->protect(bytes("run"));
      ASSERT_TRUE(next.has_value()) << "run " << run;
      sealed.emplace_back("run " + std::to_string(run), std::move(*next));
    }
    // Values the keys never sealed still fail.
    EXPECT_EQ(protect_detail::make_keys_protector([&] { return protect_detail::resolve_user_keys(&keyring, file); })
                  ->unprotect(make_fixed_key_data_protector(key_of(0x77))->protect(bytes("x")).value())
                  .error(),
              ProtectError::OpenFailed);
  }
}

// Points the session bus at `address` for the life of the object.
class SessionBus {
 public:
  explicit SessionBus(const std::string& address) {
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  // Unsets the variable if there was none before, since an empty value is not the same as no
  // variable.
  ~SessionBus() {
    if (previous_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", previous_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

 private:
  std::optional<std::string> previous_;
};

TEST(UserDataProtector, FallsBackToTheKeyFileWhenNoSecretServiceAnswers) {
  testsupport::TempDir dir;
  const SessionBus bus("unix:path=" + (dir / "no-bus-here").string());
  // True although nothing listens at that path: the check does not prove that the bus can be
  // reached.
  ASSERT_TRUE(protect_detail::session_bus_available());
  const auto p =
      make_user_data_protector({.data_dir = dir / "data", .secret_service_timeout = std::chrono::seconds(30)});
  const auto sealed = p->protect(bytes("v"));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_TRUE(fs::exists(protect_detail::key_file_path(dir / "data")));
  // A protector that knows only the key file opens the value, which proves that the fallback
  // sealed it with that key.
  EXPECT_EQ(make_key_file_data_protector(dir / "data")->unprotect(*sealed), bytes("v"));
}

TEST(UserDataProtector, GivesUpOnABusThatNeverAnswers) {
  testsupport::TempDir dir;
  // A socket that accepts connections and never says a word.
  const fs::path socket_path = dir / "silent-bus";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a short fixed array, so an overlong temporary path stops the test here instead of
  // being cut to another name.
  ASSERT_LT(socket_path.string().size(), sizeof(addr.sun_path));
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The test never calls accept(): the kernel completes the connection from the backlog, and the
  // client is left waiting for a reply.
  ASSERT_EQ(::listen(listener, 8), 0);

  {
    const SessionBus bus("unix:path=" + socket_path.string());
    const auto p = make_user_data_protector(
        {.data_dir = dir / "data", .secret_service_timeout = std::chrono::milliseconds(300)});
    // Has to return through the 300 ms timeout, since the silent socket gives neither an answer
    // nor an error.
    const auto sealed = p->protect(bytes("v"));
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(make_key_file_data_protector(dir / "data")->unprotect(*sealed), bytes("v"));
  }
  // Closing the socket ends the abandoned call.
  ::close(listener);
}

TEST(UserDataProtector, SkipsTheSecretServiceWhenNoSessionBusCanBeFound) {
  testsupport::TempDir dir;
  std::optional<std::string> previous;
  // Saved by hand because SessionBus can only set an address, not remove it. The checks below are
  // all EXPECT, so a failed one still reaches the restore at the end.
  if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) previous = old;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The test environment's XDG_RUNTIME_DIR is a fresh folder without a "bus" socket.
  EXPECT_FALSE(protect_detail::session_bus_available());
  const auto p = make_user_data_protector({.data_dir = dir.path()});
  EXPECT_TRUE(p->protect(bytes("v")).has_value());
  EXPECT_TRUE(fs::exists(protect_detail::key_file_path(dir.path())));
  if (previous) ::setenv("DBUS_SESSION_BUS_ADDRESS", previous->c_str(), 1);
}

}  // namespace
}  // namespace platform
