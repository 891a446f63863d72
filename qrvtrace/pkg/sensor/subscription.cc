/*
 * Connects subscriptions to the event monitor and to the generated sources. NewSubscription first
 * checks the chargen and ticker arguments and builds the caches once. For kernel-backed filters it
 * then has createPerfEventStream register sources into a request map and publish that map through
 * the copy-on-write safeSubscriptionMap. The kernel, chargen and ticker streams are joined, then
 * container filtering and modifiers are added. deliver reads the published map without the writer
 * lock, evaluates each record's filter and sends the event into that record's data queue. A task
 * per subscription waits for its control queue to close, then unregisters the group, removes the
 * records and closes the data queue; subscriptionTasks keeps these tasks so they can be closed and
 * joined.
 */
#include "pkg/sensor/subscription.h"

#include <algorithm>
#include <iterator>
#include <random>
#include <utility>

#include "pkg/config/config.h"
#include "pkg/log/log.h"
#include "pkg/sensor/container_filter.h"
#include "pkg/sensor/generators.h"
#include "pkg/sensor/kernel_sources.h"
#include "pkg/sensor/sensor.h"
#include "pkg/sys/sys.h"
#include "runtime/strings.h"
#include "runtime/task.h"

namespace qrvtrace::sensor {

using deep::runtime::Sprintf;
namespace perf = sys::perf;

// Walks event ids in ascending order and, inside each, subscription ids in ascending order. fn
// gets each record by reference, so it may change it in place.
void forEach(subscriptionMap& m, const std::function<void(uint64_t, uint64_t, subscription&)>& fn) {
  for (auto& [eventID, records] : m) {
    for (auto& [id, rec] : records) fn(eventID, id, rec);
  }
}

// Copies the published map, adds the request under a new id and publishes the copy, so readers
// holding the old map never see it change. All placeholder keys of one event map to the same id:
// if a request had several records for one event, only the one with the largest key is kept.
uint64_t safeSubscriptionMap::subscribe(const subscriptionMap& request) {
  std::lock_guard lock(mu);
  // Pre-increment, so the first id is 1 and 0 is never handed out.
  const uint64_t id = ++nextSubscriptionID;
  auto next = std::make_shared<subscriptionMap>();
  if (auto cur = load()) *next = *cur;
  for (const auto& [eventID, records] : request) {
    auto& inner = (*next)[eventID];
    for (const auto& [placeholder, rec] : records) inner[id] = rec;
  }
  publish(std::move(next));
  return id;
}

// The returned pointer keeps its map alive for the caller even after a later publish replaces it.
std::shared_ptr<const subscriptionMap> safeSubscriptionMap::load() const {
  std::lock_guard lock(activeMu);
  return active;
}

// After the swap, the old map sits in next and is freed when next goes out of scope, after
// activeMu has been released but while the caller still holds mu.
void safeSubscriptionMap::publish(std::shared_ptr<const subscriptionMap> next) {
  std::lock_guard lock(activeMu);
  active.swap(next);
}

// Rebuilds the map without any record of id. An event left with no records is dropped from the map
// and its id is reported to callback. unregister hooks and callback run only after the writer lock
// is released, so they may take other locks or subscribe again.
void safeSubscriptionMap::unsubscribe(uint64_t id, const std::function<void(uint64_t)>& callback) {
  std::vector<std::pair<uint64_t, subscription>> collected;
  std::vector<uint64_t> emptied;
  {
    std::lock_guard lock(mu);
    auto cur = load();
    // Before the first subscribe there is nothing to remove, and neither hooks nor callback run.
    if (cur == nullptr) return;
    auto next = std::make_shared<subscriptionMap>();
    for (const auto& [eventID, records] : *cur) {
      std::map<uint64_t, subscription> kept;
      for (const auto& [sid, rec] : records) {
        if (sid != id) {
          kept.emplace(sid, rec);
        } else if (rec.unregister) {
          collected.emplace_back(eventID, rec);
        }
      }
      // An event is kept only while another subscription still has a record for it, so deliver
      // finds no entry for an event nobody wants.
      if (kept.empty()) {
        emptied.push_back(eventID);
      } else {
        next->emplace(eventID, std::move(kept));
      }
    }
    publish(std::move(next));
  }
  for (const auto& [eventID, rec] : collected) rec.unregister(eventID, rec);
  if (callback) {
    for (uint64_t eventID : emptied) callback(eventID);
  }
}

// First prunes tasks whose bodies have returned, then starts the new one. The finished vector is
// declared before the lock, so its tasks are destroyed after mu is released.
void subscriptionTasks::Go(const char* name, std::shared_ptr<stream::Chan> ctrl, std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<task> finished;  // joined outside the lock
  std::lock_guard lock(mu);
  // stable_partition keeps running tasks at the front in their original order; tasks that are done
  // move to the back.
  const auto ended = std::stable_partition(tasks.begin(), tasks.end(), [](const task& t) { return !t.done->load(); });
  std::move(ended, tasks.end(), std::back_inserter(finished));
  tasks.erase(ended, tasks.end());
  tasks.push_back({std::move(ctrl), done, deep::runtime::Go(name, [body = std::move(body), done] {
                     deep::runtime::ShortTimeSlices();  // a source waits for the stages it feeds
                     body();
                     // Set only after body returns, so a task is pruned only once its work has
                     // ended.
                     done->store(true);
                   })});
}

// Neither waits nor removes anything; each task ends by itself once its body sees its queue
// closed.
void subscriptionTasks::Close() {
  std::lock_guard lock(mu);
  for (task& t : tasks) t.ctrl->Close();
}

// Takes the list under the lock, then closes and joins without holding mu. A Go call made during
// this adds to the new empty list, which this call does not wait for.
void subscriptionTasks::CloseAndWait() {
  std::vector<task> all;
  {
    std::lock_guard lock(mu);
    all.swap(tasks);
  }
  // Every queue is closed before any join, so the tasks wind down in parallel rather than one
  // after another.
  for (task& t : all) t.ctrl->Close();
  for (task& t : all) t.thread.join();
}

namespace {

// The task cache follows forks, execs and exits through the sched tracepoints, and credential
// changes through the exits of the set*id system calls, so that a cached task never carries
// facts of an earlier task with its id, from before its exec or from before a set*id call.
void trackTasks(Sensor& s) {
  // Holds a plain function pointer; the captureless lambdas below convert to it.
  struct tracker {
    const char* name;
    void (*fn)(procTaskCache&, const perf::TraceEventSampleData&);
  };
  static constexpr auto credsChanged = [](procTaskCache& c, const perf::TraceEventSampleData& d) {
    // Only an int32 common_pid is used; a missing field or one of another type is ignored.
    if (auto it = d.find("common_pid"); it != d.end()) {
      if (const auto* pid = std::get_if<int32_t>(&it->second)) c.TaskCredsChanged(*pid);
    }
  };
  static const tracker trackers[] = {
      {"syscalls/sys_exit_setuid", credsChanged},
      {"syscalls/sys_exit_setgid", credsChanged},
      {"syscalls/sys_exit_setreuid", credsChanged},
      {"syscalls/sys_exit_setregid", credsChanged},
      {"syscalls/sys_exit_setresuid", credsChanged},
      {"syscalls/sys_exit_setresgid", credsChanged},
      {"syscalls/sys_exit_setfsuid", credsChanged},
      {"syscalls/sys_exit_setfsgid", credsChanged},
      {"sched/sched_process_fork",
       [](procTaskCache& c, const perf::TraceEventSampleData& d) {
         if (auto it = d.find("child_pid"); it != d.end()) {
           if (const auto* pid = std::get_if<int32_t>(&it->second)) c.TaskForked(*pid);
         }
       }},
      {"sched/sched_process_exec",
       [](procTaskCache& c, const perf::TraceEventSampleData& d) {
         // Both ids are marked, so the entry is refreshed under whichever id the cache holds; when
         // they are equal, TaskExeced runs twice.
         for (const char* field : {"pid", "old_pid"}) {
           if (auto it = d.find(field); it != d.end()) {
             if (const auto* pid = std::get_if<int32_t>(&it->second)) c.TaskExeced(*pid);
           }
         }
       }},
      {"sched/sched_process_exit",
       [](procTaskCache& c, const perf::TraceEventSampleData& d) {
         if (auto it = d.find("pid"); it != d.end()) {
           if (const auto* pid = std::get_if<int32_t>(&it->second)) c.TaskExited(*pid);
         }
       }},
  };
  // A tracepoint that can't be registered only logs a warning; the remaining trackers are still
  // registered and enabled.
  for (const tracker& t : trackers) {
    auto [id, err] = s.Monitor->RegisterTracepoint(
        t.name, [&s, fn = t.fn](const perf::SampleRecord&, const perf::TraceEventSampleData& d) {
          fn(*s.procTasks, d);
          return std::pair<std::any, deep::runtime::Error>();
        });
    if (err) {
      log::Warning(Sprintf("Couldn't track tasks with %s: %s", t.name, err.Text().c_str()));
      continue;
    }
    s.Monitor->Enable(id);
  }
}

// The value of a sample field as a filter sees it: by its declared type.
expression::HostValue hostValue(const perf::TraceValue& v, int32_t type) {
  // Arrays become an empty HostValue. Strings are kept as they are. A scalar declared BOOL becomes
  // a truth value, so 2 becomes true, and any other scalar keeps its own type.
  return std::visit(
      [type](const auto& x) -> expression::HostValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::vector<perf::TraceScalar>>) {
          return {};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else {
          if (type == api::BOOL) return x != 0;
          return x;
        }
      },
      v);
}

// What "Sending" tells of an event: never its command line or credentials, which can carry
// secrets.
std::string describe(const api::TelemetryEvent& e) {
  // event_case is the field number of the oneof member that is set. With none set, no field is
  // found and the name is empty.
  const auto* field = e.GetDescriptor()->FindFieldByNumber(e.event_case());
  return Sprintf("{id:%s event:%s process_pid:%d}", e.id().c_str(), field != nullptr ? field->name().c_str() : "",
                 e.process_pid());
}

}  // namespace

