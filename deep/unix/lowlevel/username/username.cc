/*
 * Resolves user ids to names with getpwuid_r, retrying with a larger buffer on ERANGE. It also
 * keeps a per-Cache map of the names found, cleared whenever the ticker fires in PollFlush.
 */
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
    // The buffer grows 1024, 4096, 16384, 65536, 262144, 1048576; once it reaches that size,
    // ERANGE falls through to the decimal fallback.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc == 0 && found != nullptr) return {found->pw_name, true};
    return {std::to_string(uid), false};
  }
}

Cache::Cache(std::chrono::nanoseconds flushInterval) : flushTicker_(flushInterval) {}

std::pair<std::string, bool> Cache::Lookup(uint32_t uid) {
  auto it = uidToName_.find(uid);
  if (it != uidToName_.end()) return {it->second, true};
  auto result = username::Lookup(uid);
  if (result.second) uidToName_.emplace(uid, result.first);
  return result;
}

void Cache::PollFlush() {
  if (flushTicker_.Poll()) Flush();
}

void Cache::Flush() { uidToName_.clear(); }

}  // namespace deep::username
