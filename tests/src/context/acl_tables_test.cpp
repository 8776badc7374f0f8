// The application context as the program builds it: the permission catalogue and the access tables from the
// embedded data, the decision on page calls, the failures that stop the build, and the fixed configuration.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/context/app_context.hpp"
#include "src/dispatch/command_table.hpp"
#include "tests/support/expected_matchers.hpp"

namespace {

using app::context::AccessAuthority;
using app::context::Caller;
using testing::ElementsAre;
using testing::HasSubstr;

const app::shell::FrontendSettings kFront = app::shell::frontend_settings_for_hosts("front.example", "front2.example");

// An empty view asks for the embedded data or the built-in version, so a test passes only the part
// it wants to replace. The arguments are views, so the caller's strings have to stay alive while
// the settings are in use.
app::context::ContextSettings settings_with(std::string_view catalogue = {}, std::string_view capabilities = {},
                                            std::string_view version = {},
                                            app::shell::FrontendSettings frontend = kFront) {
  // The parameter is taken by value, so moving from it empties only this call's copy and leaves
  // kFront whole for the next one.
  return app::context::ContextSettings{.frontend = std::move(frontend),
                                       .updater = app::context::updater_settings_for_host("updates.example", "S0VZ"),
                                       .version = version,
                                       .catalogue_data = catalogue,
                                       .capabilities_data = capabilities};
}

// Builds a context the way the program does. The local pages come from the same front-end settings
// as the context itself, so both agree on the origins. A failure comes back as text, which the
// build test compares.
std::expected<app::context::ApplicationContext, std::string> build(const app::context::ContextSettings& settings) {
  return app::context::generated_context(app::shell::LocalPages(settings.frontend), settings);
}

// Built on the first call and then shared by every test that asks for it. References and pointers
// into its catalogue and tables therefore stay valid for the whole run, and no test may depend on
// changing it.
const app::context::ApplicationContext& release_context() {
  static const auto context = build(settings_with());
  EXPECT_TRUE(context.has_value()) << (context ? "" : context.error());
  return *context;
}

// Resolves a reference such as "updater:default" to its permissions, in the order expand() gives
// them. A reference that fails to resolve marks the test as failed and yields an empty list, so
// callers check the size before they read the first or last element.
std::vector<std::string> expanded_ids(std::string_view reference) {
  std::vector<std::string> ids;
  auto expanded = app::context::expand(release_context().access.catalogue(), reference);
  EXPECT_TRUE(expanded.has_value()) << reference;
  if (expanded) {
    // The entry name goes in front because an identifier alone is ambiguous: "allow-new" exists in
    // the image, menu and tray entries.
    for (const auto& p : *expanded) ids.push_back(p.entry + ":" + p.permission->identifier);
  }
  return ids;
}

// Walks the whole catalogue once to count it, then looks closer at the application's own entry.
// The totals are fixed numbers, so adding or removing a command in the embedded data means
// updating them here.
TEST(AclCatalogue, HoldsTheEntriesCommandsPermissionsAndSetsOfItsData) {
  const auto& catalogue = release_context().access.catalogue();
  std::vector<std::string> keys;
  std::size_t commands = 0, permissions = 0, sets = 0;
  for (const auto& [key, entry] : catalogue) {
    keys.push_back(key);
    commands += entry.commands.size();
    permissions += entry.permissions.size();
    // The default set is stored apart from the named sets, so it has to be added by hand. Thirteen
    // entries have one, and the application's single named set brings the total to 14.
    sets += entry.sets.size() + (entry.default_set ? 1 : 0);
    // Every allow- identifier sorts before every deny- one, and each names exactly its one command.
    for (const auto& [id, p] : entry.permissions) {
      EXPECT_EQ(id, p.identifier);
      // A sum of one means one allowed command and no denied one, or the reverse. It rules out
      // empty permissions as well as those that cover several commands.
      EXPECT_EQ(p.allowed_commands.size() + p.denied_commands.size(), 1u) << key << ":" << id;
      EXPECT_FALSE(p.description || p.version || p.platforms || p.allowed_scopes || p.denied_scopes);
    }
  }
  // ElementsAre checks the order too. The application's entry comes first because an underscore
  // sorts before the lowercase letters.
  EXPECT_THAT(keys, ElementsAre("__app-acl__", "autostart", "core", "core:app", "core:event", "core:image", "core:menu",
                                "core:path", "core:resources", "core:tray", "core:webview", "core:window",
                                "notification", "updater"));
  EXPECT_EQ(commands, 290u);
  // Twice the number of commands: one allow- and one deny- permission for each of the 290.
  EXPECT_EQ(permissions, 580u);
  EXPECT_EQ(sets, 14u);

  const auto& application = catalogue.at("__app-acl__");
  EXPECT_FALSE(application.default_set.has_value());
  EXPECT_TRUE(application.permissions.contains("allow-db-clean-expired-auth-data"));
  const auto& deny = application.permissions.at("deny-notify");
  EXPECT_TRUE(deny.allowed_commands.empty());
  EXPECT_THAT(deny.denied_commands, ElementsAre("notify"));
  EXPECT_EQ(application.sets.at("launcher-app").description, "");
}

// Follows references through expand(): plain sets, a set made of other sets, and names that must
// fail. The order matters as much as the content, because sets are stored as lists.
TEST(AclCatalogue, SetsKeepTheirStoredOrderAndBareNamesResolveInTheirOwnEntry) {
  // In sorted order "allow-download-and-install" would stand before "allow-install". Finding it
  // last shows that the stored order was kept.
  EXPECT_THAT(expanded_ids("updater:default"), ElementsAre("updater:allow-check", "updater:allow-download",
                                                           "updater:allow-install",
                                                           "updater:allow-download-and-install"));
  const auto notification = expanded_ids("notification:default");
  // Stops the test on a wrong size, since front() and back() must not be called on an empty list.
  ASSERT_EQ(notification.size(), 16u);
  EXPECT_EQ(notification.front(), "notification:allow-is-permission-granted");
  EXPECT_EQ(notification.back(), "notification:allow-permission-state");

  // core:default gathers the nine module sets, in its stored order: 64 of this part's modules and 28 of windows.
  const auto core = expanded_ids("core:default");
  ASSERT_EQ(core.size(), 92u);
  EXPECT_EQ(core.front(), "core:path:allow-resolve-directory");
  // The path set comes first and fills indexes 0 to 7, so index 8 is where the event set begins. A
  // set expanded out of turn, or one of another length, shows up here.
  EXPECT_EQ(core[8], "core:event:allow-listen");
  EXPECT_EQ(core.back(), "core:tray:allow-set-show-menu-on-left-click");
  // The colon is part of the search text, so "allow-" has to open the permission's name and cannot
  // match somewhere inside it.
  EXPECT_TRUE(std::all_of(core.begin(), core.end(), [](const auto& id) { return id.find(":allow-") != std::string::npos; }));
  // "allow-new" stands in three entries; each set finds its own.
  for (const auto* module : {"core:image", "core:menu", "core:tray"}) {
    // Inside its set the permission is written as a bare name. The same text must therefore lead
    // to three different entries, depending on which set is being expanded.
    const auto ids = expanded_ids(std::string(module) + ":default");
    EXPECT_EQ(ids.front(), std::string(module) + ":allow-new");
  }
  const auto launcher_app = expanded_ids("__app-acl__:launcher-app");
  ASSERT_EQ(launcher_app.size(), 104u);
  // Putting the identifiers in a set drops repeats, so an unchanged size proves that no permission
  // is listed twice.
  EXPECT_EQ(std::set<std::string>(launcher_app.begin(), launcher_app.end()).size(), 104u);
  EXPECT_EQ(launcher_app.front(), "__app-acl__:allow-bridge-ping");
  EXPECT_EQ(launcher_app.back(), "__app-acl__:allow-notify");

  // From outside an entry only a full reference names something, and "default" only where there is one.
  using Kind = app::context::ReferenceError::Kind;
  const auto& catalogue = release_context().access.catalogue();
  // Without a colon there is no entry part, and outside a set no surrounding entry can supply one.
  EXPECT_THAT(app::context::expand(catalogue, "default"), testsupport::FailsWith(Kind::NoEntry));
  // The text before the last colon is the entry. This asks the entry "core" itself, which has no
  // such permission; the entries below it, such as "core:image", are not searched.
  EXPECT_THAT(app::context::expand(catalogue, "core:allow-new"), testsupport::FailsWith(Kind::UnknownName));
  EXPECT_THAT(app::context::expand(catalogue, "nowhere:default"), testsupport::FailsWith(Kind::UnknownEntry));
  EXPECT_THAT(app::context::expand(catalogue, "__app-acl__:default"), testsupport::FailsWith(Kind::UnknownName));
}

// Compares three lists that are kept separately: the commands granted by the capabilities, the
// members of the launcher-app set and the dispatcher's table. A command added to only one of them
// fails here.
TEST(AclTable, HasOneKeyPerGrantedCommandAndTheApplicationsKeysAreTheDispatchersCommands) {
  const auto& table = release_context().access.rules().allowed;
  std::size_t entries = 0;
  std::set<std::string> application_keys;
  for (const auto& [key, list] : table) {
    entries += list.size();
    // Commands of the core modules and plugins have keys like "plugin:event|listen", while the
    // application's own are bare names. The missing prefix is what tells them apart.
    if (!key.starts_with("plugin:")) application_keys.insert(key);
    for (const auto& entry : list) {
      // One window pattern for each entry is also what lets decide() describe an entry by
      // windows[0] alone.
      EXPECT_EQ(entry.windows.size(), 1u) << key;
      EXPECT_TRUE(entry.webviews.empty() && !entry.scope) << key;
    }
  }
  // The keys add up as 104 application commands, 93 of the core modules (the 92 of core:default
  // and start_dragging) and 23 of the three plugins.
  EXPECT_EQ(table.size(), 220u);
  // A command has one entry for each context that may call it. The application's 104 have three
  // (local main and two front ends), 312 in all; the 93 core ones also have the local splash
  // window, 372; the 23 plugin ones have local main only. 312 + 372 + 23 = 707.
  EXPECT_EQ(entries, 707u);
  // The last key in sorted order. The application's names starting with "w" come after everything
  // that starts with "plugin:".
  EXPECT_EQ(table.rbegin()->first, "window_toggle_maximize");
  EXPECT_TRUE(release_context().access.rules().denied.empty());
  EXPECT_TRUE(release_context().access.rules().application_commands_checked);
  EXPECT_TRUE(table.contains("plugin:app|shell_version"));

  std::set<std::string> dispatched;
  for (const auto& command : app::command_table()) dispatched.emplace(command.name);
  std::set<std::string> members;
  for (const auto& id : release_context().access.catalogue().at("__app-acl__").sets.at("launcher-app").permissions) {
    members.insert(id);
  }
  std::set<std::string> dispatched_ids;
  // The dispatcher spells names with underscores and the permissions use dashes, so the names are
  // translated before comparing: db_backup becomes allow-db-backup.
  for (const auto& name : dispatched) dispatched_ids.insert(app::context::allow_identifier(name));
  EXPECT_EQ(dispatched.size(), 104u);
  // Equality works in both directions. A dispatched command without a permission would be refused
  // at every call, and a permission without a command would grant something that does not exist.
  EXPECT_EQ(dispatched_ids, members);
  EXPECT_EQ(dispatched, application_keys);
}

// What the tables decide for one call: the matching entries, each written as its context and window pattern,
// or an empty list for a refusal.
std::vector<std::string> decide(std::string_view key, std::string_view window, bool local, std::string_view url) {
  std::vector<std::string> out;
  // The same label serves for both label arguments, as these cases have no webview named
  // differently from its window.
  auto entries = release_context().access.check_command_access(key, window, window, Caller{local, url});
  if (!entries) return out;
  // A granted call has to name at least one entry. Otherwise an empty result from this helper
  // could mean either a grant or a refusal.
  EXPECT_FALSE(entries->empty());
  // An entry without a remote pattern belongs to local pages and is written as "local"; the others
  // show the pattern that matched.
  for (const auto* e : *entries) out.push_back((e->remote ? e->remote->text() : "local") + " " + e->windows[0].text());
  return out;
}

// Runs each call through decide() and compares the entries that granted it, not just yes or no. A
// call let through by the wrong entry fails as well.
TEST(AclDecision, EachCallGoesToItsEntryOrIsRefused) {
  const std::vector<std::string> refused;
  const std::vector<std::string> local_main = {"local main"};
  // Each front end has its own entry, so the expected text also shows which of the two origins
  // matched.
  const std::vector<std::string> front = {"https://front.example/* main"};
  const std::vector<std::string> front2 = {"https://front2.example/* main"};
  struct Case {
    const char* key;
    const char* window;
    bool local;
    const char* url;
    std::vector<std::string> entries;
  };
  // Most refusals are near misses that change one thing: the scheme, the port, a longer host on
  // either side, the case of the label or one letter of the command. A local entry never serves a
  // remote page here: the front end may call plugin:event|listen from main, but not from splash,
  // whose entry is for local pages. Granting internal_toggle_maximize does not grant
  // toggle_maximize either, because keys are compared whole.
  const Case cases[] = {
      // The application's commands: main only, local pages and both front ends with any path.
      {"game_launch", "main", false, "https://front.example", front},
      {"game_launch", "main", false, "https://front.example/play/now?x=1#top", front},
      {"db_backup", "main", false, "https://front2.example/a", front2},
      {"app_get_version", "main", true, "app://localhost", local_main},
      {"notify", "main", false, "https://front.example", front},
      {"game_launch", "main", false, "http://front.example", refused},
      {"game_launch", "main", false, "https://front.example:8443", refused},
      {"game_launch", "main", false, "https://front.example.evil.example", refused},
      {"game_launch", "main", false, "https://evilfront.example", refused},
      {"game_launch", "main", false, "null", refused},
      {"game_launch", "main", false, "about:blank", refused},
      {"game_launch", "main", false, "blob:https://front.example/1", refused},
      {"game_launch", "splash", true, "app://localhost", refused},
      {"game_launch", "Main", true, "app://localhost", refused},
      {"game_launch", "main2", true, "app://localhost", refused},
      {"game_launch", "ms-login", false, "https://front.example", refused},
      {"game_lunch", "main", true, "app://localhost", refused},  // a misspelt name has no key
      {"window_close", "splash", true, "app://localhost", refused},
      // The core modules: also the splash window's local pages.
      {"plugin:event|listen", "main", false, "https://front2.example", front2},
      {"plugin:menu|popup", "splash", true, "app://localhost", {"local splash"}},
      {"plugin:event|listen", "splash", false, "https://front.example", refused},
      {"plugin:window|start_dragging", "main", false, "https://front.example/x", front},
      {"plugin:window|start_dragging", "splash", true, "app://localhost", {"local splash"}},
      {"plugin:window|internal_toggle_maximize", "main", false, "https://front.example", front},
      {"plugin:window|toggle_maximize", "main", false, "https://front.example", refused},
      {"plugin:window|close", "main", true, "app://localhost", refused},
      {"plugin:webview|create_webview_window", "main", true, "app://localhost", refused},
      {"plugin:app|app_show", "main", true, "app://localhost", refused},
      // The plugins: local pages of main only.
      {"plugin:autostart|enable", "main", false, "https://front.example", refused},
      {"plugin:autostart|enable", "main", true, "app://localhost", local_main},
      {"plugin:notification|show", "splash", true, "app://localhost", refused},
      {"plugin:updater|check", "main", false, "https://front.example", refused},
      {"plugin:updater|check", "main", true, "app://localhost", local_main},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decide(c.key, c.window, c.local, c.url), c.entries)
        << c.key << " from " << c.window << (c.local ? " (local)" : " at ") << c.url;
  }
}

