// Test helper: saves the store in an endless loop until it is killed. Used to show that a save interrupted at
// any instant leaves a store file that reads.
//
//   store_save_loop <store file> <key folder> <parent pid>
// Writes one byte to descriptor 3 once the first save is complete.

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "src/store/store.hpp"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  // Never outlive the test that started us.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != static_cast<pid_t>(std::strtol(argv[3], nullptr, 10))) return 3;
  spdlog::set_level(spdlog::level::off);

  using namespace app::store;
  AppStore store = store_load(argv[1], platform::make_key_file_data_protector(argv[2]));
  for (std::uint64_t i = 0;; ++i) {
    set_config_value(store, "counter", std::to_string(i), "saved by the loop");
    if (i == 0) {
      const char ready = 'r';
      if (::write(3, &ready, 1) != 1) return 4;
      ::close(3);
    }
    // Documents of changing size, so a torn write would show.
    if (i % 4 == 0) {
      create_account(store, core::json::Json{{"username", "player-" + std::to_string(i)},
                                             {"access_token", std::string(i % 512, 't')}});
    }
    if (store.data.userAccounts.size() > 12) {
      store.data.userAccounts.clear();
      store_save(store);
    }
    set_auth_value(store, "corv_token", std::string(i % 300, 'x'), "token", static_cast<std::int64_t>(i));
  }
}
