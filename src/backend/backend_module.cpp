/*
 * Copies the fallback address, request timeout and CA file from the backend settings into the
 * connection, which is complete once the module is constructed, so start() has nothing to do and
 * always succeeds.
 */
#include "src/backend/backend_module.hpp"

namespace app {

namespace {

backend::ConnectionSettings connection_settings(const backend::BackendSettings& settings) {
  backend::ConnectionSettings connection;
  connection.fallback_address = settings.fallback_address;
  connection.request_timeout = settings.request_timeout;
  connection.ca_file = settings.ca_file;
  return connection;
}

}  // namespace

BackendModule::BackendModule(const backend::BackendSettings& settings)
    : Module("backend"), connection_(connection_settings(settings)) {}

std::expected<void, std::string> BackendModule::start(Setup&) { return {}; }

}  // namespace app
