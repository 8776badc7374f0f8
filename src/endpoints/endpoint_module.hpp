#pragma once
// The choice of the backend and front-end addresses: its place in the program (steps 12 and 13 of the setup).
//
// Each address is its environment variable ("CORV_BACKEND_URL", "CORV_FRONTEND_URL") when usable; otherwise the
// primary address when its probe answers, else the fallback (endpoint_resolver.hpp). The probes run on a private
// runtime of this step, raced against this module's token and joined before the step goes on. The backend address
// becomes the connection's base address; the front-end address is kept here for the rest of the program, which
// also says once (log and standard error) when the front end's calls are going to be refused or its address
// cannot be loaded at all.

#include <string>

#include "src/backend/backend_module.hpp"
#include "src/endpoints/endpoint_resolver.hpp"
#include "src/backend/settings.hpp"
#include "src/module/module.hpp"
#include "src/shell/access.hpp"
#include "src/shell/config.hpp"

namespace app {

class EndpointModule final : public Module {
 public:
  EndpointModule(shell::FrontendSettings frontend, shell::FrontendAdmission admitted,
                 const backend::BackendSettings& settings, BackendModule& backend);

  // Fails only when the resolver's thread cannot be started.
  std::expected<void, std::string> start(Setup& setup) override;

  // The chosen addresses, from this module's step on.
  const std::string& frontend_url() const { return frontend_url_; }
  const std::string& backend_url() const { return backend_url_; }
  // Whether the front-end address can be loaded at all (an address that cannot is never handed to the pages).
  bool frontend_loadable() const { return frontend_loadable_; }
  const shell::FrontendSettings& frontend_settings() const { return frontend_; }

 private:
  const shell::FrontendSettings frontend_;
  const shell::FrontendAdmission admitted_;
  const endpoints::EndpointAddresses addresses_;
  const endpoints::ResolverSettings resolver_;
  BackendModule& backend_;
  std::string frontend_url_;
  std::string backend_url_;
  bool frontend_loadable_ = false;
};

}  // namespace app
