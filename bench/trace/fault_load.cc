// fault-load N [CPU]: takes N user page faults at a kernel address (pinned to CPU when given),
// the load of the live tracing comparison.
#include <sched.h>
#include <setjmp.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

namespace {
sigjmp_buf jump;
void onFault(int) { siglongjmp(jump, 1); }
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fault-load N [CPU]\n");
    return 2;
  }
  const long n = std::strtol(argv[1], nullptr, 10);
  if (argc > 2) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(std::atoi(argv[2]), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onFault;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
  // Nothing changes between sigsetjmp and the jump back, so the counter survives it.
  for (long i = 0; i < n; ++i) {
    if (sigsetjmp(jump, 1) == 0) (void)*reinterpret_cast<volatile const char*>(0xffff888000001000ul);
  }
  return 0;
}
