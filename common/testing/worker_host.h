// The worker's host time bases (byte order, auxiliary vector, boot time), set once for tests
// and benchmarks that read /proc as the worker does.
#pragma once

#include "unix/lowlevel/arch/arch.h"
#include "unix/lowlevel/auxv/auxv.h"
#include "unix/lowlevel/systime/systime.h"

namespace qrv_test {

inline void InitWorkerHost() {
  static const bool once = [] {
    deep::arch::Init();
    (void)deep::auxv::Init();
    (void)deep::systime::Init();
    return true;
  }();
  (void)once;
}

}  // namespace qrv_test
