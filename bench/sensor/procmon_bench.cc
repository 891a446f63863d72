// The sensor's process monitor: CPU per process of a /proc snapshot against ps over the same
// processes, executable hashes of a warm snapshot, heap kept per process, and process events
// received at a steady fork rate.
#include "flow_info.pb.h"
#include "machine_info.pb.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "sensor/ovs/proc_monitor.h"
#include "procmon_config.h"

namespace {

// Messages kept by the event benchmark; parsed after the run, not while events come.
bool procmon_bench_keep = false;
std::vector<std::string> procmon_bench_messages;

void procmon_bench_sink(uint32_t, uint8_t *record, size_t size) {
  if (procmon_bench_keep) procmon_bench_messages.emplace_back(reinterpret_cast<char *>(record) + 8, size);
}

// Fork and exit records of the given children in the kept messages, each (pid, kind) once: with
// a small pid space another process may reuse a child's pid within the run.
int64_t procmon_bench_events_of(const std::set<uint32_t> &children) {
  std::set<std::pair<uint32_t, int>> seen;
  for (const std::string &m : procmon_bench_messages) {
    SensorProto::FlowInfoFromSensor msg;
    if (!msg.ParseFromString(m)) continue;
    for (const auto &p : msg.machine_info().process_info()) {
      bool fork_or_exit = p.proc_event() == SensorProto::ProcessInfo::FORK || p.proc_event() == SensorProto::ProcessInfo::EXIT;
      if (fork_or_exit && children.count(p.process_id()) != 0) seen.insert({p.process_id(), p.proc_event()});
    }
  }
  return static_cast<int64_t>(seen.size());
}

void procmon_bench_setup(void) {
  static char host[] = "bench-host";
  static char id[] = "bench-sensor";
  qrv_test::procmon_configure(host, id, procmon_bench_sink);
}

double procmon_cpu_us(int who) {
  struct rusage ru{};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
}

// Extra processes for the marginal heap figure: sleeping children the benchmark starts and reaps.
constexpr int kProcmonBenchExtra = 1000;

double procmon_heap_in_use(void) { return static_cast<double>(mallinfo2().uordblks); }

// Starts up to `count` sleeping children into pids (room reserved by the caller, so that the heap
// does not move); posix_spawn returns once each has exec'd.
void procmon_bench_start_sleepers(std::vector<pid_t> *pids, int count) {
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "600";
  char *argv[] = {sleep_path, seconds, nullptr};
  for (int i = 0; i < count; i++) {
    pid_t pid = 0;
    if (posix_spawn(&pid, sleep_path, nullptr, nullptr, argv, environ) != 0) break;
    pids->push_back(pid);
  }
}

void procmon_bench_reap(const std::vector<pid_t> &pids) {
  for (pid_t pid : pids) kill(pid, SIGKILL);
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
}

// A warm snapshot of every process: CPU per process, executables hashed, heap kept. The heap kept
// over all processes includes the monitor's fixed part (the hash buffer, the hash cache of the
// host's executables); the marginal figure is what kProcmonBenchExtra more processes of one
// executable add to it, per process.
void BM_ProcSnapshot(benchmark::State &state) {
  procmon_bench_setup();
  double heap_before = procmon_heap_in_use();
  int cold = proc_snapshot();
  double heap_after_cold = procmon_heap_in_use();
  uint64_t hashed = ps_hashes_computed();
  double cpu = 0;
  int64_t processes = 0;
  for (auto _ : state) {
    double start = procmon_cpu_us(RUSAGE_THREAD);
    processes += proc_snapshot();
    cpu += procmon_cpu_us(RUSAGE_THREAD) - start;
  }
  double heap_warm = procmon_heap_in_use();
  std::vector<pid_t> extra;
  extra.reserve(kProcmonBenchExtra);
  int base = proc_snapshot();
  double heap_base = procmon_heap_in_use();
  procmon_bench_start_sleepers(&extra, kProcmonBenchExtra);
  int with_extra = proc_snapshot();
  double heap_with_extra = procmon_heap_in_use();
  procmon_bench_reap(extra);
  double per_cold = static_cast<double>(cold > 0 ? cold : 1);
  state.counters["cpu_us_per_process"] = cpu / static_cast<double>(processes);
  state.counters["processes"] = static_cast<double>(processes) / static_cast<double>(state.iterations());
  state.counters["hashes_per_warm_snapshot"] =
      static_cast<double>(ps_hashes_computed() - hashed) / static_cast<double>(state.iterations());
  state.counters["heap_kept_bytes_per_process"] = (heap_after_cold - heap_before) / per_cold;
  state.counters["heap_growth_warm_bytes_per_process"] = (heap_warm - heap_after_cold) / per_cold;
  state.counters["extra_processes"] = with_extra - base;
  state.counters["heap_marginal_bytes_per_process"] =
      with_extra > base ? (heap_with_extra - heap_base) / static_cast<double>(with_extra - base) : 0.0;
}
BENCHMARK(BM_ProcSnapshot)->Unit(benchmark::kMillisecond)->Iterations(20);

// The anchor: ps -eo pid,ppid,user,args over the same /proc, CPU of the ps process per process listed.
void BM_PsAnchor(benchmark::State &state) {
  double cpu = 0;
  int64_t processes = 0;
  for (auto _ : state) {
    double start = procmon_cpu_us(RUSAGE_CHILDREN);
    FILE *out = popen("ps -eo pid,ppid,user,args", "r");
    if (out == nullptr) {
      state.SkipWithError("ps cannot run");
      return;
    }
    char line[8192];
    int64_t lines = 0;
    while (fgets(line, sizeof line, out) != nullptr) lines++;
    pclose(out);
    cpu += procmon_cpu_us(RUSAGE_CHILDREN) - start;
    processes += lines > 0 ? lines - 1 : 0;
  }
  state.counters["cpu_us_per_process"] = cpu / static_cast<double>(processes);
  state.counters["processes"] = static_cast<double>(processes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PsAnchor)->Unit(benchmark::kMillisecond)->Iterations(20);

// A child that exits at once. vfork: fork would copy this process's mappings, far slower than the
// rate; the child never returns from here.
[[gnu::noinline]] pid_t procmon_child_that_exits(void) {
  pid_t pid = vfork();
  if (pid == 0) _exit(0);
  return pid;
}

// The (pid, kind) of forkstat's event lines "time fork pid child ..." and "time exit pid ...".
std::set<std::pair<uint32_t, int>> procmon_forkstat_events(FILE *out) {
  std::set<std::pair<uint32_t, int>> events;
  char line[16384];
  while (fgets(line, sizeof line, out) != nullptr) {
    char kind[16] = {}, role[16] = {};
    unsigned pid = 0;
    int n = sscanf(line, "%*s %15s %u %15s", kind, &pid, role);
    if (n >= 2 && strcmp(kind, "exit") == 0) events.insert({pid, SensorProto::ProcessInfo::EXIT});
    if (n == 3 && strcmp(kind, "fork") == 0 && strcmp(role, "child") == 0) {
      events.insert({pid, SensorProto::ProcessInfo::FORK});
    }
  }
  return events;
}

// Children started at a steady rate (each gives a fork and an exit event: 2 events per child)
// while this thread reads the connector as the monitor's loop does; the events lost are counted
// from the kernel's sequence numbers and receive-buffer overruns. forkstat listens in the same
// run, as the anchor.
void BM_ProcEvents(benchmark::State &state) {
  procmon_bench_setup();
  const int rate = static_cast<int>(state.range(0));  // events per second
  constexpr int kProcmonBenchSeconds = 3;
  int fd = open_proc_event_socket();
  if (fd < 0) {
    state.SkipWithError("no process events here (not the initial network namespace)");
    return;
  }
  uint64_t lost = 0;
  uint64_t forkstat_seen = 0;
  int64_t made = 0;
  int64_t received = 0;
  procmon_bench_keep = true;
  for (auto _ : state) {
    uint64_t lost_before = ps_events_lost();
    std::string cmd = "forkstat -e fork,exit -D " + std::to_string(kProcmonBenchSeconds + 3) + " 2>/dev/null";
    FILE *forkstat = popen(cmd.c_str(), "r");
    // Its event lines are read as they come, so that its output never blocks it.
    std::set<std::pair<uint32_t, int>> forkstat_events;
    std::thread forkstat_reader([&] {
      if (forkstat != nullptr) forkstat_events = procmon_forkstat_events(forkstat);
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));  // forkstat listening before the first child
    std::atomic<bool> done{false};
    const int children = rate / 2 * kProcmonBenchSeconds;
    std::set<uint32_t> pids;
    procmon_bench_messages.clear();
    std::thread forker([&] {
      auto step = std::chrono::nanoseconds(1000000000LL * 2 / rate);
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; i < children; i++) {
        pid_t pid = procmon_child_that_exits();
        if (pid > 0) {
          waitpid(pid, nullptr, 0);
          pids.insert(static_cast<uint32_t>(pid));
        }
        next += step;
        std::this_thread::sleep_until(next);
      }
      done = true;
    });
    while (!done) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        while (receive_proc_events(fd) > 0) {
        }
      }
    }
    forker.join();
    while (receive_proc_events(fd) > 0) {
    }
    send_process_info(1);
    lost += ps_events_lost() - lost_before;
    made += 2 * static_cast<int64_t>(pids.size());
    received += procmon_bench_events_of(pids);
    forkstat_reader.join();
    for (const auto &event : forkstat_events) forkstat_seen += pids.count(event.first);
    if (forkstat != nullptr) pclose(forkstat);
  }
  close(fd);
  procmon_bench_keep = false;
  double iterations = static_cast<double>(state.iterations());
  state.counters["events_lost"] = static_cast<double>(lost) / iterations;
  state.counters["events_made"] = static_cast<double>(made) / iterations;
  state.counters["events_received"] = static_cast<double>(received) / iterations;
  state.counters["forkstat_events_seen"] = static_cast<double>(forkstat_seen) / iterations;
  state.counters["events_per_s"] = rate;
}
BENCHMARK(BM_ProcEvents)->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
