/*
 * Sets up and grows a perf event monitor: options fill eventMonitorOptions, NewEventMonitor clears
 * stale probes, opens the cgroup and pid targets and an epoll descriptor, then registers a
 * "default" group. A group has one leader per target and online CPU, each with its own ring buffer
 * and epoll entry; events registered into a group get one descriptor per leader, opened against
 * that leader's pid, CPU and fd. Each event's kernel IDs are recorded against one event ID and
 * attribute, so a sample can be traced back to its registration. Registration runs under `lock`;
 * group leaders are opened before the lock is taken, events while it is held.
 */
#include "pkg/sys/perf/monitor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <set>

#include "pkg/log/log.h"
#include "pkg/sys/perf/timebase.h"
#include "pkg/sys/sys.h"
#include "runtime/strings.h"
#include "runtime/text.h"

namespace qrvtrace::sys::perf {

using deep::runtime::Quote;
using deep::runtime::Sprintf;

// Options are closures applied in order by NewEventMonitor: a later directory option replaces an
// earlier one, while WithCgroups and WithPids append, duplicates being dropped later.
EventMonitorOption WithPerfEventDir(std::string dir) {
  return [dir = std::move(dir)](eventMonitorOptions& o) { o.perfEventDir = dir; };
}
EventMonitorOption WithTracingDir(std::string dir) {
  return [dir = std::move(dir)](eventMonitorOptions& o) { o.tracingDir = dir; };
}
EventMonitorOption WithCgroups(std::vector<std::string> names) {
  return [names = std::move(names)](eventMonitorOptions& o) { o.cgroups.insert(o.cgroups.end(), names.begin(), names.end()); };
}
EventMonitorOption WithPids(std::vector<int> pids) {
  return [pids = std::move(pids)](eventMonitorOptions& o) { o.pids.insert(o.pids.end(), pids.begin(), pids.end()); };
}
// The attribute is copied into its own shared_ptr; newRegisteredPerfEvent runs fixupEventAttr on
// it, and counter groups use it as their template.
RegisterEventOption WithEventAttr(const EventAttr& attr) {
  return [attr](registerEventOptions& o) { o.eventAttr = std::make_shared<EventAttr>(attr); };
}
RegisterEventOption WithFilter(std::string filter) {
  return [filter = std::move(filter)](registerEventOptions& o) { o.filter = filter; };
}
RegisterEventOption WithEventGroup(int32_t groupID) {
  return [groupID](registerEventOptions& o) { o.groupID = groupID; };
}

// Parses the kernel's CPU list format: "0-3,5" gives 0,1,2,3,5. sscanf returns 1 for a lone number
// (taken as a one-CPU range) and 2 for a range; a part with text after the range, a negative
// start, an end before its start or an end past 65535 is skipped, as is an empty part such as
// after a trailing comma.
std::vector<int> parseCPUList(std::string_view text) {
  std::vector<int> cpus;
  for (const std::string& part : deep::runtime::Split(deep::runtime::TrimSpace(text), ',')) {
    if (part.empty()) continue;
    int a = -1, b = -1;
    char tail = 0;
    const int n = std::sscanf(part.c_str(), "%d-%d%c", &a, &b, &tail);
    if (n == 1) b = a;
    if ((n != 1 && n != 2) || a < 0 || b < a || b > 65535) continue;
    for (int c = a; c <= b; ++c) cpus.push_back(c);
  }
  return cpus;
}

// Read once per process by the static initialiser; CPUs brought online later are not in the list.
// An empty or unreadable file is fatal, since no leader could be opened without a CPU.
const std::vector<int>& onlineCPUs() {
  static const std::vector<int> cpus = [] {
    std::ifstream in("/sys/devices/system/cpu/online");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int> list = parseCPUList(text);
    if (list.empty()) log::Fatal("Couldn't read the online CPUs from /sys/devices/system/cpu/online");
    return list;
  }();
  return cpus;
}

// Called by closeLeaders on every leader of a failed setup; fd is reset to -1 so a later call does
// not close a descriptor number that may have been reused.
void perfGroupLeader::cleanup() {
  if (!rb.memory.empty()) {
    if (Error err = rb.unmap()) log::Warning("Couldn't unmap ring buffer: " + err.Text());
  }
  if (fd != -1) {
    ::close(fd);
    fd = -1;
  }
  state.exchange(2);
}

// One error shared by every filter failure, which perfEventOpen wraps with the filter, the event
// name and the kernel's reason.
const Error& FilterRefused() {
  static const Error e = Error::New("refused by the kernel");
  return e;
}

namespace {

void closeLeaders(const std::vector<std::shared_ptr<perfGroupLeader>>& leaders) {
  for (const auto& l : leaders) l->cleanup();
}

}  // namespace

// Removes kprobe and uprobe entries whose names carry the sensor prefix and the pid of a process
// that has gone, e.g. "p:vespid77/sensor_4242_x ..." gives name "vespid77/sensor_4242_x" and pid
// 4242. This process's own pid is always kept. A pid counts as dead only when kill(pid, 0) fails
// with ESRCH; EPERM still means the process exists. Both sets cache answers across lines and
// files, so each pid is probed once.
void EventMonitor::removeStaleProbes() {
  if (tracingDir.empty()) return;
  std::set<int> live = {static_cast<int>(::getpid())}, dead;
  const std::string prefix = "vespid77/sensor_";
  for (const char* file : {"kprobe_events", "uprobe_events"}) {
    const std::string path = tracingDir + "/" + file;
    std::ifstream in(path);
    if (!in) continue;
    std::vector<std::string> lines;
    // All lines are read before any removal is written, and removals go through a separate append
    // descriptor opened only at the first stale entry.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    int out = -1;
    for (const std::string& line : lines) {
      if (line.size() < 3) continue;
      const size_t blank = line.find(' ', 2);
      if (blank == std::string::npos) continue;
      const std::string name = line.substr(2, blank - 2);
      if (!name.starts_with(prefix)) continue;
      int pid = 0;
      if (std::sscanf(name.c_str() + prefix.size(), "%d_", &pid) != 1) continue;
      if (live.contains(pid)) continue;
      if (!dead.contains(pid)) {
        if (::kill(pid, 0) == 0 || errno != ESRCH) {
          live.insert(pid);
          continue;
        }
        dead.insert(pid);
      }
      // If the file cannot be opened for writing, no other entry of that file can be removed
      // either, so the loop stops.
      if (out < 0) {
        out = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (out < 0) {
          log::Warning(Sprintf("Couldn't open %s WO+A: %s", path.c_str(), Error::FromErrno(errno).Text().c_str()));
          break;
        }
      }
      const std::string cmd = "-:" + name + "\n";
      if (::write(out, cmd.data(), cmd.size()) != static_cast<ssize_t>(cmd.size())) {
        log::Warning(Sprintf("Couldn't remove stale probe from %s: %s", file, name.c_str()));
        continue;
      }
      log::Verbose(log::kSetup, Sprintf("Removed stale probe from %s: %s", file, name.c_str()));
    }
    if (out >= 0) ::close(out);
  }
}

// Any failure after the monitor is built closes it before returning, so descriptors opened so far
// are released.
std::pair<std::unique_ptr<EventMonitor>, Error> NewEventMonitor(std::initializer_list<EventMonitorOption> options) {
  // Runs before anything is opened or decoded, so sample times can be converted from the start.
  initTimeBase();
  eventMonitorOptions opts;
  for (const auto& o : options) o(opts);
  EventAttr attr;
  if (opts.defaultEventAttr != nullptr) {
    attr = *opts.defaultEventAttr;
  } else {
    attr.SampleType = PERF_SAMPLE_CPU | PERF_SAMPLE_RAW;
    // Samples wake the reader by their ring's watermark (set on the group leaders), in batches
    // rather than one by one.
    attr.Watermark = true;
  }
  // Applied to both the caller's and the default attribute, so every attribute stored as
  // defaultAttr is already fixed up.
  fixupEventAttr(attr);
  // Only the close-on-exec flag is kept from the options; any other perf_event_open flag given is
  // dropped.
  opts.flags &= PERF_FLAG_FD_CLOEXEC;
  if (opts.tracingDir.empty()) opts.tracingDir = TracingDir();

  std::unique_ptr<EventMonitor> m(new EventMonitor());
  m->tracingDir = opts.tracingDir;
  // Runs before any probe of this monitor exists, so only entries left by other processes can
  // match.
  m->removeStaleProbes();
  if (opts.perfEventDir.empty() && !opts.cgroups.empty()) {
    opts.perfEventDir = PerfEventDir();
    if (opts.perfEventDir.empty()) return {nullptr, Error::New("Can't monitor specific cgroups without perf_event cgroupfs")};
  }
  // With no targets at all, pid -1 opens leaders for every process on each CPU.
  if (opts.pids.empty() && opts.cgroups.empty()) opts.pids = {-1};
  m->epollFD = ::epoll_create1(EPOLL_CLOEXEC);
  if (m->epollFD < 0) return {nullptr, Error::FromErrno(errno, "epoll_create")};
  m->decoders = newTraceEventDecoderMap(m->tracingDir);
  m->defaultAttr = attr;
  m->ringBufferNumPages = opts.ringBufferNumPages;
  m->perfEventOpenFlags = opts.flags;

  // A duplicate cgroup would open a second set of leaders for the same target, so repeated names
  // and pids are skipped with a note.
  std::set<std::string> seenCgroups;
  for (const std::string& name : opts.cgroups) {
    if (!seenCgroups.insert(name).second) {
      log::Verbose(log::kSetup, "Ignoring duplicate cgroup " + name);
      continue;
    }
    const std::string path = opts.perfEventDir + "/" + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      Error err = Error::FromErrno(errno, "open " + path);
      (void)m->Close();  // always succeeds
      return {nullptr, err};
    }
    m->cgroups.push_back(fd);
  }
  std::set<int> seenPids;
  for (int pid : opts.pids) {
    if (!seenPids.insert(pid).second) {
      log::Verbose(log::kSetup, Sprintf("Ignoring duplicate pid %d", pid));
      continue;
    }
    m->pids.push_back(pid);
  }
  if (auto [id, err] = m->RegisterEventGroup("default"); err) {
    (void)m->Close();  // always succeeds
    return {nullptr, err};
  }
  return {std::move(m), Error()};
}

