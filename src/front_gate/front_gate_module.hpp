#pragma once
// The front gate's place in the program (step 18 of the setup, right after the main window is built).
//
// With a device signer, the gate runs on a private runtime of this module (its own thread), as a task of its
// scope: the web view cache purge after a version change, the front token, its cookie, the navigation to the front
// end and keeping the token fresh until the main window is gone; the pages are told that the front end is reached
// through the access token (requires_token()). Without a signer the gate does not start: the purge runs at this
// same step, and the main window then goes straight to the front end. An address that cannot be loaded sends the
// main window to the local offline page at once (after the purge) either way.

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/runtime/runtime.hpp"
#include "src/backend/backend_module.hpp"
#include "src/backend/front_gate.hpp"
#include "src/backend/settings.hpp"
#include "src/db/store_module.hpp"
#include "src/endpoints/endpoint_module.hpp"
#include "src/front_gate/gate.hpp"
#include "src/module/module.hpp"
#include "src/resilience/resilience_module.hpp"

namespace app {

class FrontGateModule final : public Module {
 public:
  // `signer`: the device key's signature of a token request; empty: no gate.
  FrontGateModule(BackendModule& backend, EndpointModule& endpoints, ResilienceModule& resilience, StoreModule& store,
                  const backend::BackendSettings& settings, backend::FrontTokenSigner signer);
  ~FrontGateModule() override;

  // Whether the front end is reached through the front gate's access token (the main window's first script
  // tells the pages).
  bool requires_token() const { return static_cast<bool>(signer_); }

  // Takes the main window, built by the step before, to the front end.
  std::expected<void, std::string> start(Setup& setup) override;
  // Ends the gate's task and joins its thread.
  void stop() override;

  // The expiry of the last access cookie set, milliseconds since the Unix epoch (0: none). Any thread.
  std::int64_t front_access_deadline() const { return deadline_.load(std::memory_order_relaxed); }

 private:
  BackendModule& backend_;
  EndpointModule& endpoints_;
  ResilienceModule& resilience_;
  StoreModule& store_;
  backend::FrontGateSettings settings_;
  backend::FrontTokenSigner signer_;
  std::atomic<std::int64_t> deadline_{0};
  std::unique_ptr<core::PrivateRuntime> runtime_;
  std::unique_ptr<front_gate::GateWindow> window_;
  std::unique_ptr<front_gate::FrontGate> gate_;
};

}  // namespace app
