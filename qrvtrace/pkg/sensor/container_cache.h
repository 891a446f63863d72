// The container cache: what the sensor knows of each container, and the turning of reported
// changes into container events, queued as external samples on the sensor's event monitor so
// that they are dispatched in time order with the kernel samples.
#pragma once

#include "vespid77/api/v0/telemetry_event.pb.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "pkg/expression/host_value.h"
#include "pkg/sys/perf/monitor.h"
#include "runtime/error.h"

namespace qrvtrace::sensor {

namespace api = ::vespid77::api::v0;

enum ContainerState : uint32_t {
  ContainerStateUnknown = 0,
  ContainerStateCreated = 1,
  ContainerStatePaused = 2,
  ContainerStateRunning = 3,
  ContainerStateRestarting = 4,
  ContainerStateExited = 5,
  ContainerStateRemoving = 6,
};
inline constexpr std::array<std::string_view, 7> ContainerStateNames = {
    "", "created", "paused", "running", "restarting", "exited", "removing"};

// Which runtime monitor reported a fact; 0 while not known. Monitors number themselves.
using ContainerRuntime = uint32_t;

// A new value for one field of ContainerInfo: a text, the Pid or ExitCode, the Runtime or the
// State.
using ContainerValue = std::variant<std::string, int, ContainerRuntime, ContainerState>;
using ContainerUpdate = std::map<std::string, ContainerValue>;

// A wait status word as wait(2) splits it: the exit status of a normal exit, else the signal
// and whether it dumped core (nothing for a stopped task, 0x7f).
struct exitFacts {
  uint32_t status = 0;
  uint32_t signal = 0;
  bool coreDumped = false;
};
exitFacts splitExitCode(int64_t code);

// The field types that container filter expressions are checked and evaluated against.
const expression::FieldTypeMap& containerEventTypes();
// The same as the external events' field types.
sys::perf::FieldTypes containerFieldTypes();

class ContainerCache;

struct ContainerInfo {
  ContainerCache* cache = nullptr;
  std::string ID;
  std::string Name;
  std::string ImageID;
  std::string ImageName;
  int Pid = 0;
  int ExitCode = 0;
  ContainerRuntime Runtime = 0;
  ContainerState State = ContainerStateUnknown;
  std::string JSONConfig;
  std::string OCIConfig;

  // Applies the fields of `d` that differ and queues the events the change makes, stamped
  // with `s`. A State is taken only from the runtime that owns the container.
  void Update(ContainerRuntime r, const sys::perf::SampleID& s, const ContainerUpdate& d);
};

// The sample data of a container event.
sys::perf::TraceEventSampleData containerSampleData(const ContainerInfo& info);
// The container body of `type` from a container sample's data.
void setContainerEvent(api::TelemetryEvent& event, api::ContainerEventType type,
                       const sys::perf::TraceEventSampleData& data);

class ContainerCache {
 public:
  // Makes the common part of a container event for a container id.
  using NewEventFn = std::function<std::shared_ptr<api::TelemetryEvent>(const std::string& containerID)>;

  // Registers the five container events on `monitor`, whose decoders build events with
  // `newEvent`.
  ContainerCache(sys::perf::EventMonitor& monitor, NewEventFn newEvent);
  ContainerCache(const ContainerCache&) = delete;
  ContainerCache& operator=(const ContainerCache&) = delete;

  // The container of `id`; a missing one is made (with only its ID) when `create` is set,
  // else nothing.
  std::shared_ptr<ContainerInfo> LookupContainer(const std::string& id, bool create);
  // Forgets the container when `r` owns it and queues its destroyed event.
  void DeleteContainer(const std::string& id, ContainerRuntime r, const sys::perf::SampleID& s);
  // Copies the id, name and image facts of `info` into `event`.
  void setEventContainer(const ContainerInfo& info, api::TelemetryEvent& event);

  // The event id of a container event type (CREATED to UPDATED), 0 for any other.
  uint64_t eventID(int type) const;

  uint64_t ContainerCreatedEventID = 0;
  uint64_t ContainerRunningEventID = 0;
  uint64_t ContainerExitedEventID = 0;
  uint64_t ContainerDestroyedEventID = 0;
  uint64_t ContainerUpdatedEventID = 0;

 private:
  friend struct ContainerInfo;
  deep::runtime::Error enqueueContainerEvent(uint64_t eventID, const sys::perf::SampleID& s,
                                             sys::perf::TraceEventSampleData data);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<ContainerInfo>> cache_;
  sys::perf::EventMonitor& monitor_;
};

}  // namespace qrvtrace::sensor
