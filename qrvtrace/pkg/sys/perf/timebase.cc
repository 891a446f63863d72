#include "pkg/sys/perf/timebase.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/sys/perf/monitor.h"
#include "pkg/sys/perf/record.h"
#include "pkg/sys/perf/ringbuffer.h"
#include "pkg/sys/sys.h"
#include "runtime/strings.h"

namespace qrvtrace::sys::perf {

using deep::runtime::Sprintf;

namespace {

constexpr int32_t kClockMonotonicRaw = 4;
constexpr int64_t kReferenceWaitNs = 2000000000;

bool clockID = false;
std::vector<int64_t> timeOffsets;  // by CPU number
int64_t timeBase = 0;

// Probed with the leaders' own dummy software event: a hardware event fails on hosts without
// hardware counters, which still take the clock, and the calibration used instead skews CPUs
// against each other by as much as the enabling of its reference events took.
bool probeClockID() {
  EventAttr a;
  a.Type = PERF_TYPE_SOFTWARE;
  a.Config = 9;  // the dummy software event
  a.Disabled = true;
  a.UseClockID = true;
  a.ClockID = kClockMonotonicRaw;
  auto [fd, err] = open(a, 0, -1, -1, 0);
  if (err) return false;
  ::close(fd);
  return true;
}

struct reference {
  int cpu = 0;
  int fd = -1;
  ringBuffer rb;
  bool have = false;
  uint64_t time = 0;
};

// Opens a 1 Hz software clock event on every CPU and takes each CPU's first record time as
// the moment of the first wake-up.
Error collectReferenceSamples(std::vector<reference>& refs, int64_t& c, int64_t& m) {
  EventAttr a;
  a.Type = PERF_TYPE_SOFTWARE;
  a.Config = 0;  // CPU clock
  a.Freq = true;
  a.SampleFreq = 1;
  a.SampleType = PERF_SAMPLE_TIME;
  a.Disabled = true;
  a.WakeupEvents = 1;
  std::vector<pollfd> fds;
  for (reference& r : refs) {
    auto [fd, err] = open(a, -1, r.cpu, -1, PERF_FLAG_FD_CLOEXEC);
    if (err) return Error::New("Couldn't open reference event: " + err.Text());
    r.fd = fd;
    auto [rb, rerr] = newRingBuffer(fd, 1);
    if (rerr) return Error::New("Couldn't allocate ringbuffer: " + rerr.Text());
    r.rb = rb;
    fds.push_back(pollfd{fd, POLLIN, 0});
  }
  for (reference& r : refs) (void)enable(r.fd);  // a refused one times out below
  c = CurrentMonotonicRaw();
  log::Verbose(log::kPerEvent, Sprintf("Calculating CPU time offsets (max wait %lld nsec)", static_cast<long long>(kReferenceWaitNs)));
  size_t count = 0;
  m = 0;
  while (count < refs.size()) {
    const int64_t waited = CurrentMonotonicRaw() - c;
    if (waited >= kReferenceWaitNs) return Error::New("Timeout while reading samples");
    int n = ::poll(fds.data(), fds.size(), static_cast<int>((kReferenceWaitNs - waited) / 1000000));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::FromErrno(errno, "poll");
    if (n == 0) continue;
    if (m == 0) m = CurrentMonotonicRaw();
    for (size_t i = 0; i < refs.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      refs[i].rb.read([&](std::span<const std::byte> bytes) {
        byteReader rd{bytes};
        while (rd.left() > 0) {
          Sample s;
          if (s.read(rd, &a, {}).Is(BadRecordSize())) break;
          ++count;
          refs[i].have = true;
          refs[i].time = s.ID.Time;
        }
      });
      if (refs[i].have) fds[i].fd = -1;  // poll ignores negative descriptors
    }
  }
  return Error();
}

void calculateTimeOffsets() {
  const std::vector<int>& cpus = onlineCPUs();
  timeOffsets.assign(cpus.empty() ? 0 : static_cast<size_t>(cpus.back()) + 1, 0);
  if (clockID) return;
  std::vector<reference> refs;
  for (int cpu : cpus) {
    refs.emplace_back();
    refs.back().cpu = cpu;
  }
  int64_t c = 0, m = 0;
  Error err = collectReferenceSamples(refs, c, m);
  for (reference& r : refs) {
    (void)r.rb.unmap();  // nothing to do about a failed unmap of a probe buffer
    if (r.fd >= 0) ::close(r.fd);
  }
  if (err) {
    log::Verbose(log::kPerEvent, err.Text());
    return;
  }
  timeBase = c;
  for (const reference& r : refs) {
    timeOffsets[static_cast<size_t>(r.cpu)] = static_cast<int64_t>(r.time) + c - m;
    log::Verbose(log::kPerEvent, Sprintf("EventMonitor CPU %d time offset is %lld\n", r.cpu,
                                         static_cast<long long>(timeOffsets[static_cast<size_t>(r.cpu)])));
  }
}

}  // namespace

void initTimeBase() {
  static std::once_flag once;
  std::call_once(once, [] {
    clockID = probeClockID();
    calculateTimeOffsets();
    if (clockID) log::Verbose(log::kSetup, "EventMonitor is using ClockID CLOCK_MONOTONIC_RAW");
  });
}

bool haveClockID() { return clockID; }

EventAttr groupEventAttr() {
  EventAttr a;
  a.Type = PERF_TYPE_SOFTWARE;
  a.Config = 9;  // the dummy software event
  a.Disabled = true;
  if (clockID) {
    a.UseClockID = true;
    a.ClockID = kClockMonotonicRaw;
  }
  return a;
}

uint64_t correctTime(uint64_t t, int cpu) {
  const int64_t off = static_cast<size_t>(cpu) < timeOffsets.size() ? timeOffsets[static_cast<size_t>(cpu)] : 0;
  return t + static_cast<uint64_t>(timeBase) - static_cast<uint64_t>(off);
}

void fixupEventAttr(EventAttr& attr) {
  attr.SampleType |= PERF_SAMPLE_IDENTIFIER | PERF_SAMPLE_STREAM_ID | PERF_SAMPLE_TIME;
  attr.Disabled = true;
  attr.Pinned = false;
  attr.SampleIDAll = true;
  attr.UseClockID = clockID;
  attr.ClockID = clockID ? kClockMonotonicRaw : 0;
  if (attr.Freq && attr.SampleFreq == 0) attr.SampleFreq = 1;
  if (!attr.Freq && attr.SamplePeriod == 0) attr.SamplePeriod = 1;
  if (attr.Watermark && attr.WakeupWatermark == 0) attr.WakeupWatermark = 1;
  if (!attr.Watermark && attr.WakeupEvents == 0) attr.WakeupEvents = 1;
}

}  // namespace qrvtrace::sys::perf
