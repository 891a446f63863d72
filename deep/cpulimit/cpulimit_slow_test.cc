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

// The kill switch with the default bounds: two threads spinning outside any load. The overage
// window holds 600 samples of 100 ms; the switch trips once they carry more than 90 ms of CPU
// each on average, that is after 54 s of CPU beyond the quota, however long a busy machine
// takes to give it.
TEST(KillSwitchDefaults, EndsAfterTheOverageWindowsWorthOfCPU) {
  if (config::UsableCPUs() < 2) GTEST_SKIP() << "needs two CPUs to spin 200 ms per 100 ms";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    config::Current = config::BaseDefaults;
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    runtime::Task t = GRun(ctx);
    std::thread a(Spin, 1000000000000LL), b(Spin, 1000000000000LL);
    std::this_thread::sleep_for(std::chrono::seconds(240));
    std::_Exit(1);
  }
  int status = 0;
  rusage ru{};
  ASSERT_EQ(wait4(pid, &status, 0, &ru), pid);
  const double cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_GT(cpu, 54);
  EXPECT_LT(cpu, 54 + 20);  // the quota window's start and the last samples
  RecordProperty("cpu_seconds_to_kill", std::to_string(cpu));
}

[[noreturn]] void SpinUnderTightBounds() {
  runtime::InstallStackDump();
  config::Current = config::BaseDefaults;
  config::Current.CPUSampleIntervalUsec = 5000;
  config::Current.CPUQuotaPerSampleUsec = 500;
  config::Current.CPUQuotaWindow = 2;
  config::Current.CPUOveragePerSampleUsec = 1000;
  config::Current.CPUOverageWindow = 20;
  auto ctx = runtime::WithCancel(runtime::Context::Background());
  runtime::Task t = GRun(ctx.first);
  std::jthread spinner([] { Spin(10000000000LL); });
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::_Exit(1);
}

TEST(KillSwitch, SpinningThreadOutsideAnyLoadEndsWorkerWithStatus2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(SpinUnderTightBounds(), ::testing::ExitedWithCode(2),
              "cpu overage exceeded limits for too long(.|\n)*thread ");
}

}  // namespace
}  // namespace deep::cpulimit
