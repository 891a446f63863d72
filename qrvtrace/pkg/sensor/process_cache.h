// The process information cache: per kernel task its thread group, parent, credentials,
// command and container, for the events built from kernel samples. The task cache behind it
// reads a task from /proc on its first lookup and forgets or refreshes it when the sched
// tracepoints report a fork, exec or exit, so it never gives facts from before a task's latest
// exec or of an earlier task with the same id.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/sensor/container_cache.h"
#include "pkg/sys/proc/proc.h"

namespace qrvtrace::sensor {

struct Cred {
  uint32_t UID = 0, GID = 0, EUID = 0, EGID = 0, SUID = 0, SGID = 0, FSUID = 0, FSGID = 0;
  bool operator==(const Cred&) const = default;
};

// A new value for one updatable field of Task.
using TaskValue = std::variant<int, int64_t, std::string, std::vector<std::string>, std::optional<Cred>,
                               std::shared_ptr<ContainerInfo>>;
using TaskUpdate = std::map<std::string, TaskValue>;

struct Task {
  int PID = 0;
  int TGID = 0;
  std::string Command;
  std::vector<std::string> CommandLine;
  std::optional<Cred> Creds;
  std::string ContainerID;
  std::shared_ptr<sensor::ContainerInfo> ContainerInfo;
  int64_t ExitTime = 0;

  std::string processID;
  std::shared_ptr<Task> parent;
  uint64_t pendingCloneFlags = 0;

  // True for the tasks of the running program.
  bool IsSensor() const;
  // The parent link; a task without one is its own parent only when its TGID is 0.
  Task& Parent();
  // The unique process id: the digest of the boot id, PID and the parent's PID.
  const std::string& ProcessID();
  // Sets the fields named in `d` (from ExitTime back to PID); true when something changed.
  bool Update(const TaskUpdate& d);
};

using TaskPtr = std::shared_ptr<Task>;

class taskCache {
 public:
  virtual ~taskCache() = default;
  virtual TaskPtr LookupTask(int pid) = 0;
};

// The task cache over the host's proc file system, holding at most `size` tasks (the least
// recently asked for leave first). Task 0 is always there and is the parent of every leader
// whose parent is gone or unknown.
class procTaskCache final : public taskCache {
 public:
  procTaskCache(sys::proc::FileSystem fs, size_t size);

  TaskPtr LookupTask(int pid) override;
  // What the sched tracepoints report: a new task with this id, an exec, an exit.
  void TaskForked(int childPid);
  void TaskExeced(int pid);
  void TaskExited(int pid);
  // A set*id system call returned: the task may have other credentials without an exec.
  void TaskCredsChanged(int pid);
  size_t Size();

 private:
  struct entry {
    TaskPtr task;
    std::list<int>::iterator age;
    bool stale = false;  // exec'd or credentials changed since read: refresh on the next lookup
  };
  TaskPtr lookupLocked(int pid, int depth);
  // Reads the task from /proc into `t`; false when it is gone.
  bool readTask(int pid, Task& t, int& ppid);
  void forgetLocked(int pid);
  void markStale(int pid);

  std::mutex mu_;
  sys::proc::FileSystem fs_;
  size_t size_;
  TaskPtr idle_;
  std::unordered_map<int, entry> tasks_;
  std::list<int> ages_;  // most recently used first
};

class ProcessInfoCache {
 public:
  ProcessInfoCache() = default;
  ProcessInfoCache(std::unique_ptr<taskCache> tasks, ContainerCache* containerCache)
      : cache(std::move(tasks)), containers(containerCache) {}

  TaskPtr LookupTask(int pid) { return cache->LookupTask(pid); }
  std::pair<TaskPtr, TaskPtr> LookupTaskAndLeader(int pid);
  // The container of the task's process, or none.
  std::shared_ptr<ContainerInfo> LookupTaskContainerInfo(Task& t);

  std::unique_ptr<taskCache> cache;
  ContainerCache* containers = nullptr;
};

}  // namespace qrvtrace::sensor
