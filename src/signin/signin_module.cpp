#include "src/signin/signin_module.hpp"

namespace app {

SigninModule::SigninModule() : Module("signin") {}

std::expected<void, std::string> SigninModule::start(Setup&) { return {}; }

void SigninModule::add_bodies(SigninBodies&) {}

}  // namespace app
