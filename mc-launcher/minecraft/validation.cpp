#include "mc-launcher/minecraft/validation.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace mcl {
namespace {

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

// A pattern compiled once, in Unicode mode ("\d" is any decimal digit), with '$' matching only at the very
// end of the subject (no final line break).
class CompiledPattern {
 public:
  explicit CompiledPattern(std::string_view pattern) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr));
    if (!code_) std::abort();  // constant patterns: a failure here is a programming error
  }

  bool matches(std::string_view subject) const {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_.get(), nullptr);
    if (!data) return false;
    // Invalid UTF-8 makes pcre2_match return an error code (< 0): no match.
    const int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                               data, nullptr);
    pcre2_match_data_free(data);
    return rc >= 0;
  }

 private:
  std::unique_ptr<pcre2_code, CodeDeleter> code_;
};

const CompiledPattern& memory_value_regex() {
  static const CompiledPattern pattern(kMemoryValuePattern);
  return pattern;
}

const CompiledPattern& instance_name_regex() {
  static const CompiledPattern pattern(kInstanceNamePattern);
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
