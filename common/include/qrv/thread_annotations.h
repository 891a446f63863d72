// Lock rules the compiler checks: Clang's thread-safety analysis (-Wthread-safety) sees which
// mutex guards which data and which functions need it held. Other compilers ignore the macros.
// std::mutex carries no such annotations in libstdc++, hence the two small types below.
#pragma once

#include <mutex>

#if defined(__clang__)
#define QRV_TSA(x) __attribute__((x))
#else
#define QRV_TSA(x)
#endif

#define QRV_CAPABILITY(name) QRV_TSA(capability(name))
#define QRV_SCOPED_CAPABILITY QRV_TSA(scoped_lockable)
#define QRV_GUARDED_BY(m) QRV_TSA(guarded_by(m))
#define QRV_REQUIRES(...) QRV_TSA(requires_capability(__VA_ARGS__))
#define QRV_ACQUIRE(...) QRV_TSA(acquire_capability(__VA_ARGS__))
#define QRV_RELEASE(...) QRV_TSA(release_capability(__VA_ARGS__))
#define QRV_TRY_ACQUIRE(...) QRV_TSA(try_acquire_capability(__VA_ARGS__))
// For a lock held across calls by a rule the analysis cannot follow; say the rule beside it.
#define QRV_NO_THREAD_SAFETY_ANALYSIS QRV_TSA(no_thread_safety_analysis)

namespace qrv {

// A std::mutex the analysis knows.
class QRV_CAPABILITY("mutex") Mutex {
 public:
  void lock() QRV_ACQUIRE() { m_.lock(); }
  bool try_lock() QRV_TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() QRV_RELEASE() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Holds a Mutex for its scope; a condition variable (std::condition_variable_any) may release
// and take it again while waiting.
class QRV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) QRV_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() QRV_RELEASE() {
    if (held_) m_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void lock() QRV_ACQUIRE() {
    m_.lock();
    held_ = true;
  }
  void unlock() QRV_RELEASE() {
    m_.unlock();
    held_ = false;
  }

 private:
  Mutex& m_;
  bool held_ = true;
};

}  // namespace qrv
