// Kernel-address page faults (Meltdown): user-mode faults on kernel addresses counted per thread
// group; the tenth within 60 seconds is reported as a side-channel forensic event on the
// arbiter's log channel. Needs the tracing file system mounted; the worker mounts none.
#pragma once

#include "machine_info.pb.h"

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "pkg/sys/perf/monitor.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/task.h"

namespace deep::meltdown {

using PIChan = runtime::Chan<std::shared_ptr<SensorProto::ProcessInfo>>;

// Sets the detector's monitor up and returns the task that runs it until `ctx` ends; a failure
// is logged and leaves it off (an empty task).
[[nodiscard]] runtime::Task Run(runtime::Context ctx, std::shared_ptr<PIChan> logPIs);

// The parts behind Run, for tests.
struct userPageFault {
  uint32_t pid = 0;
  uint64_t ip = 0;
  uint64_t address = 0;
  uint64_t errorCode = 0;
};

struct faultState {
  uint32_t count = 0;
  runtime::Clock::time_point time{};  // start of the current window
};

// Fault windows by thread group; expired windows are swept out once per window length, so
// the table holds only thread groups that faulted lately.
struct faultTable {
  std::unordered_map<uint32_t, faultState> byTgid;
  runtime::Clock::time_point lastSweep{};
};

inline constexpr std::chrono::seconds timeThreshold{60};
inline constexpr uint64_t kernelAddressStart = 0xffff000000000000ull;

// The mount table text: each line's mount ID, parent ID and major:minor must be numbers.
runtime::Error checkMounts(std::string_view mountinfo);
std::pair<std::any, runtime::Error> onPageFaultUser(const qrvtrace::sys::perf::SampleRecord& record,
                                                    const qrvtrace::sys::perf::TraceEventSampleData& fields);
// A report waits while `out` is full, until `stop` is requested.
void handleSample(const qrvtrace::sys::perf::EventMonitorSample& sample, PIChan& out, faultTable& table,
                  std::stop_token stop = {});
// The task's thread group from its status file under the worker's proc path; the pid itself
// when that cannot be read.
uint32_t findTgid(uint32_t pid);
// The thread group's count in its window after this fault at `now`.
uint32_t updateFaultState(uint32_t tgid, faultTable& table, runtime::Clock::time_point now);

}  // namespace deep::meltdown