// Uses the host's procfs when one is found and the default otherwise. procTasks is taken before
// the unique_ptr moves into ProcessCache, which then owns the cache. trackTasks runs last because
// its handlers dereference procTasks.
void Sensor::makeCaches() {
  auto taskCache = std::make_unique<procTaskCache>(sys::HostProcFS().value_or(sys::ProcFS()),
                                                   static_cast<size_t>(config::Sensor.ProcessInfoCacheSize));
  procTasks = taskCache.get();
  ContainerCache = std::make_unique<sensor::ContainerCache>(
      *Monitor, [this](const std::string& id) { return NewEventFromContainer(id); });
  ProcessCache.cache = std::move(taskCache);
  ProcessCache.containers = ContainerCache.get();
  trackTasks(*this);
}

// Builds the filter's field maps at most once per sample and only if some record has a filter. A
// filter error or a false result skips only that record.
void Sensor::deliver(uint64_t eventID, const perf::EventMonitorSample& sample) {
  const auto* event = std::any_cast<Event>(&sample.DecodedSample);
  // Samples decoded to something other than a non-null Event are not delivered.
  if (event == nullptr || *event == nullptr) return;
  const auto active = eventMap.load();
  if (active == nullptr) return;
  auto it = active->find(eventID);
  if (it == active->end()) return;
  // The field maps of a filter, made once for all records that need them.
  std::optional<std::pair<expression::FieldTypeMap, expression::FieldValueMap>> fields;
  for (const auto& [id, rec] : it->second) {
    if (rec.data == nullptr) continue;
    if (rec.filter != nullptr) {
      if (!fields) {
        fields.emplace();
        for (const auto& [name, v] : sample.DecodedData) {
          // Type 0 is used when the sample has no field table or no entry for the name.
          int32_t type = 0;
          if (sample.Fields != nullptr) {
            if (auto t = sample.Fields->find(name); t != sample.Fields->end()) type = t->second;
          }
          fields->first.Set(name, type);
          fields->second.Set(name, hostValue(v, type));
        }
      }
      const expression::EvalResult r = rec.filter->Evaluate(fields->first, fields->second);
      if (r.err) {
        log::Verbose(log::kSetup, Sprintf("Expression evaluation error: %s", r.err.Text().c_str()));
        continue;
      }
      if (!r.value.Truth()) continue;
    }
    if (log::V(log::kPerEvent)) log::Verbose(log::kPerEvent, "Sending " + describe(**event));
    // Gives up once the subscription is closed, so a closing never waits on a full queue.
    (void)rec.data->Send(std::any(*event), rec.ctrl.get());
  }
}

