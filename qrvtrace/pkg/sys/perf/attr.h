// perf_event attributes, their 112-byte kernel encoding, and the per-descriptor system calls.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.h"

namespace qrvtrace::sys::perf {

using deep::runtime::Error;

// perf_event_attr.type
inline constexpr uint32_t PERF_TYPE_HARDWARE = 0;
inline constexpr uint32_t PERF_TYPE_SOFTWARE = 1;
inline constexpr uint32_t PERF_TYPE_TRACEPOINT = 2;
inline constexpr uint32_t PERF_TYPE_HW_CACHE = 3;
inline constexpr uint32_t PERF_TYPE_RAW = 4;
inline constexpr uint32_t PERF_TYPE_BREAKPOINT = 5;

// PERF_SAMPLE_* bits of SampleType.
inline constexpr uint64_t PERF_SAMPLE_IP = 0x1;
inline constexpr uint64_t PERF_SAMPLE_TID = 0x2;
inline constexpr uint64_t PERF_SAMPLE_TIME = 0x4;
inline constexpr uint64_t PERF_SAMPLE_ADDR = 0x8;
inline constexpr uint64_t PERF_SAMPLE_READ = 0x10;
inline constexpr uint64_t PERF_SAMPLE_CALLCHAIN = 0x20;
inline constexpr uint64_t PERF_SAMPLE_ID = 0x40;
inline constexpr uint64_t PERF_SAMPLE_CPU = 0x80;
inline constexpr uint64_t PERF_SAMPLE_PERIOD = 0x100;
inline constexpr uint64_t PERF_SAMPLE_STREAM_ID = 0x200;
inline constexpr uint64_t PERF_SAMPLE_RAW = 0x400;
inline constexpr uint64_t PERF_SAMPLE_BRANCH_STACK = 0x800;
inline constexpr uint64_t PERF_SAMPLE_REGS_USER = 0x1000;
inline constexpr uint64_t PERF_SAMPLE_STACK_USER = 0x2000;
inline constexpr uint64_t PERF_SAMPLE_WEIGHT = 0x4000;
inline constexpr uint64_t PERF_SAMPLE_DATA_SRC = 0x8000;
inline constexpr uint64_t PERF_SAMPLE_IDENTIFIER = 0x10000;
inline constexpr uint64_t PERF_SAMPLE_TRANSACTION = 0x20000;
inline constexpr uint64_t PERF_SAMPLE_REGS_INTR = 0x40000;

// PERF_FORMAT_* bits of ReadFormat.
inline constexpr uint64_t PERF_FORMAT_TOTAL_TIME_ENABLED = 1;
inline constexpr uint64_t PERF_FORMAT_TOTAL_TIME_RUNNING = 2;
inline constexpr uint64_t PERF_FORMAT_ID = 4;
inline constexpr uint64_t PERF_FORMAT_GROUP = 8;

// perf_event_open flags.
inline constexpr unsigned long PERF_FLAG_FD_NO_GROUP = 1;
inline constexpr unsigned long PERF_FLAG_FD_OUTPUT = 2;
inline constexpr unsigned long PERF_FLAG_PID_CGROUP = 4;
inline constexpr unsigned long PERF_FLAG_FD_CLOEXEC = 8;

inline constexpr size_t kEventAttrBytes = 112;

struct EventAttr {
  uint32_t Type = 0;
  uint32_t Size = 0;  // set by write
  uint64_t Config = 0;
  uint64_t SamplePeriod = 0;
  uint64_t SampleFreq = 0;
  uint64_t SampleType = 0;
  uint64_t ReadFormat = 0;
  bool Disabled = false;
  bool Inherit = false;
  bool Pinned = false;
  bool Exclusive = false;
  bool ExclusiveUser = false;
  bool ExclusiveKernel = false;
  bool ExclusiveHV = false;
  bool ExclusiveIdle = false;
  bool Mmap = false;
  bool Comm = false;
  bool Freq = false;
  bool InheritStat = false;
  bool EnableOnExec = false;
  bool Task = false;
  bool Watermark = false;
  uint8_t PreciseIP = 0;
  bool MmapData = false;
  bool SampleIDAll = false;
  bool ExcludeHost = false;
  bool ExcludeGuest = false;
  bool ExcludeCallchainKernel = false;
  bool ExcludeCallchainUser = false;
  bool Mmap2 = false;
  bool CommExec = false;
  bool UseClockID = false;
  bool ContextSwitch = false;
  uint32_t WakeupEvents = 0;
  uint32_t WakeupWatermark = 0;
  uint32_t BPType = 0;
  uint64_t BPAddr = 0;
  uint64_t Config1 = 0;
  uint64_t BPLen = 0;
  uint64_t Config2 = 0;
  uint64_t BranchSampleType = 0;
  uint64_t SampleRegsUser = 0;
  uint32_t SampleStackUser = 0;
  int32_t ClockID = 0;
  uint64_t SampleRegsIntr = 0;
  uint32_t AuxWatermark = 0;
  uint16_t SampleMaxStack = 0;

  // Stores Size and appends the 112-byte block to `out`; on error `out` may hold part of it.
  Error write(std::vector<uint8_t>& out);
};

// perf_event_open(attr, pid, cpu, groupFd, flags); the descriptor or the system error.
std::pair<int, Error> open(EventAttr& attr, int pid, int cpu, int groupFd, unsigned long flags);
// With PERF_IOC_FLAG_GROUP: on a leader they switch the whole group.
Error enable(int fd);
Error disable(int fd);
Error setFilter(int fd, std::string_view filter);
// The kernel's ID of the event behind `fd` (PERF_EVENT_IOC_ID).
std::pair<uint64_t, Error> eventID(int fd);

}  // namespace qrvtrace::sys::perf