// Each case damages one input and leaves the others as they are, then expects the build to stop
// with an error that names the damage. No partly built context may come out.
TEST(AclBuild, DataThatDoesNotResolveOrCompileStopsTheBuild) {
  const std::string catalogue(app::context::embedded_catalogue());
  const std::string capabilities(app::context::embedded_capabilities());
  // Changes the first occurrence only and works on its own copy, so the embedded text stays intact
  // for the next case. The text to replace has to exist, or the case would quietly test undamaged
  // data.
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    // Calling replace() at npos would throw, so a missing text returns the input unchanged after
    // the failure has been recorded.
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  // The fields own their text because settings_with() takes views; the edited copies have to
  // outlive the build that reads them.
  struct Case {
    std::string catalogue;
    std::string capabilities;
    std::string version;
    app::shell::FrontendSettings frontend;
    std::string error;
  };
  const Case cases[] = {
      {"{", "", "", kFront, "permission catalogue: "},
      {replaced(catalogue, "\"enable\"", "\"Enable\""), "", "", kFront, "malformed command name \"Enable\""},
      {replaced(catalogue, "\"commands\"", "\"command\""), "", "", kFront, "unknown member \"command\""},
      {replaced(catalogue, "\"core:menu:default\"", "\"core:menu:defaut\""), "", "", kFront,
       "\"core:menu:defaut\" is unknown in entry \"core:menu\""},
      {replaced(catalogue, "\"core:path:default\"", "\"core:default\""), "", "", kFront, "contains itself"},
      {"", replaced(capabilities, "core:window:allow-start-dragging", "core:window:allow-fly"), "", kFront,
       "\"core:window:allow-fly\" is unknown"},
      {"", replaced(capabilities, "\"autostart:default\"", "\"default\""), "", kFront, "names no entry"},
      // An entry without a default set: its "default" is as unknown as a misspelt name, in a capability or a set.
      {"", replaced(capabilities, "\"__app-acl__:launcher-app\"", "\"__app-acl__:default\""), "", kFront,
       "capabilities: capability \"main-window\": reference \"__app-acl__:default\" is unknown in entry \"__app-acl__\""},
      {replaced(catalogue, "\"core:tray:default\"", "\"__app-acl__:default\""), "", "", kFront,
       "reference \"__app-acl__:default\" is unknown in entry \"__app-acl__\""},
      {"", replaced(capabilities, "{frontend_origin}/*", "https://*.front.example/*"), "", kFront,
       "URL pattern without a literal scheme, host and port: \"https://*.front.example/*\""},
      {"", replaced(capabilities, "{frontend_origin}/*", "{frontend_origin}/app/*"), "", kFront,
       "other than a wildcard: \"https://front.example/app/*\""},
      {"", replaced(capabilities, "{frontend_origin}", "{backend_origin}"), "", kFront, "unknown placeholder"},
      {"", replaced(capabilities, "[\"splash\"]", "[\"[splash\"]"), "", kFront, "unclosed '['"},
      {"", "", "", app::shell::FrontendSettings{"http://127.0.0.1:*", "https://ok.example", "", ""},
       "\"http://127.0.0.1:*/*\""},
      {"", "", "1.0", kFront, "not a semantic version: \"1.0\""},
      {"", "", "1.00.17", kFront, "not a semantic version"},
  };
  for (const auto& c : cases) {
    const auto context = build(settings_with(c.catalogue, c.capabilities, c.version, c.frontend));
    // The error may be read only when there is no value, so a build that wrongly succeeds ends the
    // test here.
    ASSERT_FALSE(context.has_value()) << c.error;
    // Only the telling part of the message is compared, which leaves its lead-in, such as the
    // capability's name, free to change.
    EXPECT_THAT(context.error(), HasSubstr(c.error));
  }
}

