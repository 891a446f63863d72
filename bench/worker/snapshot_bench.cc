// The cost of a process snapshot beside its anchors, over the same few thousand processes the
// benchmark starts: a warm scan (caches filled, no sockets, no CPU limit) against
// `ps -eo pid,ppid,user,args` and a bare loop over stat, status and cmdline; SHA-256 against
// `sha256sum` on one large file; the sockets of a network snapshot against `ss -tuanp`.
// Each reports CPU nanoseconds per process (or bytes per second) as counters.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cpulimit/cpulimit.h"
#include "unix/lowlevel/systime/systime.h"
#include "worker_host.h"
#include "unix/procfs/fileattr/fileattr.h"
#include "unix/procfs/net/net.h"
#include "unix/procfs/scan/scan.h"

// Declared here for posix_spawn and posix_spawnp, which take the environment as an argument; every
// child below gets this process's environment.
extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// How many sleeps the fixture tries to start. A failed spawn is not retried, so the per-process
// counters below divide by what was actually read, not by this constant.
constexpr int kProcesses = 2000;

// The processes every snapshot benchmark reads: sleeps started once, ended at exit.
struct Sleepers {
  // Only the pids whose spawn succeeded, so the destructor signals and reaps exactly the children
  // that exist.
  std::vector<pid_t> pids;
  Sleepers() {
    for (int i = 0; i < kProcesses; ++i) {
      // Writable arrays because posix_spawn takes argv as char* const*, which string literals
      // cannot bind to.
      char arg0[] = "sleep", arg1[] = "3600";
      char* argv[] = {arg0, arg1, nullptr};
      pid_t pid;
      // A fixed path with no PATH search. On a host without /bin/sleep no sleeper starts, and the
      // benchmarks then read only the processes already running.
      if (posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0) pids.push_back(pid);
    }
  }
  // Signals every sleep before waiting for any, so the reaping does not wait out one kill at a
  // time; SIGKILL cannot be caught, and the waitpid loop leaves no zombies.
  ~Sleepers() {
    for (pid_t p : pids) kill(p, SIGKILL);
    for (pid_t p : pids) waitpid(p, nullptr, 0);
  }
};

// The sleepers are spawned on the first call, once per run, by whichever benchmark runs first, and
// destroyed at exit. Every snapshot benchmark calls this, so a filtered or reordered run still
// reads the same population.
Sleepers& Started() {
  static Sleepers s;
  return s;
}

// CPU time of every thread of this process, in nanoseconds, but not of its children: a scanner
// thread's work is counted, while the anchors' CPU comes from ChildCPU instead.
int64_t ProcessCPU() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Counts /proc entries whose whole name parses as an int: "123" counts, "self" and "12a" do not,
// and a number too large for int fails with an error code and is skipped.
int CountProcesses() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    int pid;
    auto r = std::from_chars(name.data(), name.data() + name.size(), pid);
    n += r.ec == std::errc() && r.ptr == name.data() + name.size();
  }
  return n;
}

// Runs a command with its output to /dev/null; its CPU time in nanoseconds.
int64_t ChildCPU(std::vector<std::string> args) {
  // The pointers point into the by-value copies in args, which live until the spawn and the wait
  // are done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output and error go to /dev/null, so no terminal or pipe reader slows the command;
  // standard input stays inherited.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawnp searches PATH; -1 when the command cannot be spawned.
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&fa);
  int status;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  // User plus system time: 1 s and 200,000 us of user time with 0 s and 300,000 us of system time
  // gives 1e9 + 500,000,000 = 1.5e9 ns.
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000000LL +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1000LL;
}

// Runs one full scan and counts the non-null records until the channel closes; joining the task
// before returning keeps two scans from overlapping when the caller starts the next.
size_t Drain(deep::scan::Scanner& s, const std::shared_ptr<deep::cpulimit::Load>& load, uint32_t opts) {
  auto [ctx, cancel] = deep::runtime::WithCancel(deep::runtime::Context::Background());
  deep::scan::ScanStream stream = s.Run(ctx, load, opts);
  size_t n = 0;
  while (auto r = stream.records->Recv()) n += *r != nullptr;
  stream.task.join();
  return n;
}

// The first Drain happens before the timed loop, so each iteration sees filled caches; CPU and
// records are summed over all iterations and divided once at the end.
void BM_WarmSnapshot(benchmark::State& state) {
  Started();
  qrv_test::InitWorkerHost();
  std::unique_ptr<deep::scan::Scanner> s;
  if (deep::scan::Scanner::New("/proc", 24h, 1024, s)) {
    state.SkipWithError("no scanner");
    return;
  }
  auto limiter = deep::cpulimit::NewLimiter(0ns, 1ms, 1, 1ms, 1);
  auto load = limiter->NewLoad(1.0f);
  Drain(*s, load, deep::scanopts::ScanProcesses);  // fills the attribute cache
  int64_t cpu = 0;
  size_t records = 0;
  for (auto _ : state) {
    const int64_t c0 = ProcessCPU();
    records += Drain(*s, load, deep::scanopts::ScanProcesses);
    cpu += ProcessCPU() - c0;
  }
  // For example, 50,000,000 ns over 5 iterations of 2,100 records each gives 50e6 / 10,500, about
  // 4,762 ns per process.
  state.counters["cpu_ns_per_process"] = static_cast<double>(cpu) / static_cast<double>(records);
  state.counters["processes"] = static_cast<double>(records) / static_cast<double>(state.iterations());
}

