// The task group: one stop descriptor (an eventfd that stays readable while the tasks are to stop)
// that every wait of a task includes, and a count of running tasks that the stop waits on.
#include "sensor/ovs/task_group.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

#include "sensor/common/sensor_log.h"

namespace {

constexpr int kMaxTasks = 256;
constexpr int kMaxWakers = 16;

struct task {
  const char *name;
  void *(*fn)(void *);
  void *arg;
  pthread_t thread;
  bool used;
  bool ended;
};

pthread_mutex_t s_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_ended;
task s_tasks[kMaxTasks];
void (*s_wakers[kMaxWakers])(void);
int s_num_wakers;

std::atomic<int> s_stop_fd{-1};
std::atomic<int> s_stopping{0};
// The status the end was asked for with, or kNoEnd.
constexpr int kNoEnd = INT_MIN;
std::atomic<int> s_end_status{kNoEnd};

// Made on first use, by the first task of the process: after the split, so that the two processes
// never share it. A stop raised before it exists is in s_stopping, which every wait reads first.
int stop_fd(void) {
  int fd = s_stop_fd.load();
  if (fd >= 0) return fd;
  pthread_mutex_lock(&s_mutex);
  fd = s_stop_fd.load();
  if (fd < 0) {
    static bool cond_made = false;
    if (!cond_made) {
      pthread_condattr_t attr;
      pthread_condattr_init(&attr);
      pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
      pthread_cond_init(&s_ended, &attr);
      pthread_condattr_destroy(&attr);
      cond_made = true;
    }
    fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) pr_err("task stop eventfd: %s\n", strerror(errno));
    s_stop_fd.store(fd);
  }
  pthread_mutex_unlock(&s_mutex);
  return fd;
}

void raise_stop(void) {
  s_stopping.store(1);
  int fd = s_stop_fd.load();
  uint64_t one = 1;
  if (fd >= 0 && write(fd, &one, sizeof one) < 0) {
    // Only a full counter fails, and it is readable then.
  }
}

void *run_task(void *arg) {
  auto *t = static_cast<task *>(arg);
  t->fn(t->arg);
  pthread_mutex_lock(&s_mutex);
  t->ended = true;
  pthread_cond_broadcast(&s_ended);
  pthread_mutex_unlock(&s_mutex);
  return nullptr;
}

// A child reaped by another wait: how it ended is lost, and a clean exit must not be guessed.
int status_lost(pid_t child) {
  pr_err("child %d: %s: its exit status is unknown\n", static_cast<int>(child), strerror(errno));
  return CHILD_STATUS_UNKNOWN;
}

}  // namespace

int start_task(const char *name, void *(*fn)(void *), void *arg) {
  stop_fd();
  pthread_mutex_lock(&s_mutex);
  task *t = nullptr;
  for (task &slot : s_tasks) {
    if (!slot.used) {
      t = &slot;
      break;
    }
  }
  if (t == nullptr) {
    pthread_mutex_unlock(&s_mutex);
    pr_err("no room for task %s\n", name);
    return EAGAIN;
  }
  *t = task{name, fn, arg, {}, true, false};
  int err = pthread_create(&t->thread, nullptr, run_task, t);
  if (err != 0) t->used = false;
  pthread_mutex_unlock(&s_mutex);
  return err;
}

void request_program_end(int status) {
  int none = kNoEnd;
  s_end_status.compare_exchange_strong(none, status);
  raise_stop();
}

int program_end_requested(int *status) {
  int end = s_end_status.load();
  if (end == kNoEnd) return 0;
  if (status != nullptr) *status = end;
  return 1;
}

int tasks_stopping(void) { return s_stopping.load(); }

int task_sleep_ms(uint64_t ms) {
  struct timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  uint64_t end_ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u + ms;
  for (;;) {
    if (tasks_stopping()) return 0;
    clock_gettime(CLOCK_MONOTONIC, &now);
    uint64_t now_ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    if (now_ms >= end_ms) return 1;
    uint64_t left = end_ms - now_ms;
    struct pollfd p = {stop_fd(), POLLIN, 0};
    poll(&p, 1, left > 1000000 ? 1000000 : static_cast<int>(left));
  }
}

int task_stop_fd(void) { return stop_fd(); }

void add_task_waker(void (*wake)(void)) {
  pthread_mutex_lock(&s_mutex);
  bool known = false;
  for (int i = 0; i < s_num_wakers; i++) known = known || s_wakers[i] == wake;
  if (!known && s_num_wakers < kMaxWakers) s_wakers[s_num_wakers++] = wake;
  pthread_mutex_unlock(&s_mutex);
}

int stop_tasks(uint32_t timeout_ms) {
  stop_fd();
  raise_stop();
  pthread_mutex_lock(&s_mutex);
  int num_wakers = s_num_wakers;
  void (*wakers[kMaxWakers])(void);
  memcpy(wakers, s_wakers, sizeof wakers);
  pthread_mutex_unlock(&s_mutex);
  for (int i = 0; i < num_wakers; i++) wakers[i]();

  struct timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec++;
    deadline.tv_nsec -= 1000000000L;
  }
  pthread_mutex_lock(&s_mutex);
  int running = 0;
  bool late = false;
  for (;;) {
    running = 0;
    for (task &t : s_tasks) {
      if (t.used && t.ended) {
        pthread_join(t.thread, nullptr);
        t.used = false;
      }
      running += t.used ? 1 : 0;
    }
    // A task may start another while it stops (a capture that an interface change opened): that
    // one is joined on a later round.
    if (running == 0 || late) break;
    late = pthread_cond_timedwait(&s_ended, &s_mutex, &deadline) == ETIMEDOUT;
  }
  if (running != 0) {
    for (const task &t : s_tasks) {
      if (t.used) pr_err("task %s did not stop\n", t.name);
    }
  }
  pthread_mutex_unlock(&s_mutex);
  if (running != 0) return -1;
  uint64_t count = 0;
  if (read(s_stop_fd.load(), &count, sizeof count) < 0) {
    // Nothing to read: no stop was raised through the descriptor.
  }
  s_end_status.store(kNoEnd);
  s_stopping.store(0);
  return 0;
}

int wait_child(pid_t child, time_t wait_s, int *status) {
  struct timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  time_t end = now.tv_sec + wait_s;
  for (;;) {
    pid_t r = waitpid(child, status, WNOHANG);
    if (r == child) return 1;
    if (r < 0 && errno != EINTR) {
      *status = status_lost(child);
      return -1;
    }
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec >= end) return 0;
    struct timespec step = {0, 10000000};
    nanosleep(&step, nullptr);
  }
}

int end_child(pid_t child, time_t wait_s) {
  int status = 0;
  // Signals only while it is ours: a child reaped elsewhere may have passed its pid on.
  if (wait_child(child, 0, &status) != 0) return status;
  kill(child, SIGTERM);
  if (wait_child(child, wait_s, &status) != 0) return status;
  pr_warn("child %d did not end within %lds: killing it\n", static_cast<int>(child), static_cast<long>(wait_s));
  kill(child, SIGKILL);
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return status_lost(child);
  }
  return status;
}
