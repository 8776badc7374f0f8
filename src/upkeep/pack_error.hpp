#pragma once
// Why a step between a pack archive and the instance's folders failed: the server pack's installation, its
// check before a launch, its cache and its activation in options.txt, and the unpacking of a synced pack. The
// kind says which rule refused; `message` is the text the launch's refusal shows the player, or the sync's
// warning quotes, as it stands (the fixed French texts, or the system's, the archive reader's or the JSON
// reader's own).

#include <string>
#include <string_view>
#include <system_error>

namespace app::upkeep {

struct PackError {
  enum class Kind {
    System,           // the file system refused (its own description)
    Archive,          // the archive does not read as its format (the reader's own text)
    Limit,            // past the unpacking limits: too many entries, too large, an entry not its declared size
    UnsafeEntry,      // an entry named outside the pack, with a drive or a '\\', or a link
    BadMcmeta,        // pack.mcmeta absent, too large, not UTF-8, not JSON, or without its "pack" object
    InvalidCache,     // the pack cache holds something else where its folders or its parked archive go
    Fingerprint,      // the server declared no SHA-1 for its pack, or not 40 lower-case hex digits
    NotDownloaded,    // the archive preparation should have left is absent, or not the declared one
    NoFolder,         // no free name for the pack's folder, or a folder not the launcher's stands in the way
    OptionsUnreadable,  // options.txt, or its pack list, does not read (the file is left as it is)
    OptionsWrite,     // the new options.txt could not replace the old one
  };
  Kind kind = Kind::System;
  std::string message;

  bool operator==(const PackError&) const = default;
};

// A fixed text of a kind.
inline PackError pack_error(PackError::Kind kind, std::string_view message) {
  return PackError{kind, std::string(message)};
}

// The file system's refusal, in its own words.
inline PackError file_system_error(const std::error_code& ec) {
  return PackError{PackError::Kind::System, ec.message()};
}

}  // namespace app::upkeep
