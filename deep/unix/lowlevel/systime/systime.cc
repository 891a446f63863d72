#include "unix/lowlevel/systime/systime.h"

#include <time.h>

#include <cerrno>

namespace deep::systime {

std::chrono::system_clock::time_point startTime;
int64_t tickPeriod = 10000000;

namespace {
constexpr auxv::AuxvType kClockTick = 17;
}  // namespace

// The value sysinfo gives (the boot-time clock, a started second counted whole), from the clock
// alone: no system call for every process of a snapshot.
runtime::Error GetUptimeSecs(int64_t& secs) {
  timespec ts;
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return runtime::Error::FromErrno(errno, "clock_gettime");
  secs = ts.tv_sec + (ts.tv_nsec != 0 ? 1 : 0);
  return runtime::Error();
}

int64_t TickPeriodOf(const auxv::Auxv& v) {
  auto it = v.find(kClockTick);
  const double rate = it != v.end() && it->second != 0 ? static_cast<double>(it->second) : 100.0;
  return static_cast<int64_t>(1e9 / rate);
}

runtime::Error Init() {
  int64_t up = 0;
  if (runtime::Error err = GetUptimeSecs(up)) return err;
  startTime = std::chrono::system_clock::now() - std::chrono::seconds(up);
  tickPeriod = TickPeriodOf(auxv::auxVector);
  return runtime::Error();
}

}  // namespace deep::systime
