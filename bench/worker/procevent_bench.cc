// Real-time process events: decoding plus translation per event (target at least 20,000
// events/s on one core), the forensic evaluator per event with 10,000 remembered triples
// (target at most 1 us), and a forker at 2,500 forks/s for 10 s against the real connector
// (nothing lost, p99 delay from the kernel's stamp to the reader at most 10 ms) with forkstat
// following the same forks as the anchor, and a bare socket reader giving the delay's floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "le_bytes.h"
#include "processinfo/ids/ids.h"
#include "processinfo/tree/tree.h"
#include "sensorstats/stats.h"
#include "unix/lowlevel/systime/systime.h"
#include "worker_host.h"
#include "unix/procevent/procevent.h"

namespace {

using namespace std::chrono_literals;
using SensorProto::ProcessInfo;
using qrv::testing::LeBytes;
namespace procevent = deep::procevent;

// Never holds a task back: a quota that does not bind.
struct FreeLoad final : deep::cpulimit::Load {
  bool IsRunnable() override { return true; }
  deep::runtime::Error Wait(const deep::runtime::Context&) override { return deep::runtime::Error(); }
  void WaitNoCtx() override {}
};

// One connector datagram as the kernel sends it.
std::vector<std::byte> Datagram(uint32_t seq, uint32_t what, const std::vector<std::byte>& data) {
  LeBytes b;
  b.u32(static_cast<uint32_t>(36 + 16 + data.size())).u16(3).u16(0).u32(0).u32(0);
  b.u32(1).u32(1).u32(seq).u32(0).u16(static_cast<uint16_t>(16 + data.size())).u16(0);
  b.u32(what).u32(0).u64(1000);
  b.b.insert(b.b.end(), data.begin(), data.end());
  return b.b;
}

// The one event of a datagram through the netlink reader and the listener's parse.
deep::runtime::Error ParseDatagram(const procevent::Listener& l, std::span<const std::byte> d, uint32_t& seq,
                                   deep::cnproc::ProcEventHeader& h, deep::cnproc::ProcEventData& data) {
  std::vector<deep::netlink::Message> msgs;
  if (deep::runtime::Error err = deep::netlink::ParseEvents(d, true, msgs)) return err;
  if (msgs.size() != 1) return deep::runtime::Error::New("not one event");
  return l.parse(msgs[0], seq, h, data);
}

// A fork, an exec and an exit of this process: every /proc read the translators make succeeds.
void BM_DecodeAndTranslate(benchmark::State& state) {
  qrv_test::InitWorkerHost();
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  const std::vector<std::vector<std::byte>> kinds = {
      LeBytes().u32(1).u32(1).u32(pid).u32(pid).b,
      LeBytes().u32(pid).u32(pid).b,
      LeBytes().u32(pid).u32(pid).u32(0).u32(17).b,
  };
  const uint32_t what[] = {1, 2, 0x80000000};
  procevent::Listener l("/proc", 0x80000007u);
  auto out = std::make_shared<procevent::PIChan>(16);
  l.attach(deep::runtime::Context::Background(), out);
  uint32_t seq = 1;
  std::vector<std::byte> d;
  for (auto _ : state) {
    const size_t k = seq % 3;
    d = Datagram(seq++, what[k], kinds[k]);
    uint32_t s;
    deep::cnproc::ProcEventHeader h;
    deep::cnproc::ProcEventData data;
    if (ParseDatagram(l, d, s, h, data) || l.handleProcEvent(s, h, data)) state.SkipWithError("decode");
    benchmark::DoNotOptimize(out->TryRecv());
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["target_per_s"] = 20000;
}
BENCHMARK(BM_DecodeAndTranslate)->Unit(benchmark::kMicrosecond);

// The decoding alone, for scale.
void BM_DecodeOnly(benchmark::State& state) {
  procevent::Listener l("/proc", 0x80000007u);
  const std::vector<std::byte> d = Datagram(1, 0x80000000, LeBytes().u32(7).u32(7).u32(0).u32(17).b);
  for (auto _ : state) {
    uint32_t s;
    deep::cnproc::ProcEventHeader h;
    deep::cnproc::ProcEventData data;
    benchmark::DoNotOptimize(ParseDatagram(l, d, s, h, data));
  }
  state.counters["events_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeOnly);

// 10,000 children of one shell, each executing its own command: after a warm-up every triple is
// remembered (range 0: seen) or every lookup misses and evicts (range 1: unseen, the transient
// event removed again as an export would).
void BM_Evaluate(benchmark::State& state) {
  const bool unseen = state.range(0) == 1;
  constexpr int kChildren = 10000;
  deep::ids::IDS ids(10000);
  deep::tree::Tree t;
  std::vector<deep::tree::ProcessRef> kids;
  auto add = [&](uint32_t pid, uint32_t ppid, ProcessInfo r) {
    auto p = std::make_shared<deep::pi::Process>();
    std::vector<deep::tree::ProcessRef> adopted;
    const deep::tree::PID parent = ppid;
    (void)t.Add({pid, pid}, ppid ? &parent : nullptr, p, adopted);
    r.set_process_id(pid);
    p->PI = std::make_shared<ProcessInfo>(std::move(r));
    return p;
  };
  ProcessInfo shell;
  shell.set_exec_path("/bin/bash");
  shell.set_command_string("bash -c job");
  shell.set_user_id("root");
  add(1, 0, shell);
  std::vector<ProcessInfo> execs;
  for (int i = 0; i < kChildren; ++i) {
    kids.push_back(add(static_cast<uint32_t>(i + 2), 1, ProcessInfo()));
    ProcessInfo e;
    e.set_proc_event(ProcessInfo::EXEC);
    e.set_exec_path("/usr/bin/cmd" + std::to_string(i));
    e.set_command_string("cmd");
    e.mutable_file_attr()->set_size(100);
    e.mutable_file_attr()->set_mtime(5);
    execs.push_back(std::move(e));
  }
  // Warm: every triple and attribute known.
  for (int i = 0; i < kChildren; ++i) {
    ids.EvalUpdate(execs[static_cast<size_t>(i)], *kids[static_cast<size_t>(i)]);
    ids.RemoveTransientFE(*kids[static_cast<size_t>(i)]);
  }
  // Two rounds of new paths, taken in turn: a round's paths were all evicted by the round
  // before, and the attribute table has been emptied since. Made here, so the loop measures
  // the evaluation and not the formatting of paths.
  std::vector<std::string> unseenPaths[2];
  for (int r = 0; r < 2 && unseen; ++r) {
    for (int k = 0; k < kChildren; ++k) {
      unseenPaths[r].push_back("/usr/bin/r" + std::to_string(r) + "cmd" + std::to_string(k));
    }
  }
  size_t i = 0, round = 0;
  for (auto _ : state) {
    ProcessInfo& e = execs[i];
    if (unseen) e.set_exec_path(unseenPaths[round % 2][i]);
    benchmark::DoNotOptimize(ids.EvalUpdate(e, *kids[i]));
    if (unseen) ids.RemoveTransientFE(*kids[i]);
    if (++i == execs.size()) {
      i = 0;
      ++round;
    }
  }
  state.counters["triples"] = static_cast<double>(ids.cmdCount());
  state.counters["target_ns"] = 1000;
}
BENCHMARK(BM_Evaluate)->Arg(0)->Arg(1);

uint64_t MonoUs() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// The forker: a process of its own, forked while this one has a single thread, so that the
// forks do not hold this process's allocator locks. After a byte on `go` it forks children at
// `rate` for `run` (each child lives 20 ms), then writes their pids to `pids` and ends.
pid_t StartForker(int go, int pids, int rate, std::chrono::seconds run) {
  const pid_t f = ::fork();
  if (f != 0) return f;
  char b;
  if (::read(go, &b, 1) != 1) ::_exit(1);
  std::vector<pid_t> kids;
  const auto begin = std::chrono::steady_clock::now();
  // Paced by the clock; a host that forks slower than the target gives its own rate.
  for (auto next = begin; std::chrono::steady_clock::now() < begin + run;
       next += std::chrono::microseconds(1000000 / rate)) {
    std::this_thread::sleep_until(next);
    const pid_t c = ::fork();
    if (c == 0) {
      const timespec life{0, 20000000};
      ::nanosleep(&life, nullptr);
      ::_exit(0);
    }
    if (c > 0) kids.push_back(c);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
  while (::waitpid(-1, nullptr, 0) > 0) {
  }
  const auto* p = reinterpret_cast<const char*>(kids.data());
  for (size_t left = kids.size() * sizeof(pid_t); left > 0;) {
    const ssize_t n = ::write(pids, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::_exit(0);
}

// The real connector: a forker at 2,500 forks/s for 10 s; forkstat follows fork and exit
// events at the same time.
void BM_ForkerAgainstForkstat(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("the process-event connector needs root");
    return;
  }
  qrv_test::InitWorkerHost();
  constexpr int kRate = 2500;
  constexpr auto kRun = 10s;
  auto& ps = deep::sensorstats::Current.Platform;
  for (auto _ : state) {
    int go[2], pidPipe[2];
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(pidPipe, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    const pid_t forker = StartForker(go[0], pidPipe[1], kRate, kRun);
    ::close(go[0]);
    ::close(pidPipe[1]);
    const std::string forkstatOut = "/tmp/qrv_procevent_bench_forkstat." + std::to_string(::getpid());
    // Opened here: between fork and exec only async-signal-safe calls.
    const int fsFd = ::open(forkstatOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const pid_t fs = ::fork();
    if (fs == 0) {
      if (fsFd < 0 || ::dup2(fsFd, STDOUT_FILENO) < 0) ::_exit(120);
      ::execl("/usr/bin/forkstat", "forkstat", "-l", "-e", "fork,exit", "-D", "14", static_cast<char*>(nullptr));
      ::_exit(121);
    }
    ::close(fsFd);
    std::this_thread::sleep_for(1s);  // forkstat subscribed

    const int64_t lost0 = ps.ProcEventLostSequence, over0 = ps.ProcEventOverflowDiscards, ev0 = ps.ProcEvents,
                  held0 = ps.ProcEventDeferred;
    procevent::Listener l("/proc", 0x80000007u);
    auto out = std::make_shared<procevent::PIChan>(10000);
    auto [ctx, cancel] = deep::runtime::WithCancel(deep::runtime::Context::Background());
    if (l.Run(ctx, std::make_shared<FreeLoad>(), out)) {
      state.SkipWithError("listener");
      return;
    }
    const int64_t startUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                deep::systime::startTime.time_since_epoch()).count();
    struct seen {
      uint32_t pid;
      ProcessInfo::ProcEventType kind;
    };
    std::vector<seen> records;
    std::vector<uint64_t> delays;
    std::thread reader([&] {
      while (std::optional<procevent::PIRef> pi = out->Recv(ctx.Token())) {
        const uint64_t stampUs = (*pi)->proc_event_time_usec() - static_cast<uint64_t>(startUs);
        delays.push_back(MonoUs() - stampUs);
        records.push_back({(*pi)->process_id(), (*pi)->proc_event()});
      }
    });
    // The floor under the delay: a bare socket read on its own thread, stamped on arrival, with
    // no queue, ordering or /proc reads behind it.
    std::unique_ptr<procevent::socket> rawSock;
    if (procevent::socket::establish(rawSock)) {
      state.SkipWithError("raw socket");
      return;
    }
    std::vector<uint64_t> rawDelays;
    std::thread rawReader([&] {
      procevent::Datagram d;
      while (!rawSock->Read(ctx, d)) {
        const uint64_t nowUs = MonoUs();
        uint32_t seq;
        deep::cnproc::ProcEventHeader h;
        deep::cnproc::ProcEventData data;
        if (!ParseDatagram(l, d, seq, h, data) && h.Timestamp_ns != 0) rawDelays.push_back(nowUs - h.Timestamp_ns / 1000);
      }
    });
    const auto begin = std::chrono::steady_clock::now();
    if (::write(go[1], "g", 1) != 1) state.SkipWithError("forker");
    std::vector<pid_t> kids;
    pid_t buf[1024];
    for (ssize_t n; (n = ::read(pidPipe[0], buf, sizeof buf)) > 0;) {
      kids.insert(kids.end(), buf, buf + static_cast<size_t>(n) / sizeof(pid_t));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ::waitpid(forker, nullptr, 0);
    ::close(go[1]);
    ::close(pidPipe[0]);
    std::this_thread::sleep_for(1s);  // the last events read
    cancel();
    reader.join();
    rawReader.join();
    ::kill(fs, SIGINT);
    ::waitpid(fs, nullptr, 0);

    const std::unordered_set<uint32_t> children(kids.begin(), kids.end());
    int forks = 0, exits = 0;
    for (const seen& r : records) {
      if (!children.contains(r.pid)) continue;
      forks += r.kind == ProcessInfo::FORK;
      exits += r.kind == ProcessInfo::EXIT;
    }
    // forkstat's lines: time, event, pid, ...
    int fsForks = 0, fsExits = 0;
    {
      std::ifstream in(forkstatOut);
      std::string line;
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string time, event, pid, info;
        f >> time >> event >> pid >> info;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!children.contains(static_cast<uint32_t>(std::stoul(pid)))) continue;
        fsForks += event == "fork" && info == "child";
        fsExits += event == "exit";
      }
      std::remove(forkstatOut.c_str());
    }
    auto pct = [](std::vector<uint64_t>& v, size_t num) {
      std::sort(v.begin(), v.end());
      return v.empty() ? 0.0 : static_cast<double>(v[v.size() * num / 100]);
    };
    state.counters["forks_per_s"] = static_cast<double>(kids.size()) / seconds;
    state.counters["target_forks_per_s"] = kRate;
    state.counters["events_per_s"] = static_cast<double>(ps.ProcEvents - ev0) / seconds;
    state.counters["lost_sequence"] = static_cast<double>(ps.ProcEventLostSequence - lost0);
    state.counters["overflow_discards"] = static_cast<double>(ps.ProcEventOverflowDiscards - over0);
    state.counters["held_back"] = static_cast<double>(ps.ProcEventDeferred - held0);
    state.counters["p50_delay_us"] = pct(delays, 50);
    state.counters["p99_delay_us"] = pct(delays, 99);
    state.counters["raw_p50_delay_us"] = pct(rawDelays, 50);
    state.counters["raw_p99_delay_us"] = pct(rawDelays, 99);
    state.counters["forks"] = static_cast<double>(kids.size());
    state.counters["fork_records"] = forks;
    state.counters["exit_records"] = exits;
    state.counters["forkstat_forks"] = fsForks;
    state.counters["forkstat_exits"] = fsExits;
  }
}
BENCHMARK(BM_ForkerAgainstForkstat)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
