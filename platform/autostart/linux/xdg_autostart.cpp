/*
 * Manages a login start-up entry as a desktop file: it builds the text, writes it, reads it back
 * to judge whether it is active, and deletes it. XdgAutostart keeps only the options and works out
 * the path anew on each call, so the file on disk is the sole record of the state. Text passes
 * through check_text before it is escaped, because the escaping functions rely on control
 * characters having been refused. Failures travel up as readable strings.
 */
#include <cstdint>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/files/files.hpp"
#include "platform/autostart/autostart.hpp"
#include "platform/autostart/xdg_dirs.hpp"

namespace platform::autostart {

namespace {

namespace fs = std::filesystem;

// Well-formed UTF-8 without overlong forms, surrogates or code points past U+10FFFF.
bool is_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t code = 0;
    if ((c & 0xE0) == 0xC0) {
      length = 2;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      code = c & 0x07;
    } else {
      // A continuation byte (0x80 to 0xBF) in lead position, or a lead byte from 0xF8 up, ends
      // here.
      return false;
    }
    // A sequence cut off by the end of the text is refused before the loop below could read past
    // it.
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // The smallest code point that needs this length; anything lower is an overlong form. E2 82 AC
    // gives 0x20AC, which is at least 0x800 and passes, while C0 80 gives 0, below 0x80, and is
    // refused.
    const std::uint32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

bool has_control(std::string_view text) {
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20, so
    // without the cast non-ASCII text would be refused.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

std::expected<void, std::string> check_text(std::string_view what, std::string_view text) {
  if (!is_utf8(text)) return std::unexpected(std::string(what) + " is not UTF-8");
  // A line break let through here would end the value early and start a new line of the entry.
  if (has_control(text)) return std::unexpected(std::string(what) + " holds a control character");
  return {};
}

// The entry format's own escapes for a string value; control characters were refused before.
std::string escape_string_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\\') out += "\\\\";
    else out.push_back(c);
  }
  // A leading space would be dropped by readers.
  if (!out.empty() && out.front() == ' ') out.replace(0, 1, "\\s");
  return out;
}

// Characters that force an argument into quotes. The percent sign is not among them, since it is
// doubled whether or not there are quotes: 100% becomes 100%%.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// Applies the quoting rule of Exec arguments and the "%%" rule, before the string escapes.
std::string quote_argument(std::string_view argument) {
  // An empty argument must be written as a pair of quotes, or it would vanish between two spaces
  // and shift the arguments after it.
  const bool needs_quotes = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (needs_quotes) out.push_back('"');
  for (const char c : argument) {
    // Inside quotes just these four characters take a backslash; the other reserved ones are
    // covered by the quotes themselves.
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  if (needs_quotes) out.push_back('"');
  return out;
}

struct EntryState {
  bool hidden = false;
  bool gnome_disabled = false;
};

// The carriage return is stripped at the end only, so a file with CRLF line ends still matches the
// group header and the values compared below.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// Reads the two keys through which desktops switch an entry off without removing it.
EntryState read_entry_state(std::string_view text) {
  EntryState state;
  bool in_main_group = false;
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    const std::string t = trim(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.front() == '[') {
      // Each group header sets this afresh, so keys in later groups, such as desktop actions, do
      // not affect the result.
      in_main_group = t == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = t.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = trim(std::string_view(t).substr(0, eq));
    const std::string value = trim(std::string_view(t).substr(eq + 1));
    // The comparison is exact, and a repeated key overwrites the earlier result: Hidden=true
    // followed by Hidden=false leaves the entry not hidden.
    if (key == "Hidden") state.hidden = value == "true";
    if (key == "X-GNOME-Autostart-enabled") state.gnome_disabled = value == "false";
  }
  return state;
}

class XdgAutostart final : public LoginStart {
 public:
  explicit XdgAutostart(XdgAutostartOptions options) : options_(std::move(options)) {}

  std::expected<bool, std::string> is_enabled() override {
    auto path = autostart_entry_path(options_);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    const auto status = fs::status(*path, ec);
    // A missing file is the ordinary "not registered" answer, given by the exists test below;
    // other errors are reported rather than read as disabled.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected("the start-up entry cannot be looked at: " + ec.message());
    }
    if (!fs::exists(status)) return false;
    auto text = platform::read_file(*path);
    if (!text) return std::unexpected("the start-up entry cannot be read: " + text.error().message());
    const auto state = read_entry_state(*text);
    return !state.hidden && !state.gnome_disabled;
  }

  std::expected<void, std::string> enable() override {
    auto path = autostart_entry_path(options_);
    if (!path) return std::unexpected(path.error());
    // Path and text are both settled before the disk is touched, so bad options leave neither a
    // new folder nor a changed entry.
    auto text = desktop_entry_text(options_);
    if (!text) return std::unexpected(text.error());
    std::error_code ec;
    fs::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected("the autostart folder cannot be created: " + ec.message());
    constexpr auto kMode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read;
    // The whole text is replaced, so a Hidden=true or a GNOME switch-off in an earlier entry is
    // lost and is_enabled() then answers true.
    if (auto written = platform::atomic_replace(*path, *text, std::nullopt, kMode); !written) {
      return std::unexpected("the start-up entry cannot be written: " + written.error().code.message());
    }
    return {};
  }

  std::expected<void, std::string> disable() override {
    auto path = autostart_entry_path(options_);
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    fs::remove(*path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected("the start-up entry cannot be removed: " + ec.message());
    }
    return {};
  }

 private:
  XdgAutostartOptions options_;
};

}  // namespace

