#pragma once
// The reader of the update feed, the self-updater's first step (self_updater.hpp). The feed is read strictly:
//     {"version": "1.2.0", "notes": "...",                       (notes may be left out)
//      "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of a minisign signature>"}}}
// It offers an update only when `version` is a semantic version above the running one; the entry of this
// platform (and its https address) is needed only then. Nothing here verifies a package: the record carries the
// signature text that the download checks (minisign.hpp).

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/text/semver.hpp"

namespace app::update {

// The platform entry of the feed this build takes.
inline constexpr std::string_view kFeedPlatform = "linux-x86_64";

// One offered update, as found by a check.
struct UpdateRecord {
  std::string version;                 // the offered version
  std::string current_version;         // the running launcher's
  std::optional<std::string> notes;    // the release notes, when the feed has some
  std::string download_url;            // the package of this platform
  std::string signature;               // its signature text (base64 of the signature file)
};

// Reads the feed's text against the running version `current` (`current_text` as written): an offered update,
// nullopt when the feed offers nothing newer, or why the feed is refused ("update feed invalid: <reason>",
// "update feed has no package for linux-x86_64", "update package address is not https").
std::expected<std::optional<UpdateRecord>, std::string> read_update_feed(std::string_view body,
                                                                         const core::text::SemVer& current,
                                                                         const std::string& current_text,
                                                                         bool allow_loopback_http);

// Whether `url` may carry the feed or a package: https, or (when `allow_loopback_http`) http://127.0.0.1.
bool acceptable_update_url(std::string_view url, bool allow_loopback_http);

}  // namespace app::update
