/*
 * Implements EventMonitor's control side: switching registered events and groups on and off,
 * setting filters, and tearing down events, groups and the whole monitor. Every method here that
 * is not a Locked helper takes lock, except RegisteredEventType, and each Locked helper expects
 * the lock to be held. Teardown runs in a fixed order: an event leaves the events registry first.
 * removeEventLocked then clears its fd and id maps, closes non-leader descriptors, drops the
 * decoder of a tracepoint or probe and removes a kprobe or uprobe. Group leaders are cleaned up at
 * once when the monitor is not running; otherwise they are only marked for the poll task to
 * retire.
 */
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "pkg/log/log.h"
#include "pkg/sys/perf/monitor.h"
#include "runtime/strings.h"

namespace qrvtrace::sys::perf {

using deep::runtime::Sprintf;

namespace {

Error noGroup(int32_t groupID) { return Error::New(Sprintf("Group ID %d does not exist", groupID)); }

// Refusals of enable and disable requests are ignored.
void enableFDs(const std::vector<int>& fds, bool on) {
  for (int fd : fds) (void)(on ? enable(fd) : disable(fd));
}

// Prints and aborts without unwinding, for states that teardown must never leave behind.
[[noreturn]] void internalFatal(const char* msg) {
  std::fprintf(stderr, "%s\n", msg);
  std::abort();
}

}  // namespace

void EventMonitor::Enable(uint64_t eventID) {
  std::lock_guard l(lock);
  auto evs = events.Load();
  // An unknown event ID is ignored.
  if (auto it = evs->find(eventID); it != evs->end()) enableFDs(it->second->fds, true);
}

void EventMonitor::Disable(uint64_t eventID) {
  std::lock_guard l(lock);
  auto evs = events.Load();
  if (auto it = evs->find(eventID); it != evs->end()) enableFDs(it->second->fds, false);
}

void EventMonitor::EnableAll() {
  std::lock_guard l(lock);
  // Works per descriptor from eventfds rather than per event, and each call carries the group
  // flag.
  for (const auto& [fd, index] : eventfds) enableFDs({fd}, true);
}

void EventMonitor::DisableAll() {
  std::lock_guard l(lock);
  for (const auto& [fd, index] : eventfds) enableFDs({fd}, false);
}

Error EventMonitor::EnableGroup(int32_t groupID) {
  std::lock_guard l(lock);
  auto g = groups.find(groupID);
  if (g == groups.end()) return noGroup(groupID);
  // Every event of the group is switched, not only its leaders.
  for (const auto& [id, ev] : g->second->events) enableFDs(ev->fds, true);
  return Error();
}

Error EventMonitor::DisableGroup(int32_t groupID) {
  std::lock_guard l(lock);
  auto g = groups.find(groupID);
  if (g == groups.end()) return noGroup(groupID);
  for (const auto& [id, ev] : g->second->events) enableFDs(ev->fds, false);
  return Error();
}

Error EventMonitor::SetFilter(uint64_t eventID, const std::string& filter) {
  std::lock_guard l(lock);
  auto evs = events.Load();
  auto it = evs->find(eventID);
  // An unknown event ID counts as success here, unlike in UnregisterEvent.
  if (it == evs->end()) return Error();
  for (int fd : it->second->fds) {
    // Stops at the first refused descriptor; earlier descriptors keep the new filter.
    if (Error err = setFilter(fd, filter)) return err;
  }
  return Error();
}

// Reads the events registry without taking lock; an unknown ID yields EventType(0) and false.
std::pair<EventType, bool> EventMonitor::RegisteredEventType(uint64_t eventID) const {
  auto evs = events.Load();
  auto it = evs->find(eventID);
  if (it == evs->end()) return {EventType(0), false};
  return {it->second->eventType, true};
}

void EventMonitor::removeEventLocked(registeredEvent& event) {
  // Collects the kernel IDs recorded for this event's descriptors so both ID-keyed registries are
  // cleared in one pass each.
  std::vector<uint64_t> ids;
  for (int fd : event.fds) {
    eventfds.erase(fd);
    if (auto it = eventids.find(fd); it != eventids.end()) {
      ids.push_back(it->second);
      eventids.erase(it);
    }
    // A counter group's leader counters are closed with the group's leaders.
    if (!event.leader) ::close(fd);
  }
  removeFromRegistry(eventAttrMap, ids);
  removeFromRegistry(eventIDMap, ids);
  // An ungrouped event has a null group.
  if (event.group != nullptr) event.group->events.erase(event.id);
  switch (event.eventType) {
    case EventTypeTracepoint: decoders->RemoveDecoder(event.name); break;
    // The kernel keeps a probe in use until its descriptors are closed, as they are now.
    case EventTypeKprobe:
    case EventTypeUprobe: {
      decoders->RemoveDecoder(event.name);
      Error err = event.eventType == EventTypeKprobe ? removeKprobe(event.name) : removeUprobe(event.name);
      // Failures are only logged, so teardown of the remaining state still completes.
      if (err) log::Warning(Sprintf("Couldn't remove probe %s: %s", event.name.c_str(), err.Text().c_str()));
      break;
    }
    default: break;
  }
}

Error EventMonitor::UnregisterEvent(uint64_t eventID) {
  std::lock_guard l(lock);
  auto evs = events.Load();
  auto it = evs->find(eventID);
  if (it == evs->end()) return Error::New("event is not registered");
  // Holding a shared_ptr keeps the event alive after its registry entry is dropped on the next
  // line.
  std::shared_ptr<registeredEvent> ev = it->second;
  // The event leaves the registry before its descriptors close, so lookups stop finding it first.
  removeFromRegistry(events, std::vector<uint64_t>{eventID});
  removeEventLocked(*ev);
  return Error();
}

void EventMonitor::cleanupGroupLocked(eventMonitorGroup& group) {
  // All descriptors are disabled before any is closed.
  for (const auto& [id, ev] : group.events) enableFDs(ev->fds, false);
  auto evs = group.events;  // removal erases from the group's map
  for (const auto& [id, ev] : evs) {
    removeFromRegistry(events, std::vector<uint64_t>{id});
    removeEventLocked(*ev);
  }
}

void EventMonitor::unregisterEventGroupLocked(int32_t groupID) {
  auto g = groups.find(groupID);
  if (g == groups.end()) return;
  // The group is copied out and erased from groups before cleanup, so later lookups already see it
  // gone.
  std::shared_ptr<eventMonitorGroup> group = g->second;
  groups.erase(g);
  cleanupGroupLocked(*group);
  // Only a stopped monitor closes leaders here; a running one leaves them open and marked.
  if (isRunning.load()) {
    // The poll task retires them, so no leader closes under a reading task.
    for (const auto& ld : group->leaders) ld->state.store(1);
    return;
  }
  std::vector<int> fds;
  for (const auto& ld : group->leaders) {
    fds.push_back(ld->fd);
    ld->cleanup();
  }
  groupLeaders.removeInPlace(fds);
}

Error EventMonitor::UnregisterEventGroup(int32_t groupID) {
  std::lock_guard l(lock);
  if (!groups.contains(groupID)) return noGroup(groupID);
  unregisterEventGroupLocked(groupID);
  return Error();
}

Error EventMonitor::Close() {
  {
    std::lock_guard l(lock);
    // A second Close returns success at once.
    if (closed) return Error();
    closed = true;
  }
  // Stop runs with lock released; closed is already set, so a concurrent Close returns early.
  Stop(true);
  std::lock_guard l(lock);
  // Grouped events go first, so evs, loaded afterwards, holds only the events still registered.
  for (auto& [id, group] : groups) cleanupGroupLocked(*group);
  groups.clear();
  auto evs = events.Load();
  for (const auto& [id, ev] : *evs) removeEventLocked(*ev);
  events.removeInPlace([&] {
    std::vector<uint64_t> ids;
    for (const auto& [id, ev] : *evs) ids.push_back(id);
    return ids;
  }());
  // Once every event is gone, each fd and id map must be empty; anything left aborts the process.
  if (!eventfds.empty()) internalFatal("internal error: stray event fds left after monitor Close");
  if (!eventids.empty()) internalFatal("internal error: stray event ids left after monitor Close");
  if (!eventAttrMap.Load()->empty()) internalFatal("internal error: stray event attrs left after monitor Close");
  if (!eventIDMap.Load()->empty()) internalFatal("internal error: stray event IDs left after monitor Close");
  std::vector<int> leaderFDs;
  // Every remaining leader is cleaned up and its fd dropped, whatever state it was marked with.
  auto leaders = groupLeaders.Load();
  for (const auto& [fd, ld] : *leaders) {
    leaderFDs.push_back(fd);
    ld->cleanup();
  }
  groupLeaders.removeInPlace(leaderFDs);
  for (int fd : cgroups) ::close(fd);
  cgroups.clear();
  if (epollFD >= 0) ::close(epollFD);
  // -1 marks the epoll descriptor as closed.
  epollFD = -1;
  return Error();
}

}  // namespace qrvtrace::sys::perf
