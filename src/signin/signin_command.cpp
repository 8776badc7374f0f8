/*
 * Carries a sign-in request from the page's client id to a stored account and a JSON reply. The
 * command starts a private runtime where the window wait, the code exchange and the Xbox and
 * Minecraft chain run as one task, whose result comes back through a channel. Failures travel as
 * AuthError values and become replies at the end. Storing comes last, on the blocking pool, once
 * the private runtime is gone.
 */
#include "src/signin/signin_command.hpp"

#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "core/runtime/channel.hpp"
#include "src/game/stored_account.hpp"
#include "src/signin/backend_login.hpp"
#include "src/signin/login_window.hpp"
#include "src/signin/oauth.hpp"
#include "src/store/operations.hpp"
#include "src/store/protected_values.hpp"

namespace app::signin {

namespace {

using core::json::Json;
using Outcome = std::expected<mcl::AuthResponse, mcl::AuthError>;

constexpr std::string_view kCancelledText = "Authentification annulee";
constexpr std::string_view kNoResultText = "echec interne du flux d'authentification Microsoft";
constexpr std::string_view kNoProtectionText = "Chiffrement local indisponible";
// This text and the next are wrapped in an OAuth2 error, so their replies carry an errorType; the
// three above go out without one.
constexpr std::string_view kWindowRefusedText = "impossible d'ouvrir la fenetre de connexion Microsoft";
constexpr std::string_view kRuntimeFailedText = "echec d'initialisation du runtime d'authentification";

// Cancelled falls to the last line just to complete the function, as auth_error_reply answers that
// kind before asking for a type. With no default case, a compiler that checks enum switches can
// point out a kind added later.
std::string_view error_type(mcl::AuthError::Kind kind) {
  switch (kind) {
    case mcl::AuthError::OAuth2: return "oauth2";
    case mcl::AuthError::Network: return "network";
    case mcl::AuthError::Xbl: return "xbl";
    case mcl::AuthError::Xsts: return "xsts";
    case mcl::AuthError::McLogin: return "mcLogin";
    case mcl::AuthError::McStore: return "mcStore";
    case mcl::AuthError::McProfile: return "mcProfile";
    case mcl::AuthError::XboxAccount: return "xboxAccount";
    case mcl::AuthError::Cancelled: break;
  }
  return "oauth2";
}

// Whether secrets can be sealed for the current user now.
bool protection_available(StoreState& store) {
  auto held = core::lock_or_recover(store);
  if (!held->protector) return false;
  // A protector can be present and still fail, so a sample value is sealed and the result must
  // bear one of the two known prefixes.
  auto probe = store::try_protect_value(*held->protector, "probe");
  return probe && probe->size() >= 7 && (probe->starts_with("enc:v2:") || probe->starts_with("enc:v3:"));
}

// Stores the account (updating the first one with the same uuid, byte for byte) and makes its player the
// pending one; the success reply.
Json store_signed_in_account(StoreState& store, const MakePending& make_pending, const mcl::AuthResponse& response,
                             const std::optional<std::string>& client_id_override) {
  Json account = build_stored_microsoft_account(response);
  // The refresh token is bound to the client id that obtained it; null clears the one of an earlier sign-in.
  account["msClientId"] = client_id_override ? Json(*client_id_override) : Json(nullptr);
  // One lock spans the search, the write and the pending player, so no other holder of the lock
  // can add or remove an account between the search and the write.
  auto held = core::lock_or_recover(store);
  std::optional<std::uint32_t> existing;
  for (const auto& stored : held->data.userAccounts) {
    if (stored.uuid && *stored.uuid == response.uuid) {
      existing = stored.id;
      break;
    }
  }
  if (existing) {
    (void)store::update_account(*held, *existing, account);
  } else {
    (void)store::create_account(*held, account);
  }
  // The function may be empty, in which case no player is made pending. It runs with the store
  // locked, so it must not lock the store again.
  if (make_pending) make_pending(response.uuid);
  return Json{{"success", true},
              {"data",
               {{"uuid", response.uuid},
                {"name", response.name},
                {"email", response.email},
                {"profile", mcl::serialize_profile_data(response.profile)},
                {"xboxAccount", mcl::serialize_xbox_account(response.xboxAccount)}}}};
}

// Runs the sign-in on `runtime` and sends its outcome; an exception leaves the channel closed without one.
core::Task<void> run_signin(std::shared_ptr<AppHandle> app, std::string client_id, SigninFlowOptions options,
                            core::CancellationToken cancel, core::Sender<Outcome> result) {
  // The token is used twice: inside, it ends the window wait, which then closes its window; the
  // race here also covers the exchange and the chain, which are given no token.
  auto login = microsoft_login(std::move(app), std::move(client_id), std::move(options), cancel);
  auto outcome = co_await core::race(cancel, std::move(login));
  (void)result.send(outcome ? std::move(*outcome) : Outcome(std::unexpected(mcl::AuthError::cancelled())));
}

// Wraps recv() as a task for the race; none means the channel closed without an outcome.
core::Task<std::optional<Outcome>> receive(core::Receiver<Outcome> receiver) {
  co_return co_await receiver.recv();
}

}  // namespace

Json auth_error_reply(const mcl::AuthError& error) {
  // A cancelled reply has the "cancelled" member in place of an errorType, so the page can tell it
  // from a failure.
  if (error.kind() == mcl::AuthError::Cancelled) {
    return Json{{"success", false}, {"error", std::string(kCancelledText)}, {"cancelled", true}};
  }
  return Json{{"success", false}, {"error", error.display()}, {"errorType", std::string(error_type(error.kind()))}};
}

core::Task<Outcome> microsoft_login(std::shared_ptr<AppHandle> app, std::string client_id, SigninFlowOptions options,
                                    core::CancellationToken cancel) {
  const auto executor = co_await asio::this_coro::executor;
  const mcl::AuthClient client = mcl::new_auth_client(executor, std::move(client_id), std::string(), options.auth);
  // Made anew for this sign-in and kept in the coroutine's frame: the state is needed when the
  // redirect arrives and the verifier at the exchange.
  const AuthorizeExtras extras = new_authorize_extras(options.pkce);
  std::string authorize_url = authorize_url_with_extras(mcl::build_authorize_url(client), extras);

  auto waiting = await_microsoft_code(std::move(app), std::move(authorize_url), client.redirect_uri, extras.state,
                                      cancel);
  auto code = co_await std::move(waiting);
  // Two layers are opened in turn: a refusal to run the opener is an OAuth2 error, a missing code
  // is a cancelled sign-in, and what is left is the code.
  if (!code) co_return std::unexpected(mcl::AuthError(mcl::AuthError::OAuth2, std::string(kWindowRefusedText)));
  if (!*code) co_return std::unexpected(mcl::AuthError::cancelled());

  // The client id and redirect address come from the same client that built the authorize address;
  // the token service expects them to match.
  mcl::Form form{{"client_id", client.client_id},
                 {"code", std::move(**code)},
                 {"grant_type", "authorization_code"},
                 {"redirect_uri", client.redirect_uri}};
  if (extras.code_verifier) form.emplace_back("code_verifier", *extras.code_verifier);
  auto reply = co_await mcl::post_token_form(client, std::move(form));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A reply that arrived can still be a refusal: {"error": "invalid_grant"} becomes an OAuth2
  // error with the text "invalid_grant". A reply without a text "error" goes on to the chain.
  if (const auto error = reply->find("error"); reply->is_object() && error != reply->end() && error->is_string()) {
    co_return std::unexpected(mcl::AuthError(mcl::AuthError::OAuth2, error->get<std::string>()));
  }
  auto account = co_await mcl::xbox_minecraft_login(client, std::move(*reply));
  if (!account) co_return std::unexpected(std::move(account.error().error));
  co_return std::move(*account);
}

core::Task<Json> auth_with_microsoft(std::shared_ptr<AppHandle> app, StoreState& store, MakePending make_pending,
                                     std::optional<std::string> payload, SigninFlowOptions options,
                                     core::CancellationToken cancel) {
  // Checked before a thread or window exists. The result has three cases: an error for a malformed
  // id, none for an absent or blank one, which leaves the choice to the settings, or the page's
  // own id.
  auto override = client_id_override(payload);
  if (!override) co_return auth_error_reply(mcl::AuthError(mcl::AuthError::OAuth2, std::string(override.error())));
  std::string client_id = mcl::microsoft_client_id(
      *override ? std::optional<std::string_view>(**override) : std::nullopt, options.auth.settings);

  // The sign-in runs on a thread of its own; this task only awaits its one outcome.
  auto runtime = std::make_unique<core::PrivateRuntime>("corv-signin");
  if (!runtime->started()) {
    co_return auth_error_reply(mcl::AuthError(mcl::AuthError::OAuth2, std::string(kRuntimeFailedText)));
  }
  auto [sender, receiver] = core::make_channel<Outcome>();
  // The task owns the sender, so an exception that ends it also closes the channel. The detached
  // token discards that exception, which leaves the closed channel as the sign of failure.
  asio::co_spawn(runtime->executor(), run_signin(app, std::move(client_id), std::move(options), cancel, std::move(sender)),
                 asio::detached);
  auto waiting = receive(std::move(receiver));
  // An empty outer optional means the token won the race; an empty inner one means the channel
  // closed without an outcome.
  std::optional<std::optional<Outcome>> received = co_await core::race(cancel, std::move(waiting));
  runtime.reset();  // its work is done (or cancelled): stop and join its thread

  if (!received) co_return auth_error_reply(mcl::AuthError::cancelled());
  if (!*received) co_return failure_text(std::string(kNoResultText));
  Outcome& outcome = **received;
  if (!outcome) co_return auth_error_reply(outcome.error());

  // The job refers to the store, which must outlive it, and takes its own copy of the override so
  // that the stored account records the id used.
  auto finish = [&store, make_pending = std::move(make_pending), response = std::move(*outcome),
                 used = *override]() -> Json {
    if (!protection_available(store)) return failure_text(std::string(kNoProtectionText));
    return store_signed_in_account(store, make_pending, response, used);
  };
  co_return co_await core::run_blocking(std::move(finish));
}

}  // namespace app::signin
