// EventMonitor: perf events opened on every online CPU, one dummy group leader per CPU and
// target owning that CPU's ring buffer; Run reads all buffers, brings the records onto one time
// base, merges them in time order, decodes them and hands them to one dispatch function.
#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pkg/sys/perf/attr.h"
#include "pkg/sys/perf/format.h"
#include "pkg/sys/perf/record.h"
#include "pkg/sys/perf/registry.h"
#include "pkg/sys/perf/ringbuffer.h"
#include "runtime/chan.h"

namespace qrvtrace::sys::perf {

enum EventType : int {
  EventTypeTracepoint = 1,
  EventTypeKprobe = 2,
  EventTypeUprobe = 3,
  EventTypeHardware = 4,
  EventTypeSoftware = 5,
  EventTypeHardwareCache = 6,
  EventTypeRaw = 7,
  EventTypeBreakpoint = 8,
  EventTypeExternal = 10,
};

// The cause of a registration whose filter the kernel did not take; compared with Is().
const Error& FilterRefused();

// Field name to data type code.
using FieldTypes = std::map<std::string, int32_t>;

struct EventMonitorSample {
  Sample RawSample;
  std::shared_ptr<const FieldTypes> Fields;
  TraceEventSampleData DecodedData;
  std::any DecodedSample;
  Error Err;
};

using SampleDispatchFn = std::function<void(uint64_t eventID, EventMonitorSample sample)>;
// Counter values summed by their event's Config, with the group's times.
using CounterEventDecoderFn = std::function<std::pair<std::any, Error>(
    const SampleRecord&, const std::map<uint64_t, uint64_t>& counters, uint64_t timeEnabled, uint64_t timeRunning)>;

struct eventMonitorOptions {
  unsigned long flags = 0;
  const EventAttr* defaultEventAttr = nullptr;
  std::string perfEventDir;
  std::string tracingDir;
  int ringBufferNumPages = 0;
  std::vector<std::string> cgroups;
  std::vector<int> pids;
};
using EventMonitorOption = std::function<void(eventMonitorOptions&)>;
EventMonitorOption WithPerfEventDir(std::string dir);
EventMonitorOption WithTracingDir(std::string dir);
EventMonitorOption WithCgroups(std::vector<std::string> names);
EventMonitorOption WithPids(std::vector<int> pids);

struct registerEventOptions {
  bool disabled = false;
  std::shared_ptr<EventAttr> eventAttr;
  std::string filter;
  int32_t groupID = 0;
  TraceEventDecoderFn decoderFn;
};
using RegisterEventOption = std::function<void(registerEventOptions&)>;
RegisterEventOption WithEventAttr(const EventAttr& attr);
RegisterEventOption WithFilter(std::string filter);
RegisterEventOption WithEventGroup(int32_t groupID);

struct traceEventSampleDecoder {};
struct counterEventSampleDecoder {
  CounterEventDecoderFn decoderFn;
};
struct externalEventSampleDecoder {
  TraceEventDecoderFn decoderFn;
};
using eventSampleDecoder = std::variant<traceEventSampleDecoder, counterEventSampleDecoder, externalEventSampleDecoder>;

struct perfGroupLeader {
  ringBuffer rb;
  int pid = -1;  // process, -1 for all, or a cgroup directory descriptor
  int cpu = 0;
  unsigned long flags = 0;
  int fd = -1;
  std::atomic<int32_t> state{0};  // 0 active, 1 to be retired by the poll task, 2 closed
  std::vector<EventMonitorSample> pendingSamples;  // poll task only
  bool processed = false;                          // poll task only

  void cleanup();
};

struct eventMonitorGroup;

struct registeredEvent {
  uint64_t id = 0;
  std::string name;
  std::vector<int> fds;
  std::shared_ptr<const FieldTypes> fields;
  eventSampleDecoder decoder;
  EventType eventType = EventTypeTracepoint;
  eventMonitorGroup* group = nullptr;  // none for external events
  bool leader = false;
};

struct eventMonitorGroup {
  std::string name;
  std::vector<std::shared_ptr<perfGroupLeader>> leaders;
  std::map<uint64_t, std::shared_ptr<registeredEvent>> events;
  int32_t groupID = -1;
};

class EventMonitor {
 public:
  EventMonitor(const EventMonitor&) = delete;
  EventMonitor& operator=(const EventMonitor&) = delete;
  ~EventMonitor();

