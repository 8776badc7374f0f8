// The JSON reader with its nesting limit and duplicate-key refusal, the writers that must read back to the
// same value, and the token scanner, which must accept what the reader accepts.

#include "core/json/json.hpp"
#include "core/json/scanner.hpp"
#include "tests/fuzz/fuzz_target.hpp"

namespace fuzz {

void fuzz_one(std::string_view input) {
  for (const int depth : {4, core::json::kDefaultMaxDepth}) {
    for (const bool strict : {false, true}) {
      auto parsed = core::json::parse(input, {.max_depth = depth, .reject_duplicate_keys = strict});
      if (!parsed) {
        if (parsed.error().message.empty()) broken("an error without a message");
        continue;
      }
      // What the writers produce reads back to the same value.
      const std::string sorted = core::json::dump_sorted(*parsed);
      auto again = core::json::parse(sorted, {.max_depth = depth + 1});
      if (!again || *again != *parsed) broken("the sorted writer's output does not read back to the value");
      (void)core::json::find(*parsed, "/a/0/b");
      (void)core::json::get_string(*parsed, "/payload");
    }
  }
  // The tree reader stops at a NUL byte; the scanner reads on (and then refuses what follows the value).
  if (input.find('\0') == std::string_view::npos) {
    core::json::Scanner scanner(input);
    const bool scanned = scanner.skip_value(0) && scanner.at_end();
    if (scanned != core::json::parse(input).has_value()) broken("the scanner and the tree reader disagree");
  }
  if (auto ordered = core::json::parse_ordered(input)) {
    auto again = core::json::parse_ordered(core::json::dump_ordered(*ordered));
    if (!again || *again != *ordered) broken("the ordered writer's output does not read back to the value");
  }
}

}  // namespace fuzz