// Registers every source of the filter in one event group, collecting records into request. If any
// registration is refused, every record's unregister hook runs and the group is dropped. A request
// with no records gives a null stream and no error, which NewSubscription handles by adding
// nothing.
std::pair<stream::StreamPtr, Error> Sensor::createPerfEventStream(api::Subscription& sub) {
  subscriptionMap request;
  // The group name is made unique per request from the subscription's address.
  auto [group, gerr] = Monitor->RegisterEventGroup(Sprintf("Subscription %p", static_cast<void*>(&sub)));
  if (gerr) return {nullptr, gerr};
  api::EventFilter* f = sub.mutable_event_filter();
  registration reg{group, Error()};
  registerContainerEvents(*this, request, f->container_events());
  registerFileEvents(*this, reg, request, *f->mutable_file_events());
  registerKernelEvents(*this, reg, request, f->kernel_events());
  registerNetworkEvents(*this, reg, request, f->network_events());
  registerProcessEvents(*this, reg, request, *f->mutable_process_events());
  registerSyscallEvents(*this, reg, request, *f->mutable_syscall_events());
  if (reg.refused) {
    forEach(request, [](uint64_t eventID, uint64_t, subscription& rec) {
      if (rec.unregister) rec.unregister(eventID, rec);
    });
    (void)Monitor->UnregisterEventGroup(group);
    return {nullptr, reg.refused};
  }
  if (request.empty()) {
    // Its per-CPU ring buffers would stay behind otherwise.
    (void)Monitor->UnregisterEventGroup(group);
    return {nullptr, Error()};
  }
  // All records share one bounded data queue and one unbuffered control queue.
  auto data = std::make_shared<stream::Chan>(stream::DataCapacity());
  auto ctrl = std::make_shared<stream::Chan>(0);
  forEach(request, [&](uint64_t, uint64_t, subscription& rec) {
    rec.data = data;
    rec.ctrl = ctrl;
  });
  // Published before the group is enabled, so the first samples already find their records.
  const uint64_t id = eventMap.subscribe(request);
  log::Verbose(log::kPerEvent, Sprintf("Subscription %llu registered", static_cast<unsigned long long>(id)));
  tasks.Go("subscription", ctrl, [this, id, group, ctrl, data] {
    // Anything sent on the control queue is discarded; the loop ends only when Recv returns false.
    while (ctrl->Recv()) {
    }
    log::Verbose(log::kPerEvent,
                 Sprintf("Subscription %llu control channel closed", static_cast<unsigned long long>(id)));
    (void)Monitor->UnregisterEventGroup(group);
    // No callback is passed, so events left with no records are not reported.
    eventMap.unsubscribe(id, nullptr);
    // Closed last, after no record points at it any more, so readers of the stream see its end.
    data->Close();
  });
  (void)Monitor->EnableGroup(group);
  return {std::make_shared<stream::Stream>(ctrl, data), Error()};
}

