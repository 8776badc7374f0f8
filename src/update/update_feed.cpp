/*
 * Decides from the feed's JSON whether there is an update and, if so, what to download. The
 * general shape is checked first, then the version is compared, and only for a newer version is
 * the platform's entry read and its address tested. There are three results: a filled record,
 * nullopt for nothing newer, and an error text. The address rule is a separate function, which the
 * updater also applies to the feed's own address and again before a download.
 */
#include "src/update/update_feed.hpp"

#include <utility>

#include "core/json/json.hpp"

namespace app::update {

namespace {

using core::json::Json;

std::unexpected<std::string> feed_invalid(std::string_view why) {
  return std::unexpected("update feed invalid: " + std::string(why));
}

}  // namespace

std::expected<std::optional<UpdateRecord>, std::string> read_update_feed(std::string_view body,
                                                                         const core::text::SemVer& current,
                                                                         const std::string& current_text,
                                                                         bool allow_loopback_http) {
  // With a repeated key, such as two "version" members, the result would depend on which one the
  // parser kept, so the feed is refused instead.
  auto parsed = core::json::parse(body, {.max_depth = 16, .reject_duplicate_keys = true});
  if (!parsed) return feed_invalid(parsed.error().message);
  const Json& feed = *parsed;
  if (!feed.is_object()) return feed_invalid("not a JSON object");
  const std::string* version_text = core::json::string_member(feed, "version");
  if (!version_text) return feed_invalid("no version text");
  const std::string& version = *version_text;
  const auto offered = core::text::SemVer::parse(version);
  if (!offered) return feed_invalid("the version is not a semantic version");
  std::optional<std::string> notes;
  // A null `notes` counts the same as a missing one; any other type than text makes the feed
  // invalid.
  if (const Json* member = core::json::member(feed, "notes"); member && !member->is_null()) {
    if (!member->is_string()) return feed_invalid("notes is not a text");
    notes = member->get<std::string>();
  }
  const Json* platforms = core::json::object_member(feed, "platforms");
  if (!platforms) return feed_invalid("no platforms object");

  // Placed after the shape checks, so a malformed feed is reported even when it offers nothing
  // new, and before the platform entry, whose mistakes matter only for a newer version. With 1.4.0
  // running, 1.4.0 and 1.4.0-beta.1 give nullopt and 1.4.1 goes on.
  if (core::text::compare_precedence(*offered, current) <= 0) return std::optional<UpdateRecord>();

  const Json* entry = core::json::member(*platforms, kFeedPlatform);
  // A newer version without an entry for this platform is an error, not "nothing newer".
  if (!entry) {
    return std::unexpected("update feed has no package for " + std::string(kFeedPlatform));
  }
  if (!entry->is_object()) return feed_invalid("the " + std::string(kFeedPlatform) + " entry is not an object");
  const std::string* url = core::json::string_member(*entry, "url");
  const std::string* signature = core::json::string_member(*entry, "signature");
  if (!url) return feed_invalid("the package has no url");
  if (!signature || signature->empty()) return feed_invalid("the package has no signature");
  if (!acceptable_update_url(*url, allow_loopback_http)) {
    return std::unexpected(std::string("update package address is not https"));
  }
  // `url` and `signature` point into the parsed document, which ends with this function, so the
  // record takes copies.
  UpdateRecord record;
  record.version = version;
  record.current_version = current_text;
  record.notes = std::move(notes);
  record.download_url = *url;
  record.signature = *signature;
  return std::optional<UpdateRecord>(std::move(record));
}

bool acceptable_update_url(std::string_view url, bool allow_loopback_http) {
  constexpr std::string_view kHttps = "https://";
  if (url.starts_with(kHttps)) return url.size() > kHttps.size() && url[kHttps.size()] != '/';
  if (!allow_loopback_http) return false;
  constexpr std::string_view kLoopback = "http://127.0.0.1";
  if (!url.starts_with(kLoopback)) return false;
  // What follows the loopback host must be nothing, a path, or a port and then one of these.
  // ":8080/feed" is cut to "/feed" and taken; ":/feed" has no digits and is refused.
  std::string_view rest = url.substr(kLoopback.size());
  if (rest.starts_with(':')) {
    rest.remove_prefix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    if (digits == 0) return false;
    rest.remove_prefix(digits);
  }
  // Refuses hosts that merely begin with the loopback text, where the rest is something like
  // ".example", and also a port followed by anything but '/'.
  return rest.empty() || rest.front() == '/';
}

}  // namespace app::update
