// Counting in a program's log: lines that hold a text, and the counts such lines report.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace qrv_test {

// Places where `what` occurs in `log`.
inline size_t LinesWith(const std::string &log, const std::string &what) {
  size_t n = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
  return n;
}

// Sum of the numbers written right before each `what` ("... 17 records dropped" for " records dropped").
inline uint64_t SumOfCounts(const std::string &log, const std::string &what) {
  uint64_t sum = 0;
  for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
    size_t digits = at;
    while (digits > 0 && log[digits - 1] >= '0' && log[digits - 1] <= '9') digits--;
    sum += strtoull(log.c_str() + digits, nullptr, 10);
  }
  return sum;
}

}  // namespace qrv_test
