/*
 * Memory sizes and instance names are checked against patterns through two kinds of function: the
 * validate functions return an InvalidOption error that repeats the refused text, and the matches
 * functions give a plain yes or no.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "mc-launcher/minecraft/validation.hpp"

namespace mcl {
namespace {

TEST(LaunchOptionValidation, MemoryValues) {
  // The form is digits followed by one M or G in either case. Zero is accepted, as no range is
  // checked.
  const char* accepted[] = {"4096M", "8g", "16G", "0M", "512m",
                            "\u0664\u0660\u0669\u0666M",  // Arabic-Indic digits: \d is Unicode
                            "\uff18G"};                   // a full-width digit
  for (const char* v : accepted) EXPECT_TRUE(validate_memory_value(v)) << v;

  // The whole text must match, so even a final newline is refused.
  const char* refused[] = {"4096", "4096MB", "4.5G", "1024K", "", " 4096M", "4096M ", "4096M\n", "M", "-1G",
                           "\u00bdG",  // a number that is not a decimal digit
                           "4096\xffM"};
  for (const char* v : refused) {
    auto result = validate_memory_value(v);
    ASSERT_FALSE(result) << v;
    EXPECT_EQ(result.error().kind(), LauncherError::InvalidOption);
    EXPECT_EQ(result.error().display(), std::string("invalid option: invalid memory value: ") + v);
  }
}

TEST(LaunchOptionValidation, InstanceNames) {
  const char* accepted[] = {"main", "My Server 2", "a_b.c-d", "...x", "0"};
  for (const char* v : accepted) EXPECT_TRUE(validate_instance_name(v)) << v;

  const char* refused[] = {"", ".", "..", "a/b", "a\\b", "C:", "caf\u00e9", "tab\there", "line\n", "x\u0664"};
  for (const char* v : refused) {
    auto result = validate_instance_name(v);
    ASSERT_FALSE(result) << v;
    EXPECT_EQ(result.error().display(), std::string("invalid option: invalid instance name: ") + v);
  }
}

TEST(LaunchOptionValidation, PatternsAreSharedSafelyAcrossThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        // Accepted and refused values are mixed, so a wrong answer either way is counted.
        if (!matches_memory_value("8192M") || matches_memory_value("8192") || !matches_instance_name("main")) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace mcl
