// User names by user id: the host's user database, and a cache of the names found that is
// emptied once per flush interval. A Cache is for one task.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>

#include "runtime/ticker.h"

namespace deep::username {

// (the account's name, true), or (the id in decimal, false) when there is none or the lookup fails.
std::pair<std::string, bool> Lookup(uint32_t uid);

class Cache {
 public:
  // An interval below one nanosecond never flushes.
  explicit Cache(std::chrono::nanoseconds flushInterval);

  // Cached names first; ids without an account are looked up again next time.
  std::pair<std::string, bool> Lookup(uint32_t uid);
  // Empties the cache when the flush interval has passed since the last flush.
  void PollFlush();
  void Flush();

 private:
  std::unordered_map<uint32_t, std::string> uidToName_;
  runtime::PollTicker flushTicker_;
};

}  // namespace deep::username
