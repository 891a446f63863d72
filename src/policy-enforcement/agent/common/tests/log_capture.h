#ifndef QRV_ENFORCEMENT_AGENT_COMMON_TESTS_LOG_CAPTURE_H_
#define QRV_ENFORCEMENT_AGENT_COMMON_TESTS_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include <glog/logging.h>

namespace quorvalis {
namespace enforcement_agent {

// Collects every log line (verbose ones up to level 4) while alive.
class LogCapture : public google::LogSink {
 public:
  LogCapture() : old_v_(FLAGS_v) {
    FLAGS_v = 4;
    google::AddLogSink(this);
  }
  ~LogCapture() override {
    google::RemoveLogSink(this);
    FLAGS_v = old_v_;
  }
  void send(google::LogSeverity severity, const char*, const char*, int,
            const google::LogMessageTime&, const char* message, size_t length) override {
    lines.emplace_back(message, length);
    severities.push_back(severity);
  }
  bool Contains(const std::string& text) const { return Find(text) >= 0; }
  // Index of the first line holding text, -1 when none does.
  int Find(const std::string& text) const {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  }
  bool HasError(const std::string& text) const {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (severities[i] == google::GLOG_ERROR && lines[i].find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  std::vector<std::string> lines;
  std::vector<google::LogSeverity> severities;

 private:
  int old_v_;
};

}  // namespace enforcement_agent
}  // namespace quorvalis

#endif  // QRV_ENFORCEMENT_AGENT_COMMON_TESTS_LOG_CAPTURE_H_