std::expected<std::string, std::string> exec_argument(std::string_view argument) {
  if (auto checked = check_text("an argument", argument); !checked) return std::unexpected(checked.error());
  // Quoting must come first, because a reader undoes the string escapes before the quotes. The
  // argument a$b is quoted as "a\$b" and then stored as "a\\$b"; a single backslash ends up as
  // four.
  return escape_string_value(quote_argument(argument));
}

std::expected<fs::path, std::string> autostart_entry_path(const XdgAutostartOptions& options) {
  // The id becomes one path component, so a slash or a dot name, which could lead out of the
  // autostart folder, is refused.
  if (options.file_id.empty() || options.file_id.find('/') != std::string::npos || options.file_id == "." ||
      options.file_id == "..") {
    return std::unexpected(std::string("the start-up entry needs a plain file name"));
  }
  fs::path base = options.config_home;
  if (base.empty()) {
    auto found = platform::xdg::config_home();
    if (!found) return std::unexpected(found.error());
    base = *found;
  }
  return base / "autostart" / (options.file_id + ".desktop");
}

std::expected<std::string, std::string> desktop_entry_text(const XdgAutostartOptions& options) {
  const std::string program = options.executable.string();
  if (!options.executable.is_absolute()) return std::unexpected(std::string("the program path is not absolute"));
  if (auto checked = check_text("the program path", program); !checked) return std::unexpected(checked.error());
  // The entry format reserves "=" in the program's own name or path.
  if (program.find('=') != std::string::npos) {
    return std::unexpected(std::string("the program path holds \"=\", which a start-up entry cannot name"));
  }
  if (auto checked = check_text("the name", options.name); !checked) return std::unexpected(checked.error());

  // Dereferenced without a test because check_text has already accepted the program path, and that
  // check is the only way exec_argument fails. Keep the check above this line.
  std::string exec = *exec_argument(program);
  for (const auto& argument : options.arguments) {
    auto written = exec_argument(argument);
    if (!written) return std::unexpected(written.error());
    exec += ' ';
    exec += *written;
  }

  std::string text;
  // The group header has to precede the keys; read_entry_state() ignores whatever stands outside
  // this group.
  text += "[Desktop Entry]\n";
  text += "Type=Application\n";
  text += "Version=1.0\n";
  text += "Name=" + escape_string_value(options.name) + "\n";
  text += "Exec=" + exec + "\n";
  text += "Terminal=false\n";
  text += "X-GNOME-Autostart-enabled=true\n";
  return text;
}

// The options are not checked here: a bad file id or program path shows up as an error from the
// later calls.
std::unique_ptr<LoginStart> make_xdg_autostart(XdgAutostartOptions options) {
  return std::make_unique<XdgAutostart>(std::move(options));
}

}  // namespace platform::autostart
