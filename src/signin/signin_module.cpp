#include "src/signin/signin_module.hpp"

#include "src/signin/device_key.hpp"

namespace app {

SigninModule::SigninModule(StoreModule& store) : Module("signin"), store_(store) {}

std::expected<void, std::string> SigninModule::start(Setup& setup) {
  auto& keys = signin::device_keys();
  if (setup.data_dir) keys.set_folder(*setup.data_dir);
  // The seed is sealed like the store's secrets, by the store's protector (there from the next step on).
  keys.set_protector_source([this]() -> std::shared_ptr<const platform::DataProtector> {
    const auto& state = store_.shared_state();
    if (!state) return nullptr;
    return core::lock_or_recover(*state)->protector;
  });
  return {};
}

void SigninModule::add_bodies(SigninBodies&) {}

}  // namespace app
