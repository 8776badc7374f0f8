/*
 * Checks the text of launcher and sign-in errors, and the progress records that emit_step_start
 * and emit_step_end send through an event channel. The error tests build values with the factory
 * functions and compare display() with literal strings. The step tests emit on the sender, then
 * empty the receiver with drain_steps and look at the records in the order sent. Ids are compared
 * with one another and not with fixed numbers, so the result doesn't depend on which tests ran
 * earlier in the process.
 */
#include "mc-launcher/types/types.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "core/runtime/channel.hpp"

namespace {

using mcl::AuthError;
using mcl::LauncherError;
using mcl::LauncherEvent;

TEST(LauncherErrorDisplay, EachVariantHasItsPrefix) {
  struct Case {
    LauncherError error;
    std::string text;
  };
  // Passing a second argument to io() replaces the system's message, as "background task failed"
  // does for io_error. An auth error carries two prefixes, its own inside the launcher's: "auth
  // error: " and then "xsts error: 2148916233".
  const std::vector<Case> cases = {
      {LauncherError::invalid_option("loader type not set"), "invalid option: loader type not set"},
      {LauncherError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "io error: No such file or directory"},
      {LauncherError::io(std::make_error_code(std::errc::io_error), "background task failed"),
       "io error: background task failed"},
      {LauncherError::http("HTTP 404 for http://x/y"), "http error: HTTP 404 for http://x/y"},
      {LauncherError::json("expected value at line 1 column 1"), "json error: expected value at line 1 column 1"},
      {LauncherError::archive("Truncated ZIP file"), "archive error: Truncated ZIP file"},
      {LauncherError::integrity({}), "file integrity check failed: []"},
      {LauncherError::integrity({"a/b.jar", "c.txt"}), "file integrity check failed: [\"a/b.jar\", \"c.txt\"]"},
      {LauncherError::auth(AuthError(AuthError::Xsts, "2148916233")), "auth error: xsts error: 2148916233"},
      {LauncherError::auth(AuthError::cancelled()), "auth error: authentication cancelled"},
      {LauncherError::loader("Invalid hash"), "loader error: Invalid hash"},
      {LauncherError::process("java not found"), "process error: java not found"},
      {LauncherError::aborted(), "aborted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    // Formatting through fmt must give the same text as display().
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
  EXPECT_EQ(LauncherError::aborted().kind(), LauncherError::Aborted);
  EXPECT_TRUE(LauncherError::aborted().is_aborted());
  EXPECT_EQ(LauncherError::io(std::make_error_code(std::errc::permission_denied)).io_code(),
            std::errc::permission_denied);
}

TEST(LauncherErrorDisplay, IntegrityPathsAreEscaped) {
  const auto e = LauncherError::integrity({"C:\\games\\a.jar", "say \"hi\"", "tab\there", "nl\n", std::string("\x01", 1)});
  // The literal is escaped once more for C++: four backslashes here are two in the message, which
  // stand for one in the path.
  EXPECT_EQ(e.display(),
            "file integrity check failed: [\"C:\\\\games\\\\a.jar\", \"say \\\"hi\\\"\", \"tab\\there\", \"nl\\n\", "
            "\"\\u{1}\"]");
}

TEST(AuthErrorDisplay, StageNames) {
  const std::vector<std::pair<AuthError::Kind, std::string>> stages = {
      {AuthError::OAuth2, "oauth2 error: t"},   {AuthError::Network, "network error: t"},
      {AuthError::Xbl, "xbl error: t"},         {AuthError::Xsts, "xsts error: t"},
      {AuthError::McLogin, "mcLogin error: t"}, {AuthError::McStore, "mcStore error: t"},
      {AuthError::McProfile, "mcProfile error: t"}, {AuthError::XboxAccount, "xboxAccount error: t"},
  };
  for (const auto& [kind, text] : stages) EXPECT_EQ(AuthError(kind, "t").display(), text);
}

// Stops at the first empty try_recv instead of waiting, so everything must have been sent before
// the call. Events of other kinds are taken off the channel and dropped.
std::vector<mcl::ProgressStep> drain_steps(mcl::EventReceiver& rx) {
  std::vector<mcl::ProgressStep> out;
  while (auto e = rx.try_recv()) {
    if (const auto* s = e->get_if<LauncherEvent::Step>()) out.push_back(*s);
  }
  return out;
}

// Turns "pkg-12" into 12. The expectation doesn't stop the function, and std::stoull throws when
// no digits follow the prefix, which also fails the test.
std::uint64_t step_number(const std::string& id) {
  EXPECT_TRUE(id.starts_with("pkg-")) << id;
  return std::stoull(id.substr(4));
}

TEST(ProgressSteps, StartAndEndRecords) {
  auto [tx, rx] = core::make_channel<LauncherEvent>();
  const std::string id = mcl::emit_step_start(tx, "Téléchargement", "download", std::nullopt,
                                              nlohmann::json{{"fileCount", 3}, {"bytes", 10}});
  mcl::emit_step_end(tx, id);
  const std::string id2 = mcl::emit_step_start(tx, "Extraction natives", "extract");
  // Here status and message are given; the call for the first step leaves them out and gets "ok"
  // and no message.
  mcl::emit_step_end(tx, id2, std::string("error"), std::nullopt, LauncherError::aborted().display());

  const auto steps = drain_steps(rx);
  // Fatal, because the lines below index up to steps[3].
  ASSERT_EQ(steps.size(), 4u);
  const auto& start = steps[0];
  EXPECT_EQ(start.id, id);
  EXPECT_EQ(start.label, "Téléchargement");
  EXPECT_EQ(start.phase, "start");
  EXPECT_EQ(start.category, "download");
  EXPECT_FALSE(start.parent_id);
  EXPECT_FALSE(start.status);
  EXPECT_FALSE(start.message);
  EXPECT_EQ(start.detail, (nlohmann::json{{"fileCount", 3}, {"bytes", 10}}));

  // An end record repeats only the id; label and category are empty, so a reader has to find the
  // matching start by id.
  const auto& end = steps[1];
  EXPECT_EQ(end.id, id);
  EXPECT_EQ(end.label, "");
  EXPECT_EQ(end.category, "");
  EXPECT_EQ(end.phase, "end");
  EXPECT_EQ(end.status, "ok");
  EXPECT_FALSE(end.message);
  EXPECT_FALSE(end.detail);

  EXPECT_EQ(steps[3].status, "error");
  EXPECT_EQ(steps[3].message, "aborted");
  // Exactly one apart: ending the first step uses up no number, and nothing else in the process
  // starts a step in between.
  EXPECT_EQ(step_number(id2), step_number(id) + 1);

  // Timestamps: decimal digits only, never decreasing on one thread.
  std::uint64_t previous = 0;
  for (const auto& s : steps) {
    ASSERT_FALSE(s.timestamp.empty());
    EXPECT_TRUE(std::all_of(s.timestamp.begin(), s.timestamp.end(), [](char c) { return c >= '0' && c <= '9'; }));
    const auto t = std::stoull(s.timestamp);
    // Equal values are allowed, since two records can fall within the same clock tick.
    EXPECT_GE(t, previous);
    previous = t;
  }
}

TEST(ProgressSteps, ClosedChannelStillGivesFreshIds) {
  auto [tx, rx] = core::make_channel<LauncherEvent>();
  { auto gone = std::move(rx); }
  // The receiver was moved into a local that has already been destroyed, so these sends have
  // nobody to reach. The calls must still return normally and hand out a usable id.
  const auto a = mcl::emit_step_start(tx, "Purge fichiers", "verify");
  mcl::emit_step_end(tx, a);
  const auto b = mcl::emit_step_start(tx, "Purge fichiers", "verify");
  EXPECT_GT(step_number(b), step_number(a));
}

TEST(ProgressSteps, ConcurrentStartsGetDistinctIds) {
  auto [tx, rx] = core::make_channel<LauncherEvent>();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // Each thread works on its own copy of the sender.
    threads.emplace_back([tx] {
      for (int i = 0; i < 200; ++i) mcl::emit_step_start(tx, "x", "y");
    });
  }
  // Joining first matters: drain_steps would otherwise stop at a moment when the channel is empty
  // but threads are still sending.
  for (auto& t : threads) t.join();
  std::set<std::string> ids;
  for (const auto& s : drain_steps(rx)) ids.insert(s.id);
  // 8 threads times 200 starts. The set merges equal ids, so a smaller count means a repeated id
  // or a lost event.
  EXPECT_EQ(ids.size(), 1600u);
}

}  // namespace