EventMonitor::~EventMonitor() { (void)Close(); }  // always succeeds

// Opens one leader per online CPU for one target, with no group fd, maps its ring buffer and adds
// it to epoll keyed by its fd. A leader is pushed before its ring buffer is made, so a ring or
// epoll failure still closes its fd along with all earlier leaders; an open failure has no fd of
// its own to close.
std::pair<std::vector<std::shared_ptr<perfGroupLeader>>, Error> EventMonitor::initializeGroupLeaders(
    int pid, unsigned long flags, const EventAttr& attr) {
  std::vector<std::shared_ptr<perfGroupLeader>> leaders;
  for (int cpu : onlineCPUs()) {
    EventAttr a = attr;
    auto [fd, err] = open(a, pid, cpu, -1, flags);
    if (err) {
      closeLeaders(leaders);
      return {{}, err};
    }
    auto l = std::make_shared<perfGroupLeader>();
    l->pid = pid;
    l->cpu = cpu;
    l->fd = fd;
    l->flags = flags;
    leaders.push_back(l);
    auto [rb, rerr] = newRingBuffer(fd, ringBufferNumPages);
    if (rerr) {
      closeLeaders(leaders);
      return {{}, rerr};
    }
    l->rb = rb;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (::epoll_ctl(epollFD, EPOLL_CTL_ADD, fd, &ev) != 0) {
      Error eerr = Error::FromErrno(errno, "epoll_ctl");
      closeLeaders(leaders);
      return {{}, eerr};
    }
  }
  return {std::move(leaders), Error()};
}

