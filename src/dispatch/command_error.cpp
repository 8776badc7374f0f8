#include "src/dispatch/command_error.hpp"

namespace app {

CommandError session_required() {
  return CommandError{std::string(kSessionRequiredCode),
                      "Authentification Microsoft requise - reconnectez-vous avec Microsoft"};
}

std::string rejection_text(const CommandError& error) {
  if (error.code.empty()) return error.message;
  return error.code + "|" + error.message;
}

core::json::Json failure_reply(const CommandError& error) {
  core::json::Json reply{{"success", false}, {"error", error.message}};
  if (!error.code.empty()) reply["code"] = error.code;
  return reply;
}

}  // namespace app
