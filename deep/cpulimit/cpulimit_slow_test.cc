#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "config/config.h"
#include "cpulimit/cpulimit.h"

namespace deep::cpulimit {
namespace {

// The kill switch with the default bounds: two threads spinning outside any load. Averaged over
// 60 s the overage passes 90 ms per 100 ms sample once about 270 samples carried 200 ms each.
TEST(KillSwitchDefaults, EndsWithinTheOverageWindow) {
  if (config::UsableCPUs() < 2) GTEST_SKIP() << "needs two CPUs to spin 200 ms per 100 ms";
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    config::Current = config::BaseDefaults;
    auto [ctx, cancel] = runtime::WithCancel(runtime::Context::Background());
    GRun(ctx);
    auto spin = [] {
      for (;;) {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      }
    };
    std::thread a(spin), b(spin);
    std::this_thread::sleep_for(std::chrono::seconds(120));
    std::_Exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_GT(secs, 20);
  EXPECT_LT(secs, 85);  // 60 s x 90/CPU-ms-per-sample: 27 s at two full CPUs, 54 s at one
  RecordProperty("seconds_to_kill", std::to_string(secs));
}

}  // namespace
}  // namespace deep::cpulimit
