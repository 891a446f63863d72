// Reading the proc file system: whole files, command lines, cgroups and containers, status
// fields into a caller's record, stat lines, and process identities unique across reboots.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/error.h"

namespace qrvtrace::sys::proc {

using deep::runtime::Error;

struct Cgroup {
  int ID = 0;
  std::vector<std::string> Controllers;
  std::string Path;
};

// One field of a caller's record that a status line may set: the line's name and where the
// converted value goes. Lists take the value split at runs of white space.
using StatusTarget =
    std::variant<bool*, int8_t*, int16_t*, int32_t*, int64_t*, uint8_t*, uint16_t*, uint32_t*, uint64_t*,
                 double*, std::string*, std::vector<int64_t>*, std::vector<uint64_t>*, std::vector<std::string>*>;
struct StatusField {
  std::string_view tag;
  StatusTarget target;
};

// The fields of one process's stat line, and values derived from them on first use.
class ProcessStatus {
 public:
  explicit ProcessStatus(std::vector<std::string> fields) : statFields(std::move(fields)) {}
  // A field that does not parse (or is missing) ends the process through the fatal log.
  int PID();
  const std::string& Command();
  int ParentPID();
  uint64_t StartTime();
  uint64_t StartStack();
  const std::string& UniqueID();

  std::vector<std::string> statFields;

 private:
  const std::string& field(size_t n, const char* what);
  int pid = 0;
  std::string comm;
  int ppid = 0;
  uint64_t startTime = 0;
  uint64_t startStack = 0;
  std::string uniqueID;
};

struct FileSystem {
  std::string MountPoint;

  // `rel` joined below the mount point and cleaned: an absolute path stays below it.
  std::string path(std::string_view rel) const;
  std::pair<int, Error> Open(std::string_view rel) const;
  std::pair<std::string, Error> ReadFile(std::string_view rel) const;
  std::vector<std::string> CommandLine(int pid) const;
  std::pair<std::vector<Cgroup>, Error> Cgroups(int pid) const;
  std::pair<std::string, Error> ContainerID(int pid) const;
  Error ReadProcessStatus(int pid, int tid, std::span<const StatusField> dest) const;
  std::optional<ProcessStatus> Stat(int pid) const;
  std::string UniqueID(int pid) const;
};

// The validated "/proc" (made once; a missing or foreign one ends the process).
const FileSystem& FS();
std::pair<std::string, Error> ReadFile(std::string_view rel);
const std::string& BootID();
// SHA-256 of the boot ID, pid and parent pid, in 64 lower-case hex digits.
std::string DeriveUniqueID(int pid, int ppid);

// The parsers behind the readers, over text already read.
std::vector<std::string> parseCommandLine(std::string_view data);
std::vector<Cgroup> parseCgroups(std::string_view text);
std::string containerIDFrom(const std::vector<Cgroup>& cgroups);
Error parseProcessStatus(std::string_view text, std::span<const StatusField> dest);
std::vector<std::string> statFields(std::string_view text);
std::string deriveUniqueID(std::string_view bootID, int pid, int ppid);

}  // namespace qrvtrace::sys::proc