// Cgroup targets come first, opened with PERF_FLAG_PID_CGROUP so the kernel reads the pid argument
// as a cgroup fd, then pid targets. With 2 cgroups and 4 CPUs the group has 8 leaders. A failure
// closes every leader of the group made so far.
std::pair<std::shared_ptr<eventMonitorGroup>, Error> EventMonitor::newEventGroup(const EventAttr& attr) {
  auto group = std::make_shared<eventMonitorGroup>();
  auto add = [&](int target, unsigned long flags) -> Error {
    auto [leaders, err] = initializeGroupLeaders(target, flags, attr);
    if (err) return err;
    group->leaders.insert(group->leaders.end(), leaders.begin(), leaders.end());
    return Error();
  };
  for (int fd : cgroups) {
    if (Error err = add(fd, perfEventOpenFlags | PERF_FLAG_PID_CGROUP)) {
      closeLeaders(group->leaders);
      return {nullptr, err};
    }
  }
  for (int pid : pids) {
    if (Error err = add(pid, perfEventOpenFlags)) {
      closeLeaders(group->leaders);
      return {nullptr, err};
    }
  }
  return {group, Error()};
}

// Caller holds `lock`. Leaders are indexed by fd, the key epoll reports in ev.data.fd.
int32_t EventMonitor::addGroupLocked(std::shared_ptr<eventMonitorGroup> group, const std::string& name) {
  group->name = name;
  group->groupID = nextGroupID++;
  std::map<int, std::shared_ptr<perfGroupLeader>> byFD;
  for (const auto& l : group->leaders) byFD[l->fd] = l;
  groups[group->groupID] = group;
  updateRegistry(groupLeaders, byFD);
  return group->groupID;
}