// Throttle comes before limit, so the limit counts only events that got through the throttle.
stream::StreamPtr Sensor::applyModifiers(stream::StreamPtr s, const api::ThrottleModifier* throttle,
                                         const api::LimitModifier* limit) {
  if (throttle != nullptr) s = stream::Throttle(s, throttle->interval(), throttle->interval_type());
  if (limit != nullptr) s = stream::Limit(s, limit->limit());
  return s;
}

// Returns an error before the caches are built or anything is registered when a generator argument
// is out of range. Kernel-backed sources are created only if one of their lists is non-empty. The
// joiner is switched off while sources are added and on again only once the whole pipeline is
// built. Metrics count only subscriptions that succeeded.
std::pair<stream::StreamPtr, Error> Sensor::NewSubscription(api::Subscription& sub) {
  if (log::V(log::kSetup)) log::Verbose(log::kSetup, "Subscribing to " + sub.ShortDebugString());
  // Sources with undefined arguments are refused before anything starts.
  for (const api::ChargenEventFilter& c : sub.event_filter().chargen_events()) {
    // A length of 0 or above kMaxChargenLength is refused.
    if (c.length() == 0 || c.length() > kMaxChargenLength) {
      return {nullptr, Error::New(Sprintf("chargen length must be from 1 to %llu; got %llu",
                                          static_cast<unsigned long long>(kMaxChargenLength),
                                          static_cast<unsigned long long>(c.length())))};
    }
  }
  for (const api::TickerEventFilter& t : sub.event_filter().ticker_events()) {
    // Zero or negative intervals, and those above kMaxTickerInterval, are refused.
    if (t.interval() <= 0 || t.interval() > kMaxTickerInterval) {
      return {nullptr, Error::New(Sprintf("ticker interval must be from 1 to %lld nanoseconds; got %lld",
                                          static_cast<long long>(kMaxTickerInterval),
                                          static_cast<long long>(t.interval())))};
    }
  }
  std::call_once(cachesOnce_, [this] { makeCaches(); });

  auto [out, joiner] = stream::NewJoiner();
  joiner.Off();
  const api::EventFilter& f = sub.event_filter();
  if (f.container_events_size() + f.file_events_size() + f.kernel_events_size() + f.network_events_size() +
          f.process_events_size() + f.syscall_events_size() >
      0) {
    auto [kernel, err] = createPerfEventStream(sub);
    if (err) {
      // The joiner is closed on the error path, so no half-built pipeline stays behind.
      joiner.Close();
      return {nullptr, err};
    }
    if (kernel != nullptr) joiner.Add(kernel);
  }
  for (const api::ChargenEventFilter& c : f.chargen_events()) joiner.Add(newChargenSource(*this, c));
  for (const api::TickerEventFilter& t : f.ticker_events()) joiner.Add(newTickerSource(*this, t));
  stream::StreamPtr s = out;
  if (sub.has_container_filter()) {
    auto filter = std::make_shared<containerFilter>(sub.container_filter());
    // One filter object is shared by both stages, so DoFunc sees exactly the events that
    // FilterFunc let through.
    s = stream::Filter(s, [filter](const std::any& v) { return filter->FilterFunc(v); });
    s = stream::Do(s, [filter](const std::any& v) { filter->DoFunc(v); });
  }
  if (sub.has_modifier()) {
    const api::Modifier& mod = sub.modifier();
    s = applyModifiers(s, mod.has_throttle() ? &mod.throttle() : nullptr, mod.has_limit() ? &mod.limit() : nullptr);
  }
  Metrics.Subscriptions.fetch_add(1);
  joiner.On();
  return {s, Error()};
}

}  // namespace qrvtrace::sensor
