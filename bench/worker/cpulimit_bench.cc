// The CPU limiter's hot paths: one sample, the runnable check, and how close a CPU-bound load
// stays to its quota.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#include "cpulimit/cpulimit.h"
#include "alloc_count.h"


namespace deep::cpulimit {
namespace {

using namespace std::chrono_literals;

// Reading the process CPU time, then both window updates and the overage check.
void BM_LimiterSample(benchmark::State& state) {
  auto l = NewLimiter(0ns, 3ms, 160, 90ms, 600);
  auto kill = [] {};
  std::function<void()> k = kill;
  const long allocs0 = qrv_test::allocations.load();
  for (auto _ : state) {
    int64_t now;
    ReadProcessCPU(now);
    l->update(now);
    l->checkOverage(k);
  }
  state.counters["allocs_per_sample"] =
      benchmark::Counter(static_cast<double>(qrv_test::allocations.load() - allocs0) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LimiterSample);

// The window updates alone, with a synthetic reading.
void BM_LimiterUpdateOnly(benchmark::State& state) {
  auto l = NewLimiter(0ns, 3ms, 160, 90ms, 600);
  std::function<void()> k = [] {};
  int64_t now = 0;
  for (auto _ : state) {
    now += 1000000;
    l->update(now);
    l->checkOverage(k);
  }
}
BENCHMARK(BM_LimiterUpdateOnly);

void BM_IsRunnable(benchmark::State& state) {
  static std::shared_ptr<limiter> l = NewLimiter(0ns, 3ms, 160, 90ms, 600);
  auto load = l->NewLoad(1.0f);
  for (auto _ : state) benchmark::DoNotOptimize(load->IsRunnable());
}
BENCHMARK(BM_IsRunnable);
BENCHMARK(BM_IsRunnable)->Threads(4);

int64_t ThreadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// A CPU-bound load under the default sampling (100 ms, window 160) with a quota of
// range(0) percent of one CPU, for QRV_BENCH_QUOTA_SECS seconds (default 60). `share` is the
// load thread's CPU share, `process_share` the whole process's (what the limiter holds).
// Run one quota per process (--benchmark_filter=BM_QuotaAccuracy/20/): a limiter's first
// sample carries all CPU the process used before it, so a second run in the same process
// starts throttled.
void BM_QuotaAccuracy(benchmark::State& state) {
  const double q = static_cast<double>(state.range(0)) / 100.0;
  const char* env = std::getenv("QRV_BENCH_QUOTA_SECS");
  const auto secs = std::chrono::seconds(env != nullptr ? std::atoi(env) : 60);
  for (auto _ : state) {
    auto l = NewLimiter(100ms, std::chrono::nanoseconds(static_cast<int64_t>(q * 100e6)), 160, 10s, 600);
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    l->Run(ctx, [] {});
    auto load = l->NewLoad(1.0f);
    const auto start = std::chrono::steady_clock::now();
    const int64_t cpu0 = ThreadCPU();
    int64_t proc0;
    ReadProcessCPU(proc0);
    while (std::chrono::steady_clock::now() - start < secs) {
      load->WaitNoCtx();
      const int64_t end = ThreadCPU() + 500000;  // 0.5 ms units of work
      while (ThreadCPU() < end) {
      }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double share = static_cast<double>(ThreadCPU() - cpu0) / 1e9 / wall;
    int64_t proc1;
    ReadProcessCPU(proc1);
    cancel();
    state.counters["process_share"] = static_cast<double>(proc1 - proc0) / 1e9 / wall;
    state.counters["quota"] = q;
    state.counters["share"] = share;
    state.counters["error_pct"] = (share - q) / q * 100.0;
  }
}
BENCHMARK(BM_QuotaAccuracy)->Arg(3)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace deep::cpulimit
