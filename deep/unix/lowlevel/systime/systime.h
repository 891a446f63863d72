// The host's time bases, fixed once at start-up: the boot time and the clock-tick period.
#pragma once

#include <chrono>
#include <cstdint>

#include "runtime/error.h"
#include "unix/lowlevel/auxv/auxv.h"

namespace deep::systime {

// Wall clock at start-up minus the host uptime in whole seconds; not corrected afterwards.
extern std::chrono::system_clock::time_point startTime;
// One clock tick in nanoseconds.
extern int64_t tickPeriod;

// Sets both (after auxv::Init).
runtime::Error Init();
runtime::Error GetUptimeSecs(int64_t& secs);
// 10^9 / the vector's clock-tick rate (type 17), 100 when it has none.
int64_t TickPeriodOf(const auxv::Auxv& v);

}  // namespace deep::systime
