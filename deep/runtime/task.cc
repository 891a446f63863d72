/*
 * Lets a thread ask the kernel for short time slices through sched_getattr and sched_setattr, and
 * stops a group of named tasks against a deadline. TaskGroup::Stop asks every task to stop, then
 * starts one joiner thread per task. Each joiner joins its task, marks its entry in ended_ under
 * mu_ and wakes the caller waiting on cv_.
 */
#include "runtime/task.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace deep::runtime {
namespace {

// The kernel's struct sched_attr, first version, which every kernel since 3.14 takes.
struct schedAttr {
  uint32_t size;
  uint32_t policy;
  uint64_t flags;
  int32_t nice;
  uint32_t priority;
  uint64_t runtime;  // for SCHED_OTHER and SCHED_BATCH, the time slice asked for
  uint64_t deadline;
  uint64_t period;
};
constexpr uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK
// The shortest slice the kernel grants.
constexpr uint64_t kShortSliceNs = 100000;

}  // namespace

bool ShortTimeSlices() {
  schedAttr attr{};
  // Starts from the current attributes, so the policy, nice value and priority carry over
  // unchanged.
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return false;
  if (attr.policy != SCHED_OTHER && attr.policy != SCHED_BATCH) return false;
  // Of the flags, only reset-on-fork is kept.
  attr.size = sizeof attr;
  attr.flags &= kResetOnFork;
  attr.runtime = kShortSliceNs;
  // Deadline and period have no meaning for the time-shared policies and are cleared.
  attr.deadline = attr.period = 0;
  return syscall(SYS_sched_setattr, 0, &attr, 0) == 0;
}

void TaskGroup::Add(std::string name, Task t) {
  // A task that is not joinable is dropped, because joining it in Stop would throw.
  if (!t.joinable()) return;
  entries_.push_back({std::move(name), std::move(t)});
}

std::vector<std::string> TaskGroup::Stop(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(mu_);
    // ended_ is sized before any joiner starts, since the joiners index into it.
    ended_.assign(entries_.size(), false);
  }
  // All stops are requested first, so the tasks wind down side by side.
  for (Entry& e : entries_) e.task.request_stop();
  for (size_t i = 0; i < entries_.size(); ++i) {
    joiners_.push_back(Go("join", [this, i] {
      entries_[i].task.join();
      std::lock_guard lock(mu_);
      ended_[i] = true;
      cv_.notify_all();
    }));
  }
  std::vector<std::string> running;
  std::unique_lock lock(mu_);
  auto all = [this] {
    for (bool e : ended_) {
      if (!e) return false;
    }
    return true;
  };
  // On timeout the joiners are kept, so the tasks that hang are still joined later, when the group
  // goes.
  if (!cv_.wait_until(lock, deadline, all)) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!ended_[i]) running.push_back(entries_[i].name);
    }
    return running;
  }
  lock.unlock();
  // Every joiner has already marked its entry, so destroying them here joins threads that are
  // ending.
  joiners_.clear();
  return running;
}

}  // namespace deep::runtime
