// Event messages for a high-rate source. An event made fresh costs several allocations on the
// source's task that the reader's task frees, which glibc's malloc does slowly across threads;
// a pooled event's message and shared-pointer control block go back to its pool when the last
// holder lets go, and the next event reuses them with their string buffers.
#pragma once

#include <memory>
#include <vector>

#include "pkg/sensor/event.h"

namespace qrvtrace::sensor {

class eventPool {
 public:
  eventPool();
  eventPool(const eventPool&) = delete;
  eventPool& operator=(const eventPool&) = delete;
  // Events still held elsewhere stay valid; their messages are freed once all have come back.
  ~eventPool();

  // An empty message (as if newly made). Only the pool's owner takes; any task may let go of
  // what it took, also after the pool is gone.
  std::shared_ptr<api::TelemetryEvent> Take();

 private:
  struct slot;
  struct returns;
  template <class T>
  struct slotAllocator;

  std::shared_ptr<returns> returns_;
  std::vector<slot*> spare_;  // the owner's, taken from returns_ a batch at a time
};

}  // namespace qrvtrace::sensor