// The readers alone, on this thread: the scan's cost without its channel and CPU load.
void BM_ReadersOnly(benchmark::State& state) {
  Started();
  qrv_test::InitWorkerHost();
  deep::fileattr::Cache cache(24h);
  deep::process::Parser parser{nullptr, &cache, deep::process::HasProcessAttrs("/proc")};
  int64_t cpu = 0, procs = 0;
  for (auto _ : state) {
    const int64_t c0 = ProcessCPU();
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
      // Keeps only names starting with a digit, dropping ".", ".." and named entries such as
      // "self".
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      SensorProto::ProcessInfo info;
      // ParseProcess returns an error that is false on success, so a process that vanishes
      // mid-walk costs CPU but adds no count.
      procs += !parser.ParseProcess(std::string("/proc/") + e->d_name, info);
    }
    closedir(d);
    cpu += ProcessCPU() - c0;
  }
  state.counters["cpu_ns_per_process"] = static_cast<double>(cpu) / static_cast<double>(procs);
}

// The process count is taken before ps starts, so ps itself is not in the divisor, and ps's CPU is
// read from wait4 on it rather than from this process.
void BM_PsAnchor(benchmark::State& state) {
  Started();
  int64_t cpu = 0, procs = 0;
  for (auto _ : state) {
    procs += CountProcesses();
    cpu += ChildCPU({"ps", "-eo", "pid,ppid,user,args"});
  }
  state.counters["cpu_ns_per_process"] = static_cast<double>(cpu) / static_cast<double>(procs);
}

// The floor under the readers: each digit-named directory counts once, even when its files fail to
// open, and each of its three files is read to the end in 4 KiB reads and discarded.
void BM_BareCLoop(benchmark::State& state) {
  Started();
  char buf[4096];
  int64_t cpu = 0, procs = 0;
  for (auto _ : state) {
    const int64_t c0 = ProcessCPU();
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      ++procs;
      for (const char* f : {"stat", "status", "cmdline"}) {
        const std::string path = std::string("/proc/") + e->d_name + "/" + f;
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        while (read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
      }
    }
    closedir(d);
    cpu += ProcessCPU() - c0;
  }
  state.counters["cpu_ns_per_process"] = static_cast<double>(cpu) / static_cast<double>(procs);
}

// The file is written once per run as 256 copies of a 1 MiB block, 256 MiB in all, with bytes that
// vary by position. An atexit handler removes it, rebuilding the path from the pid because a
// captureless lambda cannot hold it.
const fs::path& BigFile() {
  static const fs::path p = [] {
    fs::path f = fs::temp_directory_path() / ("qrv_sha_bench." + std::to_string(getpid()));
    std::ofstream out(f, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    for (int i = 0; i < 256; ++i) out << block;
    std::atexit([] { fs::remove(fs::temp_directory_path() / ("qrv_sha_bench." + std::to_string(getpid()))); });
    return f;
  }();
  return p;
}

// Opens the file in each iteration so every hash reads it from the start; throughput comes from
// wall time through SetBytesProcessed.
void BM_Sha256(benchmark::State& state) {
  const fs::path& f = BigFile();
  for (auto _ : state) {
    int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);
    std::string digest;
    if (deep::fileattr::Hash(fd, digest)) state.SkipWithError("read failed");
    close(fd);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(f)));
}

void BM_Sha256sumAnchor(benchmark::State& state) {
  const fs::path& f = BigFile();
  int64_t cpu = 0;
  for (auto _ : state) cpu += ChildCPU({"sha256sum", f.string()});
  // For example, 268,435,456 bytes over 5 iterations with 2.5e9 ns of child CPU gives
  // 1,342,177,280 / 2.5 = 536,870,912 bytes per CPU second.
  state.counters["bytes_per_cpu_second"] = static_cast<double>(fs::file_size(f)) *
                                           static_cast<double>(state.iterations()) / (static_cast<double>(cpu) / 1e9);
}

// Both sides map every descriptor of every process to its socket.
void BM_NetSnapshotSockets(benchmark::State& state) {
  Started();
  deep::net::Cache cache("/proc");
  std::vector<deep::net::Record> out;
  for (auto _ : state) {
    // Loads the socket tables with every bit of the mask set before any descriptor is mapped; the
    // Clear at the end of the iteration makes the next one load afresh.
    cache.Load(~uint64_t{0});
    for (const auto& e : fs::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      // Skips entries that are not pids; out is reused across processes and iterations.
      if (name[0] < '0' || name[0] > '9') continue;
      (void)cache.GetProcNetCommInfo(e.path().string(), out);
    }
    cache.Clear();
  }
}

void BM_SsAnchor(benchmark::State& state) {
  Started();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    ChildCPU({"ss", "-tuanp"});
    // Only the wall time around ss is reported, through SetIterationTime and the UseManualTime
    // registration below; the CPU figure ChildCPU returns is discarded.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

}  // namespace

// Five fixed iterations each, since every iteration of the process benchmarks walks the whole
// process table and every anchor iteration spawns a command.
BENCHMARK(BM_WarmSnapshot)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadersOnly)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PsAnchor)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareCLoop)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sha256sumAnchor)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetSnapshotSockets)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SsAnchor)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
