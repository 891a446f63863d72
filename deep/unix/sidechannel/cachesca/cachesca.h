// Last-level-cache miss rates (cache attacks): on every CPU the cache read accesses and misses
// are sampled every 40000 accesses; an interval in which more than 98 % of the reads missed is
// reported as a side-channel forensic event for the process that ran, on the arbiter's log
// channel. Needs the tracing file system mounted and a PMU with last-level-cache events.
#pragma once

#include "machine_info.pb.h"

#include <any>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <utility>
#include <vector>

#include "pkg/sensor/sensor.h"
#include "pkg/sys/perf/monitor.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/task.h"

namespace deep::cachesca {

using PIChan = runtime::Chan<std::shared_ptr<SensorProto::ProcessInfo>>;

// Starts the detector's task and returns it at once; the task ends with `ctx`. Keep it: it must
// not outlive what it reports to.
[[nodiscard]] runtime::Task Run(runtime::Context ctx, std::shared_ptr<PIChan> logPIs);

// The parts behind Run, for tests.
inline constexpr uint64_t configLLCLoads = 2;            // last-level cache, read, accesses
inline constexpr uint64_t configLLCLoadMisses = 0x10002;  // last-level cache, read, misses
inline constexpr int64_t closeAfterZeroSamples = 50;

// The counter group's attribute template: a sample every 40000 accesses with thread IDs and CPU.
qrvtrace::sys::perf::EventAttr counterAttr();

struct eventCounters {
  uint64_t LLCLoads = 0;
  uint64_t LLCLoadMisses = 0;
};

// Runs on the monitor's dispatch task only, so its state needs no lock.
class counterTracker {
 public:
  // A report waits while `out` is full, until `stop` is requested.
  counterTracker(qrvtrace::sensor::Sensor& sensor, size_t ncpu, std::shared_ptr<PIChan> out,
                 std::stop_token stop = {});
  ~counterTracker();

  std::pair<std::any, runtime::Error> decodeConfigLLCLoads(const qrvtrace::sys::perf::SampleRecord& record,
                                                           const std::map<uint64_t, uint64_t>& counters);
  void alarm(const qrvtrace::sys::perf::SampleRecord& record, uint64_t accessDelta, uint64_t missDelta);
  // Waits for a close started by the empty-sample rule.
  void joinClose();

  std::vector<eventCounters> counters;  // by CPU number
  int64_t LLCLoadZero = 0;              // samples without read accesses, over the whole run

 private:
  qrvtrace::sensor::Sensor& sensor_;
  std::shared_ptr<PIChan> out_;
  std::stop_token stop_;
  bool closed_ = false;  // the monitor is being closed: queued samples are ignored
  runtime::Task closer_;
};

}  // namespace deep::cachesca
