#include "unix/lowlevel/username/username.h"

#include <pwd.h>

#include <vector>

namespace deep::username {

std::pair<std::string, bool> Lookup(uint32_t uid) {
  std::vector<char> buf(1024);
  for (;;) {
    passwd pw;
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc == 0 && found != nullptr) return {found->pw_name, true};
    return {std::to_string(uid), false};
  }
}

Cache::Cache(std::chrono::nanoseconds flushInterval)
    : interval_(flushInterval), nextFlush_(Clock::now() + flushInterval) {}

std::pair<std::string, bool> Cache::Lookup(uint32_t uid) {
  auto it = uidToName_.find(uid);
  if (it != uidToName_.end()) return {it->second, true};
  auto result = username::Lookup(uid);
  if (result.second) uidToName_.emplace(uid, result.first);
  return result;
}

void Cache::PollFlush() {
  if (interval_ < std::chrono::nanoseconds(1)) return;
  const auto now = Clock::now();
  if (now < nextFlush_) return;
  Flush();
  // Like a ticker, ticks missed while nobody polled are dropped.
  while (nextFlush_ <= now) nextFlush_ += interval_;
}

void Cache::Flush() { uidToName_.clear(); }

}  // namespace deep::username
