// Download engine and file hashing, side by side with the strongest command-line tools, in one run.
//
//   (a) many small files (default 4,000 of 4-64 KiB) and (b) a few large files (default 16 of 32 MiB), served
//       from memory by a loopback HTTP server in this process, fetched by `download_files` (30 at once, every
//       file checked against its expected SHA-1, folders entered without following links, progress events: work
//       curl does not do) and by curl with the same 30 connections: in one `curl --parallel --parallel-max 30`
//       process, and split over 15 processes of `--parallel-max 2` (the baseline that counts: one curl process
//       is bound by its one thread);
//   (c) SHA-1 of a 1 GiB file with `sha1_file`, `openssl sha1` (the strongest tool here: Debian's sha1sum has no
//       SHA instructions) and `sha1sum`, from the page cache and from the disk (caches dropped before every
//       measurement when running as root, else only the file's data evicted, as the report says).
//
// The measurements of one comparison are interleaved (engine, tool, engine, ...; the order turns each round) and
// reported as median with the spread (lowest-highest) of --runs rounds (default 5), with the ratio of the medians
// (engine throughput / baseline throughput: above 1 the engine is faster), and ends with one "goal:" line per
// goal. Each download row also gives the CPU seconds of the run (this process, the loopback server included, and
// the curl processes it waited for) and, for the engine, its I/O lanes' share. The ceiling of (a) and (b) on this
// machine is its loopback copy rate (curl x15 comes close to it for the large files); the engine hashes what it
// writes besides. Options: --small N, --large N, --large-mib M, --hash-mib M, --runs R,
// --only small|large|hash, --dir PATH (scratch folder; default: the system temp), --lanes N (the engine's I/O
// lanes instead of the program's default, to see how it scales), --sides LIST (a comma-separated subset of
// engine,curl,split, to profile one side; the goal lines then say "not met").
//
// aria2c is not measured: even configured for it (-j 30, no file allocation, no control files) it handles a few
// hundred small files a second here against thousands for curl, which measures its scheduling, not its transfers.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "core/crypto/crypto.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/download/download.hpp"
#include "mc-launcher/util/hash.hpp"
#include "bench/quiet_spawn.hpp"
#include "tests/support/loopback_listen.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

struct Options {
  std::size_t small = 4000;
  std::size_t large = 16;
  std::size_t large_mib = 32;
  std::size_t hash_mib = 1024;
  int runs = 5;
  unsigned lanes = 0;  // I/O lanes of the engine; 0: the program's default
  std::string only;
  std::string sides;  // comma-separated subset of engine,curl,split (empty: all), for profiling one side
  fs::path dir;
};

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--small") o.small = std::stoul(value);
    else if (key == "--large") o.large = std::stoul(value);
    else if (key == "--large-mib") o.large_mib = std::stoul(value);
    else if (key == "--hash-mib") o.hash_mib = std::stoul(value);
    else if (key == "--runs") o.runs = std::max(1, std::stoi(value));
    else if (key == "--only") o.only = value;
    else if (key == "--sides") o.sides = "," + value + ",";
    else if (key == "--lanes") o.lanes = static_cast<unsigned>(std::stoul(value));
    else if (key == "--dir") o.dir = value;
    else std::fprintf(stderr, "bench_download: option %s ignored\n", key.c_str());
  }
  if (o.dir.empty()) o.dir = fs::temp_directory_path() / fmt::format("launcher-bench-{}", ::getpid());
  return o;
}

