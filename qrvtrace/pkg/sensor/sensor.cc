/*
 * Creates the process-wide sensor and manages the life of its event monitor. NewSensor gives it a
 * random id and a boot time. Start builds the monitor from the configured cgroup names, runs it on
 * its own task and enables every event, and Stop undoes this in order. The run task hands each
 * sample to deliver; when Run fails, it closes the subscription tasks and keeps the error for Stop
 * to return.
 */
#include "pkg/sensor/sensor.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>
#include <tuple>
#include <utility>

#include "pkg/config/config.h"
#include "pkg/log/log.h"
#include "pkg/sys/sys.h"
#include "runtime/strings.h"

namespace qrvtrace::sensor {

using deep::runtime::Sprintf;
namespace perf = sys::perf;

namespace {

std::string randomID() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    // Loops on short reads and retries on EINTR; any other failure is fatal, so the id never comes
    // from fewer than 32 random bytes.
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Fatal(Sprintf("Couldn't read random bytes: %s", Error::FromErrno(errno).Text().c_str()));
    }
    got += static_cast<size_t>(n);
  }
  std::string id;
  id.reserve(64);
  // Each byte becomes two lower-case hex digits, giving 64 characters.
  for (unsigned char b : bytes) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    id += hex;
  }
  return id;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    // Comma-separated without spaces, e.g. {"a","b"} gives "a,b".
    if (!out.empty()) out += ",";
    out += n;
  }
  return out;
}

}  // namespace

std::pair<std::unique_ptr<Sensor>, Error> NewSensor() {
  std::unique_ptr<Sensor> s(new Sensor());
  s->ID = randomID();
  s->bootMonotimeNanos = sys::CurrentMonotonicRaw();
  return {std::move(s), Error()};
}

// A second Stop finds no monitor and returns no error, so destroying a stopped sensor only repeats
// the task close and any pending unmount.
Sensor::~Sensor() { (void)Stop(); }  // a run that failed was logged when it ended

monitorGroups buildMonitorGroups(const std::vector<std::string>& names, const std::string& perfEventDir) {
  monitorGroups g;
  bool systemWide = false;
  for (const std::string& name : names) {
    if (name.empty() || name == "/") {
      systemWide = true;
    } else if (std::find(g.cgroups.begin(), g.cgroups.end(), name) == g.cgroups.end()) {
      g.cgroups.push_back(name);
    }
  }
  // Cgroups alone are returned only when no name meant the whole system, a hierarchy is mounted
  // and some cgroup remains; otherwise pid -1 (every process) is added and any cgroups are kept,
  // so {"/","a"} gives cgroups {"a"} with pids {-1}.
  if (!systemWide && !perfEventDir.empty() && !g.cgroups.empty()) return g;
  log::Verbose(log::kSetup, "Creating new system-wide event monitor");
  g.pids = {-1};
  return g;
}

