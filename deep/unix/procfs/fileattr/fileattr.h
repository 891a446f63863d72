// The FileAttr record of the executable behind a process's "exe" link, with the SHA-256 of its
// content when asked, cached by (device, inode, link text) until the file's ctime changes or
// the cache is flushed. A Cache is for one task; the records it returns are shared and must
// not be changed.
#pragma once

#include "machine_info.pb.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "runtime/error.h"
#include "runtime/ticker.h"

namespace deep::fileattr {

using Record = std::shared_ptr<const SensorProto::FileAttr>;

// "symlink target changed during evaluation"
const runtime::Error& ErrLinkChanged();

struct Result {
  Record attr;       // none on failure
  std::string link;  // the link text; empty when it could not be read
  runtime::Error err;
};

class Cache {
 public:
  // An interval below one nanosecond never flushes.
  explicit Cache(std::chrono::nanoseconds flushInterval);

  // Empties the cache when the flush interval has passed since the last flush.
  void PollFlush();
  void Flush();

 private:
  friend Result Get(Cache* cache, const std::string& path, bool wantHash);
  using Key = std::tuple<uint64_t, uint64_t, std::string>;  // device, inode, link text
  // The entry of `key` when it still holds (the same ctime, a digest when one is wanted), counted
  // as a hit; an outdated entry is dropped.
  Record find(const Key& key, uint64_t ctime, bool wantHash);
  std::map<Key, Record> keyToEntry_;
  runtime::PollTicker flushTicker_;
};

// The attributes of the file behind `path` (an "exe" link); `cache` may be null.
Result Get(Cache* cache, const std::string& path, bool wantHash);

// The SHA-256 digest of everything read from `fd` from its current offset.
runtime::Error Hash(int fd, std::string& digest);

}  // namespace deep::fileattr