// Covers compiling first and matching second. A pattern fixes scheme, host and port, and what
// follows may only be wildcards.
TEST(AclPatterns, UrlPatternsTakeOneFormAndMatchSchemeHostAndPort) {
  using app::context::UrlPattern;
  // A missing path, a bare slash and wildcards in path, query and fragment are all accepted. The
  // last two show that a port and a bracketed IPv6 address count as literal origins.
  for (const char* ok : {"https://h.example", "https://h.example/", "https://h.example/*", "https://h.example/*?*#*",
                         "http://127.0.0.1:8080/*", "https://[::1]:8443/*"}) {
    EXPECT_TRUE(UrlPattern::compile(ok).has_value()) << ok;
  }
  using Kind = app::context::PatternError::Kind;
  const std::pair<const char*, Kind> bad_patterns[] = {
      {"", Kind::NotAnOrigin},
      {"h.example", Kind::NotAnOrigin},
      {"https://", Kind::NotAnOrigin},
      {"*://h.example/*", Kind::NotAnOrigin},
      {"https://h.example:*/*", Kind::NotAnOrigin},
      {"https://*/*", Kind::NotAnOrigin},
      {"https://u:p@h.example/*", Kind::Credentials},
      {"https://h.example/a", Kind::LiteralPath},
      {"https://h.example/*?x=1", Kind::LiteralPath},
      {"https://h.example:0/*", Kind::NotAnOrigin},
      {"https://h.example:70000/*", Kind::NotAnOrigin},
  };
  for (const auto& [bad, kind] : bad_patterns) {
    EXPECT_THAT(UrlPattern::compile(bad), testsupport::FailsWith(kind)) << bad;
  }
  // 443 is the default port of https, so this pattern has to match addresses that leave the port
  // out.
  const auto pattern = UrlPattern::compile("https://h.example:443/*");
  ASSERT_TRUE(pattern.has_value());
  // Hosts compare without regard to case, and a user name in the address does not affect the
  // match, although a pattern may not contain one.
  for (const char* yes : {"https://h.example", "https://H.EXAMPLE/x?y#z", "https://h.example:443/", "https://u:p@h.example/"}) {
    EXPECT_TRUE(pattern->matches(yes)) << yes;
  }
  // In the last address "h.example" is only the user name; the host is what follows the "@".
  // "null" and the empty text have no origin at all, so they match nothing.
  for (const char* no : {"http://h.example", "https://h.example:444", "https://h.example.evil", "null", "",
                         "data:text/html,x", "https://h.example@evil.example/"}) {
    EXPECT_FALSE(pattern->matches(no)) << no;
  }
}

