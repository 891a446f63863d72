// The worker's counters, one process-wide record, and the reporter that prints it as one line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/task.h"

namespace deep::sensorstats {

using Counter = std::atomic<int64_t>;

struct PlatformStats {
  Counter ProcEvents{0};
  Counter ProcEventSocketErrors{0};
  Counter ProcEventOverflowDiscards{0};
  Counter ProcEventLostSequence{0};
  Counter ProcEventStaleDiscard{0};
  Counter ProcEventDeferred{0};
  Counter ProcEventFork{0};
  Counter ProcEventForkDroppedThread{0};
  Counter ProcEventForkDroppedNoStat{0};
  Counter ProcEventExec{0};
  Counter ProcEventUID{0};
  Counter ProcEventUIDDroppedThread{0};
  Counter ProcEventExit{0};
  Counter ProcEventExitDroppedThread{0};
  Counter ProcFileAttrGet{0};
  Counter ProcFileAttrCacheHit{0};
  Counter ProcFileAttrHashCompute{0};
  Counter ProcFileAttrLinkChanged{0};
};

struct Stats {
  std::atomic<int64_t> SensorUptime{0};  // nanoseconds
  Counter ArbiterForensicsExportEvents{0};
  Counter ArbiterForensicsExportProcesses{0};
  Counter ArbiterLogsWithoutPI{0};
  Counter ArbiterWriteRequests{0};
  Counter ArbiterWrites{0};
  Counter ArbiterWriteBytes{0};
  Counter ArbiterParentAdoptions{0};
  Counter ArbiterParentPatchedByTree{0};
  Counter ArbiterParentPatchedByAdoption{0};
  Counter ArbiterParentPatchFailMissingPPID{0};
  Counter ArbiterParentPatchFailParentNotInTree{0};
  Counter ArbiterParentPatchFailParentTooYoung{0};
  Counter ArbiterRealTimeEvents{0};
  Counter ArbiterRealTimeForkProcExisted{0};
  Counter ArbiterRealTimeForkDropped{0};
  Counter ArbiterRealTimeExecCreated{0};
  Counter ArbiterRealTimeExecDropped{0};
  Counter ArbiterRealTimeUIDDropped{0};
  Counter ArbiterRealTimeExitDropped{0};
  Counter ArbiterSnapshots{0};
  Counter ArbiterSnapshotProcesses{0};
  Counter ArbiterForensicEventsDropped{0};  // repeated events that gave way in a record
  Counter CPULimitLoadThrottled{0};
  std::atomic<float> CPUQuotaFraction{0};
  std::atomic<float> CPUOverageFraction{0};
  PlatformStats Platform;
};

// The one record of the process, zero at start.
extern Stats Current;

// Starts the reporter: every StatsReportIntervalSec seconds of the current configuration
// (none when below 1) the record is written to `out`, which must outlive the task.
runtime::Task Run(runtime::Context ctx, runtime::Writer& out);
// The same with an explicit interval.
runtime::Task RunEvery(runtime::Context ctx, runtime::Writer& out, std::chrono::nanoseconds interval);

// Writes the record once, as one line.
void write(runtime::Writer& out);

// "{SensorUptime:1h0m0.000512s ArbiterForensicsExportEvents:0 ... Platform:{ProcEvents:0 ...}}"
std::string Format(const Stats& s);
// A duration as hours, minutes and seconds ("2h0m1s", "1.5s"; below a second "1.2ms", "0s").
std::string FormatDuration(int64_t ns);

}  // namespace deep::sensorstats
