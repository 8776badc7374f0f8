// The system-information layer: its parsers on fixture texts, the host's readings, and the theme rule.

#include "platform/system_info/system_info.hpp"

#include <unistd.h>

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "platform/shell/types.hpp"

namespace {

using namespace platform::sysinfo;

TEST(SystemInfo, MemoryComesFromOneReadingAndTheFreeFigureNeverPassesTheTotal) {
  const char* kMeminfo =
      "MemTotal:       32768000 kB\n"
      "MemFree:         1000000 kB\n"
      "MemAvailable:   20000000 kB\n"
      "Buffers:          123456 kB\n";
  const auto memory = parse_meminfo(kMeminfo);
  ASSERT_TRUE(memory.has_value());
  // A kB in meminfo is 1024 bytes. The total is 33,554,432,000 bytes, more than 32 bits can hold,
  // hence the 64-bit literal.
  EXPECT_EQ(memory->total_bytes, 32768000ull * 1024);
  // The figure is taken from MemAvailable, not from the much smaller MemFree line above it.
  EXPECT_EQ(memory->available_bytes, 20000000ull * 1024);

  // An available figure above the total is cut down to it: 200 kB of 100 kB reads as 100 kB.
  EXPECT_EQ(parse_meminfo("MemTotal: 100 kB\nMemAvailable: 200 kB\n")->available_bytes, 100u * 1024);
  // Without MemAvailable the figure is zero, but without a readable MemTotal there is no result at
  // all.
  EXPECT_EQ(parse_meminfo("MemTotal: 100 kB\n")->available_bytes, 0u);
  EXPECT_FALSE(parse_meminfo("MemFree: 100 kB\n").has_value());
  EXPECT_FALSE(parse_meminfo("MemTotal: lots\n").has_value());

  const Memory host = read_memory();
  EXPECT_GT(host.available_bytes, 0u);
  EXPECT_LE(host.available_bytes, host.total_bytes);
}

TEST(SystemInfo, ProcessorsAreTheListedEntriesAndTheFirstModelName) {
  const char* kCpuinfo =
      "processor\t: 0\n"
      "vendor_id\t: AuthenticAMD\n"
      "model name\t: AMD Ryzen 7 5800X 8-Core Processor  \n"
      "\n"
      "processor\t: 1\n"
      "model name\t: Another one\n";
  const Processors processors = parse_cpuinfo(kCpuinfo);
  EXPECT_EQ(processors.logical, 2u);
  // The text after the colon is kept with its spaces on both sides, so a caller that shows the
  // name has to trim it. The second entry's model name is ignored.
  EXPECT_EQ(processors.first_brand, " AMD Ryzen 7 5800X 8-Core Processor  ");
  EXPECT_EQ(parse_cpuinfo("").logical, 0u);
  // The host's count has to agree with the number of processors online, not the number configured.
  EXPECT_EQ(read_processors().logical, static_cast<std::uint32_t>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST(SystemInfo, TheLoadIsTheBusyShareOfTheTimeBetweenTwoReadings) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  const auto before = parse_proc_stat("cpu  100 0 50 800 50 0 0 0 40 0\ncpu0 1 2 3 4\nintr 5\n");
  ASSERT_TRUE(before.has_value());
  // 100 + 0 + 50 + 800 + 50 = 1000. Adding the 40 guest ticks would count them twice and give
  // 1040.
  EXPECT_EQ(before->total, 1000u);  // the guest times are already in user and nice
  // Waiting for input or output counts as idle: 800 + 50.
  EXPECT_EQ(before->idle, 850u);
  // The first eight fields add up to 2000, with 1200 + 150 = 1350 of them idle. If guest time were
  // added, 1260 ticks would seem to have passed and the load would come out near 60 percent.
  const auto after = parse_proc_stat("cpu  400 0 150 1200 150 50 50 0 300 0\n");
  ASSERT_TRUE(after.has_value());
  // 1000 ticks passed, 500 idle or waiting.
  EXPECT_FLOAT_EQ(cpu_load_percent(*before, *after), 50.0F);
  EXPECT_TRUE(std::isnan(cpu_load_percent(*before, *before)));  // no time passed

  EXPECT_EQ(parse_proc_stat("cpu  1 2 3 4\n")->idle, 4u);  // an old kernel without iowait
  // Four figures are the least that is accepted, since the fourth is the idle time.
  EXPECT_FALSE(parse_proc_stat("cpu  1 2 3\n").has_value());
  // A single processor's line does not stand in for the "cpu" line that sums them all.
  EXPECT_FALSE(parse_proc_stat("cpu0 1 2 3 4\n").has_value());
  EXPECT_TRUE(read_cpu_times().has_value());
}

TEST(SystemInfo, TheVersionIsTheReleaseIdWithTheKernelInParentheses) {
  EXPECT_EQ(parse_os_release_version_id("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"), "12");
  EXPECT_EQ(parse_os_release_version_id("VERSION_ID=22.04\n"), "22.04");
  EXPECT_EQ(parse_os_release_version_id("VERSION_ID='39'\n"), "39");
  EXPECT_EQ(parse_os_release_version_id("NAME=Debian\nVERSION_CODENAME=trixie\n"), std::nullopt);
  // An empty value is treated like an absent one, so the version is not formatted with a blank
  // release.
  EXPECT_EQ(parse_os_release_version_id("VERSION_ID=\"\"\n"), std::nullopt);

  EXPECT_EQ(format_os_version("12", "6.1.0-18-amd64"), "12 (6.1.0-18-amd64)");
  // The space belongs to the pair: with either part absent, neither a leading nor a trailing space
  // remains.
  EXPECT_EQ(format_os_version(std::nullopt, "6.1.0-18-amd64"), "(6.1.0-18-amd64)");
  EXPECT_EQ(format_os_version("12", std::nullopt), "12");
  EXPECT_EQ(format_os_version(std::nullopt, std::nullopt), "");
  EXPECT_FALSE(read_os_version().empty());
}

// "dark" counts in any case, but only as an ending after "-" or ":", so "Darkroom" and "dark-blue"
// are light. A name that could not be read gives dark, while an empty name that was read gives
// light.
TEST(SystemInfo, TheThemeIsDarkWhenPreferredOrNamedDarkOrUnreadable) {
  using platform::shell::Theme;
  struct Case {
    bool prefer_dark;
    std::optional<std::string_view> name;
    Theme theme;
  };
  const Case cases[] = {
      {true, "Adwaita", Theme::Dark},       {false, "Adwaita-dark", Theme::Dark}, {false, "Adwaita:dark", Theme::Dark},
      {false, "Yaru-DARK", Theme::Dark},    {false, "Adwaita", Theme::Light},     {false, "Darkroom", Theme::Light},
      {false, "dark-blue", Theme::Light},   {false, std::nullopt, Theme::Dark},   {false, "", Theme::Light},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::shell::theme_from_settings(c.prefer_dark, c.name), c.theme) << c.name.value_or("(none)");
  }
}

}  // namespace
