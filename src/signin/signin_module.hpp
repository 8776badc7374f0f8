#pragma once
// The place in the program of launcher sign-in and devices: the Microsoft sign-in window and command, the backend
// login and account-linking commands, the device key and signed requests, the hardware fingerprint and device
// confirmation.
//
// This module
//  - at its step (4, before the store is loaded): records the application data folder as the device key's folder
//    (left unset when it does not resolve: the run's key is then ephemeral), and the store's protector as the
//    seed's;
//  - runs each Microsoft sign-in on a private runtime of its own (a thread per sign-in), raced against its scope's
//    token, and joins that thread before the command answers;
//  - fills the slots of src/dispatch/commands/signin.hpp;
//  - gives the backend connection the real backend login (the session restore's renewal) and the device key's
//    signature of a front-token request (the front gate's).
// Its calls' waits (rate gate, jitter, retries, the sign-in window) race its scope's token, so the shutdown's first
// pass ends them.

#include <memory>
#include <optional>

#include "src/backend/backend_module.hpp"
#include "src/backend/front_gate.hpp"
#include "src/backend/session_module.hpp"
#include "src/db/store_module.hpp"
#include "src/dispatch/commands/signin.hpp"
#include "src/module/module.hpp"
#include "src/signin/backend_login.hpp"
#include "src/signin/settings.hpp"
#include "src/signin/signin_command.hpp"

namespace app {

// What the program settles for the sign-in area: the build's values; test programs point the Microsoft services at
// their fakes.
struct SigninOptions {
  signin::SigninSettings settings = signin::build_signin_settings();
  signin::SigninFlowOptions flow;
};

class SigninModule final : public Module {
 public:
  SigninModule(StoreModule& store, SessionModule& session, BackendModule& backend, SigninOptions options);
  ~SigninModule() override;

  std::expected<void, std::string> start(Setup& setup) override;
  void add_bodies(SigninBodies& bodies);

  // The backend login with the Microsoft identity (for the session restore). From the module's step on.
  core::Task<std::expected<backend::RenewedBackendSession, backend::BackendLoginFailure>> backend_login(
      StoreState& store, std::string minecraft_uuid);

 private:
  StoreModule& store_;
  SessionModule& session_;
  BackendModule& backend_;
  const SigninOptions options_;
  std::shared_ptr<AppHandle> app_;
  signin::PendingLogin pending_;
  std::unique_ptr<signin::SigninServices> services_;
};

// The device key's signature of a front-token request, for the front gate: the program's device key signs the
// front-token tag line (line feed included), the timestamp, "." and the nonce.
backend::FrontTokenSigner device_key_front_signer(std::string tag_line);

}  // namespace app