  std::pair<int32_t, Error> RegisterEventGroup(const std::string& name);
  std::pair<uint64_t, Error> RegisterTracepoint(const std::string& name, TraceEventDecoderFn fn,
                                                std::initializer_list<RegisterEventOption> options = {});
  std::pair<int32_t, Error> RegisterHardwareEventGroup(const std::vector<uint64_t>& configs, CounterEventDecoderFn fn,
                                                       std::initializer_list<RegisterEventOption> options = {});
  std::pair<int32_t, Error> RegisterHardwareCacheEventGroup(const std::vector<uint64_t>& configs,
                                                            CounterEventDecoderFn fn,
                                                            std::initializer_list<RegisterEventOption> options = {});
  // A kernel probe on `address` (a symbol or an address), or on its return, with fetch
  // arguments in the kernel's probe syntax; removed again with its event.
  std::pair<uint64_t, Error> RegisterKprobe(const std::string& address, bool onReturn, const std::string& output,
                                            TraceEventDecoderFn fn,
                                            std::initializer_list<RegisterEventOption> options = {});
  // A user probe on `address` of the executable `path`: an address, or a symbol looked up in the
  // file's symbol tables.
  std::pair<uint64_t, Error> RegisterUprobe(const std::string& path, const std::string& address, bool onReturn,
                                            const std::string& output, TraceEventDecoderFn fn,
                                            std::initializer_list<RegisterEventOption> options = {});
  // Never fails.
  std::pair<uint64_t, Error> RegisterExternalEvent(const std::string& name, TraceEventDecoderFn fn, FieldTypes fields);

  // Polls on the calling task until Stop or a poll error; the dispatch function runs on a
  // task of the monitor's own and must not call Close or Stop(true).
  Error Run(SampleDispatchFn fn);
  void Stop(bool wait);
  // True from the start of Run until it has ended.
  bool IsRunning() const { return isRunning.load(); }
  Error EnqueueExternalSample(uint64_t eventID, const SampleID& id, TraceEventSampleData data);

  void Enable(uint64_t eventID);
  void Disable(uint64_t eventID);
  void EnableAll();
  void DisableAll();
  Error EnableGroup(int32_t groupID);
  Error DisableGroup(int32_t groupID);
  Error SetFilter(uint64_t eventID, const std::string& filter);
  std::pair<EventType, bool> RegisteredEventType(uint64_t eventID) const;
  Error UnregisterEvent(uint64_t eventID);
  Error UnregisterEventGroup(int32_t groupID);
  // Stops and tears the monitor down; always succeeds, and a second call does nothing.
  Error Close();

 private:
  friend std::pair<std::unique_ptr<EventMonitor>, Error> NewEventMonitor(std::initializer_list<EventMonitorOption>);
  friend struct monitorTestAccess;
  // The time-ordered sample lists of one pass, and the time up to which every kernel sample has
  // been read: external samples up to it are due once the lists are dispatched.
  struct Batch {
    std::vector<std::vector<EventMonitorSample>> lists;
    uint64_t externalUpTo = 0;
  };
  struct externalSample {
    uint64_t eventID;
    EventMonitorSample sample;
  };

  EventMonitor() = default;

  // Registration (monitor.cc).
  std::pair<std::vector<std::shared_ptr<perfGroupLeader>>, Error> initializeGroupLeaders(int pid, unsigned long flags,
                                                                                          const EventAttr& attr);
  std::pair<std::shared_ptr<eventMonitorGroup>, Error> newEventGroup(const EventAttr& attr);
  int32_t addGroupLocked(std::shared_ptr<eventMonitorGroup> group, const std::string& name);
  std::pair<uint64_t, Error> newRegisteredTraceEvent(const std::string& name, TraceEventDecoderFn fn,
                                                     const registerEventOptions& opts, EventType type);
  std::pair<uint64_t, Error> newRegisteredPerfEvent(const std::string& name, uint64_t config,
                                                    std::shared_ptr<const FieldTypes> fields,
                                                    const registerEventOptions& opts, EventType type,
                                                    eventSampleDecoder decoder);
  std::pair<std::vector<int>, Error> perfEventOpen(eventMonitorGroup& group, const std::string& name, EventAttr& attr,
                                                   const std::string& filter, unsigned long flags);
  std::pair<uint64_t, Error> newRegisteredEvent(const std::string& name, const std::vector<int>& fds,
                                                std::shared_ptr<const FieldTypes> fields, eventSampleDecoder decoder,
                                                EventType type, const EventAttr& attr, eventMonitorGroup* group,
                                                bool leader);
  std::pair<int32_t, Error> registerCounterEventGroup(const std::string& groupName, EventType type, uint32_t perfType,
                                                      const std::vector<uint64_t>& configs, CounterEventDecoderFn fn,
                                                      std::initializer_list<RegisterEventOption> options);
  void removeStaleProbes();

