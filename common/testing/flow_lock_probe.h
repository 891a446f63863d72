// A thread that takes the flow-table lock over and over, as a packet thread does, and keeps the
// longest wait it saw: the longest single hold of the lock by the work that runs meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "sensor/common/flow_table.h"

namespace qrv_test {

class FlowLockWaitProbe {
 public:
  FlowLockWaitProbe() : thread_([this] { Run(); }) {}
  ~FlowLockWaitProbe() { Stop(); }
  FlowLockWaitProbe(const FlowLockWaitProbe &) = delete;
  FlowLockWaitProbe &operator=(const FlowLockWaitProbe &) = delete;

  // Ends the thread; the longest wait it saw, in ms.
  double Stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return static_cast<double>(worst_wait_ns_.load()) / 1e6;
  }

 private:
  void Run() {
    while (!done_.load(std::memory_order_relaxed)) {
      auto t0 = std::chrono::steady_clock::now();
      lock_flow_table();
      auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
      unlock_flow_table();
      if (waited.count() > worst_wait_ns_.load()) worst_wait_ns_.store(waited.count());
    }
  }

  std::atomic<bool> done_{false};
  std::atomic<int64_t> worst_wait_ns_{0};
  std::thread thread_;  // last: it starts once the members it uses exist
};

}  // namespace qrv_test
