/*
 * Answers the page's small commands with free functions that receive their state and services as
 * arguments, so they can be called without the dispatch table. add_app_bodies wraps them in
 * closures for that table. Payloads are optional JSON, and a missing or wrongly typed text member
 * is read as absent, after which each command picks its own fallback. Commands that can refuse a
 * request say so inside the reply, as success false with an error text. The preference commands
 * hold the store's guard just around the store call, and writing is moved to the blocking pool.
 */
#include "src/app_cmds/app_commands.hpp"

#include <chrono>
#include <iterator>

#include <spdlog/spdlog.h>

#include "core/runtime/runtime.hpp"
#include "platform/shell/open_default.hpp"
#include "src/app_cmds/url_scheme.hpp"
#include "src/resilience/resilience.hpp"
#include "src/shell/config.hpp"
#include "src/store/operations.hpp"

namespace app {

namespace {

using core::json::Json;
using core::json::OrderedJson;

constexpr std::string_view kProductName = "AmbervaleMC";

// The member `key` of an object payload when it is a JSON string.
std::optional<std::string> string_member(const std::optional<Json>& payload, std::string_view key) {
  return payload ? core::json::text_member(*payload, key) : std::nullopt;
}

Json failure(std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; }

}  // namespace

OrderedJson bridge_ping(const std::optional<Json>& payload) {
  OrderedJson reply = OrderedJson::object();
  reply["ok"] = true;
  reply["source"] = std::string(kBridgeSource);
  // An absent payload is echoed as JSON null, so the page sees the same echo as for an explicit
  // null.
  reply["echo"] = payload ? OrderedJson(*payload) : OrderedJson(nullptr);
  return reply;
}

Json send_message(AppHandle& app, const std::optional<Json>& payload) {
  const std::string channel = string_member(payload, "channel").value_or("");
  // A missing channel was read as an empty text, so it ends in the ignored branch; unknown
  // channels still get a success reply.
  if (channel == "restart-app") {
    spdlog::info("send-message: restart-app -> redemarrage de l'application");
    app.restart();
  } else {
    spdlog::info("send-message: canal ignore (no-op): {}", channel);
  }
  return Json{{"success", true}};
}

Json get_preference(StoreState& store, const std::optional<Json>& payload) {
  const std::string key = string_member(payload, "key").value_or("");
  std::optional<std::string> value;
  {
    // The inner scope ends the guard before the reply is built.
    auto guard = core::lock_or_recover(store);
    value = store::get_config_value(*guard, key);
  }
  // An unknown key is not a failure: the reply is a success whose data is null.
  return Json{{"success", true}, {"data", value ? Json(*value) : Json(nullptr)}};
}

Json set_preference(StoreState& store, const std::optional<Json>& payload) {
  const std::optional<std::string> key = string_member(payload, "key");
  // string_member gives a value only when there is a payload, so passing this check is also what
  // makes the payload-> below valid.
  if (!key || key->empty()) return failure("cle manquante");
  // Without a "value" member this null stays and is stored as the text null. A number 1.5 is
  // stored as the text 1.5, while the string "abc" is stored without quotes. In dumped values,
  // invalid UTF-8 is replaced instead of making dump throw.
  Json value = nullptr;
  if (const auto it = payload->find("value"); it != payload->end()) value = *it;
  // Text is kept as it is; any other value as its compact JSON text.
  std::string text =
      value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, Json::error_handler_t::replace);
  {
    // The text is ready before the lock is taken, so the guard covers just the store write.
    auto guard = core::lock_or_recover(store);
    store::set_config_value(*guard, *key, std::move(text), std::nullopt);
  }
  return Json{{"success", true}};
}

std::string app_get_version(AppHandle& app) { return app.version(); }

std::vector<std::string> app_get_capabilities() {
  return {std::begin(shell::kCapabilities), std::end(shell::kCapabilities)};
}

std::string get_external_url(ResilienceState& state, const AppCommandDeps& deps) {
  // With no expiry source the value is 0, which any clock past 1970 has already reached, so the
  // address is withheld.
  const std::int64_t expiry = deps.front_access_expiry ? deps.front_access_expiry() : 0;
  const auto wall = deps.clock != nullptr ? deps.clock->wall_now() : std::chrono::system_clock::now();
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
  // The expiry instant itself counts as expired: with expiry 5000, a time of 4999 yields the
  // address and 5000 an empty string.
  if (now >= expiry) return {};
  return deps.front_end_address ? deps.front_end_address(state) : state.frontend_url;
}

Json app_open_external(const std::optional<std::string>& payload, const AppCommandDeps& deps) {
  if (!payload || payload->empty()) return failure("url manquante");
  const auto scheme = url_scheme(*payload);
  // An allow-list decides before anything reaches the system handler, which could start some
  // program for other schemes. The comparison can be exact because url_scheme returns lower case;
  // text that is no URL at all gets the same refusal.
  if (!scheme || (*scheme != "http" && *scheme != "https" && *scheme != "mailto")) {
    spdlog::warn("[app] ouverture externe refusee (schema non autorise)");
    return failure("Schema non autorise");
  }
  const std::string address = with_lower_case_scheme(*payload);
  // The fallback serves direct callers whose deps have no opener; add_app_bodies fills it in
  // beforehand.
  auto opened = deps.open_uri ? deps.open_uri(address) : platform::shell::open_uri(address);
  if (!opened) return failure(opened.error());
  return Json{{"success", true}};
}

Json notify(AppHandle&, const std::optional<Json>& payload, platform::shell::Notifier* notifier) {
  const std::string title = string_member(payload, "title").value_or(std::string(kProductName));
  const std::string body = string_member(payload, "body").value_or("");
  // The outcome is dropped on purpose: the page gets a success whether or not the notification
  // could be shown.
  if (notifier != nullptr) (void)notifier->show(title, body);
  return Json{{"success", true}};
}

void add_app_bodies(AppBodies& bodies, AppCommandDeps deps) {
  if (!deps.open_uri) deps.open_uri = [](std::string_view uri) { return platform::shell::open_uri(uri); };
  // The default is filled in first because the object becomes const here. The closures outlive
  // this call, so each one that needs the services holds a share of them.
  auto shared = std::make_shared<const AppCommandDeps>(std::move(deps));

  bodies.bridge_ping = [](std::optional<Json> payload) { return bridge_ping(payload); };
  bodies.send_message = [](AppHandle& app, std::optional<Json> payload) { return send_message(app, payload); };
  bodies.get_preference = [](StoreState& store, std::optional<Json> payload) { return get_preference(store, payload); };
  // The store is saved with the change: on the blocking pool, never on the window's thread.
  bodies.set_preference = [](StoreState& store, std::optional<Json> payload) {
    // The store is captured by reference and must outlive the pooled job. The payload is moved
    // into the job, since this lambda's own parameter is gone once it returns.
    return core::run_blocking([&store, payload = std::move(payload)] { return set_preference(store, payload); });
  };
  bodies.app_get_version = [](AppHandle& app) { return app_get_version(app); };
  bodies.app_get_capabilities = [] { return app_get_capabilities(); };
  bodies.get_external_url = [shared](ResilienceState& state) { return get_external_url(state, *shared); };
  bodies.app_open_external = [shared](std::optional<std::string> payload) {
    return app_open_external(payload, *shared);
  };
  bodies.notify = [shared](AppHandle& app, std::optional<Json> payload) {
    return notify(app, payload, shared->notifier.get());
  };
}

}  // namespace app
