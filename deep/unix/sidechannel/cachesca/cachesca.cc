#include "unix/sidechannel/cachesca/cachesca.h"

#include <unistd.h>

#include "runtime/log.h"
#include "runtime/strings.h"
#include "unix/sidechannel/report.h"

namespace deep::cachesca {

namespace perf = qrvtrace::sys::perf;
using runtime::Error;
using runtime::Sprintf;

namespace {

// More than 98 % of the interval's reads missed: the float nearest to 0.98, compared in float.
constexpr float kMissRatio = 0.98f;

std::unique_ptr<qrvtrace::sensor::Sensor> newSensor() {
  auto [s, err] = qrvtrace::sensor::NewSensor();
  if (err) {
    runtime::log::Print(Sprintf("Could not create sensor: %s\n", err.Text().c_str()));
    return nullptr;
  }
  if (Error serr = s->Start()) {
    runtime::log::Print(Sprintf("Could not start sensor: %s\n", serr.Text().c_str()));
    return nullptr;
  }
  return std::move(s);
}

}  // namespace

perf::EventAttr counterAttr() {
  perf::EventAttr attr;
  attr.SamplePeriod = 40000;
  attr.SampleType = perf::PERF_SAMPLE_TID | perf::PERF_SAMPLE_CPU;
  return attr;
}

counterTracker::counterTracker(qrvtrace::sensor::Sensor& sensor, size_t ncpu, std::shared_ptr<PIChan> out,
                               std::stop_token stop)
    : counters(ncpu), sensor_(sensor), out_(std::move(out)), stop_(std::move(stop)) {}

counterTracker::~counterTracker() { joinClose(); }

void counterTracker::joinClose() {
  if (closer_.joinable()) closer_.join();
}

std::pair<std::any, Error> counterTracker::decodeConfigLLCLoads(const perf::SampleRecord& record,
                                                                const std::map<uint64_t, uint64_t>& byConfig) {
  if (closed_) return {};
  // The kernel's CPU number indexes the table; one beyond it is not trusted.
  if (record.CPU >= counters.size()) {
    runtime::log::Print(Sprintf("cache sample from unknown CPU %u ignored", record.CPU));
    return {};
  }
  eventCounters& c = counters[record.CPU];
  const eventCounters old = c;
  auto value = [&](uint64_t config) {
    auto it = byConfig.find(config);
    return it == byConfig.end() ? uint64_t(0) : it->second;
  };
  c.LLCLoads = value(configLLCLoads);
  c.LLCLoadMisses = value(configLLCLoadMisses);
  alarm(record, c.LLCLoads - old.LLCLoads, c.LLCLoadMisses - old.LLCLoadMisses);
  return {};
}

void counterTracker::alarm(const perf::SampleRecord& record, uint64_t accessDelta, uint64_t missDelta) {
  if (accessDelta == 0) {
    ++LLCLoadZero;
    runtime::log::Print("error: LLCLoads = 0");
    if (LLCLoadZero == closeAfterZeroSamples) {
      closed_ = true;
      // Close waits for the dispatch task this runs on: it runs on a task of its own.
      closer_ = runtime::Go("cachesca-close", [m = sensor_.Monitor.get()] { (void)m->Close(); });  // always succeeds
    }
    return;
  }
  const float ratio = static_cast<float>(missDelta) / static_cast<float>(accessDelta);
  if (ratio <= kMissRatio || ratio > 1.0f) return;
  runtime::log::Print(Sprintf("LLCLoadMissRate=%s, pid=%u, tid=%u, cpu=%u\n", runtime::FormatFloat32(ratio).c_str(),
                              record.Pid, record.Tid, record.CPU));
  // Fails once the worker shuts down, so a full channel cannot hold up the monitor's close.
  (void)out_->Send(sidechannel::Report(record.Pid, SensorProto::SideChannel::CACHE_ATTACK), stop_);
}

runtime::Task Run(runtime::Context ctx, std::shared_ptr<PIChan> logPIs) {
  return runtime::Go("cachesca", [ctx = std::move(ctx), out = std::move(logPIs)] {
    std::unique_ptr<qrvtrace::sensor::Sensor> s = newSensor();
    if (!s) return;
    const long ncpu = ::sysconf(_SC_NPROCESSORS_CONF);
    counterTracker tracker(*s, static_cast<size_t>(ncpu > 0 ? ncpu : 1), out, ctx.Token());
    auto [groupID, err] = s->Monitor->RegisterHardwareCacheEventGroup(
        {configLLCLoads, configLLCLoadMisses},
        [&tracker](const perf::SampleRecord& r, const std::map<uint64_t, uint64_t>& counters, uint64_t, uint64_t) {
          return tracker.decodeConfigLLCLoads(r, counters);
        },
        {perf::WithEventAttr(counterAttr())});
    if (err) {
      runtime::log::Print(Sprintf("Cache side channel detector could not register for PMU: %s", err.Text().c_str()));
      return;  // the sensor stops with its last reference
    }
    (void)s->Monitor->EnableGroup(groupID);  // the group was just made
    ctx.Wait();
    (void)s->Monitor->Close();  // always succeeds; a monitor closed by the empty-sample rule stays closed
    tracker.joinClose();
  });
}

}  // namespace deep::cachesca
