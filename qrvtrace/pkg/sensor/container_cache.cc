/*
 * Keeps one ContainerInfo per container id under the cache's mutex and turns reported field
 * changes into container events. Update applies a runtime's changes, derives CREATED, RUNNING,
 * EXITED or UPDATED from the state transition, snapshots the info as sample data while locked and
 * enqueues the samples on the event monitor after unlocking; DeleteContainer does the same for
 * DESTROYED. The constructor registers one external event per type, whose decoder rebuilds the
 * telemetry event from that sample data with setContainerEvent. The field names and value types in
 * containerSampleData, containerFieldTypes and setContainerEvent therefore have to agree.
 */
#include "pkg/sensor/container_cache.h"

#include "vespid77/api/v0/expression.pb.h"

#include <utility>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/sensor/assign.h"
#include "pkg/sensor/event.h"
#include "runtime/strings.h"

namespace qrvtrace::sensor {
namespace {

using deep::runtime::Error;
using deep::runtime::Sprintf;
using sys::perf::TraceEventSampleData;

// The value of `name` when it is present and held as T; a field of another type reads as absent,
// so a type mismatch between containerSampleData and setContainerEvent drops the field without
// error.
template <class T>
const T* field(const TraceEventSampleData& d, const char* name) {
  auto it = d.find(name);
  return it == d.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace

// The low seven bits are the terminating signal: 0 means a normal exit with the status in bits 8
// to 15, and 0x7f a stopped task, which yields all zeros. For example, 0x0100 gives status 1, and
// 0x8b gives signal 11 with core dumped set by bit 0x80.
exitFacts splitExitCode(int64_t code) {
  const uint32_t low = static_cast<uint32_t>(code) & 0x7f;
  if (low == 0) return {(static_cast<uint32_t>(code) >> 8) & 0xff, 0, false};
  if (low == 0x7f) return {};
  return {0, low, (code & 0x80) != 0};
}

const expression::FieldTypeMap& containerEventTypes() {
  static const expression::FieldTypeMap types = {
      {"name", api::STRING},          {"image_id", api::STRING},      {"image_name", api::STRING},
      {"host_pid", api::SINT32},      {"exit_code", api::SINT32},     {"exit_status", api::UINT32},
      {"exit_signal", api::UINT32},   {"exit_core_dumped", api::BOOL},
  };
  return types;
}

sys::perf::FieldTypes containerFieldTypes() {
  return {{"container_id", api::STRING}, {"name", api::STRING},        {"image_id", api::STRING},
          {"image_name", api::STRING},   {"host_pid", api::SINT32},    {"exit_code", api::SINT32},
          {"exit_status", api::UINT32},  {"exit_signal", api::UINT32}, {"exit_core_dumped", api::BOOL}};
}

// Both callers hold the cache's mutex, so the snapshot is consistent. Pid and ExitCode are
// narrowed to the SINT32 that containerFieldTypes declares, and the exit facts are split from
// ExitCode at snapshot time.
TraceEventSampleData containerSampleData(const ContainerInfo& info) {
  const exitFacts e = splitExitCode(info.ExitCode);
  return {{"container_id", info.ID},
          {"name", info.Name},
          {"image_id", info.ImageID},
          {"image_name", info.ImageName},
          {"host_pid", static_cast<int32_t>(info.Pid)},
          {"exit_code", static_cast<int32_t>(info.ExitCode)},
          {"exit_status", e.status},
          {"exit_signal", e.signal},
          // Trace values have no boolean; the field's declared type BOOL makes it one at delivery.
          {"exit_core_dumped", static_cast<uint8_t>(e.coreDumped)}};
}

// Fields that are absent or of another type are left unset on the event. container_id is not read
// here because the decoder passes it to newEvent instead.
void setContainerEvent(api::TelemetryEvent& event, api::ContainerEventType type, const TraceEventSampleData& data) {
  api::ContainerEvent* c = event.mutable_container();
  c->set_type(type);
  if (const auto* s = field<std::string>(data, "name")) c->set_name(*s);
  if (const auto* s = field<std::string>(data, "image_id")) c->set_image_id(*s);
  if (const auto* s = field<std::string>(data, "image_name")) c->set_image_name(*s);
  if (const auto* v = field<int32_t>(data, "host_pid")) c->set_host_pid(*v);
  if (const auto* v = field<int32_t>(data, "exit_code")) c->set_exit_code(*v);
  if (const auto* v = field<uint32_t>(data, "exit_status")) c->set_exit_status(*v);
  if (const auto* v = field<uint32_t>(data, "exit_signal")) c->set_exit_signal(*v);
  // Read as uint8_t, the type containerSampleData stores, and turned into a bool by testing for
  // nonzero.
  if (const auto* v = field<uint8_t>(data, "exit_core_dumped")) c->set_exit_core_dumped(*v != 0);
}

ContainerCache::ContainerCache(sys::perf::EventMonitor& monitor, NewEventFn newEvent) : monitor_(monitor) {
  struct kind {
    const char* name;
    api::ContainerEventType type;
    uint64_t* id;
  };
  const kind kinds[] = {
      {"container/created", api::CONTAINER_EVENT_TYPE_CREATED, &ContainerCreatedEventID},
      {"container/running", api::CONTAINER_EVENT_TYPE_RUNNING, &ContainerRunningEventID},
      {"container/exited", api::CONTAINER_EVENT_TYPE_EXITED, &ContainerExitedEventID},
      {"container/destroyed", api::CONTAINER_EVENT_TYPE_DESTROYED, &ContainerDestroyedEventID},
      {"container/updated", api::CONTAINER_EVENT_TYPE_UPDATED, &ContainerUpdatedEventID},
  };
  for (const kind& k : kinds) {
    // Each decoder captures its own event type. The monitor calls it when the queued sample is
    // dispatched, and a sample without container_id yields an event with an empty id.
    auto decoder = [newEvent, type = k.type](const sys::perf::SampleRecord&,
                                             const TraceEventSampleData& data) -> std::pair<std::any, Error> {
      const auto* id = field<std::string>(data, "container_id");
      auto event = newEvent(id != nullptr ? *id : std::string());
      setContainerEvent(*event, type, data);
      return {std::any(Event(std::move(event))), Error()};
    };
    // External events are never refused.
    *k.id = monitor.RegisterExternalEvent(k.name, std::move(decoder), containerFieldTypes()).first;
  }
}

uint64_t ContainerCache::eventID(int type) const {
  switch (type) {
    case api::CONTAINER_EVENT_TYPE_CREATED: return ContainerCreatedEventID;
    case api::CONTAINER_EVENT_TYPE_RUNNING: return ContainerRunningEventID;
    case api::CONTAINER_EVENT_TYPE_EXITED: return ContainerExitedEventID;
    case api::CONTAINER_EVENT_TYPE_DESTROYED: return ContainerDestroyedEventID;
    case api::CONTAINER_EVENT_TYPE_UPDATED: return ContainerUpdatedEventID;
    default: return 0;
  }
}

// Lookup and insertion happen under one lock, so concurrent callers with `create` set get the same
// ContainerInfo. A new entry has only cache and ID set, with State Unknown, so the first Update
// that sets a state emits CREATED.
std::shared_ptr<ContainerInfo> ContainerCache::LookupContainer(const std::string& id, bool create) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(id);
  if (it != cache_.end()) return it->second;
  if (!create) return nullptr;
  auto info = std::make_shared<ContainerInfo>();
  info->cache = this;
  info->ID = id;
  cache_.emplace(id, info);
  return info;
}

// Only the runtime recorded as owner can delete the container; while Runtime is still 0, only r
// equal to 0 matches. The entry is snapshotted and erased under the lock, and the event is
// enqueued after the lock is released.
void ContainerCache::DeleteContainer(const std::string& id, ContainerRuntime r, const sys::perf::SampleID& s) {
  TraceEventSampleData data;
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(id);
    if (it == cache_.end() || it->second->Runtime != r) return;
    data = containerSampleData(*it->second);
    cache_.erase(it);
  }
  log::Verbose(log::kPerEvent, Sprintf("Sending CONTAINER_DESTROYED for %s", id.c_str()));
  (void)enqueueContainerEvent(ContainerDestroyedEventID, s, std::move(data));
}

// Takes the mutex because Update writes these strings under it.
void ContainerCache::setEventContainer(const ContainerInfo& info, api::TelemetryEvent& event) {
  std::lock_guard lock(mu_);
  event.set_container_id(info.ID);
  event.set_container_name(info.Name);
  event.set_image_id(info.ImageID);
  event.set_image_name(info.ImageName);
}

Error ContainerCache::enqueueContainerEvent(uint64_t eventID, const sys::perf::SampleID& s, TraceEventSampleData data) {
  return monitor_.EnqueueExternalSample(eventID, s, std::move(data));
}

// Events are collected and the data is snapshotted while the cache's mutex is held. They are
// enqueued only after the mutex is released, so the monitor is never called with mu_ held.
void ContainerInfo::Update(ContainerRuntime r, const sys::perf::SampleID& s, const ContainerUpdate& d) {
  std::vector<std::pair<uint64_t, const char*>> events;
  TraceEventSampleData data;
  {
    std::lock_guard lock(cache->mu_);
    // The first runtime to report claims the container, which lets its State update below be
    // accepted.
    if (Runtime == 0) Runtime = r;
    const ContainerState old = State;
    bool changed = false;
    // From the last updatable field to the first.
    const auto set = [&](const char* name, auto& f, const char* type) {
      // Only keys present in `d` are touched. A value of the wrong type ends the process inside
      // assignField.
      auto it = d.find(name);
      if (it != d.end()) changed |= assignField(f, it->second, name, type);
    };
    set("OCIConfig", OCIConfig, "string");
    set("JSONConfig", JSONConfig, "string");
    // A state counts only from the owning runtime, and its change is told by the state events.
    if (auto it = d.find("State"); it != d.end()) {
      // The value is type-checked even when it is later dropped. Its return is ignored, so a state
      // change never sets `changed` and never yields UPDATED on its own.
      ContainerState next = State;
      assignField(next, it->second, "State", "sensor.ContainerState");
      // A non-owning runtime's state is discarded. For example, with owner 1, a report from
      // runtime 2 with State running leaves State unchanged.
      if (r == Runtime) State = next;
    }
    set("Runtime", Runtime, "sensor.ContainerRuntime");
    set("ExitCode", ExitCode, "int");
    set("Pid", Pid, "int");
    set("ImageName", ImageName, "string");
    set("ImageID", ImageID, "string");
    set("Name", Name, "string");
    set("ID", ID, "string");

    // Transitions are judged by enum order, so one jump can emit several events: Unknown to Exited
    // (5) yields CREATED, RUNNING and EXITED in that order, while Running to Paused yields none.
    // Any state change suppresses UPDATED, even when other fields changed too.
    if (State != old) {
      if (old == ContainerStateUnknown) events.emplace_back(cache->ContainerCreatedEventID, "CONTAINER_CREATED");
      if (old < ContainerStateRunning && State >= ContainerStateRunning) {
        events.emplace_back(cache->ContainerRunningEventID, "CONTAINER_RUNNING");
      }
      // Restarting counts as an exit, so Running to Restarting yields EXITED.
      if (old < ContainerStateRestarting && State >= ContainerStateRestarting) {
        events.emplace_back(cache->ContainerExitedEventID, "CONTAINER_EXITED");
      }
    } else if (changed) {
      events.emplace_back(cache->ContainerUpdatedEventID, "CONTAINER_UPDATED");
    }
    // One snapshot, taken after all fields are applied, is shared by every event of this update.
    if (!events.empty()) data = containerSampleData(*this);
  }
  // Every event of this update carries the same sample id `s` and is enqueued in the order it was
  // collected.
  for (const auto& [id, name] : events) {
    log::Verbose(log::kPerEvent,
                 Sprintf("Sending %s for %s", name, std::get<std::string>(data["container_id"]).c_str()));
    (void)cache->enqueueContainerEvent(id, s, data);
  }
}

}  // namespace qrvtrace::sensor
