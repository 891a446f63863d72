#ifndef QRV_ENFORCEMENT_AGENT_LINUX_WORKER_THREADS_H_
#define QRV_ENFORCEMENT_AGENT_LINUX_WORKER_THREADS_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace quorvalis {
namespace enforcement_agent {

// The worker threads that serve one process's event loop.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Each thread runs io until stop is set; an error out of the loop is logged and the
  // loop runs again. The last thread to leave calls the completion callback.
  void Start(boost::asio::io_context* io, uint32_t count, const std::atomic<bool>* stop);
  // Joins every thread once all have left their loop by the deadline; false, with how many
  // are still running logged, when some have not (they are then left running).
  bool JoinUntil(std::chrono::steady_clock::time_point deadline);
  void NotifyWhenComplete(std::function<void()> callback);

 private:
  void Run();

  boost::asio::io_context* io_ = nullptr;
  const std::atomic<bool>* stop_ = nullptr;
  std::vector<std::thread> threads_;
  std::atomic<int> running_threads_{0};
  std::function<void()> on_complete_;
  std::mutex finished_mtx_;
  std::condition_variable finished_cv_;
  size_t finished_ = 0;  // threads that have left their loop
};

// How long an orderly stop may take before it counts as hung.
constexpr auto kStopDeadline = std::chrono::seconds(30);
// Exit status of a process whose orderly stop did not end within kStopDeadline.
constexpr int kStopHungStatus = 3;

// Blocks SIGTERM and SIGINT in the calling thread and every thread it starts later; called
// first thing in main, so that only WaitForStopSignal takes them.
void BlockStopSignals();
// Waits for SIGTERM or SIGINT; the signal's number.
int WaitForStopSignal();

// Exit status of an enforcer whose periodic task could not be scheduled again.
constexpr int kLostTaskStatus = 2;

// Ends the process from any thread: logs flushed, and no exit handlers run under the
// feet of the other threads.
[[noreturn]] void EndProcess(int status);

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_LINUX_WORKER_THREADS_H_
