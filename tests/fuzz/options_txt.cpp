// The game's options.txt as the launcher reads and edits it: any text as the file. The pack list read from it
// writes back to the same list; the server pack's activation either leaves the file as it was or writes the
// same file with only the pack line changed (the server pack last, once, no older form of it left); the initial
// activation never writes a file that is there; nothing else is left in the instance folder.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs/fs.hpp"
#include "src/upkeep/options_txt.hpp"
#include "tests/fuzz/fuzz_target.hpp"
#include "tests/fuzz/scratch.hpp"

namespace fuzz {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInstance = "inst";
constexpr std::string_view kPackFolder = "nexo-inst-0123456789abcdef0123456789abcdef01234567";

// The lines of `text` that are not pack lines, a last empty line left out.
std::vector<std::string_view> other_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!line.starts_with("resourcePacks:")) out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string read_back(const fs::path& path) {
  auto bytes = core::fs::read_file(path, std::size_t{1} << 26);
  if (!bytes) broken("options.txt cannot be read back");
  return std::move(*bytes);
}

// The instance folder holds options.txt and nothing else.
void check_alone(const fs::path& instance) {
  for (const auto& entry : fs::directory_iterator(instance)) {
    if (entry.path().filename() != "options.txt") broken("a file was left beside options.txt");
  }
}

}  // namespace

void fuzz_one(std::string_view input) {
  (void)scratch_folder();  // made before anything depends on the input (see fuzz_target.hpp)
  const auto list = app::upkeep::parse_resource_packs_option(input);
  if (app::upkeep::parse_resource_packs_option(app::upkeep::resource_packs_line(list)) != list) {
    broken("the pack list does not read back from its line");
  }

  const InputFolder folder("instance");
  const fs::path& instance = folder.path();
  const fs::path options = instance / "options.txt";
  if (std::FILE* file = std::fopen(options.c_str(), "wb")) {
    const bool written = std::fwrite(input.data(), 1, input.size(), file) == input.size();
    if (std::fclose(file) != 0 || !written) return;
  } else {
    return;
  }

  app::upkeep::activate_resource_packs(instance, {{true, "file/forced.zip"}, {false, "file/other"}});
  if (read_back(options) != input) broken("the initial activation wrote over an existing options.txt");

  const auto activated = app::upkeep::activate_server_pack(instance, kInstance, kPackFolder);
  check_alone(instance);
  const std::string after = read_back(options);
  if (!activated) {
    if (activated.error().message.empty()) broken("a failure without a reason");
    if (after != input) broken("a failed activation changed options.txt");
    return;
  }
  if (other_lines(after) != other_lines(input)) broken("the activation changed a line other than the pack line");
  const auto packs = app::upkeep::parse_resource_packs_option(after);
  const std::string entry = "file/" + std::string(kPackFolder);
  if (packs.empty() || packs.back() != entry) broken("the server pack is not last");
  for (std::size_t i = 0; i + 1 < packs.size(); ++i) {
    if (app::upkeep::is_nexo_pack_entry(packs[i], instance, kInstance)) broken("an older server pack entry is left");
  }
  // The other entries keep their order.
  std::vector<std::string> kept = packs;
  kept.pop_back();
  std::vector<std::string> expected = app::upkeep::parse_resource_packs_option(input);
  std::erase_if(expected, [&](const std::string& id) { return app::upkeep::is_nexo_pack_entry(id, instance, kInstance); });
  if (after != input && kept != expected) broken("the activation changed the other packs");
}

}  // namespace fuzz
