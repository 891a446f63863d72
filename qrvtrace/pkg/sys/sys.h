// Questions about the host asked before any event is opened: the mount table, the tracing
// and perf_event cgroup directories, the proc file system of the host, the kernel version and
// the raw monotonic clock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/sys/proc/proc.h"
#include "runtime/error.h"

namespace qrvtrace::sys {

struct Mount {
  uint64_t MountID = 0;
  uint64_t ParentID = 0;
  uint64_t Major = 0;
  uint64_t Minor = 0;
  std::string Root;
  std::string MountPoint;
  std::vector<std::string> MountOptions;
  std::map<std::string, std::string> OptionalFields;
  std::string FilesystemType;
  std::string MountSource;
  std::map<std::string, std::string> SuperOptions;
};

// The mount table of this process, read anew on each call; an unreadable or unparsable table
// ends the process through the fatal log.
std::vector<Mount> Mounts();
// The tracing directory, or empty.
std::string TracingDir();
// The mount point of the perf_event cgroup hierarchy, or empty.
std::string PerfEventDir();
// Unmounts `dir` and removes it; `fsType` names it in messages.
deep::runtime::Error UnmountTempFS(const std::string& dir, const std::string& fsType);
const proc::FileSystem& ProcFS();
// The proc file system that shows the host's processes (found once), or none.
const std::optional<proc::FileSystem>& HostProcFS();
std::tuple<int, int, int> KernelVersion();
int64_t CurrentMonotonicRaw();

// The parts behind them, over data already read.
std::vector<Mount> parseMounts(std::string_view text);
std::string tracingDirFrom(const std::vector<Mount>& mounts);
std::string perfEventDirFrom(const std::vector<Mount>& mounts);
std::tuple<int, int, int> parseKernelVersion(std::string_view release);

}  // namespace qrvtrace::sys
