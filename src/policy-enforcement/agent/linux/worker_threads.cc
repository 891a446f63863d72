/*
 * Runs one asio event loop on a pool of threads until a shared stop flag is set, and lets the
 * process wait for stop signals and exit. Each thread started by Start enters Run. On leaving its
 * loop, a thread fires the completion callback if it is the last one out, then counts itself in
 * finished_ under a mutex, which JoinUntil waits on. Set the callback with NotifyWhenComplete
 * before Start, since threads read it without a lock.
 */
#include "policy-enforcement/agent/linux/worker_threads.h"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <sstream>
#include <string>
#include <utility>

#include <glog/logging.h>

namespace quorvalis {
namespace enforcement_agent {
namespace {

std::string ThreadIdHex() {
  std::ostringstream out;
  out << std::hex << std::this_thread::get_id();
  return out.str();
}

}  // namespace

// Detaching keeps the std::thread destructor from terminating the process when threads are still
// running after JoinUntil gives up.
WorkerThreads::~WorkerThreads() {
  for (auto& t : threads_) {
    if (t.joinable()) t.detach();
  }
}

void WorkerThreads::Start(boost::asio::io_context* io, uint32_t count,
                          const std::atomic<bool>* stop) {
  io_ = io;
  stop_ = stop;
  for (uint32_t i = 0; i < count; ++i) threads_.emplace_back([this] { Run(); });
}

void WorkerThreads::Run() {
  ++running_threads_;
  LOG(INFO) << "Starting worker thread with thread id " << ThreadIdHex();
  while (!stop_->load()) {
    try {
      io_->run();
    } catch (const std::exception& e) {
      LOG(ERROR) << "Error: " << e.what() << " in worker thread id " << ThreadIdHex();
    }
    // After run() returns, a later run() returns at once unless restart is called.
    if (!stop_->load()) io_->restart();
  }
  // The atomic decrement lets exactly one thread see zero.
  if (--running_threads_ == 0 && on_complete_) on_complete_();
  {
    std::lock_guard<std::mutex> lock(finished_mtx_);
    ++finished_;
  }
  finished_cv_.notify_all();
}

bool WorkerThreads::JoinUntil(std::chrono::steady_clock::time_point deadline) {
  {
    std::unique_lock<std::mutex> lock(finished_mtx_);
    // The predicate also covers threads that finished before this wait began.
    if (!finished_cv_.wait_until(lock, deadline, [this] { return finished_ == threads_.size(); })) {
      LOG(ERROR) << threads_.size() - finished_ << " of " << threads_.size()
                 << " worker threads did not stop";
      return false;
    }
  }
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  return true;
}

void WorkerThreads::NotifyWhenComplete(std::function<void()> callback) {
  on_complete_ = std::move(callback);
}

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForStopSignal() {
  const sigset_t set = StopSignals();
  for (;;) {
    // A failed wait, such as an interrupted one, returns -1 and is retried.
    const int sig = sigwaitinfo(&set, nullptr);
    if (sig > 0) return sig;
  }
}

void EndProcess(int status) {
  google::FlushLogFiles(google::GLOG_INFO);
  // _exit runs no exit handlers, so logs are flushed first.
  _exit(status);
}

}  // namespace enforcement_agent
}  // namespace quorvalis