// Window labels are matched by these patterns. Unlike hosts, they are case sensitive and have to
// match over their full length.
TEST(AclPatterns, GlobPatternsMatchLabelsExactlyUnlessTheySayOtherwise) {
  using app::context::GlobPattern;
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  // A star also matches nothing, so "win-*" takes "win-", but "win" lacks the dash. A question
  // mark needs exactly one character. "\\*" is a backslash and a star in the pattern, which makes
  // the star literal. In "aXbYc" the two stars of "a*b*c" take X and Y.
  const Case cases[] = {
      {"main", "main", true},    {"main", "Main", false},   {"main", "main2", false},  {"main", "mai", false},
      {"win-*", "win-", true},   {"win-*", "win-7", true},  {"win-*", "win", false},   {"?x", "ax", true},
      {"?x", "x", false},        {"[a-c]1", "b1", true},    {"[!a-c]1", "b1", false},  {"[!a-c]1", "d1", true},
      {"\\*", "*", true},        {"\\*", "a", false},       {"*", "", true},           {"a*b*c", "aXbYc", true},
  };
  for (const auto& c : cases) {
    auto pattern = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern;
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " ~ " << c.label;
  }
  using Kind = app::context::PatternError::Kind;
  // These fail when compiled, not when matched, so a faulty label pattern in a capability stops
  // the build. The second to last group ends in a lone backslash with nothing left to escape.
  const std::pair<const char*, Kind> bad_patterns[] = {
      {"", Kind::Empty}, {"[ab", Kind::UnclosedSet}, {"a\\", Kind::TrailingEscape}, {"[z-a]", Kind::ReversedRange}};
  for (const auto& [bad, kind] : bad_patterns) {
    EXPECT_THAT(GlobPattern::compile(bad), testsupport::FailsWith(kind)) << bad;
  }
}

