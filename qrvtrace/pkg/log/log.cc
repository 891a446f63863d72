#include "pkg/log/log.h"

#include <glog/logging.h>

#include <cstdlib>

namespace qrvtrace::log {
namespace {

// Without InitGoogleLogging glog writes to files only from its first flag parse; the library
// logs to standard error whoever started it.
void Setup() {
  static const bool done = [] {
    FLAGS_logtostderr = true;
    return true;
  }();
  (void)done;
}

}  // namespace

void Info(std::string_view msg) {
  Setup();
  LOG(INFO) << msg;
}

void Warning(std::string_view msg) {
  Setup();
  LOG(WARNING) << msg;
}

void Fatal(std::string_view msg) {
  Setup();
  // glog's own fatal level aborts with a stack dump; unusable host state ends with 255.
  LOG(ERROR) << msg;
  google::FlushLogFiles(google::GLOG_INFO);
  std::exit(255);
}

bool V(int level) { return FLAGS_v >= level; }

void SetVerbosity(int level) { FLAGS_v = level; }

void Verbose(int level, std::string_view msg) {
  if (!V(level)) return;
  Setup();
  LOG(INFO) << msg;
}

}  // namespace qrvtrace::log