Error Sensor::createEventMonitor() {
  std::vector<perf::EventMonitorOption> opts;
  if (!traceFSMountPoint.empty()) opts.push_back(perf::WithTracingDir(traceFSMountPoint));
  const monitorGroups g = buildMonitorGroups(config::Sensor.CgroupName, sys::PerfEventDir());
  if (g.cgroups.empty() && g.pids.empty()) log::Fatal("Can't create event monitor with no cgroups or pids");
  if (!g.cgroups.empty()) {
    // The hierarchy the sensor mounted wins over the system's; with neither, the cgroups are left
    // out of the options.
    const std::string dir = perfEventMountPoint.empty() ? sys::PerfEventDir() : perfEventMountPoint;
    if (!dir.empty()) {
      log::Verbose(log::kSetup, "Creating new perf event monitor on cgroups " + joinNames(g.cgroups));
      opts.push_back(perf::WithPerfEventDir(dir));
      opts.push_back(perf::WithCgroups(g.cgroups));
    }
  }
  if (!g.pids.empty()) {
    log::Verbose(log::kSetup, "Creating new system-wide event monitor");
    opts.push_back(perf::WithPids(g.pids));
  }
  // NewEventMonitor takes a fixed list: one option applies the collected ones.
  auto apply = [&opts](perf::eventMonitorOptions& o) {
    for (const auto& opt : opts) opt(o);
  };
  auto [m, err] = perf::NewEventMonitor({apply});
  // Retried once with default options whenever cgroups were among the targets, since pids here are
  // only ever empty or {-1}; the retry also drops the tracing directory option.
  if (err && !g.cgroups.empty() && (g.pids.empty() || g.pids == std::vector<int>{-1})) {
    log::Warning(Sprintf("Couldn't create perf event monitor on cgroups %s: %s", joinNames(g.cgroups).c_str(),
                         err.Text().c_str()));
    log::Verbose(log::kSetup, "Creating new system-wide event monitor");
    std::tie(m, err) = perf::NewEventMonitor();
  }
  if (err) {
    log::Verbose(log::kSetup, "Couldn't create event monitor: " + err.Text());
    return err;
  }
  Monitor = std::move(m);
  runEnded_ = std::make_shared<std::atomic<bool>>(false);
  runTask_ = deep::runtime::Go("sensor-monitor", [this, m = Monitor.get(), ended = runEnded_] {
    runErr_ = m->Run([this](uint64_t id, perf::EventMonitorSample s) { dispatchSample(id, std::move(s)); });
    if (runErr_) {
      // Not the end of the process from here: every subscription ends, so its reader sees it,
      // and Stop reports the error.
      log::Warning("The event monitor stopped: " + runErr_.Text());
      tasks.Close();
    }
    log::Verbose(log::kPerEvent, "EventMonitor.Run returned; sensor monitor task ends");
    ended->store(true);
  });
  // Once Start returns the monitor runs, so a Close issued right after it cannot come before
  // Run and make it fail.
  while (!Monitor->IsRunning() && !runEnded_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The wait above ends when the monitor reports running or Run has returned; in the second case
  // the task is joined and Run's result becomes this call's.
  if (!runEnded_->load()) return Error();
  runTask_.join();
  return runErr_;
}

Error Sensor::Start() {
  if (Error err = createEventMonitor()) {
    (void)Stop();  // reports the same error
    return err;
  }
  Monitor->EnableAll();
  return Error();
}

Error Sensor::Stop() {
  // The subscription tasks unregister their groups from the monitor, so they end first.
  tasks.CloseAndWait();
  Error err;
  if (Monitor) {
    log::Verbose(log::kPerEvent, "Stopping sensor-global EventMonitor");
    (void)Monitor->Close();  // always succeeds
    if (runTask_.joinable()) runTask_.join();
    Monitor.reset();
    // Taking the error leaves runErr_ empty, so a second Stop returns none.
    err = std::exchange(runErr_, Error());
    log::Verbose(log::kPerEvent, "Sensor-global EventMonitor stopped");
  }
  // Unmounting happens even without a monitor, as after a failed Start.
  if (!traceFSMountPoint.empty()) unmountTraceFS();
  if (!perfEventMountPoint.empty()) unmountPerfEventCgroupFS();
  return err;
}

namespace {

// The mount point stays recorded when it cannot be unmounted.
void unmountTempFS(std::string& mountPoint, const char* fsType) {
  // A mount point that failed to unmount stays nonempty, so the next Stop tries it again.
  if (Error err = sys::UnmountTempFS(mountPoint, fsType)) {
    log::Verbose(log::kPerEvent, Sprintf("Could not unmount %s: %s", mountPoint.c_str(), err.Text().c_str()));
    return;
  }
  mountPoint.clear();
}

}  // namespace

void Sensor::unmountTraceFS() { unmountTempFS(traceFSMountPoint, "tracefs"); }
void Sensor::unmountPerfEventCgroupFS() { unmountTempFS(perfEventMountPoint, "cgroup"); }

void Sensor::dispatchSample(uint64_t eventID, perf::EventMonitorSample sample) {
  // A sample that carries an error is logged but still delivered.
  if (sample.Err) log::Warning(sample.Err.Text());
  deliver(eventID, sample);
}

}  // namespace qrvtrace::sensor