// Pins the values that do not come from the access tables. The front-end hosts, the update host
// and the key come from settings_with(); the rest is fixed in the program.
TEST(AppConfiguration, HoldsThePolicyPackageIconsAndUpdaterSettings) {
  const auto& context = release_context();
  const auto& config = context.configuration;
  EXPECT_EQ(config.product_name, "AmbervaleMC");
  EXPECT_EQ(config.main_binary_name, "AmbervaleMC");
  EXPECT_EQ(config.identifier, "com.corvantide.ambervale");
  // Both front-end origins appear under connect-src only; scripts, styles and frames are not
  // opened to them.
  EXPECT_EQ(config.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
            "connect-src 'self' ipc: ipc://localhost https://front.example https://front2.example; "
            "object-src 'none'; base-uri 'self'; form-action 'none'; frame-ancestors 'none'");
  EXPECT_THAT(config.response_headers, ElementsAre(testing::Pair("Cross-Origin-Opener-Policy", "same-origin")));
  EXPECT_EQ(config.frontend_dist, "../dist");
  EXPECT_EQ(config.bundle_icons.size(), 5u);
  EXPECT_EQ(config.bundle_icons.back(), "target/brand/ambervale/assets/icon.ico");

  // The updater object: exactly these keys, in this order, one https address.
  EXPECT_EQ(core::json::dump_ordered(config.plugin_settings()),
            R"({"updater":{"endpoints":["https://updates.example/updates/latest.json"],"pubkey":"S0VZ",)"
            R"("windows":{"installMode":"passive"}}})");

  EXPECT_EQ(context.package.name, "AmbervaleMC");
  EXPECT_EQ(context.package.package_name, "vexil-client");
  EXPECT_EQ(context.package.authors, "");
  // No version was passed in the settings, so this is the built-in one. The two empty parts are
  // the pre-release and the build metadata.
  EXPECT_EQ(context.package.version, (app::context::SemanticVersion{1, 0, 17, {}, {}}));
  EXPECT_EQ(context.package.version.to_string(), "1.0.17");

  EXPECT_EQ(context.default_window_icon.width, 16);
  EXPECT_EQ(context.default_window_icon.height, 16);
  // 16 by 16 pixels with four values each: 256 * 4 = 1024.
  EXPECT_EQ(context.default_window_icon.pixels.size(), 1024u);
  EXPECT_FALSE(context.application_icon.has_value());
  EXPECT_FALSE(context.tray_icon.has_value());
  EXPECT_TRUE(context.assets.find("/offline.html").has_value());
}

