/*
 * Plays the HTTP services of a Microsoft, Xbox and Minecraft sign-in on one local server. Every
 * GET and POST goes through handle(), which logs the request, finds its route and picks a reply: a
 * queued one first, then the standing one, and default_reply(), built from the configured
 * identity, for a route without a script. send() then applies the reply's delay or stall. mutex_
 * guards the log, the scripts, the textures and the release state shared by tests and worker
 * threads, and released_ wakes the workers that wait in send().
 */
#include "tests/support/fake_microsoft_services.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <span>

#include "core/crypto/crypto.hpp"

namespace testsupport {
namespace {

using Json = nlohmann::json;

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has. The casts are needed since tolower() is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// First value of `name` in an application/x-www-form-urlencoded text, decoded ("+" is a blank).
std::optional<std::string> param_of(std::string_view text, std::string_view name) {
  std::size_t start = 0;
  // For "a=1&b=2" the pairs start at 0 and 4; the last one ends at 7, which moves start to 8, past
  // the size, and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view pair = text.substr(start, end - start);
    const std::size_t eq = pair.find('=');
    // Without "=" eq is npos, so the whole pair is the key, and the value returned is empty rather
    // than nullopt.
    const std::string key = httplib::detail::decode_url(std::string(pair.substr(0, eq)), true);
    if (key == name) {
      return eq == std::string_view::npos ? std::string()
                                          : httplib::detail::decode_url(std::string(pair.substr(eq + 1)), true);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// Headers the server library adds to what the client sent.
bool added_by_server(std::string_view name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

std::string base64url(std::string_view text) {
  return core::crypto::base64url_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

FakeMicrosoftServices::Reply json_reply(const Json& body, int status = 200) {
  return FakeMicrosoftServices::Reply{.status = status, .body = body.dump()};
}

}  // namespace

// Header names are compared without regard to case, so a test need not know how the client spelled
// them.
std::optional<std::string> FakeMicrosoftServices::Recorded::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::size_t FakeMicrosoftServices::Recorded::header_count(std::string_view name) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }));
}

std::optional<std::string> FakeMicrosoftServices::Recorded::query_param(std::string_view name) const {
  return param_of(query, name);
}

// Reads the body as a form whatever its Content-Type says.
std::optional<std::string> FakeMicrosoftServices::Recorded::form_param(std::string_view name) const {
  return param_of(body, name);
}

// Text that is not JSON gives null instead of throwing, so a test cannot tell it from a body that
// is the JSON null.
Json FakeMicrosoftServices::Recorded::json_body() const {
  Json value = Json::parse(body, nullptr, false);
  return value.is_discarded() ? Json() : value;
}

FakeMicrosoftServices::FakeMicrosoftServices() : FakeMicrosoftServices(Options{}) {}

FakeMicrosoftServices::FakeMicrosoftServices(Options options) : options_(std::move(options)) {
  auto& server = server_.server();
  server.set_tcp_nodelay(true);
  // Stalled replies each keep a worker.
  server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // One handler takes every path and route_of() does the routing, so requests to unknown paths
  // reach the log too. It captures this, so the server must be stopped before the object goes
  // away.
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  server.Get(R"(/.*)", handler);
  server.Post(R"(/.*)", handler);
}

FakeMicrosoftServices::~FakeMicrosoftServices() { stop(); }

bool FakeMicrosoftServices::start() { return server_.start(); }

void FakeMicrosoftServices::stop() {
  {
    // Waiting workers must be let go before server_.stop(), which joins them: a stalled reply
    // would otherwise block it forever. The flag is set under the mutex so that a worker about to
    // wait cannot miss it.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  released_.notify_all();
  server_.stop();
}

std::string FakeMicrosoftServices::base_url() const { return server_.base_url(); }

void FakeMicrosoftServices::set_reply(Route route, Reply reply) {
  std::lock_guard lock(mutex_);
  scripts_[route].standing = std::move(reply);
}

// Queued replies are used once each, in order, ahead of the standing one: with A standing and B
// queued, the next request gets B and the one after it A.
void FakeMicrosoftServices::queue_reply(Route route, Reply reply) {
  std::lock_guard lock(mutex_);
  scripts_[route].once.push_back(std::move(reply));
}

// Drops the queued and the standing replies together; for Authorize also the error, which is kept
// apart from the scripts.
void FakeMicrosoftServices::reset(Route route) {
  std::lock_guard lock(mutex_);
  scripts_.erase(route);
  if (route == Route::Authorize) authorize_error_.reset();
}

// Changes only what default_reply() puts in the redirect, so a scripted Authorize reply takes
// precedence over it.
void FakeMicrosoftServices::set_authorize_error(std::string error, std::string description) {
  std::lock_guard lock(mutex_);
  authorize_error_ = std::make_pair(std::move(error), std::move(description));
}

void FakeMicrosoftServices::set_texture(const std::string& name, std::string bytes) {
  std::lock_guard lock(mutex_);
  textures_[name] = std::move(bytes);
}

// The eight-byte PNG signature followed by the name: each name gets its own bytes, but the result
// is no decodable image.
std::string FakeMicrosoftServices::default_texture(std::string_view name) {
  return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(name);
}

// The port is known only once the server has started, so ask for addresses, and for
// default_profile(), which contains some, after start().
std::string FakeMicrosoftServices::texture_url(std::string_view name) const {
  return base_url() + "/textures/" + std::string(name);
}

void FakeMicrosoftServices::release_stalled() {
  {
    std::lock_guard lock(mutex_);
    // Counting up frees the replies stalled so far and no later ones: a reply that noted 0 goes on
    // when this becomes 1, while the next one notes 1 and waits for 2.
    ++release_generation_;
  }
  released_.notify_all();
}

// Has the three-part shape of a JWT, but the last part is a constant that does not depend on the
// claims, so it does not pass a signature check.
std::string FakeMicrosoftServices::make_id_token(const Json& claims) {
  const Json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  return base64url(header.dump()) + "." + base64url(claims.dump()) + ".c2lnbmF0dXJl";
}

Json FakeMicrosoftServices::default_token_reply() const {
  const Identity& id = options_.identity;
  return Json{{"token_type", "bearer"},
              {"expires_in", 3600},
              {"scope", "XboxLive.signin offline_access openid email"},
              {"access_token", id.microsoft_access_token},
              {"refresh_token", id.microsoft_refresh_token},
              {"id_token", make_id_token(id.id_token_claims)}};
}

Json FakeMicrosoftServices::default_profile() const {
  const Identity& id = options_.identity;
  return Json{
      {"id", id.profile_id},
      {"name", id.profile_name},
      {"skins", Json::array({Json{
                    {"id", "skin-1"}, {"state", "ACTIVE"}, {"url", texture_url("skin-1")}, {"variant", "CLASSIC"}}})},
      {"capes",
       Json::array({Json{{"id", "cape-1"}, {"state", "ACTIVE"}, {"url", texture_url("cape-1")}, {"alias", "Fake"}}})}};
}

std::vector<FakeMicrosoftServices::Recorded> FakeMicrosoftServices::requests() const {
  std::lock_guard lock(mutex_);
  std::vector<Recorded> out;
  for (const auto& [route, recorded] : log_) out.push_back(recorded);
  return out;
}

std::vector<FakeMicrosoftServices::Recorded> FakeMicrosoftServices::requests(Route route) const {
  std::lock_guard lock(mutex_);
  std::vector<Recorded> out;
  for (const auto& [r, recorded] : log_) {
    // Requests without a route hold nullopt, which equals no route; only the overload without a
    // parameter returns them.
    if (r == route) out.push_back(recorded);
  }
  return out;
}

std::size_t FakeMicrosoftServices::count(Route route) const { return requests(route).size(); }

void FakeMicrosoftServices::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

std::optional<FakeMicrosoftServices::Route> FakeMicrosoftServices::route_of(const httplib::Request& req) const {
  const std::string& p = req.path;
  if (req.method == "GET") {
    if (p == "/oauth20_authorize.srf") return Route::Authorize;
    if (p == "/entitlements/license") return Route::Entitlements;
    if (p == "/minecraft/profile") return Route::Profile;
    // "/textures/" is 10 characters long, so a path with no name after it is not a texture.
    // default_reply() cuts at the same place: "/textures/skin-1" gives "skin-1".
    if (p.starts_with("/textures/") && p.size() > 10) return Route::Texture;
    return std::nullopt;
  }
  if (req.method != "POST") return std::nullopt;
  if (p == "/oauth20_token.srf") return Route::Token;
  if (p == "/user/authenticate") return Route::UserAuthenticate;
  if (p == "/authentication/login_with_xbox") return Route::MinecraftLogin;
  // Both XSTS calls use one path, so the relying party in the JSON body decides. A body that is
  // not JSON, or names another party, gets no route and so a 404.
  if (p == "/xsts/authorize") {
    const Json body = Json::parse(req.body, nullptr, false);
    if (body.is_object() && body.contains("RelyingParty") && body["RelyingParty"].is_string()) {
      const auto& party = body["RelyingParty"].get_ref<const std::string&>();
      if (party == options_.minecraft_relying_party) return Route::XstsMinecraft;
      if (party == options_.xbox_live_relying_party) return Route::XstsXbox;
    }
  }
  return std::nullopt;
}

FakeMicrosoftServices::Reply FakeMicrosoftServices::default_reply(Route route, const httplib::Request& req) const {
  const Identity& id = options_.identity;
  switch (route) {
    case Route::Authorize: {
      if (!req.has_param("redirect_uri")) return json_reply({{"error", "invalid_request"}}, 400);
      const std::string redirect = req.get_param_value("redirect_uri");
      // The redirect address may already have a query: "/cb" becomes "/cb?code=...", and "/cb?x=1"
      // becomes "/cb?x=1&code=...".
      std::string location = redirect + (redirect.find('?') == std::string::npos ? "?" : "&");
      if (authorize_error_) {
        location += "error=" + httplib::detail::encode_query_param(authorize_error_->first);
        if (!authorize_error_->second.empty()) {
          location += "&error_description=" + httplib::detail::encode_query_param(authorize_error_->second);
        }
      } else {
        location += "code=" + httplib::detail::encode_query_param(id.authorize_code);
      }
      // The state goes back with an error as well as with a code, so the client can match either
      // to its request.
      if (req.has_param("state"))
        location += "&state=" + httplib::detail::encode_query_param(req.get_param_value("state"));
      if (options_.authorize_by_click) {
        // The address goes into a quoted href attribute, where a raw quote would end it and a raw
        // ampersand could be read as an entity; the browser turns both back.
        std::string escaped;
        for (const char c : location) escaped += c == '&' ? std::string("&amp;") : c == '"' ? std::string("&quot;")
                                                                                             : std::string(1, c);
        return Reply{.status = 200,
                     .body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Connexion</title></head>"
                             "<body><h1>Compte de test</h1><p>" + id.profile_name + " (" +
                             id.id_token_claims.value("email", std::string()) + ")</p><a id=\"signin\" href=\"" +
                             escaped + "\">Se connecter</a></body></html>",
                     .content_type = "text/html; charset=utf-8"};
      }
      return Reply{.status = 302, .body = "", .content_type = "text/html", .headers = {{"Location", location}}};
    }
    case Route::Token: {
      // A missing grant_type is nullopt, which differs from both names and is refused as well.
      // Both accepted grants get the same tokens.
      const auto grant = param_of(req.body, "grant_type");
      if (grant != "authorization_code" && grant != "refresh_token") {
        return json_reply({{"error", "unsupported_grant_type"}}, 400);
      }
      return json_reply(default_token_reply());
    }
    case Route::UserAuthenticate:
      return json_reply({{"IssueInstant", "2025-01-01T00:00:00.0000000Z"},
                         {"NotAfter", "2025-01-15T00:00:00.0000000Z"},
                         {"Token", id.user_token},
                         {"DisplayClaims", {{"xui", Json::array({Json{{"uhs", id.user_hash}}})}}}});
    case Route::XstsMinecraft:
      return json_reply({{"Token", id.xsts_minecraft_token},
                         {"DisplayClaims", {{"xui", Json::array({Json{{"uhs", id.user_hash}}})}}}});
    // Same shape as the Minecraft answer, with the player's id, gamertag and age group added to
    // the claims.
    case Route::XstsXbox:
      return json_reply(
          {{"Token", id.xsts_xbox_token},
           {"DisplayClaims",
            {{"xui", Json::array({Json{
                         {"uhs", id.user_hash}, {"xid", id.xuid}, {"gtg", id.gamertag}, {"agg", id.age_group}}})}}}});
    case Route::MinecraftLogin:
      return json_reply({{"username", "fake-login-id"},
                         {"roles", Json::array()},
                         {"access_token", id.minecraft_access_token},
                         {"token_type", "Bearer"},
                         {"expires_in", id.expires_in}});
    case Route::Entitlements:
      return json_reply({{"items", Json::array({Json{{"name", "product_minecraft"}, {"signature", "sig"}},
                                                Json{{"name", "game_minecraft"}, {"signature", "sig"}}})},
                         {"signature", "sig"},
                         {"keyId", "1"}});
    case Route::Profile: return json_reply(default_profile());
    case Route::Texture: {
      const std::string name = req.path.substr(10);
      // Takes the mutex itself, which is why handle() calls default_reply() only after releasing
      // it.
      std::lock_guard lock(mutex_);
      const auto it = textures_.find(name);
      return Reply{.status = 200,
                   .body = it != textures_.end() ? it->second : default_texture(name),
                   .content_type = "image/png"};
    }
  }
  return json_reply({{"error", "not_found"}}, 404);
}

void FakeMicrosoftServices::handle(const httplib::Request& req, httplib::Response& res) {
  Recorded recorded;
  recorded.method = req.method;
  recorded.path = req.path;
  // The query is cut from the raw target and kept still encoded; query_param() decodes it on
  // reading.
  if (const std::size_t q = req.target.find('?'); q != std::string::npos) recorded.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    if (!added_by_server(name)) recorded.headers.emplace(name, value);
  }
  recorded.body = req.body;
  const std::optional<Route> route = route_of(req);

  std::optional<Reply> scripted;
  std::size_t index = 0;
  {
    std::lock_guard lock(mutex_);
    // Index and entry are taken under one lock, so the index is this request's own even when
    // workers log at the same time. Logging comes before the reply, so a test can see a request
    // that is still delayed.
    index = log_.size();
    log_.emplace_back(route, std::move(recorded));
    if (route) {
      if (auto it = scripts_.find(*route); it != scripts_.end()) {
        if (!it->second.once.empty()) {
          scripted = std::move(it->second.once.front());
          it->second.once.pop_front();
        } else {
          scripted = it->second.standing;
        }
      }
    }
  }
  if (!route) {
    send(json_reply({{"error", "not_found"}}, 404), index, res);
    return;
  }
  send(scripted ? std::move(*scripted) : default_reply(*route, req), index, res);
}

void FakeMicrosoftServices::send(const Reply& reply, std::size_t log_index, httplib::Response& res) {
  std::size_t generation = 0;
  {
    std::unique_lock lock(mutex_);
    // Noted before the delay, so a release_stalled() call that comes during the delay also frees
    // the stall that follows it.
    generation = release_generation_;
    if (reply.delay.count() > 0) {
      // Only closing_ cuts the delay short; a release_stalled() call wakes this wait, but it goes
      // back to sleep for the time left. The mutex is free meanwhile, so other requests are
      // served.
      released_.wait_for(lock, reply.delay, [&] { return closing_; });
    }
    // The log may have been cleared during the delay, hence the check. The mark is set before the
    // response is written out.
    if (log_index < log_.size()) log_[log_index].second.answered = true;
  }
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  // The provider below runs after this function has returned and the reply is gone, so it shares
  // ownership of its own copy.
  auto body = std::make_shared<const std::string>(reply.body);
  if (!reply.stall_body) {
    res.set_content(*body, reply.content_type);
    return;
  }
  res.set_content_provider(body->size(), reply.content_type,
                           [this, body, generation](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             // The full size is announced but only half is sent: of 10 bytes the
                             // client gets 5, then silence. A one-byte body has a half of 0 and
                             // stalls before any body byte.
                             const std::size_t half = body->size() / 2;
                             if (offset < half) {
                               sink.write(body->data() + offset, std::min(length, half - offset));
                               return true;
                             }
                             std::unique_lock lock(mutex_);
                             released_.wait(lock, [&] { return closing_ || release_generation_ != generation; });
                             // Returning false makes the server library give up the response, so
                             // the client sees the connection end short of the announced length.
                             return false;
                           });
}

}  // namespace testsupport
