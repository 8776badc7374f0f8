#include "src/backend/endpoint_module.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/text/utf8.hpp"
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

}  // namespace

std::optional<std::string> usable_value(const char* raw) {
  if (raw == nullptr) return std::nullopt;
  const std::string_view text(raw);
  bool blank = true;
  for (std::size_t i = 0; i < text.size();) {
    auto cp = core::text::next_code_point(text, i);
    if (!cp) return std::nullopt;
    if (!core::text::is_white_space(*cp)) blank = false;
  }
  if (blank) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> usable_variable(const char* name) { return usable_value(std::getenv(name)); }

EndpointModule::EndpointModule(shell::FrontendSettings frontend, shell::FrontendAdmission admitted)
    : Module("endpoints"), frontend_(std::move(frontend)), admitted_(std::move(admitted)) {}

std::expected<void, std::string> EndpointModule::start(Setup&) {
  const EndpointVariables variables{usable_variable("CORV_BACKEND_URL"), usable_variable("CORV_FRONTEND_URL")};
  frontend_url_ = variables.frontend.value_or(frontend_.primary_url);
  frontend_loadable_ = report_frontend_address(admitted_, frontend_url_, variables.frontend == frontend_url_);
  return {};
}

}  // namespace app