// Accepted texts have to come back unchanged from to_string(), which shows that parsing loses none
// of the parts.
TEST(AppConfiguration, SemanticVersionsReadAndWriteTheirFiveParts) {
  using app::context::SemanticVersion;
  // Leading zeros are allowed in build metadata ("+0017") and in a pre-release part that contains
  // a letter ("0a"). Dashes may appear inside a pre-release part, so only the first one separates
  // it.
  for (const char* text : {"1.0.17", "0.0.0", "2.10.3-beta.1", "1.0.0-rc.1+build.5", "1.0.0+0017", "1.2.3-x-y.0a"}) {
    auto v = SemanticVersion::parse(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(v->to_string(), text);
  }
  // A purely numeric part may not start with a zero, so "01.0.17" and "1.0.17-01" fail. Parts may
  // not be empty either, as in "1.0.17-" or "a..b". The twenty nines exceed 64 bits and must be
  // refused, not wrapped around.
  for (const char* text : {"", "1", "1.0", "1.0.17.1", "v1.0.17", "01.0.17", "1.0.-1", "1.0.17-", "1.0.17-01",
                           "1.0.17+", "1.0.17-a..b", "1.0.99999999999999999999", " 1.0.17"}) {
    EXPECT_FALSE(SemanticVersion::parse(text).has_value()) << text;
  }
}

}  // namespace
