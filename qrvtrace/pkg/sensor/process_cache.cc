/*
 * Caches kernel tasks read from /proc per pid, bounded by a least-recently-used list, and links
 * each one to a parent: a thread to its leader, a leader to its parent process, anything unknown
 * to the shared task 0. All lookups run lookupLocked under one mutex. It rereads a missing or
 * stale task, refreshes the shared Task in place and recurses to find parents. Fork and exit
 * notifications drop an entry, while exec and credential changes mark it stale.
 */
#include "pkg/sensor/process_cache.h"

#include <unistd.h>

#include <algorithm>
#include <array>

#include "pkg/log/log.h"
#include "pkg/sensor/assign.h"
#include "pkg/sensor/utf8.h"
#include "runtime/strings.h"

namespace qrvtrace::sensor {
namespace {

using deep::runtime::Sprintf;

// Parent chains are short; a longer one (or a loop in racing /proc reads) ends at task 0.
constexpr int kMaxParentDepth = 64;

}  // namespace

bool Task::IsSensor() const {
  static const int self = static_cast<int>(::getpid());
  return TGID == self;
}

Task& Task::Parent() {
  if (parent) return *parent;
  // A task with TGID 0, such as the cache's task 0, ends every parent chain by being its own
  // parent; any other task without a link is reported as fatal.
  if (TGID == 0) return *this;
  log::Fatal(Sprintf("Internal error: t.PID == %d && t.TGID == %d && t.parent == nil", PID, TGID));
}

const std::string& Task::ProcessID() {
  // Computed once and then cached; lookupLocked clears it whenever it relinks the parent.
  if (processID.empty()) processID = sys::proc::DeriveUniqueID(PID, Parent().PID);
  return processID;
}

bool Task::Update(const TaskUpdate& d) {
  bool changed = false;
  bool containerInfoSet = false;
  const auto set = [&](const char* name, auto& f, const char* type, bool alwaysChanged = false) {
    auto it = d.find(name);
    if (it == d.end()) return false;
    const bool c = assignField(f, it->second, name, type, alwaysChanged);
    changed |= c;
    return c;
  };
  // From the last updatable field to the first, so that a given ContainerInfo survives the
  // clearing that a new ContainerID causes.
  set("ExitTime", ExitTime, "int64");
  containerInfoSet = set("ContainerInfo", ContainerInfo, "*sensor.ContainerInfo");
  // Example: an update that sets only a changed ContainerID drops the cached ContainerInfo, while
  // one that carries both keeps the ContainerInfo it just set.
  if (set("ContainerID", ContainerID, "string") && !containerInfoSet) ContainerInfo = nullptr;
  set("Creds", Creds, "*sensor.Cred");
  set("CommandLine", CommandLine, "[]string", true);
  set("Command", Command, "string");
  set("TGID", TGID, "int");
  set("PID", PID, "int");
  return changed;
}

procTaskCache::procTaskCache(sys::proc::FileSystem fs, size_t size)
    : fs_(std::move(fs)), size_(std::max<size_t>(size, 1)), idle_(std::make_shared<Task>()) {}

size_t procTaskCache::Size() {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

TaskPtr procTaskCache::LookupTask(int pid) {
  std::lock_guard lock(mu_);
  TaskPtr t = lookupLocked(pid, 0);
  return t != nullptr ? t : idle_;
}

void procTaskCache::TaskForked(int childPid) {
  std::lock_guard lock(mu_);
  // Drops any entry left by an earlier task with the reused pid, so the child is read from /proc
  // on its first lookup.
  forgetLocked(childPid);
}

void procTaskCache::TaskExeced(int pid) { markStale(pid); }

void procTaskCache::TaskCredsChanged(int pid) { markStale(pid); }

void procTaskCache::markStale(int pid) {
  std::lock_guard lock(mu_);
  auto it = tasks_.find(pid);
  if (it != tasks_.end()) it->second.stale = true;
}

void procTaskCache::TaskExited(int pid) {
  std::lock_guard lock(mu_);
  forgetLocked(pid);
}

void procTaskCache::forgetLocked(int pid) {
  auto it = tasks_.find(pid);
  if (it == tasks_.end()) return;
  ages_.erase(it->second.age);
  tasks_.erase(it);
}

bool procTaskCache::readTask(int pid, Task& t, int& ppid) {
  std::string name;
  std::vector<uint64_t> uids, gids;
  int64_t tgid = 0, parentPid = 0;
  const std::array<sys::proc::StatusField, 5> fields = {{
      {"Name", &name},
      {"Tgid", &tgid},
      {"PPid", &parentPid},
      {"Uid", &uids},
      {"Gid", &gids},
  }};
  if (fs_.ReadProcessStatus(pid, pid, fields)) return false;
  // A TGID of 0 or less, or an id that does not fit an int, counts as an unreadable task.
  if (tgid <= 0 || tgid > INT32_MAX || parentPid < 0 || parentPid > INT32_MAX) return false;
  t.TGID = static_cast<int>(tgid);
  ppid = static_cast<int>(parentPid);
  t.Command = ValidUTF8(name);
  // /proc lists real, effective, saved and file-system ids in that order, matching Cred's pairs;
  // any other count leaves Creds unset.
  if (uids.size() == 4 && gids.size() == 4) {
    const auto u = [](uint64_t v) { return static_cast<uint32_t>(v); };
    t.Creds = Cred{u(uids[0]), u(gids[0]), u(uids[1]), u(gids[1]), u(uids[2]), u(gids[2]), u(uids[3]), u(gids[3])};
  }
  for (const std::string& arg : fs_.CommandLine(t.TGID)) t.CommandLine.push_back(ValidUTF8(arg));
  auto [id, err] = fs_.ContainerID(t.TGID);
  if (!err) t.ContainerID = ValidUTF8(id);
  return true;
}

TaskPtr procTaskCache::lookupLocked(int pid, int depth) {
  if (pid <= 0) return idle_;
  auto it = tasks_.find(pid);
  if (it != tasks_.end()) {
    ages_.splice(ages_.begin(), ages_, it->second.age);
    if (!it->second.stale) return it->second.task;
  }
  Task fresh;
  int ppid = 0;
  const bool alive = readTask(pid, fresh, ppid);
  // A parent that is gone is not made up: its child links to task 0 instead.
  if (!alive && depth > 0) return nullptr;

  TaskPtr t;
  if (it != tasks_.end()) {
    t = it->second.task;
    it->second.stale = false;
  } else {
    // The least recently used pid leaves before a new one is added.
    if (tasks_.size() >= size_) forgetLocked(ages_.back());
    t = std::make_shared<Task>();
    ages_.push_front(pid);
    tasks_.emplace(pid, entry{t, ages_.begin()});
  }
  // A task gone at depth 0 is still cached, as its own leader with no command, creds or container.
  if (!alive) {
    // Gone before it could be read: its id is all that is known.
    fresh.TGID = pid;
  }
  t->Update({{"PID", pid},
             {"TGID", fresh.TGID},
             {"Command", fresh.Command},
             {"CommandLine", fresh.CommandLine},
             {"Creds", fresh.Creds},
             {"ContainerID", fresh.ContainerID}});

  TaskPtr parent;
  // Example: for thread 1235 of process 1234 whose parent is pid 1, the lookup reads 1235, then
  // 1234 at depth 1, then 1 at depth 2, whose PPid of 0 links it to task 0; past kMaxParentDepth
  // the link is task 0 too.
  if (depth < kMaxParentDepth) {
    // A thread's parent is its leader, a leader's the leader of its parent process.
    if (fresh.TGID != pid) {
      parent = lookupLocked(fresh.TGID, depth + 1);
    } else if (ppid > 0) {
      parent = lookupLocked(ppid, depth + 1);
    }
  }
  t->parent = parent != nullptr ? parent : idle_;
  // The parent may differ from before the refresh; the id is derived again when asked.
  t->processID.clear();
  return t;
}

std::pair<TaskPtr, TaskPtr> ProcessInfoCache::LookupTaskAndLeader(int pid) {
  TaskPtr t = LookupTask(pid);
  if (pid == t->TGID) return {t, t};
  Task& leader = t->Parent();
  return {t, &leader == t.get() ? t : t->parent};
}

std::shared_ptr<ContainerInfo> ProcessInfoCache::LookupTaskContainerInfo(Task& task) {
  // A thread's container comes from its leader, and the result is stored on the leader for all its
  // threads; with no id or no container cache nothing is stored, so a later call tries again.
  Task& t = task.PID != task.TGID ? task.Parent() : task;
  if (t.ContainerInfo) return t.ContainerInfo;
  if (t.ContainerID.empty() || containers == nullptr) return nullptr;
  t.ContainerInfo = containers->LookupContainer(t.ContainerID, true);
  return t.ContainerInfo;
}

}  // namespace qrvtrace::sensor
