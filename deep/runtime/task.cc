#include "runtime/task.h"

namespace deep::runtime {

void TaskGroup::Add(std::string name, Task t) {
  if (!t.joinable()) return;
  entries_.push_back({std::move(name), std::move(t)});
}

std::vector<std::string> TaskGroup::Stop(std::chrono::steady_clock::duration limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  {
    std::lock_guard lock(mu_);
    ended_.assign(entries_.size(), false);
  }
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
  if (!cv_.wait_until(lock, deadline, all)) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!ended_[i]) running.push_back(entries_[i].name);
    }
    return running;
  }
  lock.unlock();
  joiners_.clear();
  return running;
}

}  // namespace deep::runtime
