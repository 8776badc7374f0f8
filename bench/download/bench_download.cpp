// Download engine and file hashing, side by side with the usual command-line tools, in one run.
//
//   (a) many small files (default 4,000 of 4-64 KiB) and (b) a few large files (default 16 of 32 MiB), served
//       from memory by a loopback HTTP server in this process, fetched by `download_files` (30 at once), by
//       `aria2c -j 30` and by `curl --parallel --parallel-max 30`;
//   (c) SHA-1 of a 1 GiB file with `sha1_file` and with `sha1sum`.
//
// Prints files/s and MB/s for each, and the engine's throughput divided by each baseline's (above 1: faster).
// Each measurement is the best of --runs runs (default 2). Options: --small N, --large N, --large-mib M,
// --hash-mib M, --runs R, --only small|large|hash, --tools engine,aria2c,curl (which to run),
// --dir PATH (scratch folder; default: the system temp).

#include <fcntl.h>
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
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include "core/runtime/channel.hpp"
#include "core/runtime/runtime.hpp"
#include "mc-launcher/download/download.hpp"
#include "mc-launcher/util/hash.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

struct Options {
  std::size_t small = 4000;
  std::size_t large = 16;
  std::size_t large_mib = 32;
  std::size_t hash_mib = 1024;
  int runs = 2;
  std::string only;
  std::string tools = "engine,aria2c,curl";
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
    else if (key == "--tools") o.tools = value;
    else if (key == "--dir") o.dir = value;
    else {
      std::fprintf(stderr, "unknown option %s\n", key.c_str());
      std::exit(2);
    }
  }
  if (o.dir.empty()) o.dir = fs::temp_directory_path() / fmt::format("launcher-bench-{}", ::getpid());
  return o;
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
      const std::size_t start = (index * 4099) % (data_.size() - size + 1);
      res.set_content_provider(size, "application/octet-stream",
                               [this, start](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 const std::size_t n = std::min<std::size_t>(length, 1 << 20);
                                 return sink.write(data_.data() + start + offset, n);
                               });
    });
    // The library listens with a backlog of 5: thirty clients connecting at once would see dropped SYNs and a
    // one-second retry. Keep the listening socket and widen its backlog after binding.
    server_.set_socket_options([this](socket_t sock) {
      int one = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      listen_fd_ = sock;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (listen_fd_ >= 0) ::listen(listen_fd_, 1024);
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
  int listen_fd_ = -1;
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
    item.size = set.sizes[i];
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

std::optional<double> run_aria2(const FileSet& set, const LoopbackServer& server, const fs::path& out) {
  const fs::path list = out.string() + ".aria2-input";
  {
    std::ofstream f(list);
    for (std::size_t i = 0; i < set.sizes.size(); ++i) {
      const fs::path p = target_path(out, i);
      f << server.url(set, i) << "\n  dir=" << p.parent_path().string() << "\n  out=" << p.filename().string() << "\n";
    }
  }
  const auto start = Clock::now();
  const int rc = run_program({"aria2c", "-j", "30", "-i", list.string(), "--allow-overwrite=true",
                              "--auto-file-renaming=false", "--file-allocation=none", "--console-log-level=error",
                              "--summary-interval=0", "--download-result=hide", "--quiet=true"});
  const double elapsed = seconds_since(start);
  fs::remove(list);
  if (rc != 0) return std::nullopt;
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

struct Measure {
  std::string tool;
  std::optional<double> seconds;  // best run; nullopt when every run failed or the tool is missing
};

using Runner = std::function<std::optional<double>(const FileSet&, const LoopbackServer&, const fs::path&)>;

std::optional<double> best_of(int runs, const FileSet& set, const LoopbackServer& server, const fs::path& scratch,
                              const Runner& runner, const std::string& tool) {
  std::optional<double> best;
  for (int r = 0; r < runs; ++r) {
    const fs::path out = scratch / fmt::format("{}-{}-{}", set.name, tool, r);
    fs::remove_all(out);
    fs::create_directories(out);
    auto t = runner(set, server, out);
    if (t && !verify(set, out)) {
      std::fprintf(stderr, "  %s: files missing or of the wrong size after the run\n", tool.c_str());
      t.reset();
    }
    fs::remove_all(out);
    if (t && (!best || *t < *best)) best = t;
  }
  return best;
}

void report_download(const FileSet& set, const std::vector<Measure>& measures, double goal_ratio) {
  const double mb = static_cast<double>(set.total()) / 1e6;
  std::printf("\n%s: %zu files, %.1f MB\n", set.name.c_str(), set.sizes.size(), mb);
  std::printf("  %-10s %10s %12s %10s\n", "tool", "seconds", "files/s", "MB/s");
  for (const auto& m : measures) {
    if (!m.seconds) {
      std::printf("  %-10s %10s\n", m.tool.c_str(), "n/a");
      continue;
    }
    std::printf("  %-10s %10.3f %12.0f %10.1f\n", m.tool.c_str(), *m.seconds,
                static_cast<double>(set.sizes.size()) / *m.seconds, mb / *m.seconds);
  }
  const auto& engine = measures.front();
  if (!engine.seconds) {
    std::printf("  engine run failed\n");
    return;
  }
  double best_baseline = 0;
  for (std::size_t i = 1; i < measures.size(); ++i) {
    if (!measures[i].seconds) continue;
    const double ratio = *measures[i].seconds / *engine.seconds;  // throughput ratio engine / baseline
    best_baseline = std::max(best_baseline, 1.0 / *measures[i].seconds);
    std::printf("  engine / %-8s throughput ratio %.2f\n", measures[i].tool.c_str(), ratio);
  }
  if (best_baseline > 0) {
    const double ratio = (1.0 / *engine.seconds) / best_baseline;
    std::printf("  engine / best baseline: %.2f (goal >= %.2f): %s\n", ratio, goal_ratio,
                ratio >= goal_ratio ? "met" : "NOT met");
  }
}

void bench_downloads(const Options& o, bool small, bool large) {
  std::mt19937 rng(7);
  FileSet small_set{"(a) small files", "/s/", {}};
  for (std::size_t i = 0; i < o.small; ++i) small_set.sizes.push_back(4096 + rng() % (60 * 1024 + 1));
  FileSet large_set{"(b) large files", "/l/", std::vector<std::size_t>(o.large, o.large_mib << 20)};
  const std::string data = make_data(std::max<std::size_t>(o.large_mib << 20, 1 << 20) + (1 << 20));
  LoopbackServer server(data, {&small_set, &large_set});

  auto wanted = [&](const std::string& tool) { return o.tools.find(tool) != std::string::npos; };
  const bool aria2 = wanted("aria2c") && have_program("aria2c");
  const bool curl = wanted("curl") && have_program("curl");
  auto measure_set = [&](const FileSet& set, double goal) {
    std::vector<Measure> measures;
    measures.push_back(
        {"engine", wanted("engine") ? best_of(o.runs, set, server, o.dir, run_engine, "engine") : std::nullopt});
    measures.push_back({"aria2c", aria2 ? best_of(o.runs, set, server, o.dir, run_aria2, "aria2c") : std::nullopt});
    measures.push_back({"curl", curl ? best_of(o.runs, set, server, o.dir, run_curl, "curl") : std::nullopt});
    report_download(set, measures, goal);
  };
  if (small) measure_set(small_set, 1.0);
  if (large) measure_set(large_set, 0.9);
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
  std::string sha1sum_digest;
  std::optional<double> ours, theirs;
  std::string our_digest;
  // The first round warms the page cache for both.
  for (int r = 0; r < o.runs + 1; ++r) {
    auto start = Clock::now();
    auto d = mcl::sha1_file(file);
    const double t1 = seconds_since(start);
    if (d) our_digest = *d;
    std::string out;
    start = Clock::now();
    const int rc = run_program({"sha1sum", file.string()}, &out);
    const double t2 = seconds_since(start);
    if (r == 0) continue;
    if (d && (!ours || t1 < *ours)) ours = t1;
    if (rc == 0 && (!theirs || t2 < *theirs)) theirs = t2;
    if (rc == 0) sha1sum_digest = out.substr(0, 40);
  }
  fs::remove(file);
  std::printf("\n(c) SHA-1 of %.0f MB\n", mb);
  std::printf("  %-10s %10s %10s\n", "tool", "seconds", "MB/s");
  if (ours) std::printf("  %-10s %10.3f %10.1f\n", "sha1_file", *ours, mb / *ours);
  if (theirs) std::printf("  %-10s %10.3f %10.1f\n", "sha1sum", *theirs, mb / *theirs);
  if (ours && theirs) {
    const double ratio = *theirs / *ours;
    std::printf("  sha1_file / sha1sum throughput ratio %.2f (goal >= 0.90): %s; digests %s\n", ratio,
                ratio >= 0.9 ? "met" : "NOT met", our_digest == sha1sum_digest ? "agree" : "DIFFER");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  fs::create_directories(o.dir);
  std::printf("download engine and hashing benchmark (scratch folder %s, best of %d)\n", o.dir.c_str(), o.runs);
  if (o.only.empty() || o.only == "small" || o.only == "large") {
    bench_downloads(o, o.only.empty() || o.only == "small", o.only.empty() || o.only == "large");
  }
  if (o.only.empty() || o.only == "hash") bench_hash(o);
  fs::remove_all(o.dir);
  return 0;
}
