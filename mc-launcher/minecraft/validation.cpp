#include "mc-launcher/minecraft/validation.hpp"

#include <string>

#include "core/regex/regex.hpp"

namespace mcl {
namespace {

// The patterns, compiled once, in Unicode mode ("\d" is any decimal digit), with '$' matching only at the very
// end of the subject (no final line break).
const core::Regex& memory_value_regex() {
  static const core::Regex pattern = core::Regex::constant(kMemoryValuePattern, {.dollar_end_only = true});
  return pattern;
}

const core::Regex& instance_name_regex() {
  static const core::Regex pattern = core::Regex::constant(kInstanceNamePattern, {.dollar_end_only = true});
  return pattern;
}

}  // namespace

bool matches_memory_value(std::string_view text) { return memory_value_regex().matches(text); }

bool matches_instance_name(std::string_view text) { return instance_name_regex().matches(text); }

std::expected<void, LauncherError> validate_memory_value(std::string_view text) {
  if (matches_memory_value(text)) return {};
  return std::unexpected(LauncherError::invalid_option("invalid memory value: " + std::string(text)));
}

std::expected<void, LauncherError> validate_instance_name(std::string_view text) {
  if (text != "." && text != ".." && matches_instance_name(text)) return {};
  return std::unexpected(LauncherError::invalid_option("invalid instance name: " + std::string(text)));
}

}  // namespace mcl
