#pragma once
// The choice, once per start, of the backend and front-end addresses: each from its environment variable when
// that is usable, else the primary address when its probe answers (a status below 500), else the fallback. The
// probes run together on a thread of their own (a private runtime with a client of its own: 4 s per request, no
// default headers) which the caller waits for; the choice is logged, and the backend address is written into the
// connection's base address.
//
//     auto chosen = app::endpoints::choose_endpoints(addresses, variables, backend, {}, scope.token());
//     if (!chosen) return std::unexpected(chosen.error());    // the resolver thread could not start
//     main_window_url = chosen->frontend;

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/http/http.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "src/backend/backend.hpp"
#include "src/backend/settings.hpp"

namespace app::endpoints {

// The four addresses of the build.
struct EndpointAddresses {
  std::string primary_backend;    // https origin, no trailing "/"; its "/api/health" is probed
  std::string fallback_backend;   // https origin, no trailing "/"
  std::string primary_frontend;   // "https://<host>/", probed exactly as written
  std::string fallback_frontend;  // "https://<host>/"
};

// The two address variables of the environment, each when usable (env_address).
struct EndpointVariables {
  std::optional<std::string> backend;   // "CORV_BACKEND_URL"
  std::optional<std::string> frontend;  // "CORV_FRONTEND_URL"
};

// env_address: a value that is valid UTF-8 and holds at least one character that is not white space, returned
// unchanged (not trimmed); nullopt otherwise (and for no value).
std::optional<std::string> usable_value(const char* raw);
std::optional<std::string> env_address(const char* name);
EndpointVariables endpoint_variables();

using backend::ResolverSettings;

// For each address: none when it was not probed, true when the probe got a reply with a status below 500.
struct ProbeResults {
  std::optional<bool> backend;
  std::optional<bool> frontend;
};

// One GET without body or extra headers: true for a reply below 500, false for 500 to 599 or no reply.
core::Task<bool> probe_url(core::http::Client client, std::string url);
// Both probes at once (each only when asked), both awaited.
core::Task<ProbeResults> resolve_endpoint(core::http::Client client, std::string health_url,
                                          std::string frontend_url, bool probe_backend, bool probe_frontend);
// The resolver thread: a private runtime and its client for this one resolution, then dropped. Nullopt when the
// thread cannot start; both results none when `cancel` fires first.
std::optional<ProbeResults> resolver_thread(const EndpointAddresses& addresses, bool probe_backend,
                                            bool probe_frontend, const ResolverSettings& settings,
                                            const core::CancellationToken& cancel);

// One line: "(sans sonde)" (info) when not probed, "primaire OK" (info) when the probe answered, else "primaire
// injoignable (<primary>), bascule sur <chosen>" (warning).
void log_endpoint_choice(std::string_view label, std::string_view chosen, bool probed,
                         std::optional<bool> probe_succeeded, std::string_view primary);

struct ChosenEndpoints {
  std::string backend;
  std::string frontend;
};

// choose_endpoints. An error only when the resolver thread cannot be started (start-up then stops).
std::expected<ChosenEndpoints, std::string> choose_endpoints(const EndpointAddresses& addresses,
                                                             const EndpointVariables& variables,
                                                             backend::BackendConnection& backend,
                                                             const ResolverSettings& settings = {},
                                                             const core::CancellationToken& cancel = {});

}  // namespace app::endpoints
