// The stop of a periodic sensor thread: it ends the thread's sleep at once and waits for the thread.
#include "sensor/ovs/stoppable_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace {

stoppable_thread s_test_thread;
std::atomic<int> s_test_rounds{0};
std::atomic<bool> s_test_returned{false};

// Rounds an hour apart: only a stop ends it within the test.
void stoppable_test_body(void) {
  s_test_returned = false;
  while (stoppable_thread_sleep_until(&s_test_thread, std::chrono::steady_clock::now() + std::chrono::hours(1))) {
    s_test_rounds++;
  }
  s_test_returned = true;
}

TEST(StoppableThread, StopEndsTheSleepAtOnceAndWaitsForTheThread) {
  for (int run = 0; run < 2; run++) {
    SCOPED_TRACE(run);  // the second run: a stopped thread starts again
    ASSERT_EQ(start_stoppable_thread(&s_test_thread, stoppable_test_body), 0);
    ASSERT_EQ(start_stoppable_thread(&s_test_thread, stoppable_test_body), 0);  // running already: no second one
    auto t0 = std::chrono::steady_clock::now();
    stop_stoppable_thread(&s_test_thread);
    EXPECT_TRUE(s_test_returned);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::minutes(1));
    EXPECT_EQ(s_test_rounds, 0);
  }
  stop_stoppable_thread(&s_test_thread);  // nothing runs: returns at once
}

TEST(StoppableThread, SleepEndsAtItsDeadlineUntilAStop) {
  stoppable_thread t{};
  EXPECT_EQ(stoppable_thread_sleep_until(&t, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)), 1);
  stop_stoppable_thread(&t);
  EXPECT_EQ(stoppable_thread_sleep_until(&t, std::chrono::steady_clock::now() + std::chrono::hours(1)), 0);
}

}  // namespace
