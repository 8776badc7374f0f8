#pragma once
// Redaction: the last guard before a perf report leaves the machine. Every free text a report takes from perf
// sessions, spans and the log goes through five rules, in this order, each over the result of the one before:
//   1. an authorisation scheme word ("Bearer", "Basic", "Token", any case, as a whole word) followed by white
//      space and a credential: the word as written, one blank and "[REDACTED]";
//   2. a JSON web token ("eyJ" and three dot-separated base64url parts): "[REDACTED]";
//   3. a run of 32 or more letters, digits, "+" or "_" with up to two "=" after it: "[REDACTED]";
//   4. the home folder (and its form with forward slashes): "~";
//   5. the user's name as a whole word, any case (names of three bytes or more): "[user]".
// Patterns are compiled once per process (Unicode word boundaries, white space and case folding).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/json.hpp"
#include "core/regex/regex.hpp"

namespace app::perf {

struct RedactionContext {
  std::vector<std::string> home_paths;     // the home folder, then its form with forward slashes when different
  std::optional<core::Regex> user_pattern;  // the user's name as a whole word
};

// Reads one environment variable: nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);

// The home folder from "USERPROFILE", else "HOME"; the user's name from "USERNAME", else "USER". A variable that
// is not valid UTF-8 counts as unset; an empty one as no value (and does not lead to the next one).
RedactionContext build_redaction_context(const EnvLookup& env = process_environment);

// The five rules. A text that is not valid UTF-8 is first made valid (each bad sequence becomes U+FFFD).
std::string redact_text(const RedactionContext& context, std::string_view text);

// A value nested deeper than this many arrays or objects below the top is not walked into: it becomes
// "[REDACTED]" whole, whatever it holds.
inline constexpr std::uint32_t kMaxRedactionDepth = 32;

// Every string inside `value` through redact_text; keys stay as they are. `depth`: how deep `value` itself is.
void redact_json_value(const RedactionContext& context, core::json::Json& value, std::uint32_t depth = 0);

// The steps on single files ("hash", "download", "extract", "copy" or "verify", exactly one white-space
// character, then something else): full reports leave them out.
bool is_file_step_name(std::string_view name);

}  // namespace app::perf
