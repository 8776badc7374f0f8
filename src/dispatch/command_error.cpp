/*
 * Builds the coded failures that command bodies return and writes a failure in one of two forms, a
 * rejection string or a JSON object. The codes and texts are fixed, except in maintenance, which
 * takes its message from the caller. Both writers treat an empty code as no code.
 */
#include "src/dispatch/command_error.hpp"

#include <utility>

namespace app {

CommandError session_required() {
  return CommandError{std::string(kSessionRequiredCode),
                      "Authentification Microsoft requise - reconnectez-vous avec Microsoft"};
}

CommandError no_account_for_launch() {
  return CommandError{"NO_ACCOUNT", "Aucun compte Microsoft connecte - veuillez vous connecter avec Microsoft"};
}

CommandError no_account() {
  // The two escapes are the UTF-8 bytes of "é". A hex escape swallows following hex digits, so the
  // space after it matters.
  return CommandError{"NO_ACCOUNT", "Aucun compte Microsoft connect\xC3\xA9 - veuillez vous connecter avec Microsoft"};
}

CommandError refresh_token_invalid() {
  return CommandError{"REFRESH_TOKEN_INVALID",
                      "Token de rafraichissement invalide - veuillez vous reconnecter avec Microsoft"};
}

CommandError refresh_error() {
  return CommandError{"REFRESH_ERROR", "Erreur lors du rafraichissement - veuillez vous reconnecter avec Microsoft"};
}

CommandError too_many_microsoft_requests() {
  return CommandError{"TOO_MANY_REQUESTS",
                      "Trop de requêtes Microsoft. Veuillez patienter quelques minutes avant de réessayer."};
}

CommandError not_whitelisted() {
  return CommandError{"NOT_WHITELISTED", "Vous n'\xC3\xAAtes pas sur la whitelist de cette instance."};
}

CommandError maintenance(std::string message) { return CommandError{"MAINTENANCE", std::move(message)}; }

// The message is not escaped and may hold bars itself, so the code ends at the first bar, as in
// "MAINTENANCE|a|b".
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
