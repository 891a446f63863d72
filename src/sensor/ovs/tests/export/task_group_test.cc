// The task group: the stop ends every wait of a task and joins it; an end asked for by any thread
// keeps its first status; a task that does not stop is named, not waited for without end; a child
// process that ignores SIGTERM is killed, and one reaped elsewhere never reads as a clean exit.
#include "sensor/ovs/task_group.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "stdout_capture.h"

namespace {

std::atomic<int> g_ended{0};
std::atomic<int> g_woken{0};
std::atomic<bool> g_release{false};

void *sleeper(void *) {
  while (task_sleep_ms(3600000)) {
  }
  g_ended++;
  return nullptr;
}

void *poller(void *) {
  struct pollfd p = {task_stop_fd(), POLLIN, 0};
  poll(&p, 1, -1);
  g_ended++;
  return nullptr;
}

// Waits where the stop does not reach, until the test lets it go.
void *stubborn(void *) {
  while (!g_release.load()) usleep(1000);
  g_ended++;
  return nullptr;
}

void *asks_for_end(void *arg) {
  request_program_end(*static_cast<int *>(arg));
  return nullptr;
}

void count_wake(void) { g_woken++; }

class TaskGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ended = 0;
    g_woken = 0;
    g_release = false;
  }
  void TearDown() override {
    g_release = true;
    ASSERT_EQ(stop_tasks(60000), 0);
  }
};

TEST_F(TaskGroupTest, StopEndsEveryWaitAndJoinsAndTheGroupStartsAgain) {
  add_task_waker(count_wake);
  for (int round = 0; round < 2; round++) {
    g_ended = 0;
    ASSERT_EQ(start_task("sleeper", sleeper, nullptr), 0);
    ASSERT_EQ(start_task("poller", poller, nullptr), 0);
    EXPECT_EQ(tasks_stopping(), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(stop_tasks(60000), 0);
    // Joined: both bodies have returned.
    EXPECT_EQ(g_ended.load(), 2);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(tasks_stopping(), 0);
    EXPECT_EQ(task_sleep_ms(1), 1);
  }
  EXPECT_EQ(g_woken.load(), 2);
}

TEST_F(TaskGroupTest, FirstRequestedEndKeepsItsStatusUntilTheStop) {
  EXPECT_EQ(program_end_requested(nullptr), 0);
  ASSERT_EQ(start_task("sleeper", sleeper, nullptr), 0);
  int first = 255;
  ASSERT_EQ(start_task("watchdog", asks_for_end, &first), 0);
  // The request alone ends the sleeper's wait.
  while (g_ended.load() == 0) usleep(1000);
  request_program_end(0);
  int status = -1;
  ASSERT_EQ(program_end_requested(&status), 1);
  EXPECT_EQ(status, 255);
  EXPECT_EQ(task_sleep_ms(3600000), 0);
  EXPECT_EQ(stop_tasks(60000), 0);
  EXPECT_EQ(program_end_requested(nullptr), 0);
}

TEST_F(TaskGroupTest, TaskThatDoesNotStopIsNamedAndJoinedLater) {
  ASSERT_EQ(start_task("stubborn-task", stubborn, nullptr), 0);
  sensor_test::StdoutCapture out;
  EXPECT_EQ(stop_tasks(50), -1);
  std::string text = out.Finish();
  EXPECT_NE(text.find("task stubborn-task did not stop"), std::string::npos) << text;
  EXPECT_EQ(g_ended.load(), 0);
  g_release = true;
  EXPECT_EQ(stop_tasks(60000), 0);
  EXPECT_EQ(g_ended.load(), 1);
}

// A stopped child never acts on SIGTERM: SIGKILL ends it after the wait. One that ends on SIGTERM
// gives its own status.
TEST_F(TaskGroupTest, EndChildKillsAStoppedChild) {
  pid_t stopped = fork();
  if (stopped == 0) {
    raise(SIGSTOP);
    _exit(0);
  }
  int st = 0;
  ASSERT_EQ(waitpid(stopped, &st, WUNTRACED), stopped);
  ASSERT_TRUE(WIFSTOPPED(st));
  int status = end_child(stopped, 1);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

  pid_t polite = fork();
  if (polite == 0) {
    signal(SIGTERM, [](int) { _exit(7); });
    for (;;) pause();
  }
  // Its handler may not be in place yet: a SIGTERM before it ends the child by the signal.
  status = end_child(polite, 60);
  EXPECT_TRUE((WIFEXITED(status) && WEXITSTATUS(status) == 7) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM))
      << status;
  EXPECT_EQ(waitpid(polite, nullptr, WNOHANG), -1);  // reaped
}

// A child that another wait reaped first (a clean exit here) leaves its status unknown: neither
// wait_child nor end_child may report a clean exit for it, and the log says so.
TEST_F(TaskGroupTest, ChildReapedElsewhereHasNoCleanExitStatus) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  int st = -2;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  sensor_test::StdoutCapture out;
  int waited = 0;
  EXPECT_EQ(wait_child(child, 60, &waited), -1);
  int ended = end_child(child, 60);
  std::string text = out.Finish();
  for (int status : {waited, ended}) {
    EXPECT_EQ(status, CHILD_STATUS_UNKNOWN);
    EXPECT_FALSE(WIFEXITED(status)) << status;
    EXPECT_FALSE(WIFSIGNALED(status)) << status;
  }
  EXPECT_NE(text.find("child " + std::to_string(child) + ": No child processes: its exit status is unknown"),
            std::string::npos)
      << text;
}

}  // namespace
