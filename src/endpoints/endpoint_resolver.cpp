/*
 * The whole choice is driven by choose_endpoints on the caller's thread: it skips the network when
 * both variables are set, and otherwise blocks in resolver_thread until the wanted probes end.
 * There run_endpoint_probes builds the client, races the pair of probes against the cancellation
 * token and hands back one optional answer per address. A failed, cancelled or negative probe
 * leads to the fallback; only a thread that did not start becomes an error. The base address is
 * written last, once both choices are made.
 */
#include "src/endpoints/endpoint_resolver.hpp"

#include <cstdlib>
#include <future>
#include <tuple>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_future.hpp>
#include <spdlog/spdlog.h>

#include "core/text/utf8.hpp"

namespace app::endpoints {

namespace {

// Gives an unwanted probe the same type as a wanted one, so resolve_endpoint can await a fixed
// pair. Empty means not asked, which stays distinct from false.
core::Task<std::optional<bool>> maybe_probe(core::http::Client client, std::string url, bool wanted) {
  if (!wanted) co_return std::nullopt;
  auto probe = probe_url(std::move(client), std::move(url));
  co_return co_await std::move(probe);
}

// The arguments are taken by value because a coroutine keeps its parameters in its frame, and this
// one runs on another thread than its caller.
core::Task<ProbeResults> run_endpoint_probes(EndpointAddresses addresses, bool probe_backend, bool probe_frontend,
                                             ResolverSettings settings, core::CancellationToken cancel) {
  core::http::ClientOptions options;
  options.timeouts.total = settings.probe_timeout;
  options.ca_file = settings.ca_file;
  core::http::Client client(co_await asio::this_coro::executor, std::move(options));
  // Plain joining, which is why the address must come without a trailing slash: one would give
  // "//api/health".
  const std::string health_url = addresses.primary_backend + "/api/health";
  auto probes = resolve_endpoint(std::move(client), health_url, addresses.primary_frontend, probe_backend,
                                 probe_frontend);
  auto raced = co_await core::race(cancel, std::move(probes));
  // The race has a value only when both probes finished before the token fired. Otherwise both
  // results are empty, even if one probe had already answered.
  co_return raced.value_or(ProbeResults{});
}

}  // namespace

std::optional<std::string> usable_value(const char* raw) {
  if (raw == nullptr) return std::nullopt;
  const std::string_view text(raw);
  bool blank = true;
  // next_code_point moves i on, hence no step in the loop header. The walk continues after the
  // first visible character because bad UTF-8 further along must still refuse the value.
  for (std::size_t i = 0; i < text.size();) {
    auto cp = core::text::next_code_point(text, i);
    if (!cp) return std::nullopt;
    if (!core::text::is_white_space(*cp)) blank = false;
  }
  if (blank) return std::nullopt;
  return std::string(text);
}

// usable_value copies the text at once, so nothing keeps getenv's pointer, which later changes to
// the environment may invalidate.
std::optional<std::string> env_address(const char* name) { return usable_value(std::getenv(name)); }

EndpointVariables endpoint_variables() { return {env_address("CORV_BACKEND_URL"), env_address("CORV_FRONTEND_URL")}; }

core::Task<bool> probe_url(core::http::Client client, std::string url) {
  core::http::Request request;
  request.url = std::move(url);
  auto sent = client.send(std::move(request));
  auto reply = co_await std::move(sent);
  // A 404 counts as an answer, since a server replied; a 503 or a failed send does not.
  co_return reply && reply->status < 500;
}

core::Task<ProbeResults> resolve_endpoint(core::http::Client client, std::string health_url,
                                          std::string frontend_url, bool probe_backend, bool probe_frontend) {
  using namespace asio::experimental::awaitable_operators;
  auto backend = maybe_probe(client, std::move(health_url), probe_backend);
  auto frontend = maybe_probe(client, std::move(frontend_url), probe_frontend);
  // Both probes run at the same time, so the wait is that of the slower one, not the sum. A false
  // result does not stop the other probe, but an exception in one cancels the other and comes out
  // here.
  auto both = co_await (std::move(backend) && std::move(frontend));
  co_return ProbeResults{std::get<0>(both), std::get<1>(both)};
}

std::optional<ProbeResults> resolver_thread(const EndpointAddresses& addresses, bool probe_backend,
                                            bool probe_frontend, const ResolverSettings& settings,
                                            const core::CancellationToken& cancel) {
  core::PrivateRuntime runtime("corv-resolver");
  if (!runtime.started()) return std::nullopt;
  auto probes = run_endpoint_probes(addresses, probe_backend, probe_frontend, settings, cancel);
  std::future<ProbeResults> done = asio::co_spawn(runtime.executor(), std::move(probes), asio::use_future);
  try {
    // Blocks the calling thread until the coroutine ends, and rethrows an exception that left it.
    // Empty results then lead to the fallbacks, whereas the nullopt above stops the whole choice.
    return done.get();
  } catch (...) {
    return ProbeResults{};  // a failed resolver counts as no answer
  }
}

void log_endpoint_choice(std::string_view label, std::string_view chosen, bool probed,
                         std::optional<bool> probe_succeeded, std::string_view primary) {
  if (!probed) {
    spdlog::info("[EndpointResolver] {} (sans sonde) -> {}", label, chosen);
  } else if (probe_succeeded == true) {
    spdlog::info("[EndpointResolver] {} primaire OK: {}", label, chosen);
  } else {
    // An empty result is not equal to true, so a cancelled probe is logged here like a failed one.
    spdlog::warn("[EndpointResolver] {} primaire injoignable ({}), bascule sur {}", label, primary, chosen);
  }
}

std::expected<ChosenEndpoints, std::string> choose_endpoints(const EndpointAddresses& addresses,
                                                             const EndpointVariables& variables,
                                                             backend::BackendConnection& backend,
                                                             const ResolverSettings& settings,
                                                             const core::CancellationToken& cancel) {
  ProbeResults probes;
  if (!variables.backend || !variables.frontend) {
    auto results = resolver_thread(addresses, !variables.backend, !variables.frontend, settings, cancel);
    if (!results) return std::unexpected(std::string("le fil de resolution des adresses n'a pas pu demarrer"));
    probes = *results;
  }
  ChosenEndpoints chosen;
  // A variable wins without being probed. Without one, a 503 from the primary makes probes.backend
  // false and the fallback is taken; an empty result does the same.
  chosen.backend = variables.backend ? *variables.backend
                   : probes.backend == true ? addresses.primary_backend
                                            : addresses.fallback_backend;
  chosen.frontend = variables.frontend ? *variables.frontend
                    : probes.frontend == true ? addresses.primary_frontend
                                              : addresses.fallback_frontend;
  log_endpoint_choice("backend", chosen.backend, !variables.backend, probes.backend, addresses.primary_backend);
  log_endpoint_choice("frontend", chosen.frontend, !variables.frontend, probes.frontend, addresses.primary_frontend);
  // On the error return above, this is not reached and the connection keeps the base it had.
  backend.set_base(chosen.backend);
  return chosen;
}

}  // namespace app::endpoints
