#ifndef QRV_ENFORCEMENT_AGENT_COMMON_TESTS_LOG_CAPTURE_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_TESTS_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <gtest/gtest.h>

namespace quorvalis {
namespace enforcement_agent {

// Verbose lines up to level 4 for the whole test program, set before any test starts a thread:
// the level is read by every thread that logs.
class VerboseLogs : public ::testing::Environment {
 public:
  void SetUp() override { FLAGS_v = 4; }
};
inline ::testing::Environment* const kVerboseLogs =
    ::testing::AddGlobalTestEnvironment(new VerboseLogs);

// Collects every log line while alive, from any thread.
class LogCapture : public google::LogSink {
 public:
  LogCapture() { google::AddLogSink(this); }
  ~LogCapture() override { google::RemoveLogSink(this); }
  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, size_t length) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(message, length);
    severities_.push_back(severity);
  }
  bool Contains(const std::string& text) const { return Find(text) >= 0; }
  // Index of the first line holding text, -1 when none does.
  int Find(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  bool HasError(const std::string& text) const { return Has(google::GLOG_ERROR, text); }
  bool HasWarning(const std::string& text) const { return Has(google::GLOG_WARNING, text); }
  bool Has(google::LogSeverity severity, const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (severities_[i] == severity && lines_[i].find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<google::LogSeverity> severities_;
};

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_TESTS_LOG_CAPTURE_H_
