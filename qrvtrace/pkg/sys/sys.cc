/*
 * Parses mountinfo lines into Mount records and searches them for the tracing directory, the
 * perf_event cgroup mount, and a proc mount that sees the host's pid 1 at a cgroup root. The host
 * proc choice is made once per process, trying the process's own /proc before other proc mounts.
 * Also reads the kernel version from uname's release string, removes a temporary mount and its
 * directory, and reads the raw monotonic clock in nanoseconds.
 */
#include "pkg/sys/sys.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/log/log.h"
#include "runtime/strconv.h"
#include "runtime/text.h"
#include "runtime/strings.h"

namespace qrvtrace::sys {

using deep::runtime::Error;
using deep::runtime::Split;
using deep::runtime::Sprintf;

namespace {

// Decimal only; a bad field ends the process.
uint64_t Number(const std::string& field, const char* what) {
  uint64_t v = 0;
  if (deep::runtime::ParseUint(field, 10, 64, v)) log::Fatal(Sprintf("Couldn't parse %s %s", what, field.c_str()));
  return v;
}

// "tag:value" or "key=value" pieces; a piece without the separator has an empty value.
std::map<std::string, std::string> Pairs(const std::vector<std::string>& pieces, char sep) {
  // A repeated key keeps its last value.
  std::map<std::string, std::string> out;
  for (const std::string& p : pieces) {
    auto kv = Split(p, sep);
    out[kv[0]] = kv.size() > 1 ? kv[1] : "";
  }
  return out;
}

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Fields are split at single spaces. Optional fields run from index 6 up to the lone "-", then
// come type, source and super options: "25 1 0:22 / /proc rw shared:13 - proc proc rw" finds "-"
// at 7, type "proc", and optional field shared with value 13. Blank lines are skipped. A line
// missing the three fields after the separator, or a major:minor pair, is logged and skipped. A
// non-numeric ID or device number ends the process.
std::vector<Mount> parseMounts(std::string_view text) {
  std::vector<Mount> mounts;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    auto f = Split(line, ' ');
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    auto dev = f.size() > 2 ? Split(f[2], ':') : std::vector<std::string>();
    if (f.size() < 6 || dash + 3 >= f.size() || dev.size() < 2) {
      // Too few fields for a mount: nothing in it can be trusted.
      log::Warning("Skipping malformed mountinfo line: " + std::string(line));
      continue;
    }
    Mount m;
    m.MountID = Number(f[0], "mountID");
    m.ParentID = Number(f[1], "parentID");
    m.Major = Number(dev[0], "major");
    m.Minor = Number(dev[1], "minor");
    m.Root = f[3];
    m.MountPoint = f[4];
    m.MountOptions = Split(f[5], ',');
    m.OptionalFields = Pairs(std::vector<std::string>(f.begin() + 6, f.begin() + static_cast<long>(dash)), ':');
    m.FilesystemType = f[dash + 1];
    m.MountSource = f[dash + 2];
    m.SuperOptions = Pairs(Split(f[dash + 3], ','), '=');
    mounts.push_back(std::move(m));
  }
  return mounts;
}

// A failed read of the file ends the process.
std::vector<Mount> Mounts() {
  auto [text, err] = proc::ReadFile("self/mountinfo");
  if (err) log::Fatal("Couldn't read self/mountinfo from proc");
  return parseMounts(text);
}

// Any tracefs mount wins over every debugfs one. Otherwise the first debugfs mount decides: its
// tracing subdirectory when that has an events directory, else its own mount point. The result is
// empty when neither is mounted.
std::string tracingDirFrom(const std::vector<Mount>& mounts) {
  for (const Mount& m : mounts) {
    if (m.FilesystemType == "tracefs") {
      log::Verbose(log::kSetup, "Found tracefs at " + m.MountPoint);
      return m.MountPoint;
    }
  }
  for (const Mount& m : mounts) {
    if (m.FilesystemType != "debugfs") continue;
    if (IsDir(m.MountPoint + "/tracing/events")) {
      log::Verbose(log::kSetup, "Found debugfs w/ tracing at " + m.MountPoint);
      return m.MountPoint + "/tracing";
    }
    return m.MountPoint;
  }
  return "";
}

std::string TracingDir() { return tracingDirFrom(Mounts()); }

// The first mount of type cgroup whose super options name perf_event; the result is empty when
// there is none.
std::string perfEventDirFrom(const std::vector<Mount>& mounts) {
  for (const Mount& m : mounts) {
    if (m.FilesystemType == "cgroup" && m.SuperOptions.contains("perf_event")) return m.MountPoint;
  }
  return "";
}

std::string PerfEventDir() { return perfEventDirFrom(Mounts()); }

// The directory is removed only after the unmount succeeds; each failure is logged and returned.
Error UnmountTempFS(const std::string& dir, const std::string& fsType) {
  if (::umount(dir.c_str()) != 0) {
    Error err = Error::FromErrno(errno);
    log::Verbose(log::kPerEvent, Sprintf("Couldn't unmount %s at %s: %s", fsType.c_str(), dir.c_str(), err.Text().c_str()));
    return err;
  }
  if (::rmdir(dir.c_str()) != 0) {
    Error err = Error::FromErrno(errno);
    log::Verbose(log::kPerEvent, Sprintf("Couldn't remove %s: %s", dir.c_str(), err.Text().c_str()));
    return err;
  }
  return Error();
}

const proc::FileSystem& ProcFS() { return proc::FS(); }

namespace {

// A proc mount sees the host when pid 1 sits at the root of at least one of its cgroup
// hierarchies. With `warn` false, an unreadable cgroup file ends the process; with it true, the
// failure is logged and counts as not seeing the host.
bool SeesHost(const proc::FileSystem& fs, bool warn) {
  auto [cgroups, err] = fs.Cgroups(1);
  if (err) {
    if (!warn) log::Fatal("Couldn't get cgroups for pid 1: " + err.Text());
    log::Warning(Sprintf("Couldn't get cgroups for pid 1 on procfs %s: %s", fs.MountPoint.c_str(), err.Text().c_str()));
    return false;
  }
  for (const proc::Cgroup& c : cgroups) {
    if (c.Path == "/") return true;
  }
  return false;
}

}  // namespace

// Computed once. The process's own /proc is tried first, where an unreadable pid 1 is fatal; then
// each other proc mount in mountinfo order. The result is nullopt when none sees the host.
const std::optional<proc::FileSystem>& HostProcFS() {
  static const std::optional<proc::FileSystem> host = []() -> std::optional<proc::FileSystem> {
    if (SeesHost(ProcFS(), false)) return ProcFS();
    for (const Mount& m : Mounts()) {
      if (m.FilesystemType != "proc" || m.MountPoint == "/proc") continue;
      proc::FileSystem fs{m.MountPoint};
      if (SeesHost(fs, true)) return fs;
    }
    return std::nullopt;
  }();
  return host;
}

// Reads up to three dot-separated numbers, stopping at the first other character, a third dot or
// 65 characters. Missing parts are 0, so "5.15.0-91-generic" gives (5, 15, 0) and "6.1" gives (6,
// 1, 0). A part stops growing once it reaches 100000000, which keeps it within int.
std::tuple<int, int, int> parseKernelVersion(std::string_view release) {
  int v[3] = {0, 0, 0};
  size_t part = 0;
  for (size_t i = 0; i < release.size() && i < 65; ++i) {
    const char c = release[i];
    if (c >= '0' && c <= '9') {
      if (v[part] < 100000000) v[part] = v[part] * 10 + (c - '0');
    } else if (c == '.') {
      if (++part == 3) break;
    } else {
      break;
    }
  }
  return {v[0], v[1], v[2]};
}

std::tuple<int, int, int> KernelVersion() {
  struct utsname u;
  // A failed uname reports version 0.0.0.
  if (::uname(&u) != 0) return {0, 0, 0};
  return parseKernelVersion(u.release);
}

int64_t CurrentMonotonicRaw() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace qrvtrace::sys
