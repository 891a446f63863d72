// process-events-check: exits 0 when the kernel takes a subscription to process events from this
// process; otherwise says why and exits 77, which the assembled test takes as a skip.
#include <cstdio>
#include <string>

#include "process_events.h"

int main() {
  std::string why = qrv_test::process_events_unavailable();
  if (why.empty()) return 0;
  printf("%s\n", why.c_str());
  return 77;
}
