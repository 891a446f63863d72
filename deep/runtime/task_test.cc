#include "runtime/task.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace deep::runtime
