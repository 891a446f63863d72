// The tracing library's process-wide sensor: one event monitor over every process (or over the
// configured cgroups), run on a task of its own, whose decoded events go to subscriptions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/sensor/container_cache.h"
#include "pkg/sensor/event.h"
#include "pkg/sensor/event_pool.h"
#include "pkg/sensor/process_cache.h"
#include "pkg/sensor/subscription.h"
#include "pkg/sys/perf/monitor.h"
#include "runtime/error.h"
#include "runtime/task.h"

namespace qrvtrace::sensor {

using deep::runtime::Error;

struct MetricsCounters {
  std::atomic<uint64_t> Events{0};
  std::atomic<int32_t> Subscriptions{0};
};

class Sensor {
 public:
  Sensor(const Sensor&) = delete;
  Sensor& operator=(const Sensor&) = delete;
  ~Sensor();

  // Creates and runs the monitor, then enables every registered event; a failure stops the
  // sensor again. Once it returns without error the monitor is running.
  Error Start();
  // Ends every subscription's tasks, closes the monitor and unmounts what the sensor mounted;
  // the error that ended the monitor's run before, if one did. Never on the monitor's dispatch
  // task.
  Error Stop();

  std::string ID;  // 64 lower-case hexadecimal characters
  std::atomic<uint64_t> sequenceNumber{0};
  int64_t bootMonotimeNanos = 0;
  MetricsCounters Metrics;
  std::string perfEventMountPoint;  // a perf_event cgroup file system the sensor mounted
  std::string traceFSMountPoint;    // a tracing file system the sensor mounted
  // None before Start and after Stop.
  std::unique_ptr<sys::perf::EventMonitor> Monitor;
  // The telemetry layer's caches, made by the first NewSubscription.
  ProcessInfoCache ProcessCache;
  std::unique_ptr<sensor::ContainerCache> ContainerCache;
  safeSubscriptionMap eventMap;
  subscriptionTasks tasks;
  procTaskCache* procTasks = nullptr;  // the task cache behind ProcessCache
  uint64_t dummySyscallEventID = 0;   // under dummyMu
  int64_t dummySyscallEventCount = 0;  // under dummyMu
  std::mutex dummyMu;

  // Telemetry events (event.cc).
  int64_t currentMonotimeNanos() const;
  std::shared_ptr<api::TelemetryEvent> NewEvent();
  // NewEvent in a reused message, for the sources that make events fastest.
  std::shared_ptr<api::TelemetryEvent> NewEvent(eventPool& pool);
  // None for a sample of the sensor's own process.
  std::shared_ptr<api::TelemetryEvent> NewEventFromSample(const sys::perf::SampleRecord& sample,
                                                          const sys::perf::TraceEventSampleData& data);
  std::shared_ptr<api::TelemetryEvent> NewEventFromContainer(const std::string& containerID);

  // Subscriptions (subscription.cc). The sensor must be started.
  std::pair<stream::StreamPtr, Error> NewSubscription(api::Subscription& sub);

 private:
  friend std::pair<std::unique_ptr<Sensor>, Error> NewSensor();
  Sensor() = default;

  Error createEventMonitor();
  void dispatchSample(uint64_t eventID, sys::perf::EventMonitorSample sample);
  // Subscriptions (subscription.cc).
  void makeCaches();
  std::pair<stream::StreamPtr, Error> createPerfEventStream(api::Subscription& sub);
  stream::StreamPtr applyModifiers(stream::StreamPtr s, const api::ThrottleModifier* throttle,
                                   const api::LimitModifier* limit);
  void deliver(uint64_t eventID, const sys::perf::EventMonitorSample& sample);

  std::once_flag cachesOnce_;
  void unmountTraceFS();
  void unmountPerfEventCgroupFS();

  deep::runtime::Task runTask_;
  std::shared_ptr<std::atomic<bool>> runEnded_;
  Error runErr_;  // written by the run task, read once it is joined
};

// Never fails.
std::pair<std::unique_ptr<Sensor>, Error> NewSensor();

struct monitorGroups {
  std::vector<std::string> cgroups;
  std::vector<int> pids;
};
// The monitor's targets from the configured cgroup names: "" or "/" stands for the whole
// system; a cgroup list only when a perf_event hierarchy (perfEventDir) is mounted.
monitorGroups buildMonitorGroups(const std::vector<std::string>& names, const std::string& perfEventDir);

}  // namespace qrvtrace::sensor
