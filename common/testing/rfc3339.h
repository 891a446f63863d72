// Log-line time stamps for tests that write syslog files.
#pragma once

#include <time.h>

#include <chrono>
#include <string>

namespace qrv_test {

// An RFC 3339 stamp `ahead` from now, in UTC.
inline std::string Rfc3339Ahead(std::chrono::seconds ahead) {
  time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
  struct tm tm;
  ::gmtime_r(&t, &tm);
  char buf[64];
  ::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace qrv_test