std::pair<int32_t, Error> EventMonitor::RegisterEventGroup(const std::string& name) {
  // A quarter of the ring: the rest takes the samples written while the reader wakes up.
  EventAttr attr = groupEventAttr();
  attr.Watermark = true;
  // For example, a 64 KiB data area wakes the reader at 16 KiB. The leaders are opened before the
  // lock is taken, so the lock covers only adding the group.
  attr.WakeupWatermark = static_cast<uint32_t>(ringBufferDataBytes(ringBufferNumPages) / 4);
  auto [group, err] = newEventGroup(attr);
  if (err) return {-1, err};
  std::lock_guard l(lock);
  return {addGroupLocked(group, name), Error()};
}

std::pair<uint64_t, Error> EventMonitor::RegisterTracepoint(const std::string& name, TraceEventDecoderFn fn,
                                                            std::initializer_list<RegisterEventOption> options) {
  registerEventOptions opts;
  for (const auto& o : options) o(opts);
  std::lock_guard l(lock);
  // The lock is held through the whole registration, including the perf_event_open calls of
  // newRegisteredPerfEvent.
  return newRegisteredTraceEvent(name, std::move(fn), opts, EventTypeTracepoint);
}

// The ID AddDecoder reads from the format file is the tracepoint's perf config. The format is read
// again for its field types; on any later failure the decoder is removed, so no decoder remains
// for an event that was never opened.
std::pair<uint64_t, Error> EventMonitor::newRegisteredTraceEvent(const std::string& name, TraceEventDecoderFn fn,
                                                                 const registerEventOptions& opts, EventType type) {
  auto [traceID, err] = decoders->AddDecoder(name, std::move(fn));
  if (err) return {0, err};
  auto [_, fields, ferr] = getTraceEventFormat(tracingDir, name);
  if (ferr) {
    decoders->RemoveDecoder(name);
    return {0, ferr};
  }
  auto types = std::make_shared<FieldTypes>();
  for (const auto& [fname, f] : fields) (*types)[fname] = f.dataType;
  auto [id, rerr] = newRegisteredPerfEvent(name, traceID, types, opts, type, traceEventSampleDecoder{});
  if (rerr) {
    decoders->RemoveDecoder(name);
    return {0, rerr};
  }
  return {id, Error()};
}

// A caller's attribute is fixed up here; defaultAttr was fixed up by NewEventMonitor.
// Tracepoint-like events are opened with the leader fd as group fd plus NO_GROUP and FD_OUTPUT:
// they are not scheduled as members of the leader's group, but their samples go to the leader's
// ring buffer. Hardware and other counter types pass no flags and so join the leader's group.
// External events keep whatever type the attribute had.
std::pair<uint64_t, Error> EventMonitor::newRegisteredPerfEvent(const std::string& name, uint64_t config,
                                                                std::shared_ptr<const FieldTypes> fields,
                                                                const registerEventOptions& opts, EventType type,
                                                                eventSampleDecoder decoder) {
  EventAttr attr;
  if (opts.eventAttr) {
    attr = *opts.eventAttr;
    fixupEventAttr(attr);
  } else {
    attr = defaultAttr;
  }
  attr.Config = config;
  attr.Disabled = opts.disabled;
  unsigned long flags = 0;
  switch (type) {
    case EventTypeTracepoint:
    case EventTypeKprobe:
    case EventTypeUprobe:
      attr.Type = PERF_TYPE_TRACEPOINT;
      flags = PERF_FLAG_FD_NO_GROUP | PERF_FLAG_FD_OUTPUT;
      break;
    case EventTypeHardware: attr.Type = PERF_TYPE_HARDWARE; break;
    case EventTypeSoftware: attr.Type = PERF_TYPE_SOFTWARE; break;
    case EventTypeHardwareCache: attr.Type = PERF_TYPE_HW_CACHE; break;
    case EventTypeRaw: attr.Type = PERF_TYPE_RAW; break;
    case EventTypeBreakpoint: attr.Type = PERF_TYPE_BREAKPOINT; break;
    case EventTypeExternal: break;
  }
  auto g = groups.find(opts.groupID);
  if (g == groups.end()) return {0, Error::New(Sprintf("Group ID %d does not exist", opts.groupID))};
  auto [fds, err] = perfEventOpen(*g->second, name, attr, opts.filter, flags);
  if (err) return {0, err};
  // newRegisteredEvent does not close descriptors on failure, so they are closed here.
  auto [id, rerr] = newRegisteredEvent(name, fds, std::move(fields), std::move(decoder), type, attr, g->second.get(), false);
  if (rerr) {
    for (int fd : fds) ::close(fd);
    return {0, rerr};
  }
  return {id, Error()};
}

