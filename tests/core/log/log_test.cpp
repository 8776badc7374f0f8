/*
 * Tests how log records are formatted, filtered by level, written to main.log and rotated at
 * start, and what happens when the file cannot be used. The logger is process-wide: init_logger
 * installs it as spdlog's default logger, and a second init is refused until shutdown_logger has
 * run, so the fixture shuts it down after each test and table loops do so after each row. Where
 * the exact line matters, records are logged with an explicit time, so that format_log_line can
 * compute what the file must hold. Stdout and stderr are captured around calls whose console
 * output matters.
 */
#include "core/log/log.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/spdlog.h>

#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using spdlog::level::level_enum;

constexpr std::uintmax_t kThreshold = core::log::kRotateThresholdBytes;

// Binary mode keeps the bytes exact. A file that cannot be opened reads as an empty string, so a
// comparison with "" holds for a missing file as well as an empty one.
std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Points the process's local time zone at a POSIX TZ rule for the life of the object.
class ScopedTimeZone {
 public:
  // The old value is copied into a string because setenv may invalidate the pointer from getenv.
  // TZ belongs to the whole process, so other threads should not read the environment or local
  // time meanwhile.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts the zone back as it was. TZ is removed when it had not been set, since an empty TZ is not
  // the same as none, and tzset makes the C library read the change.
  ~ScopedTimeZone() {
    if (previous_) ::setenv("TZ", previous_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

// Takes time_of_day as UTC on that day: 2026-01-31 with 2h + 7ms gives 02:00:00.007 UTC. The cast
// brings the nanosecond sum to the clock's own tick, which may be coarser.
system_clock::time_point utc(year_month_day day, nanoseconds time_of_day) {
  return time_point_cast<system_clock::duration>(sys_days{day} + time_of_day);
}

// Ends the process-wide logger even when a test fails half-way.
class LoggerTest : public ::testing::Test {
 protected:
  // Runs even when the test has already shut the logger down, so shutdown_logger must bear a
  // repeated call. It comes before dir_ is destroyed, so the logger is gone before its folder.
  void TearDown() override { core::log::shutdown_logger(); }
  testsupport::TempDir dir_;
  fs::path logs() const { return dir_ / "logs"; }
  fs::path main_log() const { return dir_ / "logs" / "main.log"; }
  fs::path old_log() const { return dir_ / "logs" / "main.log.old"; }
};

TEST(LogLineFormat, LocalTimeWithMillisecondsLevelAndMessageVerbatim) {
  struct Case {
    const char* tz;
    system_clock::time_point time;
    level_enum level;
    std::string msg;
    std::string expected;
  };
  const auto day = 2026y / January / 31;
  // POSIX TZ rules count hours west of UTC, so XYZ-3 is three hours ahead and XYZ+5 five behind:
  // 02:00:00.007 on 31 January becomes 21:00:00.007 on the 30th. 999999us is 999.999 ms and prints
  // as .999.
  const std::vector<Case> cases = {
      {"UTC0", utc(day, 14h + 5min + 9s + 123ms), level_enum::info, "fenetre principale prete",
       "[2026-01-31 14:05:09.123] [INFO] fenetre principale prete"},
      // Local time, not UTC: three hours east and five hours west of UTC.
      {"XYZ-3", utc(1970y / January / 1, 5ms), level_enum::warn, "[boot] x",
       "[1970-01-01 03:00:00.005] [WARN] [boot] x"},
      {"XYZ+5", utc(day, 2h + 7ms), level_enum::err, "[front] y", "[2026-01-30 21:00:00.007] [ERROR] [front] y"},
      // Milliseconds are truncated, never rounded into the next second.
      {"UTC0", utc(day, 23h + 59min + 59s + 999999us), level_enum::info, "z",
       "[2026-01-31 23:59:59.999] [INFO] z"},
      {"UTC0", utc(day, 0s), level_enum::debug, "d", "[2026-01-31 00:00:00.000] [DEBUG] d"},
      {"UTC0", utc(day, 0s), level_enum::trace, "t", "[2026-01-31 00:00:00.000] [TRACE] t"},
      // The message is written as the caller formatted it: braces, UTF-8 and an empty message stay as they are.
      {"UTC0", utc(day, 1s), level_enum::info, "a {} b {:x} \xc3\xa9", "[2026-01-31 00:00:01.000] [INFO] a {} b {:x} \xc3\xa9"},
      {"UTC0", utc(day, 1s), level_enum::info, "", "[2026-01-31 00:00:01.000] [INFO] "},
  };
  for (const auto& c : cases) {
    ScopedTimeZone tz(c.tz);
    EXPECT_EQ(core::log::format_log_line(c.level, c.msg, c.time), c.expected) << "TZ=" << c.tz;
  }
}

TEST(LogLineFormat, FormatterAddsExactlyOneLineFeed) {
  ScopedTimeZone tz("UTC0");
  const auto t = utc(2026y / January / 31, 14h + 5min + 9s + 123ms);
  spdlog::details::log_msg msg(t, spdlog::source_loc{}, "some_target", level_enum::warn, "disque plein");
  spdlog::memory_buf_t out;
  core::log::LineFormatter formatter;
  formatter.format(msg, out);
  // The record's target (logger name) is not written.
  EXPECT_EQ(fmt::to_string(out), "[2026-01-31 14:05:09.123] [WARN] disque plein\n");

  spdlog::memory_buf_t cloned;
  // spdlog copies a formatter through clone(), so a clone has to produce the same bytes as the
  // original.
  formatter.clone()->format(msg, cloned);
  EXPECT_EQ(fmt::to_string(cloned), fmt::to_string(out));
}

TEST_F(LoggerTest, WritesExactLinesToTheFileAtOnceAndNothingToTheConsole) {
  const auto t1 = system_clock::now();
  const auto t2 = t1 + 1234ms;

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  core::log::init_logger(dir_.path());
  spdlog::default_logger()->log(t1, {}, level_enum::info, "fenetre principale prete");
  // Already in the file without a flush or shutdown: a line logged before a crash is kept.
  const std::string after_first = read_all(main_log());
  spdlog::default_logger()->log(t2, {}, level_enum::err, "[store] echec");
  // This call takes the current time itself, so its line can be checked just by shape, with the
  // regex below.
  spdlog::warn("[boot] {} {}", 1, "deux");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  const std::string first = core::log::format_log_line(level_enum::info, "fenetre principale prete", t1) + "\n";
  EXPECT_EQ(after_first, first);

  const std::string content = read_all(main_log());
  const std::string expected_prefix =
      first + core::log::format_log_line(level_enum::err, "[store] echec", t2) + "\n";
  ASSERT_EQ(content.substr(0, expected_prefix.size()), expected_prefix);
  const std::string last = content.substr(expected_prefix.size());
  EXPECT_TRUE(std::regex_match(
      last, std::regex(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[WARN\] \[boot\] 1 deux\n)")))
      << last;
  EXPECT_FALSE(fs::exists(old_log()));
  // Private from the first start, whatever the umask.
  EXPECT_EQ(fs::status(main_log().parent_path()).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(fs::status(main_log()).permissions() & fs::perms::all, fs::perms(0600));
}

// Counts how often it is formatted, to show filtered records are dropped before formatting.
struct Counted {
  static inline int formatted = 0;
};

}  // namespace

// A template of fmt cannot be specialised inside an unnamed namespace, so that namespace is closed
// here and opened again afterwards; Counted stays the same type. The base class supplies the
// parsing of the format spec.
template <>
struct fmt::formatter<Counted> : fmt::formatter<std::string_view> {
  auto format(const Counted&, format_context& ctx) const {
    ++Counted::formatted;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace {

TEST_F(LoggerTest, DebugAndTraceNeverReachTheFileAndAreNotFormatted) {
  core::log::init_logger(dir_.path());
  EXPECT_EQ(spdlog::get_level(), level_enum::info);

  Counted::formatted = 0;
  spdlog::debug("debug {}", Counted{});
  spdlog::trace("trace {}", Counted{});
  spdlog::default_logger()->log(level_enum::debug, "debug direct");
  EXPECT_EQ(Counted::formatted, 0);

  spdlog::info("info {}", Counted{});
  // A record that passes the level is counted, which shows that the zero above comes from
  // filtering and not from a counter that does not work.
  EXPECT_EQ(Counted::formatted, 1);
  core::log::shutdown_logger();

  const std::string content = read_all(main_log());
  EXPECT_EQ(content.find("debug"), std::string::npos) << content;
  EXPECT_EQ(content.find("trace"), std::string::npos) << content;
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
  EXPECT_NE(content.find("] [INFO] info counted\n"), std::string::npos) << content;
}

TEST_F(LoggerTest, RotatesAtStartOnlyWhenStrictlyOverFiveMebibytes) {
  struct Case {
    const char* name;
    std::optional<std::uintmax_t> main_size;  // nullopt: no main.log
    bool old_exists;
    bool rotated;
  };
  const std::vector<Case> cases = {
      {"one byte over, replacing an existing old file", kThreshold + 1, true, true},
      {"one byte over, no old file yet", kThreshold + 1, false, true},
      {"exactly the threshold is appended to", kThreshold, true, false},
      {"small file is appended to", 10, false, false},
      {"missing file is created", std::nullopt, true, false},
  };
  const auto t = system_clock::now();
  const std::string line = core::log::format_log_line(level_enum::info, "[boot] demarrage", t) + "\n";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir app;
    fs::create_directories(app / "logs");
    const fs::path main = app / "logs" / "main.log";
    const fs::path old = app / "logs" / "main.log.old";
    std::string previous_main;
    if (c.main_size) {
      // Fills main_size bytes, then turns the last into a line feed, so the size stays the same
      // and an appended record starts on its own line. back() needs at least one byte; the
      // smallest size here is 10.
      previous_main.assign(*c.main_size, 'a');
      previous_main.back() = '\n';
      write_all(main, previous_main);
    }
    const std::string previous_old = "ancien journal\n";
    if (c.old_exists) write_all(old, previous_old);

    core::log::init_logger(app.path());
    spdlog::default_logger()->log(t, {}, level_enum::info, "[boot] demarrage");
    // Has to come before the next row, whose init_logger would otherwise be refused as a second
    // one.
    core::log::shutdown_logger();

    if (c.rotated) {
      EXPECT_EQ(read_all(main), line);
      // Comparing inside EXPECT_TRUE keeps the whole file contents out of the failure output,
      // where EXPECT_EQ would print them.
      EXPECT_TRUE(read_all(old) == previous_main) << "old file is not the previous main.log";
    } else {
      EXPECT_TRUE(read_all(main) == previous_main + line) << "main.log was not appended to";
      EXPECT_EQ(fs::exists(old), c.old_exists);
      if (c.old_exists) {
        EXPECT_EQ(read_all(old), previous_old);
      }
    }
    // At most one previous file.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(app / "logs")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    // main.log.old is expected when the rotation has just made it or when it lay there before. The
    // listing is sorted first because directory order is unspecified.
    const std::vector<std::string> expected_names =
        c.rotated || c.old_exists ? std::vector<std::string>{"main.log", "main.log.old"}
                                  : std::vector<std::string>{"main.log"};
    EXPECT_EQ(names, expected_names);
  }
}

// Puts a backslash before each character that has a meaning in a regex, $& standing for the
// matched text: main.log becomes main\.log. Unescaped, the dot in a path would match other
// characters too.
std::string regex_escape(const std::string& s) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(s, special, R"(\$&)");
}

TEST_F(LoggerTest, FolderOrFileThatCannotBeOpenedReportsOnStderrAndLogsThereInstead) {
  struct Case {
    const char* name;
    void (*prepare)(const fs::path& app);
    std::string (*expected)(const fs::path& app);  // regex of the whole stderr output
  };
  const std::vector<Case> cases = {
      {"a file named logs",
       [](const fs::path& app) { write_all(app / "logs", "pas un dossier"); },
       [](const fs::path& app) {
         return R"(\[logging\] impossible de creer )" + regex_escape((app / "logs").string()) + R"(: [^\n]+\n)";
       }},
      {"main.log is a folder",
       [](const fs::path& app) { fs::create_directories(app / "logs" / "main.log"); },
       [](const fs::path& app) {
         return R"(\[logging\] ouverture de )" + regex_escape((app / "logs" / "main.log").string()) +
                R"( echouee: [^\n]+\n)";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir app;
    c.prepare(app.path());

    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    core::log::init_logger(app.path());
    // The stderr capture is ended and opened again to split the report made at start from the
    // later lines; GoogleTest allows one open capture per stream.
    const std::string init_err = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    // Later lines go to stderr, in the file's format (debug still filtered out).
    spdlog::error("[store] ecriture temporaire impossible : x");
    spdlog::debug("[boot] detail");
    spdlog::info("[boot] apres l'echec");
    const std::string later_err = ::testing::internal::GetCapturedStderr();
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_TRUE(std::regex_match(init_err, std::regex(c.expected(app.path())))) << init_err;
    // regex_match has to cover the complete output, so a debug line or a repeated report would
    // fail it.
    EXPECT_TRUE(std::regex_match(later_err, std::regex(R"(\[[^\]]+\] \[ERROR\] \[store\] ecriture temporaire impossible : x\n)"
                                                       R"(\[[^\]]+\] \[INFO\] \[boot\] apres l'echec\n)")))
        << later_err;
    EXPECT_EQ(out, "");
    EXPECT_FALSE(fs::is_regular_file(app / "logs" / "main.log"));
    core::log::shutdown_logger();
  }
}

TEST_F(LoggerTest, SecondInitIsReportedAndKeepsTheFirstLogger) {
  testsupport::TempDir other;
  core::log::init_logger(dir_.path());

  ::testing::internal::CaptureStderr();
  // The refused call must leave the installed logger in place and send no records to its own
  // folder, which the checks on both main.log files show.
  core::log::init_logger(other.path());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[logging] init du logger echouee: un logger est deja installe\n");

  spdlog::info("[boot] toujours le premier");
  core::log::shutdown_logger();
  EXPECT_NE(read_all(main_log()).find("] [INFO] [boot] toujours le premier\n"), std::string::npos);
  EXPECT_EQ(read_all(other / "logs" / "main.log"), "");

  // Once shut down, the logger can be set up again and appends to the same file.
  core::log::init_logger(dir_.path());
  spdlog::info("[boot] encore");
  core::log::shutdown_logger();
  EXPECT_NE(read_all(main_log()).find("] [INFO] [boot] encore\n"), std::string::npos);
}

TEST_F(LoggerTest, FailedWriteIsReportedOnStderrWithTheLineAndLoggingGoesOn) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  fs::create_directories(logs());
  fs::create_symlink("/dev/full", main_log());  // opens fine, every write fails with "no space left"
  core::log::init_logger(dir_.path());

  const auto t = system_clock::now();
  ::testing::internal::CaptureStderr();
  spdlog::default_logger()->log(t, {}, level_enum::warn, "[store] premier");
  spdlog::default_logger()->log(t, {}, level_enum::info, "[store] second");
  const std::string err = ::testing::internal::GetCapturedStderr();

  // The reason is built from the standard error code instead of being spelled out, because its
  // text depends on the platform's library.
  const std::string reason = std::make_error_code(std::errc::no_space_on_device).message();
  // Two full reports in order: the first failure does not stop the second record from being tried,
  // and each report carries the line that could not be written.
  EXPECT_EQ(err, "[logging] ecriture echouee (" + reason + "): " +
                     core::log::format_log_line(level_enum::warn, "[store] premier", t) + "\n" +
                     "[logging] ecriture echouee (" + reason + "): " +
                     core::log::format_log_line(level_enum::info, "[store] second", t) + "\n");
}

TEST_F(LoggerTest, ConcurrentRecordsAreWholeLinesNeverInterleaved) {
  core::log::init_logger(dir_.path());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Lines of varied length, some long enough to need several writes if they were split.
        spdlog::info("[t{}] ligne {} {}", t, i, std::string(static_cast<std::size_t>((i * 37) % 3000), 'x'));
      }
    });
  }
  for (auto& th : threads) th.join();
  // The threads are joined first, so no record is logged while the logger is being taken down, and
  // the file is read after the shutdown.
  core::log::shutdown_logger();

  std::istringstream in(read_all(main_log()));
  const std::regex shape(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}\] \[INFO\] \[t(\d+)\] ligne (\d+) )");
  std::set<std::pair<int, int>> seen;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // The filler is checked by hand: a regex over thousands of characters is needlessly deep.
    const std::size_t filler = line.find_last_of(' ') + 1;
    // head keeps the trailing space that the shape asks for. For i = 0 there are no x characters,
    // filler equals line.size() and the checks below still hold; for i = 82 there are 34, since 82
    // * 37 = 3034.
    const std::string head = line.substr(0, filler);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(head, m, shape)) << line.substr(0, 200);
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    EXPECT_EQ(line.size() - filler, static_cast<std::size_t>((i * 37) % 3000));
    EXPECT_EQ(line.find_first_not_of('x', filler), std::string::npos);
    // emplace reports false for a pair already seen. Unique pairs together with a count of 2000
    // lines, 8 threads times 250, show that no record was lost or written twice.
    EXPECT_TRUE(seen.emplace(t, i).second);
  }
  EXPECT_EQ(count, kThreads * kPerThread);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
