#include "src/shell/access.hpp"

#include <cctype>

#include <spdlog/spdlog.h>

#include "platform/shell/url.hpp"

namespace app::shell {

namespace {

// Longest name written for a refused call; longer ones are cut.
constexpr std::size_t kMaxLoggedName = 80;

// A name from outside, fit for one log line: characters other than letters, digits and "._-:/[]|" become "?",
// and it is cut to kMaxLoggedName characters.
std::string loggable(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, kMaxLoggedName)) {
    const auto u = static_cast<unsigned char>(c);
    const bool plain = u < 0x80 && (std::isalnum(u) != 0 || std::string_view("._-:/[]|").find(c) != std::string_view::npos);
    out.push_back(plain ? c : '?');
  }
  if (text.size() > kMaxLoggedName) out += "...";
  return out;
}

}  // namespace

FrontendAddressCheck check_frontend_address(std::string_view url, const FrontendAdmission& admitted) {
  auto origin = platform::shell::web_origin(url);
  if (!origin) return {FrontendVerdict::Invalid, {}};
  const auto verdict = admitted && admitted(*origin) ? FrontendVerdict::Admitted : FrontendVerdict::NotAdmitted;
  return {verdict, std::move(*origin)};
}

std::optional<std::string> frontend_warning(const FrontendAddressCheck& check, bool from_environment) {
  switch (check.verdict) {
    case FrontendVerdict::Admitted:
      return std::nullopt;
    case FrontendVerdict::NotAdmitted:
      return "[boot] le front end " + check.origin + " n est pas une origine admise : ses commandes seront refusees";
    case FrontendVerdict::Invalid:
      return std::string("[boot] ") +
             (from_environment ? "CORV_FRONTEND_URL" : "l adresse du front end de la build") +
             " n est pas une adresse http(s) valide : page hors ligne";
  }
  return std::nullopt;
}

void RefusedCallLog::note(const platform::shell::CallContext& call) {
  std::string command = loggable(call.command);
  std::string origin = call.origin.origin.empty() ? std::string("(aucune origine)") : loggable(call.origin.origin);
  std::string key = command + " " + origin;
  {
    auto seen = core::lock_or_recover(seen_);
    if (seen->contains(key)) return;
    if (seen->size() >= kMaxEntries) {
      // The empty key (no pair has it) marks that the notice was written.
      if (seen->emplace().second) {
        spdlog::warn("[ipc] trop d appels refuses differents : les suivants ne sont plus journalises");
      }
      return;
    }
    seen->insert(std::move(key));
  }
  spdlog::warn("[ipc] appel refuse : commande {} depuis {} (fenetre {})", command, origin,
               loggable(call.window_label));
}

}  // namespace app::shell
