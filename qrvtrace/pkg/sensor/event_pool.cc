#include "pkg/sensor/event_pool.h"

#include <cstddef>
#include <mutex>
#include <new>
#include <utility>

namespace qrvtrace::sensor {
namespace {

// Messages waiting for reuse beyond this many are freed: the queues of a subscription hold a
// few thousand at most.
constexpr size_t kMaxReturned = 4096;
constexpr size_t kControlBlockSize = 64;

}  // namespace

// One event: its message and the room for its control block.
struct eventPool::slot {
  api::TelemetryEvent msg;
  std::shared_ptr<returns> home;  // while the event is out
  alignas(std::max_align_t) unsigned char controlBlock[kControlBlockSize];
};

// The messages that holders let go of, until the owner takes them back. Lives while the pool
// or any event taken from it does.
struct eventPool::returns {
  ~returns() {
    for (slot* s : returned) delete s;
  }
  std::mutex mu;
  std::vector<slot*> returned;
};

// Places an event's control block in its slot. The control block is freed last, after the
// message's (no-op) deleter, so that is when the slot goes back.
template <class T>
struct eventPool::slotAllocator {
  using value_type = T;
  explicit slotAllocator(slot* x) : s(x) {}
  template <class U>
  slotAllocator(const slotAllocator<U>& o) : s(o.s) {}  // NOLINT: rebinding is implicit

  T* allocate(size_t n) {
    static_assert(sizeof(T) <= kControlBlockSize && alignof(T) <= alignof(std::max_align_t));
    if (n != 1) throw std::bad_alloc();
    return reinterpret_cast<T*>(s->controlBlock);
  }
  void deallocate(T*, size_t) {
    std::shared_ptr<returns> home = std::move(s->home);
    slot* extra = s;
    {
      std::lock_guard lock(home->mu);
      if (home->returned.size() < kMaxReturned) {
        home->returned.push_back(s);
        extra = nullptr;
      }
    }
    delete extra;
  }
  template <class U>
  bool operator==(const slotAllocator<U>& o) const {
    return s == o.s;
  }

  slot* s;
};

eventPool::eventPool() : returns_(std::make_shared<returns>()) {}

eventPool::~eventPool() {
  for (slot* s : spare_) delete s;
}

std::shared_ptr<api::TelemetryEvent> eventPool::Take() {
  if (spare_.empty()) {
    std::lock_guard lock(returns_->mu);
    spare_.swap(returns_->returned);
  }
  slot* s = nullptr;
  if (spare_.empty()) {
    s = new slot;
  } else {
    s = spare_.back();
    spare_.pop_back();
    // Cleared here rather than by the holder's task, so what the message frees was allocated
    // on this one.
    s->msg.Clear();
  }
  s->home = returns_;
  return std::shared_ptr<api::TelemetryEvent>(&s->msg, [](api::TelemetryEvent*) {},
                                              slotAllocator<api::TelemetryEvent>(s));
}

}  // namespace qrvtrace::sensor
