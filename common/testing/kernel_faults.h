// A child process that takes a known number of user page faults at a kernel address, for tests
// of the tracing library against the exceptions/page_fault_user tracepoint.
#pragma once

#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace qrv::testing {

inline sigjmp_buf faultJump;
inline void onKernelAddressFault(int) { siglongjmp(faultJump, 1); }

// Forks a child pinned to `cpu` that reads a kernel address `n` times, then `slow` more times
// with a pause of `pause_ms` before each; returns its pid once it has exited. Only
// async-signal-safe calls run in the child, so the parent may have threads.
inline pid_t FaultingChild(int cpu, int n, int slow = 0, int pause_ms = 0) {
  pid_t pid = ::fork();
  if (pid == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(2);
    struct sigaction sa {};
    sa.sa_handler = onKernelAddressFault;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGSEGV, &sa, nullptr);
    // Nothing changes between sigsetjmp and the jump back, so the loop counter survives it.
    for (int i = 0; i < n + slow; ++i) {
      if (i >= n) {
        timespec ts{0, pause_ms * 1000000L};
        ::nanosleep(&ts, nullptr);
      }
      if (sigsetjmp(faultJump, 1) == 0) {
        (void)*reinterpret_cast<volatile const char*>(0xffff888000001000ul);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

}  // namespace qrv::testing