// Opens the event once per leader of the group, with the leader's pid, CPU and fd and its flags,
// so a cgroup leader's PERF_FLAG_PID_CGROUP carries over. Any failure closes every descriptor
// opened so far, newest first. `attr` is changed in place and restored, so the caller stores the
// attribute as requested.
std::pair<std::vector<int>, Error> EventMonitor::perfEventOpen(eventMonitorGroup& group, const std::string& name,
                                                               EventAttr& attr, const std::string& filter,
                                                               unsigned long flags) {
  log::Verbose(log::kPerEvent, Sprintf("Opening perf event: %s (%llu) in group %d \"%s\" {%s}", name.c_str(),
                                       static_cast<unsigned long long>(attr.Config), group.groupID, group.name.c_str(),
                                       filter.c_str()));
  std::vector<int> fds;
  auto fail = [&](Error err) {
    for (auto it = fds.rbegin(); it != fds.rend(); ++it) ::close(*it);
    return std::pair<std::vector<int>, Error>({}, err);
  };
  // An event opened enabled would record unfiltered samples until its filter is set: open it
  // disabled and enable it once filtered.
  const bool enableAfterFilter = !filter.empty() && !attr.Disabled;
  if (enableAfterFilter) attr.Disabled = true;
  for (const auto& l : group.leaders) {
    auto [fd, err] = open(attr, l->pid, l->cpu, l->fd, flags | l->flags);
    if (err) return fail(err);
    fds.push_back(fd);
    if (!filter.empty()) {
      if (Error ferr = setFilter(fd, filter)) {
        return fail(Error::Wrap(FilterRefused(), Sprintf("Filter %s of %s (%s)", Quote(filter).c_str(), name.c_str(),
                                                         ferr.Text().c_str())));
      }
    }
  }
  if (enableAfterFilter) {
    attr.Disabled = false;
    for (int fd : fds) {
      if (Error err = enable(fd)) return fail(err);
    }
  }
  return {fds, Error()};
}

// The event ID is taken from nextEventID but only consumed on success. Each fd's kernel ID maps to
// this event ID and to one shared copy of the attribute, so a sample carrying a kernel ID resolves
// to its event. On failure the eventids entries already written for these fds are erased. eventfds
// maps each fd to its position, which is the position of its leader in the group.
std::pair<uint64_t, Error> EventMonitor::newRegisteredEvent(const std::string& name, const std::vector<int>& fds,
                                                            std::shared_ptr<const FieldTypes> fields,
                                                            eventSampleDecoder decoder, EventType type,
                                                            const EventAttr& attr, eventMonitorGroup* group,
                                                            bool leader) {
  const uint64_t id = nextEventID;
  auto shared = std::make_shared<EventAttr>(attr);
  std::map<uint64_t, std::shared_ptr<EventAttr>> attrs;
  std::map<uint64_t, uint64_t> ids;
  for (int fd : fds) {
    auto [kid, err] = eventID(fd);
    if (err) {
      for (int f : fds) eventids.erase(f);
      return {0, err};
    }
    attrs[kid] = shared;
    ids[kid] = id;
    eventids[fd] = kid;
  }
  ++nextEventID;
  updateRegistry(eventAttrMap, attrs);
  updateRegistry(eventIDMap, ids);
  for (size_t i = 0; i < fds.size(); ++i) eventfds[fds[i]] = static_cast<int>(i);
  auto ev = std::make_shared<registeredEvent>();
  ev->id = id;
  ev->name = name;
  ev->fds = fds;
  ev->fields = fields ? std::move(fields) : std::make_shared<const FieldTypes>();
  ev->decoder = std::move(decoder);
  ev->eventType = type;
  ev->group = group;
  ev->leader = leader;
  if (group != nullptr) group->events[id] = ev;
  updateRegistry(events, std::map<uint64_t, std::shared_ptr<registeredEvent>>{{id, ev}});
  return {id, Error()};
}

