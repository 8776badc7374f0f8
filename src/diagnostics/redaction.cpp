/*
 * Removes credentials, long tokens, the home folder and the user's name from text, and walks JSON
 * values to do the same to their strings. The context with the home paths and the name pattern is
 * built once from the environment and then only read. The fixed patterns are compiled on first use
 * and shared by all calls. The order of the replacements in redact_text matters, as each works on
 * the result of the one before.
 */
#include "src/diagnostics/redaction.hpp"

#include <cstdlib>
#include <utility>

#include "core/text/text.hpp"
#include "core/text/utf8.hpp"

namespace app::perf {

namespace {

constexpr std::string_view kRedacted = "[REDACTED]";

// The scheme is captured so that it can be kept: "Bearer abc.def" becomes "Bearer [REDACTED]".
const core::Regex& credential_pattern() {
  static const core::Regex pattern =
      core::Regex::constant(R"((?i)\b(?P<scheme>Bearer|Basic|Token)\s+[A-Za-z0-9._~+/=\-]+)");
  return pattern;
}

// Three parts joined by dots, the first starting with "eyJ", the Base64 form of an opening brace
// and quote.
const core::Regex& jwt_pattern() {
  static const core::Regex pattern = core::Regex::constant(R"(eyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+)");
  return pattern;
}

// Hyphens and dots end a run, so a hyphenated UUID stays, while a 64-digit hex digest is replaced.
const core::Regex& long_token_pattern() {
  static const core::Regex pattern = core::Regex::constant(R"([A-Za-z0-9+_]{32,}={0,2})");
  return pattern;
}

// Anchored and case-sensitive: "download a.jar" matches, "downloading a.jar" and a bare "download"
// do not.
const core::Regex& file_step_pattern() {
  static const core::Regex pattern = core::Regex::constant(R"(^(hash|download|extract|copy|verify)\s\S)");
  return pattern;
}

// The variable's value when it is set, valid UTF-8 and not empty. `set` tells whether it was there at all as a
// usable text (an empty one is, and stops the search for a fallback).
struct EnvValue {
  bool set = false;
  std::string value;
};

EnvValue read_variable(const EnvLookup& env, const char* name) {
  auto value = env(name);
  // A value that is not valid UTF-8 counts as unset, so the fallback variable is tried.
  if (!value || !core::text::is_valid_utf8(*value)) return {};
  return {true, std::move(*value)};
}

// The first of the two variables that is set; empty when the one found is empty or neither is.
std::string first_of(const EnvLookup& env, const char* name, const char* fallback) {
  EnvValue found = read_variable(env, name);
  if (!found.set) found = read_variable(env, fallback);
  return std::move(found.value);
}

}  // namespace

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

RedactionContext build_redaction_context(const EnvLookup& env) {
  RedactionContext context;
  const std::string home = first_of(env, "USERPROFILE", "HOME");
  if (!home.empty()) {
    context.home_paths.push_back(home);
    // Paths may be written with either slash, so a home of C:\Users\me is also looked for as
    // C:/Users/me.
    std::string forward = core::text::replace_all(home, "\\", "/");
    if (forward != home) context.home_paths.push_back(std::move(forward));
  }
  const std::string user = first_of(env, "USERNAME", "USER");
  // Names under three bytes are skipped, since they would match too many ordinary words.
  if (user.size() >= 3) {
    // Escaping makes a name such as "j.doe" match its dot literally, and the word boundaries leave
    // longer words that contain the name alone.
    auto pattern = core::Regex::compile("(?i)\\b" + core::regex_escape(user) + "\\b");
    if (pattern) context.user_pattern = std::move(*pattern);
  }
  return context;
}

std::string redact_text(const RedactionContext& context, std::string_view text) {
  std::string out = core::text::is_valid_utf8(text) ? std::string(text) : core::text::to_utf8_lossy(text);
  out = credential_pattern().replace_all(out, [](const core::RegexMatch& match) {
    return std::string(match.group("scheme")) + " " + std::string(kRedacted);
  });
  out = jwt_pattern().replace_all(out, kRedacted);
  out = long_token_pattern().replace_all(out, kRedacted);
  // The home paths go before the user's name. They usually contain it, and once it had become
  // "[user]" the path would no longer match.
  for (const auto& home : context.home_paths) out = core::text::replace_all(std::move(out), home, "~");
  if (context.user_pattern) out = context.user_pattern->replace_all(out, "[user]");
  return out;
}

void redact_json_value(const RedactionContext& context, core::json::Json& value, std::uint32_t depth) {
  // Bounds the recursion: whatever lies deeper, even a number or a whole object, is replaced by
  // the marker unseen.
  if (depth > kMaxRedactionDepth) {
    value = std::string(kRedacted);
    return;
  }
  if (value.is_string()) {
    value = redact_text(context, value.get_ref<const std::string&>());
  } else if (value.is_array() || value.is_object()) {
    // For an object this visits the values, so its keys stay as they are.
    for (auto& element : value) redact_json_value(context, element, depth + 1);
  }
}

bool is_file_step_name(std::string_view name) { return file_step_pattern().matches(name); }

}  // namespace app::perf
