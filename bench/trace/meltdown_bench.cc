// The page-fault detector's per-sample cost and its live latency. handleSample of a
// kernel-address fault (decode, status read, count) has a target of at most 2x one read of the
// faulting task's status file, measured beside it; on the live tracepoint the report should
// reach the log channel within 50 ms of the tenth fault (run as root with tracefs mounted).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "kernel_faults.h"
#include "log_capture.h"
#include "private_tracefs.h"
#include "unix/sidechannel/meltdown/meltdown.h"

namespace deep::meltdown {
namespace {

namespace perf = qrvtrace::sys::perf;

// The anchor: one whole read of this task's status file.
void BM_ReadStatusFile(benchmark::State& state) {
  const std::string path = "/proc/" + std::to_string(::getpid()) + "/status";
  char buf[4096];
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ssize_t n, total = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) total += n;
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ReadStatusFile);

// A decoded field map of this task's fault through the decoder and handleSample; the count
// passes ten once, so the one report goes to a channel with room.
void BM_HandleSampleKernelFault(benchmark::State& state) {
  const perf::TraceEventSampleData fields = {{"common_pid", int32_t(::getpid())},
                                             {"address", uint64_t(0xffff888000001000)},
                                             {"ip", uint64_t(0x401000)},
                                             {"error_code", uint64_t(4)}};
  qrv::testing::LogCapture quiet;
  PIChan out(16);
  faultTable table;
  for (auto _ : state) {
    perf::EventMonitorSample s;
    std::tie(s.DecodedSample, s.Err) = onPageFaultUser({}, fields);
    handleSample(s, out, table);
  }
  benchmark::DoNotOptimize(out.Size());
}
BENCHMARK(BM_HandleSampleKernelFault);

// From the tenth fault of a child (its own clock reading right after it) to the report on the
// channel, through the live tracepoint; manual time is that latency.
void BM_LiveReportLatency(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  // Before the detector starts its threads.
  if (std::string why = qrv::testing::MountPrivateTracefs(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  qrv::testing::LogCapture logs;
  static auto out = std::make_shared<PIChan>(10000);
  // The detector runs for the rest of the benchmark program: its task is never joined.
  static const runtime::Task *detector = new runtime::Task(Run(runtime::Context::Background(), out));
  (void)detector;
  if (!logs.Lines().empty()) {
    state.SkipWithError(("detector did not start: " + logs.Lines().front()).c_str());
    return;
  }
  for (auto _ : state) {
    int tp[2];
    if (::pipe(tp) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
      struct sigaction sa {};
      sa.sa_handler = qrv::testing::onKernelAddressFault;
      ::sigaction(SIGSEGV, &sa, nullptr);
      for (int i = 0; i < 10; ++i) qrv::testing::FaultAt(qrv::testing::kKernelAddress);
      timespec ts;
      ::clock_gettime(CLOCK_MONOTONIC, &ts);
      if (::write(tp[1], &ts, sizeof ts) != sizeof ts) ::_exit(1);
      ::_exit(0);
    }
    timespec tenth{};
    const bool got = ::read(tp[0], &tenth, sizeof tenth) == sizeof tenth;
    ::waitpid(child, nullptr, 0);
    ::close(tp[0]);
    ::close(tp[1]);
    if (!got) {
      state.SkipWithError("child failed");
      return;
    }
    bool reported = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!reported && std::chrono::steady_clock::now() < deadline) {
      if (auto r = out->TryRecv()) {
        reported = (*r)->process_id() == uint32_t(child);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    }
    if (!reported) {
      state.SkipWithError("no report within 10 s");
      return;
    }
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto at = std::chrono::seconds(tenth.tv_sec) + std::chrono::nanoseconds(tenth.tv_nsec);
    state.SetIterationTime(std::chrono::duration<double>(now - at).count());
  }
}
BENCHMARK(BM_LiveReportLatency)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace deep::meltdown
