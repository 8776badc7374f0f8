/*
 * Gives each test a temporary folder with a store path and a key file below it. load() builds a
 * store from them, and on_disk() parses the saved file so that it can be compared with memory. The
 * data folder is not created here, so a test can start without one.
 */
#pragma once
// A store in a private folder, with its own key file and a clock the test moves by hand.

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/protect/protect.hpp"
#include "src/store/store.hpp"
#include "tests/support/fake_clock.hpp"
#include "tests/support/temp_dir.hpp"

namespace app::store::testing_support {

namespace fs = std::filesystem;

inline void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline unsigned mode_of(const fs::path& path) {
  struct stat st{};
  // A failed stat gives 0, which differs from the modes the tests expect.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class StoreTest : public ::testing::Test {
 protected:
  AppStore load() { return store_load(store_path, protector, &clock); }

  // The document as it is on disk now.
  StoreData on_disk() {
    auto data = read_store_document(read_file(store_path), "0");
    EXPECT_TRUE(data.has_value()) << (data ? "" : data.error().message);
    return data ? *data : StoreData{};
  }

  // dir must stay first: the initial values of the members below are paths built from it.
  testsupport::TempDir dir;
  testsupport::FakeClock clock;
  std::shared_ptr<platform::DataProtector> protector = platform::make_key_file_data_protector(dir / "keys");
  fs::path data_dir = dir / "data";
  fs::path store_path = data_dir / "ambervale.json";
};

}  // namespace app::store::testing_support
