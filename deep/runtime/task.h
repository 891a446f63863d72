// Tasks are threads that stop when asked: std::jthread, named for stack dumps and debuggers.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace deep::runtime {

using Task = std::jthread;

// Starts `f` (taking a std::stop_token, or nothing) on a new thread named `name` (15 chars kept).
template <class F>
Task Go(std::string name, F&& f) {
  return Task([name = std::move(name), f = std::forward<F>(f)](std::stop_token st) mutable {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      f(std::move(st));
    } else {
      f();
    }
  });
}

// Asks the scheduler to run the calling thread in short time slices, keeping its policy and
// priority: woken by a peer, it then runs at once beside programs that keep the CPU busy, not
// once their slices have run out (kernels 6.12 and later; older ones ignore the request). Its
// share of the CPU stays the same. For threads that pass work to one another; false for a thread
// that is not time-shared (SCHED_OTHER or SCHED_BATCH) or when the kernel refused.
bool ShortTimeSlices();

// The tasks of a program's top level, stopped together with a deadline: a stop that hangs is
// named instead of waited for.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Joins every task; after a Stop that named tasks, only once they have ended.
  ~TaskGroup() = default;

  // Takes `t` (an empty task is ignored) under `name`.
  void Add(std::string name, Task t);

  // Asks every task to stop and waits up to `limit` for all of them to end. Returns the names of
  // the tasks still running, in the order added; empty when every task has ended and is joined.
  std::vector<std::string> Stop(std::chrono::steady_clock::duration limit);

 private:
  struct Entry {
    std::string name;
    Task task;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<bool> ended_;  // by entry, guarded by mu_
  std::vector<Entry> entries_;
  // One joiner per task, so that a task that hangs holds up no other; declared last, so they
  // are joined before the state they report to goes.
  std::vector<Task> joiners_;
};

}  // namespace deep::runtime
