#pragma once
// The place in the program of launcher sign-in and devices: the Microsoft sign-in window, the backend login and
// account-linking commands, the device key and signed requests, the hardware fingerprint and device
// confirmation. Not built yet: its setup step does nothing and its commands answer "not available".
//
// When it is built, this module
//  - at its step (4, before the store is loaded): sets the process-wide device-key folder to the application
//    data folder (Setup::data_dir; left unset when it does not resolve);
//  - runs the sign-in window's wait on a private runtime of its own, raced against its scope's token;
//  - stop(): ends that wait and joins its thread;
//  - fills the slots of src/dispatch/commands/signin.hpp, taking the store and the session module it needs in
//    its constructor.

#include "src/db/store_module.hpp"
#include "src/dispatch/commands/signin.hpp"
#include "src/module/module.hpp"

namespace app {

class SigninModule final : public Module {
 public:
  explicit SigninModule(StoreModule& store);

  std::expected<void, std::string> start(Setup& setup) override;
  void add_bodies(SigninBodies& bodies);

 private:
  StoreModule& store_;
};

}  // namespace app
