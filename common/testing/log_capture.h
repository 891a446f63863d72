// Collects the lines of the worker's logger while it lives, for tests that wait for a line.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/log.h"

namespace qrv::testing {

class LogCapture {
 public:
  LogCapture() {
    deep::runtime::log::SetSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { deep::runtime::log::SetSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  int Count(const std::string& part) {
    int n = 0;
    for (const std::string& line : Lines()) n += line.find(part) != std::string::npos;
    return n;
  }
  bool Has(const std::string& part) { return Count(part) > 0; }
  // Waits up to a minute for a line holding `part`.
  bool WaitFor(const std::string& part) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!Has(part) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Has(part);
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qrv::testing
