#pragma once
// The choice of the backend and front-end addresses: its place in the program (steps 12 and 13 of the setup).
//
// Built today: the front-end address is "CORV_FRONTEND_URL" when usable, else the primary front-end address, and
// the program says once (log and standard error) when the front end's calls are going to be refused or its
// address cannot be loaded at all.
// Still to build: "CORV_BACKEND_URL", the resolver thread that probes the primary addresses when a variable is not
// usable (a private runtime of this module, raced against its scope's token and joined before the step goes on),
// the fallbacks, the two log_endpoint_choice lines and the process-wide backend base address. Both choices stay
// here; the rest of the program reads them from this module.

#include <optional>
#include <string>

#include "src/module/module.hpp"
#include "src/shell/access.hpp"
#include "src/shell/config.hpp"

namespace app {

// The two address variables of the environment, each when usable.
struct EndpointVariables {
  std::optional<std::string> backend;   // "CORV_BACKEND_URL"
  std::optional<std::string> frontend;  // "CORV_FRONTEND_URL"
};

// A variable's value when it is set, valid UTF-8 and not blank after trimming white space; the value is
// returned unchanged (not trimmed).
std::optional<std::string> usable_variable(const char* name);
std::optional<std::string> usable_value(const char* raw);

class EndpointModule final : public Module {
 public:
  EndpointModule(shell::FrontendSettings frontend, shell::FrontendAdmission admitted);

  std::expected<void, std::string> start(Setup& setup) override;

  // The chosen front-end address, from this module's step on.
  const std::string& frontend_url() const { return frontend_url_; }
  // Whether that address can be loaded at all (an address that cannot is never handed to the pages).
  bool frontend_loadable() const { return frontend_loadable_; }
  const shell::FrontendSettings& frontend_settings() const { return frontend_; }

 private:
  const shell::FrontendSettings frontend_;
  const shell::FrontendAdmission admitted_;
  std::string frontend_url_;
  bool frontend_loadable_ = false;
};

}  // namespace app