// The exit status of a started program (-1 when it did not end normally).
int wait_program(pid_t pid) {
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program with an argument list; returns its exit status (-1 when it could not start). Output is
// discarded unless `capture` is given.
int run_program(const std::vector<std::string>& args, std::string* capture = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipefd[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture != nullptr) {
    if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  // The tools' progress meters and notices would garble the report.
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (capture != nullptr) ::close(pipefd[1]);
  if (rc != 0) {
    if (capture != nullptr) ::close(pipefd[0]);
    return -1;
  }
  if (capture != nullptr) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) capture->append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool have_program(const std::string& name) {
  std::string out;
  return run_program({"sh", "-c", "command -v " + name}, &out) == 0 && !out.empty();
}

// The files served: name -> (offset, length) into one shared buffer of pseudo-random bytes.
struct FileSet {
  std::string name;
  std::string prefix;  // url path prefix, e.g. "/s/"
  std::vector<std::size_t> sizes;
  std::vector<std::string> sha1s;  // of each file's bytes, as the engine is told to expect
  std::uint64_t total() const {
    std::uint64_t t = 0;
    for (auto s : sizes) t += s;
    return t;
  }
};

std::string make_data(std::size_t bytes) {
  std::string data(bytes, '\0');
  std::mt19937_64 rng(42);
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  return data;
}

// Where file `index` of `size` bytes starts in the served bytes.
std::size_t start_of(const std::string& data, std::size_t size, std::size_t index) {
  return (index * 4099) % (data.size() - size + 1);
}

void fill_sha1s(FileSet& set, const std::string& data) {
  set.sha1s.clear();
  for (std::size_t i = 0; i < set.sizes.size(); ++i) {
    core::crypto::Sha1 digest;
    digest.update(std::string_view(data).substr(start_of(data, set.sizes[i], i), set.sizes[i]));
    set.sha1s.push_back(core::crypto::to_hex(digest.finish()));
  }
}

class LoopbackServer {
 public:
  LoopbackServer(const std::string& data, std::vector<const FileSet*> sets) : data_(data), sets_(std::move(sets)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server_.set_tcp_nodelay(true);
    server_.set_keep_alive_max_count(1'000'000);
    server_.Get(R"(/([sl])/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const FileSet* set = req.matches[1] == "s" ? sets_[0] : sets_[1];
      const std::size_t index = std::stoul(req.matches[2]);
      if (set == nullptr || index >= set->sizes.size()) {
        res.status = 404;
        return;
      }
      const std::size_t size = set->sizes[index];
      const std::size_t start = start_of(data_, size, index);
      res.set_content_provider(size, "application/octet-stream",
                               [this, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::size_t n = std::min<std::size_t>(length, 1 << 20);
                                 return sink.write(data_.data() + start + offset, n);
                               });
    });
    // Thirty clients connect at once: the accept queue is widened (see loopback_listen.hpp).
    port_ = testsupport::bind_loopback(server_);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const FileSet& set, std::size_t i) const {
    return fmt::format("http://127.0.0.1:{}{}{}", port_, set.prefix, i);
  }

 private:
  const std::string& data_;
  std::vector<const FileSet*> sets_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::string target_path(const fs::path& out, std::size_t i) {
  // Two levels of folders, as game libraries and assets have.
  return (out / fmt::format("{:02x}", i % 256) / fmt::format("f{}.bin", i)).string();
}

// True when every file is there with its size.
bool verify(const FileSet& set, const fs::path& out) {
  for (std::size_t i = 0; i < set.sizes.size(); ++i) {
    std::error_code ec;
    if (fs::file_size(target_path(out, i), ec) != set.sizes[i] || ec) return false;
  }
  return true;
}

// CPU time used so far (seconds): by this process and the children it has waited for, and by the engine's I/O
// lanes alone (its threads "mcl-dl-<i>", which live as long as the runtimes), so that a run's CPU splits into the
// engine's own and the rest (the loopback server, the same for every side).
struct CpuSample {
  double total = 0;
  double lanes = 0;
};

CpuSample cpu_sample() {
  CpuSample sample;
  for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    for (const timeval& t : {usage.ru_utime, usage.ru_stime}) {
      sample.total += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    }
  }
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // "<tid> (<name>) <state> ..." with utime and stime the 14th and 15th fields.
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (!std::string_view(line).substr(open + 1, close - open - 1).starts_with("mcl-dl-")) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double utime = 0;
    double stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    sample.lanes += (utime + stime) / ticks;
  }
  return sample;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::optional<double> run_engine(const FileSet& set, const LoopbackServer& server, const fs::path& out) {
  // As in a launch: the batch runs on a private runtime of its own thread; file work on the blocking pool.
  core::PrivateRuntime runtime("bench-download");
  auto channel = core::make_channel<mcl::LauncherEvent>();
  mcl::EventReceiver rx = std::move(channel.second);
  mcl::Downloader downloader{mcl::new_default_client(runtime.executor()), channel.first, core::CancellationToken(), 500,
                             &core::real_clock()};
  std::vector<mcl::DownloadItem> items;
  for (std::size_t i = 0; i < set.sizes.size(); ++i) {
    mcl::DownloadItem item;
    item.url = server.url(set, i);
    item.path = target_path(out, i);
    item.parent = fs::path(item.path).parent_path().string();
    item.root = out.string();
    item.size = set.sizes[i];
    item.sha1 = set.sha1s[i];
    items.push_back(std::move(item));
  }
  // Drain events as the launch's task would, so the channel does not grow without bound.
  std::atomic<bool> done{false};
  std::thread drainer([&done, &rx] {
    while (!done.load()) {
      while (rx.try_recv()) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto start = Clock::now();
  auto result = asio::co_spawn(runtime.executor(),
                               mcl::download_files(downloader, std::move(items), set.total(), 30, 10'000),
                               asio::use_future)
                    .get();
  const double elapsed = seconds_since(start);
  done = true;
  drainer.join();
  if (!result || !result->empty()) return std::nullopt;
  return elapsed;
}

std::optional<double> run_curl(const FileSet& set, const LoopbackServer& server, const fs::path& out) {
  const fs::path config = out.string() + ".curl-config";
  {
    std::ofstream f(config);
    for (std::size_t i = 0; i < set.sizes.size(); ++i) {
      f << "url = \"" << server.url(set, i) << "\"\noutput = \"" << target_path(out, i) << "\"\n";
    }
  }
  const auto start = Clock::now();
  const int rc = run_program({"curl", "--parallel", "--parallel-max", "30", "--create-dirs", "--silent",
                              "--show-error", "--fail", "--config", config.string()});
  const double elapsed = seconds_since(start);
  fs::remove(config);
  if (rc != 0) return std::nullopt;
  return elapsed;
}

// The same 30 connections split over 15 curl processes of 2 each, the files dealt out in turn.
std::optional<double> run_split_curl(const FileSet& set, const LoopbackServer& server, const fs::path& out) {
  constexpr std::size_t kProcesses = 15;
  std::vector<fs::path> configs;
  for (std::size_t p = 0; p < kProcesses; ++p) {
    configs.push_back(out.string() + fmt::format(".curl-config-{}", p));
    std::ofstream f(configs.back());
    for (std::size_t i = p; i < set.sizes.size(); i += kProcesses) {
      f << "url = \"" << server.url(set, i) << "\"\noutput = \"" << target_path(out, i) << "\"\n";
    }
  }
  const auto start = Clock::now();
  std::vector<pid_t> pids;
  for (const auto& config : configs) {
    pids.push_back(bench::spawn_quiet({"curl", "--parallel", "--parallel-max", "2", "--create-dirs", "--silent",
                                  "--show-error", "--fail", "--config", config.string()}));
  }
  bool ok = true;
  for (const pid_t pid : pids) ok = wait_program(pid) == 0 && ok;
  const double elapsed = seconds_since(start);
  for (const auto& config : configs) fs::remove(config);
  if (!ok) return std::nullopt;
  return elapsed;
}

// Median and spread of one side's measurements (seconds).
// The median of `v` (0 when empty).
double median_of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Series {
  std::string tool;
  std::vector<double> values;
  bool failed = false;  // a run failed or left wrong files: no figure
  std::vector<double> cpu{};       // CPU seconds of each run: this process's and its children's
  std::vector<double> lane_cpu{};  // of that, the engine's I/O lanes'
  double median() const { return median_of(values); }
  double median_cpu() const { return median_of(cpu); }
  double median_lane_cpu() const { return median_of(lane_cpu); }
  double low() const { return *std::min_element(values.begin(), values.end()); }
  double high() const { return *std::max_element(values.begin(), values.end()); }
  bool usable() const { return !failed && !values.empty(); }
};

using Runner = std::function<std::optional<double>(const FileSet&, const LoopbackServer&, const fs::path&)>;

// Rounds of one run per side, the order turning each round, so a change of machine load falls on every side.
std::vector<Series> interleave(int rounds, const FileSet& set, const LoopbackServer& server, const fs::path& scratch,
                               const std::vector<std::pair<std::string, Runner>>& sides) {
  std::vector<Series> out;
  for (const auto& side : sides) out.push_back(Series{side.first, {}, false});
  for (int r = 0; r < rounds; ++r) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t i = (k + static_cast<std::size_t>(r)) % sides.size();
      if (out[i].failed) continue;
      const fs::path target = scratch / fmt::format("{}-{}-{}", set.prefix.substr(1, 1), sides[i].first, r);
      fs::remove_all(target);
      fs::create_directories(target);
      const CpuSample cpu_before = cpu_sample();
      auto t = sides[i].second(set, server, target);
      const CpuSample cpu_after = cpu_sample();
      if (t && !verify(set, target)) {
        std::fprintf(stderr, "  %s: files missing or of the wrong size after the run\n", sides[i].first.c_str());
        t.reset();
      }
      fs::remove_all(target);
      if (t) {
        out[i].values.push_back(*t);
        out[i].cpu.push_back(cpu_after.total - cpu_before.total);
        out[i].lane_cpu.push_back(cpu_after.lanes - cpu_before.lanes);
      } else {
        out[i].failed = true;
      }
    }
  }
  return out;
}

// SHA-1 throughput of one thread here (bytes per second), measured on `data` in memory: what the engine's check of
// every file costs besides the transfer, which curl does not do.
double sha1_rate(const std::string& data) {
  const std::string_view bytes(data.data(), std::min<std::size_t>(data.size(), std::size_t{64} << 20));
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    core::crypto::Sha1 digest;
    digest.update(bytes);
    (void)digest.finish();
    best = std::max(best, static_cast<double>(bytes.size()) / seconds_since(start));
  }
  return best;
}

// The side named `tool`, when it was run.
const Series* side_named(const std::vector<Series>& series, std::string_view tool) {
  for (const auto& s : series) {
    if (s.tool == tool) return &s;
  }
  return nullptr;
}

// Prints the table of one file set, the ratios, and appends the goal line against the split curl baseline.
void report_download(const FileSet& set, const std::vector<Series>& series, double goal_ratio, int runs,
                     double sha1_bytes_per_second, std::string& goals) {
  const double mb = static_cast<double>(set.total()) / 1e6;
  std::printf("\n%s: %zu files, %.1f MB, medians (lowest-highest) of %d interleaved rounds\n", set.name.c_str(),
              set.sizes.size(), mb, runs);
  // CPU: the whole process's (the loopback server's included, the same for every side) and its children's.
  std::printf("  %-10s %24s %12s %10s %8s %8s\n", "tool", "seconds", "files/s", "MB/s", "CPU s", "lanes s");
  for (const auto& s : series) {
    if (!s.usable()) {
      std::printf("  %-10s %24s\n", s.tool.c_str(), "n/a (missing or failed)");
      continue;
    }
    const std::string seconds = fmt::format("{:.3f} ({:.3f}-{:.3f})", s.median(), s.low(), s.high());
    std::printf("  %-10s %24s %12.0f %10.1f %8.3f %8.3f\n", s.tool.c_str(), seconds.c_str(),
                static_cast<double>(set.sizes.size()) / s.median(), mb / s.median(), s.median_cpu(),
                s.median_lane_cpu());
  }
  // The hashing alone, spread over every core: a floor of the engine's time that curl does not pay.
  const double hash_core_seconds = static_cast<double>(set.total()) / sha1_bytes_per_second;
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  std::printf("  SHA-1 of every file: %.0f MB/s on one core, %.2f core-seconds for this set (%.3f s on %u cores)\n",
              sha1_bytes_per_second / 1e6, hash_core_seconds, hash_core_seconds / cores, cores);
  const Series* engine = side_named(series, "engine");
  const Series* curl = side_named(series, "curl");
  const Series* split = side_named(series, "curl x15");
  if (split != nullptr && split->usable()) {
    std::printf("  loopback -> disk copy rate of split curl (the ceiling without hashing): %.0f MB/s\n",
                static_cast<double>(set.total()) / 1e6 / split->median());
  }
  const std::string figure = fmt::format("download {} ({} files, {:.0f} MB)", set.name.substr(4), set.sizes.size(), mb);
  // Throughput of the engine / throughput of the baseline.
  if (engine != nullptr && engine->usable() && curl != nullptr && curl->usable()) {
    std::printf("  engine / one curl process throughput ratio %.2f\n", curl->median() / engine->median());
  }
  if (engine == nullptr || split == nullptr) {
    std::printf("  the engine or split curl was not run (curl missing, or --sides): no goal figure\n");
    goals += fmt::format("goal: {}: no baseline or no engine run: not met\n", figure);
  } else if (engine->usable() && split->usable()) {
    const double ratio = split->median() / engine->median();
    const bool met = ratio >= goal_ratio;
    std::printf("  engine / split curl throughput ratio %.2f (goal >= %.2f): %s\n", ratio, goal_ratio,
                met ? "met" : "NOT met");
    goals += fmt::format("goal: {}: engine {:.3f} s, split curl (15 processes) {:.3f} s, throughput ratio {:.2f}, "
                         "goal >= {:.2f}: {}\n",
                         figure, engine->median(), split->median(), ratio, goal_ratio, met ? "met" : "not met");
  } else {
    goals += fmt::format("goal: {}: a side failed, no figure: not met\n", figure);
  }
}

void bench_downloads(const Options& o, bool small, bool large, std::string& goals) {
  std::mt19937 rng(7);
  FileSet small_set{"(a) small files", "/s/", {}, {}};
  for (std::size_t i = 0; i < o.small; ++i) small_set.sizes.push_back(4096 + rng() % (60 * 1024 + 1));
  FileSet large_set{"(b) large files", "/l/", std::vector<std::size_t>(o.large, o.large_mib << 20), {}};
  const std::string data = make_data(std::max<std::size_t>(o.large_mib << 20, 1 << 20) + (1 << 20));
  fill_sha1s(small_set, data);
  fill_sha1s(large_set, data);
  LoopbackServer server(data, {&small_set, &large_set});

  auto wanted = [&o](const char* side) { return o.sides.empty() || o.sides.find(fmt::format(",{},", side)) != std::string::npos; };
  std::vector<std::pair<std::string, Runner>> sides;
  if (wanted("engine")) sides.emplace_back("engine", run_engine);
  if (have_program("curl")) {
    if (wanted("curl")) sides.emplace_back("curl", run_curl);
    if (wanted("split")) sides.emplace_back("curl x15", run_split_curl);
  }
  const double rate = sha1_rate(data);
  if (small) report_download(small_set, interleave(o.runs, small_set, server, o.dir, sides), 1.0, o.runs, rate, goals);
  if (large) report_download(large_set, interleave(o.runs, large_set, server, o.dir, sides), 1.0, o.runs, rate, goals);
}

// Empties the caches before a measurement "from the disk": the whole system's when running as root, else only
// the file's data.
bool drop_caches(const fs::path& file) {
  ::sync();
  if (const int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC); fd >= 0) {
    const bool ok = ::write(fd, "3", 1) == 1;
    ::close(fd);
    if (ok) return true;
  }
  if (const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
  return false;
}

void bench_hash(const Options& o) {
  const fs::path file = o.dir / "hash-input.bin";
  {
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    const std::string block = make_data(1 << 20);
    for (std::size_t i = 0; i < o.hash_mib; ++i) {
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
      f.put(static_cast<char>(i));  // vary the blocks a little
    }
  }
  const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
  std::printf("\n(c) SHA-1 of %.0f MB, medians (lowest-highest) of %d interleaved rounds\n", mb, o.runs);
  bool system_wide = true;
  for (const bool from_disk : {false, true}) {
    struct Side {
      std::string tool;
      std::vector<double> values;
      std::string digest;
    };
    std::vector<Side> sides = {{"sha1_file", {}, {}}, {"openssl", {}, {}}, {"sha1sum", {}, {}}};
    auto run = [&](std::size_t i) {
      if (from_disk) {
        system_wide = drop_caches(file) && system_wide;
      } else if (i == 0 && sides[0].values.empty()) {
        (void)mcl::sha1_file(file);  // into the page cache
      }
      std::string out;
      const auto start = Clock::now();
      if (i == 0) {
        auto d = mcl::sha1_file(file);
        out = d ? *d : std::string();
      } else if (i == 1) {
        if (run_program({"openssl", "sha1", "-r", file.string()}, &out) != 0) out.clear();
      } else {
        if (run_program({"sha1sum", file.string()}, &out) != 0) out.clear();
      }
      const double t = seconds_since(start);
      if (out.empty()) return;
      sides[i].values.push_back(t);
      sides[i].digest = out.substr(0, 40);
    };
    // The first reads after the caches are dropped for the first time are slower for whichever side comes
    // first: one round is run and not counted.
    if (from_disk) {
      for (std::size_t i = 0; i < sides.size(); ++i) run(i);
      for (auto& side : sides) side.values.clear();
    }
    for (int r = 0; r < o.runs; ++r) {
      for (std::size_t k = 0; k < sides.size(); ++k) run((k + static_cast<std::size_t>(r)) % sides.size());
    }
    const char* where = !from_disk   ? "from the page cache"
                        : system_wide ? "from the disk (caches dropped before every measurement)"
                                      : "from the disk (only the file's data evicted: not root)";
    std::printf("  -- %s\n", where);
    std::printf("  %-10s %24s %10s\n", "tool", "seconds", "MB/s");
    std::vector<double> medians;
    for (const auto& side : sides) {
      Series s{side.tool, side.values, false};
      if (!s.usable()) {
        std::printf("  %-10s %24s\n", side.tool.c_str(), "n/a");
        medians.push_back(0);
        continue;
      }
      const std::string seconds = fmt::format("{:.3f} ({:.3f}-{:.3f})", s.median(), s.low(), s.high());
      std::printf("  %-10s %24s %10.1f\n", side.tool.c_str(), seconds.c_str(), mb / s.median());
      medians.push_back(s.median());
    }
    if (medians[0] > 0 && medians[1] > 0) {
      const double ratio = medians[1] / medians[0];
      std::printf("  sha1_file / openssl throughput ratio %.2f (goal >= 0.90): %s; digests %s\n", ratio,
                  ratio >= 0.9 ? "met" : "NOT met", sides[0].digest == sides[1].digest ? "agree" : "DIFFER");
    }
    if (medians[0] > 0 && medians[2] > 0) {
      std::printf("  sha1_file / sha1sum throughput ratio %.2f; digests %s\n", medians[2] / medians[0],
                  sides[0].digest == sides[2].digest ? "agree" : "DIFFER");
    }
  }
  fs::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  core::Runtimes::Sizes sizes = core::Runtimes::default_sizes();
  if (o.lanes > 0) sizes.io_lanes = o.lanes;
  core::Runtimes runtimes(sizes);  // the benchmark owns its runtimes, as the launcher does
  fs::create_directories(o.dir);
  std::printf("download engine and hashing benchmark (scratch folder %s, %zu I/O lanes)\n", o.dir.c_str(),
              core::io_lane_executors().size());
  std::string goals;  // one "goal: ..." line per goal, printed last
  if (o.only.empty() || o.only == "small" || o.only == "large") {
    bench_downloads(o, o.only.empty() || o.only == "small", o.only.empty() || o.only == "large", goals);
  }
  if (o.only.empty() || o.only == "hash") bench_hash(o);
  fs::remove_all(o.dir);
  std::printf("\n%s", goals.c_str());
  return 0;
}
