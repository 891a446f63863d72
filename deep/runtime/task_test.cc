#include "runtime/task.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace deep::runtime {
namespace {

using namespace std::chrono_literals;

// A task that ends when asked to stop.
Task Obedient() {
  return Go("obedient", [](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait(lock, st, [] { return false; });
  });
}

TEST(TaskGroupTest, StopJoinsTasksThatEnd) {
  TaskGroup g;
  g.Add("a", Obedient());
  g.Add("b", Obedient());
  g.Add("empty", Task());
  EXPECT_TRUE(g.Stop(60s).empty());
}

// A task that does not end is named when the time is up; the ones that ended are not.
TEST(TaskGroupTest, StopNamesTheTaskThatHangs) {
  std::atomic<bool> release{false};
  TaskGroup g;
  g.Add("a", Obedient());
  g.Add("stuck", Go("stuck", [&release] {
          while (!release.load()) std::this_thread::sleep_for(1ms);
        }));
  g.Add("b", Obedient());
  // The obedient ones end at once (2 s is for a busy machine); the stuck one never does.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(g.Stop(2s), (std::vector<std::string>{"stuck"}));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 2s);
  release = true;  // the group's end joins it
}

// A thread's scheduling as sched_getattr reports it: policy, nice value and, for kernels that
// let a thread ask for its time slice, that slice in nanoseconds (0 from older kernels).
struct Scheduling {
  uint32_t policy = 0;
  int nice = 0;
  uint64_t slice = 0;
};

Scheduling ReadScheduling() {
  struct {
    uint32_t size, policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime, deadline, period;
  } attr{};
  EXPECT_EQ(syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0), 0);
  return {attr.policy, attr.nice, attr.runtime};
}

// The policy and nice value stay; only the slice changes, and only for the policies that have
// one. Each case runs in a thread of its own, since leaving SCHED_IDLE takes a privilege.
TEST(ShortTimeSlices, KeepThePolicyAndNiceValue) {
  const struct {
    const char* name;
    int policy;
    int raise;  // the nice value above the test's: raising it needs no privilege
    bool applies;
  } cases[] = {{"other", SCHED_OTHER, 5, true}, {"batch", SCHED_BATCH, 3, true}, {"idle", SCHED_IDLE, 0, false}};
  for (const auto& c : cases) {
    std::thread([&c] {
      const sched_param param{};
      ASSERT_EQ(sched_setscheduler(0, c.policy, &param), 0) << c.name;  // per thread on Linux
      const int nice = std::min(ReadScheduling().nice + c.raise, 19);
      ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice), 0) << c.name;
      const uint64_t before = ReadScheduling().slice;
      EXPECT_EQ(ShortTimeSlices(), c.applies) << c.name;
      const Scheduling after = ReadScheduling();
      EXPECT_EQ(after.policy, static_cast<uint32_t>(c.policy)) << c.name;
      EXPECT_EQ(after.nice, nice) << c.name;
      if (!c.applies) {
        EXPECT_EQ(after.slice, before) << c.name;
      } else if (after.slice != 0) {  // 0: a kernel without slices per thread
        EXPECT_EQ(after.slice, 100000u) << c.name;
      }
    }).join();
  }
}

}  // namespace
}  // namespace deep::runtime
