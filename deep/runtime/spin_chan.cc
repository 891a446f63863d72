/*
 * Implements the system-level parts of SpinChanBase. It provides a per-thread check, refreshed
 * once a second, of whether the thread may run on several CPUs. It also provides sleeping and
 * waking on a 32-bit atomic through the futex call with private flags.
 */
#include "runtime/spin_chan.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace deep::runtime {
namespace {

// The futex calls treat the atomic's address as a plain word, which requires the same size and no
// hidden lock.
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "a futex is a plain 32-bit word");

uint32_t* Word(const std::atomic<uint32_t>* word) {
  return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(word));
}

}  // namespace

bool SpinChanBase::PollPays(Clock::time_point now) {
  thread_local bool many = true;
  // next starts at the clock's zero, so each thread's first call reads its CPUs.
  thread_local Clock::time_point next;
  if (now >= next) {
    cpu_set_t set;
    // A set too small for the machine's CPUs fails: there are many.
    many = sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) > 1;
    next = now + std::chrono::seconds(1);
  }
  return many;
}

bool SpinChanBase::SleepWhile(std::atomic<uint32_t>& word, uint32_t value, const Deadline& deadline) {
  timespec at{};
  if (deadline) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count();
    // A deadline at or before the steady clock's zero counts as already passed, and no call is
    // made.
    if (ns <= 0) return false;
    at.tv_sec = static_cast<time_t>(ns / 1000000000);
    at.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  // The steady clock is CLOCK_MONOTONIC, which FUTEX_WAIT_BITSET takes as an absolute time.
  const long r = syscall(SYS_futex, Word(&word), FUTEX_WAIT_BITSET_PRIVATE, value, deadline ? &at : nullptr, nullptr,
                         FUTEX_BITSET_MATCH_ANY);
  // Only a timeout gives false; a wake-up, a changed word or an interrupting signal give true, so
  // the caller checks its state again.
  return r == 0 || errno != ETIMEDOUT;
}

void SpinChanBase::WakeSleeper(const std::atomic<uint32_t>* word) {
  syscall(SYS_futex, Word(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace deep::runtime
