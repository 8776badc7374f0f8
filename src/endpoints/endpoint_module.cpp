#include "src/endpoints/endpoint_module.hpp"

#include <cstdio>
#include <utility>

#include <spdlog/spdlog.h>

#include "src/shell/access.hpp"

namespace app {

namespace {

// Says once, in the log and on stderr, when the front end's calls are going to be refused or when its address
// cannot be loaded at all. Returns whether the address can be loaded.
bool report_frontend_address(const shell::FrontendAdmission& admitted, const std::string& url, bool from_environment) {
  const auto check = shell::check_frontend_address(url, admitted);
  if (auto warning = shell::frontend_warning(check, from_environment)) {
    spdlog::warn("{}", *warning);
    std::fprintf(stderr, "%s\n", warning->c_str());
  }
  return check.verdict != shell::FrontendVerdict::Invalid;
}

endpoints::EndpointAddresses addresses_of(const shell::FrontendSettings& frontend,
                                        const backend::BackendSettings& settings) {
  return {settings.primary_address, settings.fallback_address, frontend.primary_url, frontend.fallback_url};
}

}  // namespace

EndpointModule::EndpointModule(shell::FrontendSettings frontend, shell::FrontendAdmission admitted,
                               const backend::BackendSettings& settings, BackendModule& backend)
    : Module("endpoints"),
      frontend_(std::move(frontend)),
      admitted_(std::move(admitted)),
      addresses_(addresses_of(frontend_, settings)),
      resolver_(settings.resolver),
      backend_(backend) {}

std::expected<void, std::string> EndpointModule::start(Setup&) {
  const endpoints::EndpointVariables variables = endpoints::endpoint_variables();
  auto chosen = endpoints::choose_endpoints(addresses_, variables, backend_.connection(), resolver_, tasks().token());
  if (!chosen) return std::unexpected(chosen.error());
  backend_url_ = std::move(chosen->backend);
  frontend_url_ = std::move(chosen->frontend);
  frontend_loadable_ = report_frontend_address(admitted_, frontend_url_, variables.frontend.has_value());
  return {};
}

}  // namespace app
