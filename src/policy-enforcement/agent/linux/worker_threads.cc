#include "policy-enforcement/agent/linux/worker_threads.h"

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
    if (!stop_->load()) io_->restart();
  }
  if (--running_threads_ == 0 && on_complete_) on_complete_();
}

void WorkerThreads::Join() {
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

void WorkerThreads::NotifyWhenComplete(std::function<void()> callback) {
  on_complete_ = std::move(callback);
}

void EndProcess(int status) {
  google::FlushLogFiles(google::GLOG_INFO);
  _exit(status);
}

}  // namespace enforcement_agent
}  // namespace quorvalis
