// A thread of the sensor that runs until asked to stop: its sleeps end at once on a stop, and the
// stop waits for the thread to end (the export and statistics threads).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

struct stoppable_thread {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop;
  // Never destroyed at exit: a process may end with the thread still running.
  std::thread *thread;
};

// Starts fn on its own thread unless it runs already: 0, or -1 when it cannot start.
int start_stoppable_thread(stoppable_thread *t, void (*fn)(void));
// Sleeps until the monotonic deadline: 1, or 0 at once when a stop was asked for.
int stoppable_thread_sleep_until(stoppable_thread *t, std::chrono::steady_clock::time_point deadline);
// Asks the thread to stop, wakes its sleep and waits for it to end.
void stop_stoppable_thread(stoppable_thread *t);
