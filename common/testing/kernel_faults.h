// A child process that takes a known number of user page faults at a kernel address, for tests
// of the tracing library against the exceptions/page_fault_user tracepoint.
#pragma once

#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

namespace qrv::testing {

inline sigjmp_buf faultJump;
// Not instrumented: ASan's shadow check of a kernel address would fault on its own
// (non-canonical shadow address) instead of taking the page fault the tests count, and so
// would TSan's.
[[gnu::no_sanitize_address, gnu::no_sanitize_thread]] inline void touchKernelAddress() {
  (void)*reinterpret_cast<volatile const char*>(0xffff888000001000ul);
}
inline void onKernelAddressFault(int) { siglongjmp(faultJump, 1); }
// One read of `address` whose SIGSEGV (with onKernelAddressFault as handler) comes back here;
// the jump target lives in this frame only, so a caller's loop counter is safe.
[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_thread]] inline void FaultAt(uintptr_t address) {
  if (sigsetjmp(faultJump, 1) == 0) (void)*reinterpret_cast<volatile const char*>(address);
}
inline constexpr uintptr_t kKernelAddress = 0xffff888000001000ul;

// A child pinned to `cpu` that, once released, reads a kernel address `n` times, then `slow`
// more times with a pause of `pause_ms` before each. Only async-signal-safe calls run in the
// child, so the parent may have threads. Its pid is known before it faults, for kernel filters.
class FaultingChild {
 public:
  FaultingChild(int cpu, int n, int slow = 0, int pause_ms = 0) {
    int go[2];
    if (::pipe(go) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(3);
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
        if (sigsetjmp(faultJump, 1) == 0) touchKernelAddress();
      }
      ::_exit(0);
    }
    ::close(go[0]);
    go_ = go[1];
  }
  ~FaultingChild() { Run(); }

  // Lets the child fault and waits for it to exit; true when it exited normally.
  bool Run() {
    if (pid <= 0 || go_ < 0) return false;
    const bool sent = ::write(go_, "g", 1) == 1;
    ::close(go_);
    go_ = -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return sent && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  pid_t pid = -1;

 private:
  int go_ = -1;
};

}  // namespace qrv::testing
