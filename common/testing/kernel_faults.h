// A child process that takes a known number of user page faults at a kernel address, for tests
// of the tracing library against the exceptions/page_fault_user tracepoint.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/wait.h>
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

// A child pinned to `cpu` that, once released, reads a kernel address `n` times, then once more
// for each Step until it is told to end. Only async-signal-safe calls run in the child, so the
// parent may have threads. Its pid is known before it faults, for kernel filters.
class FaultingChild {
 public:
  FaultingChild(int cpu, int n) {
    int go[2], done[2];
    if (::pipe2(go, O_CLOEXEC) != 0) return;
    if (::pipe2(done, O_CLOEXEC) != 0) {
      ::close(go[0]);
      ::close(go[1]);
      return;
    }
    pid = ::fork();
    if (pid == 0) {
      ::close(go[1]);
      ::close(done[0]);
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
      for (int i = 0; i < n; ++i) {
        if (sigsetjmp(faultJump, 1) == 0) touchKernelAddress();
      }
      if (::write(done[1], "b", 1) != 1) ::_exit(4);
      // A word, not the pipe's end: a later sibling holds a copy of the parent's end.
      while (::read(go[0], &c, 1) == 1 && c == 's') {
        if (sigsetjmp(faultJump, 1) == 0) touchKernelAddress();
        if (::write(done[1], "s", 1) != 1) ::_exit(4);
      }
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(done[1]);
    go_ = go[1];
    done_ = done[0];
  }
  ~FaultingChild() {
    Run();
    if (done_ >= 0) ::close(done_);
  }

  // Lets the child take its `n` faults and waits until it has; true when it did.
  bool Burst() {
    burst_ = Say('g') && Taken();
    return burst_;
  }
  // One more fault, after the burst; true once the child has taken it.
  bool Step() { return burst_ && Say('s') && Taken(); }

  // Lets the child take its `n` faults unless it has, ends it and waits for it to exit; true when
  // it exited normally.
  bool Run() {
    if (pid <= 0 || go_ < 0) return false;
    const bool sent = (burst_ || Say('g')) && Say('e');
    ::close(go_);
    go_ = -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return sent && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  pid_t pid = -1;

 private:
  bool Say(char c) { return go_ >= 0 && ::write(go_, &c, 1) == 1; }
  bool Taken() {
    char c;
    return ::read(done_, &c, 1) == 1;
  }

  int go_ = -1, done_ = -1;
  bool burst_ = false;
};

}  // namespace qrv::testing
