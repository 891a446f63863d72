// The stop request of a sensor thread and its one wait.
#include "sensor/ovs/stoppable_thread.h"

#include <exception>

int start_stoppable_thread(stoppable_thread *t, void (*fn)(void)) {
  std::lock_guard<std::mutex> guard(t->mutex);
  if (t->thread != nullptr) return 0;
  t->stop = false;
  try {
    t->thread = new std::thread(fn);
  } catch (const std::exception &) {
    return -1;
  }
  return 0;
}

int stoppable_thread_sleep_until(stoppable_thread *t, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(t->mutex);
  return t->wake.wait_until(lock, deadline, [t] { return t->stop; }) ? 0 : 1;
}

void stop_stoppable_thread(stoppable_thread *t) {
  std::thread *thread = nullptr;
  {
    std::lock_guard<std::mutex> guard(t->mutex);
    t->stop = true;
    thread = t->thread;
  }
  t->wake.notify_all();
  if (thread == nullptr) return;
  thread->join();
  // Only now may a start make a new thread: one made earlier would clear the stop the old one waits for.
  {
    std::lock_guard<std::mutex> guard(t->mutex);
    t->thread = nullptr;
  }
  delete thread;
}