// Counters named by PERF_TYPE_HARDWARE configs, read together as one group per target and CPU.
std::pair<int32_t, Error> EventMonitor::RegisterHardwareEventGroup(const std::vector<uint64_t>& configs,
                                                                   CounterEventDecoderFn fn,
                                                                   std::initializer_list<RegisterEventOption> options) {
  return registerCounterEventGroup("PERF_TYPE_HARDWARE", EventTypeHardware, PERF_TYPE_HARDWARE, configs, std::move(fn),
                                   options);
}

std::pair<int32_t, Error> EventMonitor::RegisterHardwareCacheEventGroup(
    const std::vector<uint64_t>& configs, CounterEventDecoderFn fn, std::initializer_list<RegisterEventOption> options) {
  return registerCounterEventGroup("PERF_TYPE_HW_CACHE", EventTypeHardwareCache, PERF_TYPE_HW_CACHE, configs,
                                   std::move(fn), options);
}

// The first config becomes a pinned group leader on every target and CPU, and every other config
// is opened as a member of that group. Each sample then reads all counters at once through
// PERF_FORMAT_GROUP, with the enabled and running times for scaling. With configs {A, B} and 4
// CPUs, 4 leaders count A and 4 members count B. Filters and a caller's group are refused because
// the group is made here. Any member's failure unregisters the whole group.
std::pair<int32_t, Error> EventMonitor::registerCounterEventGroup(const std::string& groupName, EventType type,
                                                                  uint32_t perfType,
                                                                  const std::vector<uint64_t>& configs,
                                                                  CounterEventDecoderFn fn,
                                                                  std::initializer_list<RegisterEventOption> options) {
  if (configs.empty()) return {-1, Error::New("At least one counter must be specified")};
  registerEventOptions opts;
  for (const auto& o : options) o(opts);
  if (!opts.filter.empty()) return {-1, Error::New("Counter events do not support filters")};
  if (opts.groupID != 0) return {-1, Error::New("Counter events are their own groups")};
  auto tmpl = std::make_shared<EventAttr>(opts.eventAttr ? *opts.eventAttr : EventAttr{});
  tmpl->Type = perfType;
  tmpl->SampleType |= PERF_SAMPLE_READ;
  tmpl->ReadFormat = PERF_FORMAT_TOTAL_TIME_ENABLED | PERF_FORMAT_TOTAL_TIME_RUNNING | PERF_FORMAT_ID | PERF_FORMAT_GROUP;
  fixupEventAttr(*tmpl);
  opts.eventAttr = tmpl;
  EventAttr leaderAttr = *tmpl;
  leaderAttr.Config = configs[0];
  leaderAttr.Pinned = true;
  auto [group, err] = newEventGroup(leaderAttr);
  if (err) return {-1, err};
  std::lock_guard l(lock);
  const int32_t groupID = addGroupLocked(group, groupName);
  opts.groupID = groupID;
  std::vector<int> leaderFDs;
  for (const auto& ld : group->leaders) leaderFDs.push_back(ld->fd);
  Error failure =
      newRegisteredEvent(groupName, leaderFDs, nullptr, counterEventSampleDecoder{fn}, type, leaderAttr, group.get(), true)
          .second;
  for (size_t i = 1; !failure && i < configs.size(); ++i) {
    failure = newRegisteredPerfEvent(groupName, configs[i], nullptr, opts, type, counterEventSampleDecoder{fn}).second;
  }
  if (failure) {
    unregisterEventGroupLocked(groupID);
    return {-1, failure};
  }
  return {groupID, Error()};
}

// Nothing is opened in the kernel: the event gets only an ID, its field types and its decoder in
// the events registry, with no descriptors or kernel IDs.
std::pair<uint64_t, Error> EventMonitor::RegisterExternalEvent(const std::string& name, TraceEventDecoderFn fn,
                                                               FieldTypes fields) {
  auto ev = std::make_shared<registeredEvent>();
  ev->name = name;
  ev->fields = std::make_shared<const FieldTypes>(std::move(fields));
  ev->eventType = EventTypeExternal;
  ev->decoder = externalEventSampleDecoder{std::move(fn)};
  std::lock_guard l(lock);
  ev->id = nextEventID++;
  updateRegistry(events, std::map<uint64_t, std::shared_ptr<registeredEvent>>{{ev->id, ev}});
  return {ev->id, Error()};
}

}  // namespace qrvtrace::sys::perf
