// The process-wide time base of all event monitors: whether the kernel stamps records with the
// raw monotonic clock, and otherwise each CPU's offset to it.
#pragma once

#include <cstdint>

#include "pkg/sys/perf/attr.h"

namespace qrvtrace::sys::perf {

// Runs the clock probe and, without the clock, the reference calibration; once per process.
void initTimeBase();
bool haveClockID();
// The attribute of the dummy group leaders.
EventAttr groupEventAttr();
// A record time of `cpu` on the raw monotonic time line.
uint64_t correctTime(uint64_t t, int cpu);
// Applied to every attribute template before use.
void fixupEventAttr(EventAttr& attr);

}  // namespace qrvtrace::sys::perf
