/*
 * Finds out which of the backend's managed ranks the player holds and answers the page in JSON.
 * The page's lookup takes the credentials from the store, asks the backend for the rank names, and
 * hands both to the checker, which runs a challenge, join and question exchange for each name in
 * turn. Inside the checker a failure is a text in an `expected`; the lookup turns it into the
 * page's failure object. The checks share one HTTP client, built on first use.
 */
#include "src/update/ranks.hpp"

#include <algorithm>
#include <utility>

#include "src/backend/replies.hpp"
#include "update_build_settings.hpp"

namespace app::ranks {

namespace {

using core::json::Json;
using core::json::OrderedJson;

std::unexpected<std::string> failed(std::string text) { return std::unexpected(std::move(text)); }

Json failure_shape(std::string error) { return Json{{"success", false}, {"error", std::move(error)}}; }
Json ranks_reply(const std::vector<std::string>& held) {
  return Json{{"success", true}, {"data", Json{{"ranks", held}}}};
}

core::http::Request json_post(std::string url, const OrderedJson& body) {
  core::http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = body.dump();
  return request;
}

}  // namespace

RankSettings build_rank_settings() {
  RankSettings settings;
  settings.service_base = build_settings::kRankServiceBase;
  settings.join_url = build_settings::kSessionJoinUrl;
  return settings;
}

std::vector<std::string> read_rank_list(const Json& body, std::string_view member) {
  return core::json::string_elements(core::json::member_or_null(body, member));
}

RankChecker::RankChecker(RankSettings settings, core::http::Headers default_headers)
    : settings_(std::move(settings)), default_headers_(std::move(default_headers)) {}

core::http::Client RankChecker::client() {
  // Several checks may arrive here first at the same time; call_once lets one build the client
  // while the others wait. The settings and headers are const, so the client never needs
  // rebuilding.
  std::call_once(built_, [this] {
    core::http::ClientOptions options;
    options.default_headers = default_headers_;
    // One bound for the whole exchange; connecting cannot take longer than it either.
    options.timeouts = core::http::Timeouts{settings_.timeout, std::chrono::milliseconds(0), settings_.timeout};
    client_.emplace(core::shared_runtime().executor(), std::move(options));
  });
  return *client_;
}

// Each failure text starts with the step that failed, so the caller can tell where the exchange
// stopped. `settings_` is read again after the first wait, so the checker must outlive the task.
core::Task<std::expected<bool, std::string>> RankChecker::check_rank(store::PlayerCredentials credentials,
                                                                     std::string rank, core::CancellationToken token) {
  core::http::Client http = client();

  // 1. A one-time server id from the rank service.
  core::http::Request challenge_request;
  challenge_request.method = "POST";
  challenge_request.url = settings_.service_base + "/auth/challenge";
  auto challenge = co_await http.send(std::move(challenge_request), token);
  if (!challenge) co_return failed("challenge: " + challenge.error().to_string());
  if (!challenge->ok()) co_return failed("challenge " + std::to_string(challenge->status));
  auto challenge_body = core::json::parse(challenge->body);
  if (!challenge_body) co_return failed("challenge json: " + challenge_body.error().message);
  const auto server_id = core::json::get_string(*challenge_body, "/serverId");
  // An empty id is treated like a missing one, before the access token is sent anywhere.
  if (!server_id || server_id->empty()) co_return failed("challenge missing serverId");

  // 2. The session server's join, which proves the account to the rank service. The token goes there only.
  std::string profile = credentials.uuid;
  // The join takes the id without dashes: a 36-character uuid with four dashes becomes 32
  // characters, and one already without them stays as it is.
  profile.erase(std::remove(profile.begin(), profile.end(), '-'), profile.end());
  OrderedJson join_body = OrderedJson::object();
  join_body["accessToken"] = credentials.access_token;
  join_body["selectedProfile"] = profile;
  join_body["serverId"] = *server_id;
  core::http::Request join_request = json_post(settings_.join_url, join_body);
  // A redirect could ask for the same POST at another address, and this body carries the access
  // token.
  join_request.follow_redirects = false;
  auto join = co_await http.send(std::move(join_request), token);
  if (!join) co_return failed("mojang join: " + join.error().to_string());
  // Only 204 counts as joined; even a 200 fails here, as "mojang join 200".
  if (join->status != 204) co_return failed("mojang join " + std::to_string(join->status));

  // 3. The rank question.
  OrderedJson question = OrderedJson::object();
  question["username"] = credentials.name;
  // This must be the id used in the join, since it is what links this question to the account
  // proved there.
  question["serverId"] = *server_id;
  question["rank"] = rank;
  core::http::Request rank_request = json_post(settings_.service_base + "/has-rank", question);
  auto answer = co_await http.send(std::move(rank_request), token);
  if (!answer) co_return failed("has-rank: " + answer.error().to_string());
  // Tested before ok(), otherwise a 401 would come out as the plain "has-rank 401".
  if (answer->status == 401) co_return failed("identity not verified by Mojang");
  if (!answer->ok()) co_return failed("has-rank " + std::to_string(answer->status));
  auto answer_body = core::json::parse(answer->body);
  if (!answer_body) co_return failed("has-rank json: " + answer_body.error().message);
  const Json* has = core::json::find(*answer_body, "/has");
  // A missing `has`, or one that is not a boolean, means not held and is no failure: {"has":
  // "true"} gives false.
  co_return has != nullptr && has->is_boolean() && has->get<bool>();
}

core::Task<std::expected<std::vector<std::string>, std::string>> RankChecker::check_managed_ranks(
    store::PlayerCredentials credentials, std::vector<std::string> ranks, core::CancellationToken token) {
  std::vector<std::string> held;
  std::size_t failures = 0;
  for (const auto& rank : ranks) {
    // Credentials are passed by value because each rank repeats the whole exchange with a fresh
    // server id. Four ranks can thus take twelve requests, one after another.
    auto outcome = co_await check_rank(credentials, rank, token);
    if (!outcome) {
      ++failures;
    } else if (*outcome) {
      held.push_back(rank);
    }
  }
  // With three ranks, two failures and one "not held" give an empty list as a success; three
  // failures give the error. The empty() test keeps an empty list, where 0 == 0, from counting as
  // a failure.
  if (!ranks.empty() && failures == ranks.size()) co_return failed(std::string(kAllChecksUnavailable));
  co_return held;
}

core::Task<Json> luckperms_get_rank(StoreState& store, SessionState& connexion, backend::BackendConnection& backend,
                                    RankChecker& checker, core::CancellationToken token) {
  if (auto refusal = backend::require_session_reply(connexion)) co_return std::move(*refusal);

  std::string backend_token;
  std::optional<store::PlayerCredentials> credentials;
  {
    // The block ends the lock before the first co_await: the values are taken out here so the
    // store is not held locked while requests run. A missing token becomes "", and the call below
    // then goes without a bearer.
    auto guard = core::lock_or_recover(store);
    backend_token = store::get_auth_value(*guard, "corv_token").value_or("");
    credentials = store::current_player_credentials(*guard);
  }

  // The managed ranks, on the backend's shared client; the token, when there is one, stays on its origin.
  backend::BackendRequest call;
  if (!backend_token.empty()) call.bearer = std::move(backend_token);
  auto sending = backend.send("/api/discord/managed-ranks", std::move(call), token);
  auto response = co_await std::move(sending);
  if (!response) co_return failure_shape(response.error().to_string());
  std::vector<std::string> managed;
  // A status that is not ok leaves `managed` empty and ends as a success with no ranks, while a
  // transport error or an unreadable body is reported as a failure.
  if (response->ok()) {
    auto body = core::json::parse(response->body);
    if (!body) co_return failure_shape(body.error().message);
    managed = read_rank_list(*body, "ranks");
  }
  // Comes before the account test, so a player without an account still gets an empty list when
  // there is nothing to check.
  if (managed.empty()) co_return ranks_reply({});
  if (!credentials) co_return failure_shape(rejection_text(no_account()));  // the coded text as the error

  auto held = co_await checker.check_managed_ranks(std::move(*credentials), std::move(managed), std::move(token));
  if (!held) co_return failure_shape(held.error());
  co_return ranks_reply(*held);
}

}  // namespace app::ranks
