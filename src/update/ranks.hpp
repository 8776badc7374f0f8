#pragma once
// Server ranks: proving to the community's rank service that the player owns their Minecraft account, asking
// it which ranks they hold, and the page's rank lookup.
//
// One check of one rank makes at most three requests and stops at the first failure:
//   1. POST <rank service>/auth/challenge               -> {"serverId": "..."}
//   2. POST <session server join address>               {"accessToken", "selectedProfile", "serverId"} -> 204
//   3. POST <rank service>/has-rank                     {"username", "serverId", "rank"} -> {"has": true}
// The Minecraft access token goes only to the join address (redirects refused there) and never into a log line
// or an error text. Every request is bounded by the short client's 5 s; nothing is cached or retried.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http/http.hpp"
#include "core/json/json.hpp"
#include "core/runtime/cancellation.hpp"
#include "core/runtime/runtime.hpp"
#include "src/backend/backend.hpp"
#include "src/dispatch/handles.hpp"
#include "src/store/operations.hpp"

namespace app::ranks {

struct RankSettings {
  std::string service_base;  // the rank service: an https address without a trailing '/'
  std::string join_url;      // the Minecraft session server's join operation ("/session/minecraft/join")
  // The short client's bound on each request, from connecting to the last byte of the answer.
  std::chrono::milliseconds timeout{std::chrono::seconds(5)};
};

// This build's: the two addresses are build settings.
RankSettings build_rank_settings();

inline constexpr std::string_view kAllChecksUnavailable = "all rank checks unavailable";

// A list of rank names as the backend gives it: the string elements of `member`, in order (duplicates kept,
// other elements skipped); empty when the member is missing or not an array, or `body` is not an object.
std::vector<std::string> read_rank_list(const core::json::Json& body, std::string_view member);

// The rank checks with their short HTTP client, built once on first use and shared by every check.
class RankChecker {
 public:
  // `default_headers` go with every request of the short client (the launcher's own header).
  RankChecker(RankSettings settings, core::http::Headers default_headers);

  // Held (true) or not held (false), or the failure text ("challenge 503", "mojang join 200",
  // "identity not verified by Mojang", ...).
  core::Task<std::expected<bool, std::string>> check_rank(store::PlayerCredentials credentials, std::string rank,
                                                          core::CancellationToken token = {});

  // The held ranks of `ranks`, in their order, checked one after another; a failed check counts as not held.
  // Fails with "all rank checks unavailable" only when the list is not empty and every check failed.
  core::Task<std::expected<std::vector<std::string>, std::string>> check_managed_ranks(
      store::PlayerCredentials credentials, std::vector<std::string> ranks, core::CancellationToken token = {});

 private:
  core::http::Client client();

  const RankSettings settings_;
  const core::http::Headers default_headers_;
  std::once_flag built_;
  std::optional<core::http::Client> client_;
};

// The page's `luckperms_get_rank`: {"success": true, "data": {"ranks": [...]}}, {"success": false, "error"},
// or the session-required reply. Reads the store only to take the backend token and the player's credentials;
// asks the backend for the managed ranks with its shared client, then checks them one after another.
core::Task<core::json::Json> luckperms_get_rank(StoreState& store, SessionState& connexion,
                                                backend::BackendConnection& backend, RankChecker& checker,
                                                core::CancellationToken token = {});

}  // namespace app::ranks
