#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "config/config.h"
#include "cpulimit/cpulimit.h"
#include "runtime/stackdump.h"

namespace deep::cpulimit {
namespace {

int64_t ThreadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void Spin(int64_t ns) {
  const int64_t end = ThreadCPU() + ns;
  while (ThreadCPU() < end) {
  }
}

double ProcessCPUSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The kill switch with the default bounds: two threads spinning outside any load. The overage
// window holds 600 samples of 100 ms; the switch trips once they carry more than 90 ms of CPU
// each on average, that is after 54 s of CPU beyond the quota within one minute. The verdict is
// judged against the CPU the machine gave: a child that got well over that within some minute
// and is still running fails (status 1); one that a busy machine never gave that much in 240 s
// says so (status 3) and the test is skipped.
constexpr double kCPUToKill = 54;
constexpr double kCPUSlack = 20;  // the quota window's start and the last samples

TEST(KillSwitchDefaults, EndsAfterTheOverageWindowsWorthOfCPU) {
  if (config::UsableCPUs() < 2) GTEST_SKIP() << "needs two CPUs to spin 200 ms per 100 ms";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    config::Current = config::BaseDefaults;
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    runtime::Task t = GRun(ctx);
    std::thread a(Spin, 1000000000000LL), b(Spin, 1000000000000LL);
    double cpu_at[241] = {};  // the process's CPU at each second
    for (int s = 1; s <= 240; s++) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      cpu_at[s] = ProcessCPUSeconds();
      if (s >= 60 && cpu_at[s] - cpu_at[s - 60] > kCPUToKill + kCPUSlack) std::_Exit(1);
    }
    std::_Exit(3);
  }
  int status = 0;
  rusage ru{};
  ASSERT_EQ(wait4(pid, &status, 0, &ru), pid);
  const double cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) {
    GTEST_SKIP() << "the machine gave the spinning threads " << cpu << " s of CPU in 240 s, never the "
                 << kCPUToKill << " s beyond the quota within a minute that the switch needs";
  }
  EXPECT_EQ(WEXITSTATUS(status), 2) << "not ended after " << cpu << " s of CPU";
  EXPECT_GT(cpu, kCPUToKill);  // too late is the child's status 1
  RecordProperty("cpu_seconds_to_kill", std::to_string(cpu));
}

// Bounds of 2 % and 4 % of a CPU over samples long against the scheduler's time slices: the switch
// trips on whatever share of a busy machine the spinner gets above that, within half a second of
// CPU at most. A spinner that had ten times that CPU and still runs was not stopped (status 1).
[[noreturn]] void SpinUnderTightBounds() {
  runtime::InstallStackDump();
  config::Current = config::BaseDefaults;
  config::Current.CPUSampleIntervalUsec = 50000;
  config::Current.CPUQuotaPerSampleUsec = 1000;
  config::Current.CPUQuotaWindow = 2;
  config::Current.CPUOveragePerSampleUsec = 2000;
  config::Current.CPUOverageWindow = 10;
  auto ctx = runtime::WithCancel(runtime::Context::Background());
  runtime::Task t = GRun(ctx.first);
  std::jthread spinner([] { Spin(5000000000LL); });
  spinner.join();
  std::_Exit(1);
}

TEST(KillSwitch, SpinningThreadOutsideAnyLoadEndsWorkerWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SpinUnderTightBounds(), ::testing::ExitedWithCode(2),
              "cpu overage exceeded limits for too long(.|\n)*thread ");
}

}  // namespace
}  // namespace deep::cpulimit
