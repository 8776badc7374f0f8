/*
 * Tries the source files in order, normalising each text before testing it, since the test matches
 * lower-case text without surrounding blanks.
 */
#include "platform/machine_id/machine_id.hpp"

#include <algorithm>
#include <cctype>

#include "platform/files/files.hpp"

namespace platform {

namespace {

// A longer file makes read_file fail with EFBIG, so that source is passed over, never truncated.
constexpr std::size_t kIdFileLimit = 4096;

std::string trimmed_lower(std::string_view text) {
  // The cast keeps bytes above 0x7F from reaching isspace as negative values, which is undefined.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

bool is_usable_machine_id(std::string_view id) {
  if (id.empty() || id == "uninitialized") return false;
  // Dashes count as zeros, so "0000-00" is refused while "0000-01" passes.
  return !std::all_of(id.begin(), id.end(), [](char c) { return c == '0' || c == '-'; });
}

std::optional<std::string> read_system_machine_id(const MachineIdSources& sources) {
  for (const auto& file : sources.files) {
    auto content = read_file(file, kIdFileLimit);
    if (!content) continue;
    std::string id = trimmed_lower(*content);
    if (is_usable_machine_id(id)) return id;
  }
  return std::nullopt;
}

}  // namespace platform
