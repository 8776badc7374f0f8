/*
 * Connects the sign-in functions to the application's modules and commands. start() joins the
 * backend connection, device key, fingerprint sources and clock into one services object, and
 * add_bodies() fills in command bodies, most of which forward to a sign-in function with that
 * object. start() must therefore have run before such a body is called. The bodies hold a plain
 * pointer to the module, which must outlive them. Front tokens are signed with the same device
 * key, fetched from its shared holder.
 */
#include "src/signin/signin_module.hpp"

#include "core/crypto/crypto.hpp"
#include "core/runtime/runtime.hpp"
#include "src/backend/session.hpp"
#include "src/signin/account_commands.hpp"
#include "src/signin/device_commands.hpp"
#include "src/signin/device_key.hpp"

namespace app {

namespace {

using core::json::Json;
using Result = std::expected<Json, CommandError>;

}  // namespace

SigninModule::SigninModule(StoreModule& store, SessionModule& session, BackendModule& backend, SigninOptions options)
    : Module("signin"), store_(store), session_(session), backend_(backend), options_(std::move(options)) {}

// Defined here, where SigninServices is a complete type, as deleting the owned object requires.
SigninModule::~SigninModule() = default;

std::expected<void, std::string> SigninModule::start(Setup& setup) {
  app_ = setup.app;
  auto& keys = signin::device_keys();
  if (setup.data_dir) signin::set_device_key_folder(*setup.data_dir);
  // The seed is sealed like the store's secrets, by the store's protector (there from the next step on).
  keys.set_protector_source([this]() -> std::shared_ptr<const platform::DataProtector> {
    // Looked up at each call instead of captured now, so the source gives null until the store's
    // state exists and the real protector afterwards. The lock is held just long enough to copy
    // the shared pointer.
    const auto& state = store_.shared_state();
    if (!state) return nullptr;
    return core::lock_or_recover(*state)->protector;
  });
  signin::FingerprintSources sources;
  sources.kept_id_folder = setup.data_dir;
  sources.app_id = options_.settings.machine_id_app_id;
  sources.platform = options_.settings.device_platform;
  sources.arch = options_.settings.device_arch;
  core::Clock& clock = setup.clock;
  // The values are given by position, so their order must follow the declaration of
  // SigninServices. `sources` is moved from and has to be complete by this point.
  services_ = std::make_unique<signin::SigninServices>(signin::SigninServices{
      backend_.connection(), keys, std::move(sources), clock, signin::wall_clock_jitter(clock), pending_,
      tasks().token()});
  return {};
}

core::Task<std::expected<backend::RenewedBackendSession, backend::BackendLoginFailure>> SigninModule::backend_login(
    StoreState& store, std::string minecraft_uuid) {
  // Runs the full backend login, then reduces its result to the renewed session or the failure
  // that the return type allows.
  auto login = co_await signin::backend_login_microsoft(*services_, store, std::move(minecraft_uuid));
  co_return signin::renewal_of(std::move(login));
}

void SigninModule::add_bodies(SigninBodies& bodies) {
  bodies.auth_with_microsoft = [this](AppHandle&, StoreState& store,
                                      std::optional<std::string> payload) -> core::Task<Result> {
    // A copy for this call: the build's PKCE setting replaces the flow's own value without
    // changing the module's options.
    auto flow = options_.flow;
    flow.pkce = options_.settings.oauth_pkce;
    // Called from the blocking pool while the store is locked, so it touches the session alone;
    // locking the store here could block for ever.
    signin::MakePending make_pending = [this](std::string_view uuid) {
      backend::set_pending_session(session_.state(), uuid);
    };
    // Passes the module's shared handle and not the reference argument, because the sign-in keeps
    // the application handle across its waits. The token ends the wait at shutdown with the
    // cancelled reply.
    co_return co_await signin::auth_with_microsoft(app_, store, std::move(make_pending), std::move(payload),
                                                   std::move(flow), tasks().token());
  };
  bodies.login_microsoft_account = [this](AppHandle&, Json payload) -> core::Task<Json> {
    // Awaiting here keeps `payload` in this coroutine's frame until the login is done.
    co_return co_await signin::login_microsoft_account(*services_, store_.state(), payload);
  };
  bodies.check_microsoft_account = [this](Json payload) { return signin::check_microsoft_account(*services_, std::move(payload)); };
  bodies.check_username = [this](Json payload) { return signin::check_username(*services_, std::move(payload)); };
  bodies.get_user_microsoft_data = [this](StoreState& store, SessionState& session) -> core::Task<Result> {
    co_return co_await signin::get_user_microsoft_data(*services_, store, session);
  };
  bodies.link_microsoft_account = [this](AppHandle&, Json payload) {
    return signin::link_microsoft_account(*services_, store_.state(), std::move(payload));
  };
  bodies.link_existing_account = [this](AppHandle&, Json payload) {
    return signin::link_existing_account(*services_, store_.state(), std::move(payload));
  };
  bodies.get_rate_limit_info = [this] { return signin::get_rate_limit_info(*services_); };
  // The account's update is saved with the store: on the blocking pool, never on the window's thread.
  bodies.sync_microsoft_account = [](StoreState& store, SessionState& session, Json payload) {
    // The payload moves into the job, but the store and session are captured by reference and must
    // stay alive until it has run.
    return core::run_blocking([&store, &session, payload = std::move(payload)] {
      return signin::sync_microsoft_account(store, session, payload);
    });
  };
  bodies.device_confirm = [this](std::optional<std::string> code) {
    return signin::device_confirm(*services_, std::move(code));
  };
  bodies.device_list = [this](StoreState& store, SessionState& session, std::optional<Json>) {
    return signin::device_list(*services_, store, session);
  };
  bodies.device_revoke = [this](StoreState& store, SessionState& session, std::optional<std::string> device_id) {
    return signin::device_revoke(*services_, store, session, std::move(device_id));
  };
}

// The signer owns its copy of the tag line, so it can be kept after this call returns.
backend::FrontTokenSigner device_key_front_signer(std::string tag_line) {
  return [tag_line = std::move(tag_line)](std::int64_t timestamp, const std::string& nonce) {
    // The key is fetched at each signing, and once for both uses, so the public key sent is the
    // one that matches the signature.
    const auto key = signin::device_keys().get();
    const auto signature = key->signing_key.sign(backend::front_signed_message(tag_line, timestamp, nonce));
    return backend::DeviceSignature{key->public_key, core::crypto::to_hex(signature)};
  };
}

}  // namespace app