  // Probes (probe.cc); under the monitor's lock.
  std::string newProbeName();
  // Registers the probe just added as a trace event, or removes it again.
  std::pair<uint64_t, Error> registerProbeLocked(const std::string& name, TraceEventDecoderFn fn,
                                                 const registerEventOptions& opts, EventType type);
  Error addKprobe(const std::string& name, const std::string& address, bool onReturn, const std::string& output);
  Error addUprobe(const std::string& name, const std::string& path, const std::string& address, bool onReturn,
                  const std::string& output);
  Error removeKprobe(const std::string& name);
  Error removeUprobe(const std::string& name);
  Error sendTraceCommand(const std::string& file, const std::string& command);

  // Run loop (run.cc).
  // Reads every ring, the ready ones first, and sends the samples stamped up to `now`, the
  // clock read before the pass; external samples up to `now` are due behind them.
  void readRingBuffers(const std::vector<int>& ready, uint64_t now);
  void flushPendingSamples();
  void sendBatch(Batch batch);
  void dispatchSampleLoop();
  // Dispatches the batch's samples and hands its emptied lists back for takeSpareList.
  void dispatchSamples(Batch& batch);
  // An empty sample list, with the room of one dispatched before where there is one.
  std::vector<EventMonitorSample> takeSpareList();
  void decodeSample(const registeredEvent& event, EventMonitorSample& s);
  void processExternalSamples(uint64_t upTo);
  void wakeLocked(uint64_t time);
  void stopWithSignal();

  // Control (control.cc).
  void removeEventLocked(registeredEvent& event);
  void cleanupGroupLocked(eventMonitorGroup& group);
  void unregisterEventGroupLocked(int32_t groupID);

  // Registries replace their map while the monitor runs and change it in place otherwise.
  template <class R, class M>
  void updateRegistry(R& r, const M& entries) {
    if (isRunning.load()) {
      r.update(entries);
    } else {
      r.updateInPlace(entries);
    }
  }
  template <class R, class K>
  void removeFromRegistry(R& r, const std::vector<K>& keys) {
    if (isRunning.load()) {
      r.remove(keys);
    } else {
      r.removeInPlace(keys);
    }
  }

  std::unique_ptr<deep::runtime::Chan<Batch>> dispatchChan;
  int epollFD = -1;
  Registry<int, std::shared_ptr<perfGroupLeader>> groupLeaders;
  Registry<uint64_t, std::shared_ptr<EventAttr>> eventAttrMap;
  Registry<uint64_t, uint64_t> eventIDMap;
  std::unique_ptr<traceEventDecoderMap> decoders;
  Registry<uint64_t, std::shared_ptr<registeredEvent>> events;
  bool hasPendingSamples = false;
  SampleDispatchFn dispatchFn;
  // Sample lists of dispatched batches, kept for their room: a leaf lock between the poll task
  // and the dispatch task.
  static constexpr size_t kSpareLists = 16;
  std::mutex spareMu;
  std::vector<std::vector<EventMonitorSample>> spareLists;
  std::multimap<uint64_t, externalSample> pendingExternalSamples;  // by time, equal times in queue order
  std::atomic<uint64_t> lastSampleTimeDispatched{0};
  std::mutex lock;
  std::atomic<bool> isRunning{false};
  int pipe[2] = {-1, -1};
  uint64_t nextEventID = 1;
  uint64_t nextProbeID = 0;
  int32_t nextGroupID = 0;
  std::map<int32_t, std::shared_ptr<eventMonitorGroup>> groups;
  std::map<int, int> eventfds;
  std::map<int, uint64_t> eventids;
  std::vector<externalSample> externalSamples;
  std::atomic<bool> externalQueued{false};  // externalSamples is not empty
  uint64_t nextExternalSampleTime = 0;
  EventAttr defaultAttr;
  std::string tracingDir;
  int ringBufferNumPages = 0;
  unsigned long perfEventOpenFlags = 0;
  std::vector<int> cgroups;
  std::vector<int> pids;
  std::condition_variable cond;
  bool closed = false;
};

std::pair<std::unique_ptr<EventMonitor>, Error> NewEventMonitor(std::initializer_list<EventMonitorOption> options = {});

// The online CPUs by number, from "0-3,6"-style text.
std::vector<int> parseCPUList(std::string_view text);
const std::vector<int>& onlineCPUs();

}  // namespace qrvtrace::sys::perf
