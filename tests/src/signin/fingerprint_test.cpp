// The hardware fingerprint: where the machine identifier comes from, how it is hidden, the exact JSON bodies,
// and the reading of the backend's registration answers.

#include "src/signin/fingerprint.hpp"

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/crypto/crypto.hpp"
#include "tests/support/as_nobody.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace app::signin;
using core::json::Json;
namespace fs = std::filesystem;

void write_text(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

FingerprintSources sources_in(const testsupport::TempDir& dir, std::vector<std::string> contents,
                              bool keep_folder = true) {
  FingerprintSources sources;
  sources.system.files.clear();
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const fs::path file = dir / ("source-" + std::to_string(i));
    write_text(file, contents[i]);
    sources.system.files.push_back(file);
  }
  sources.system.files.push_back(dir / "never-there");
  if (keep_folder) sources.kept_id_folder = dir / "data";
  sources.app_id = "com.example.app";
  sources.platform = "win32";
  sources.arch = "x64";
  return sources;
}

TEST(MachineIdentifier, TheFirstUsableSystemSourceWinsInLowerCase) {
  struct Case {
    std::vector<std::string> contents;
    std::string expected;
  };
  const Case cases[] = {
      {{"0123456789abcdef0123456789abcdef\n"}, "0123456789abcdef0123456789abcdef"},
      {{"", "uninitialized\n", "00000000-0000-0000-0000-000000000000\n", "  4C4C4544-0042-3510-8052-B4C04F4E4D32 \n"},
       "4c4c4544-0042-3510-8052-b4c04f4e4d32"},
      {{"00000000000000000000000000000000", "abc"}, "abc"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    EXPECT_EQ(machine_identifier(sources_in(dir, c.contents)), c.expected);
    EXPECT_FALSE(fs::exists(dir / "data" / "machine-id.v1"));  // nothing kept when the system has one
  }
}

TEST(MachineIdentifier, WithoutASystemOneARandomIdIsKeptBesideTheSeedElseItIsUnknown) {
  testsupport::TempDir dir;
  const auto sources = sources_in(dir, {"", "uninitialized"});
  const std::string first = machine_identifier(sources);
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;
  const fs::path kept = dir / "data" / "machine-id.v1";
  EXPECT_EQ(read_text(kept), first);
  struct stat st {};
  ASSERT_EQ(::stat(kept.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(machine_identifier(sources), first);  // kept across runs

  // A kept file that holds nothing usable is replaced.
  write_text(kept, "000000\n");
  const std::string replaced = machine_identifier(sources);
  EXPECT_NE(replaced, "000000");
  EXPECT_EQ(read_text(kept), replaced);

  testsupport::TempDir bare;
  EXPECT_EQ(machine_identifier(sources_in(bare, {}, false)), "unknown");
}

TEST(MachineIdentifier, AKeptFileThatCannotBeReadIsLeftAsItIs) {
  constexpr std::string_view kWarning =
      "[HWID] identifiant de machine conserve illisible : machine inconnue pour cette session";
  testsupport::TempDir dir;
  const auto sources = sources_in(dir, {"uninitialized"});
  const fs::path kept = dir / "data" / "machine-id.v1";

  // Over the size a kept identifier can have.
  const std::string oversize = "0123456789abcdef" + std::string(5000, ' ') + "x";
  write_text(kept, oversize);
  {
    testsupport::LogCapture logs(spdlog::level::warn);
    EXPECT_EQ(machine_identifier(sources), "unknown");
    EXPECT_EQ(logs.messages(), std::vector<std::string>{std::string(kWarning)});
  }
  EXPECT_EQ(read_text(kept), oversize);

  // Not readable by this user, in a folder where it could be replaced.
  write_text(kept, "0123456789abcdef0123456789abcdef");
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(dir / "source-0", fs::perms(0644));
  fs::permissions(dir / "data", fs::perms(0777));
  fs::permissions(kept, fs::perms(0600));
  EXPECT_EQ(testsupport::as_nobody([&] { return machine_identifier(sources); }), "unknown");
  EXPECT_EQ(read_text(kept), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(machine_identifier(sources), "0123456789abcdef0123456789abcdef");
}

TEST(MachineIdentifier, IsSentOnlyAsAKeyedDigestInGuidForm) {
  const std::string sent = sent_machine_id("0123456789abcdef0123456789abcdef", "com.example.app");
  const auto mac = core::crypto::to_hex(core::crypto::hmac_sha256("0123456789abcdef0123456789abcdef", "com.example.app"));
  EXPECT_EQ(sent, mac.substr(0, 8) + "-" + mac.substr(8, 4) + "-" + mac.substr(12, 4) + "-" + mac.substr(16, 4) + "-" +
                      mac.substr(20, 12));
  EXPECT_NE(sent, sent_machine_id("0123456789abcdef0123456789abcdef", "another.app"));
  EXPECT_EQ(sent_machine_id("unknown", "com.example.app"), "unknown");
}

TEST(MachineIdentifier, TheRegistryToolsOutputIsReadAsOnWindows) {
  const std::pair<std::string, std::string> cases[] = {
      {"\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n    MachineGuid    REG_SZ    "
       "8A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9\r\n\r\n",
       "8a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9"},
      {"ERROR: The system was unable to find the specified registry key or value.\r\n", "unknown"},
      {"MachineGuid REG_SZ   \r\n", "unknown"},
      {"a REG_SZ  X Y\u00a0Z REG_SZ tail", "xyz"},
  };
  for (const auto& [output, expected] : cases) EXPECT_EQ(machine_guid_from_reg_query(output), expected) << output;
}

TEST(HardwareFingerprint, IsHashedFromTheSentIdAndWrittenByteForByte) {
  testsupport::TempDir dir;
  auto sources = sources_in(dir, {"0123456789abcdef0123456789abcdef"});
  const auto fingerprint = collect_hardware_fingerprint(sources);
  const std::string sent = sent_machine_id("0123456789abcdef0123456789abcdef", "com.example.app");
  EXPECT_EQ(fingerprint.components.machine_id, sent);
  EXPECT_EQ(fingerprint.hwid, core::crypto::to_hex(core::crypto::sha256(sent + "|win32|x64")));
  EXPECT_EQ(fingerprint.hwid_version, 3);

  HardwareFingerprint fixed = fingerprint;
  fixed.collected_at = 1767225600123;
  const std::string components = "{\"machineId\":\"" + sent +
                                 "\",\"cpu\":{\"model\":\"\",\"cores\":0,\"speedMhz\":0},\"gpu\":null,\"primaryMac\":null,"
                                 "\"hostname\":\"\",\"platform\":\"win32\",\"arch\":\"x64\",\"totalMemoryGb\":0,"
                                 "\"osVersion\":\"\"}";
  EXPECT_EQ(serialize_hardware_fingerprint(fixed),
            "{\"hwid\":\"" + fixed.hwid + "\",\"hwidVersion\":3,\"components\":" + components +
                ",\"collectedAt\":1767225600123}");
  EXPECT_EQ(serialize_device_key_request("PUB=", fixed.components),
            "{\"publicKey\":\"PUB=\",\"components\":" + components + "}");
  EXPECT_EQ(serialize_with_fingerprint({{"code", "12 34"}}, fixed),
            "{\"code\":\"12 34\",\"hwid\":\"" + fixed.hwid + "\",\"components\":" + components + "}");

  HardwareInfo with_gpu = fixed.components;
  with_gpu.gpu = Gpu{"v", std::nullopt, "1"};
  EXPECT_EQ(hardware_info_json(with_gpu)["gpu"].dump(), "{\"vendor\":\"v\",\"renderer\":null,\"driverVersion\":\"1\"}");

  // Every machine without an identifier shares the hwid of "unknown".
  testsupport::TempDir bare;
  EXPECT_EQ(collect_hardware_fingerprint(sources_in(bare, {}, false)).hwid,
            core::crypto::to_hex(core::crypto::sha256("unknown|win32|x64")));
}

TEST(HwidAnswers, ClassifyAsTheBackendMeansThem) {
  struct Case {
    std::uint16_t status;
    Json body;
    HwidOutcomeKind kind;
    const char* reason;  // null: none
    std::string log;
  };
  using enum HwidOutcomeKind;
  const std::vector<Case> cases = {
      {403, {{"error", "Machine bannie"}, {"reason", "triche"}}, Banned, "triche", "[HWID] machine bannie"},
      {403, {{"error", "Machine bannie"}, {"reason", 5}}, Banned, nullptr, "[HWID] machine bannie"},
      {403, {{"error", "Machine bannie"}, {"device", "confirmation_required"}}, Banned, nullptr, "[HWID] machine bannie"},
      {403, {{"device", "confirmation_required"}}, Refused, nullptr, "[HWID] machine inconnue : confirmation demandee"},
      {403, {{"error", "machine bannie"}}, Ok, nullptr, "[HWID] enregistrement refuse (403): machine bannie"},
      {201, nullptr, Ok, nullptr, "[HWID] empreinte enregistree"},
      {401, {{"error", "Cle appareil inconnue"}}, Ok, nullptr, "[HWID] enregistrement refuse (401): Cle appareil inconnue"},
      {500, {{"code", "X"}}, Ok, nullptr, "[HWID] enregistrement refuse (500): ?"},
      {502, "<html>", Ok, nullptr, "[HWID] enregistrement refuse (502): ?"},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture logs;
    const auto outcome = classify_hwid_response(c.status, c.body);
    EXPECT_EQ(outcome.kind, c.kind) << c.status << " " << c.body.dump();
    EXPECT_EQ(outcome.reason, c.reason != nullptr ? std::optional<std::string>(c.reason) : std::nullopt);
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.log});
  }
  EXPECT_EQ(outcome_text({HwidOutcomeKind::Banned, "x"}), "Banni (x)");
  EXPECT_EQ(outcome_text({HwidOutcomeKind::Unavailable, std::nullopt}), "Indisponible");
}

}  // namespace
