/*
 * Turns user-mode page faults on kernel addresses, taken from the page_fault_user tracepoint, into
 * at most one side-channel report per thread group per window. Run checks that the mount table
 * parses, creates an event monitor, registers the tracepoint with a kernel filter on the address,
 * then starts a task that runs the monitor. Each sample is decoded by onPageFaultUser into a
 * userPageFault; handleSample maps it to a thread group with findTgid, counts it in a faultTable
 * via updateFaultState and reports when the count reaches exactly ten. The table is used only from
 * the monitor's Run callback on that task.
 */
#include "unix/sidechannel/meltdown/meltdown.h"

#include <string>
#include <vector>

#include "config/config.h"
#include "pkg/sys/proc/proc.h"
#include "runtime/log.h"
#include "runtime/strconv.h"
#include "runtime/strings.h"
#include "runtime/task.h"
#include "runtime/text.h"
#include "unix/sidechannel/report.h"
#include "unix/procfs/process/process.h"

namespace deep::meltdown {

namespace perf = qrvtrace::sys::perf;
using runtime::Error;
using runtime::Sprintf;

namespace {

// A line longer than this ends the mount check without an error.
constexpr size_t kMaxLine = 64 * 1024;
// Reports fire on equality only, so the eleventh and later faults in the same window send nothing.
constexpr uint32_t kReportCount = 10;

bool isNumber(std::string_view s) {
  int64_t v;
  // ParseInt returns an error on failure, so this is true only for a base-10 value that fits 64
  // bits; an empty string fails.
  return !runtime::ParseInt(s, 10, 64, v);
}

Error lineError(const char* what, const std::string& text) {
  return Error::New(Sprintf("Couldn't parse %s %s", what, text.c_str()));
}

// The field `name` when it has the type T.
template <class T>
const T* field(const perf::TraceEventSampleData& fields, const char* name) {
  auto it = fields.find(name);
  // A missing field and a field of another type both give nullptr, so callers report them alike.
  return it == fields.end() ? nullptr : std::get_if<T>(&it->second);
}

}  // namespace

Error checkMounts(std::string_view mountinfo) {
  while (!mountinfo.empty()) {
    const size_t end = mountinfo.find('\n');
    const std::string_view line = mountinfo.substr(0, end);
    // The line reader gives up on a line it cannot hold: what came before it was good.
    if (line.size() > kMaxLine) return Error();
    // Without a newline the rest is the last line and is consumed whole.
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    // Splitting at single blanks turns a doubled blank into an empty field, e.g. "24  22 ..."
    // fails as parentID.
    const std::vector<std::string> f = runtime::Split(line, ' ');
    if (!isNumber(f[0])) return lineError("mountID", f[0]);
    const std::string parent = f.size() > 1 ? f[1] : "";
    if (!isNumber(parent)) return lineError("parentID", parent);
    // Without a colon the whole field is the major and the minor is empty, e.g. "05" fails as
    // minor.
    const std::vector<std::string> dev = runtime::Split(f.size() > 2 ? f[2] : "", ':');
    if (!isNumber(dev[0])) return lineError("major", dev[0]);
    const std::string minor = dev.size() > 1 ? dev[1] : "";
    if (!isNumber(minor)) return lineError("minor", minor);
  }
  return Error();
}

std::pair<std::any, Error> onPageFaultUser(const perf::SampleRecord&, const perf::TraceEventSampleData& fields) {
  // Fields are checked in the order pid, address, ip, error code; the first missing or wrongly
  // typed one names the error.
  const int32_t* pid = field<int32_t>(fields, "common_pid");
  if (pid == nullptr) return {std::any(), Error::New("common_pid not found")};
  const uint64_t* address = field<uint64_t>(fields, "address");
  if (address == nullptr) return {std::any(), Error::New("address not found")};
  const uint64_t* ip = field<uint64_t>(fields, "ip");
  if (ip == nullptr) return {std::any(), Error::New("ip not found")};
  const uint64_t* errorCode = field<uint64_t>(fields, "error_code");
  if (errorCode == nullptr) return {std::any(), Error::New("error_code not found")};
  // pid is the faulting task's id, which may be a thread's rather than the process's.
  return {userPageFault{static_cast<uint32_t>(*pid), *ip, *address, *errorCode}, Error()};
}

uint32_t findTgid(uint32_t pid) {
  SensorProto::ProcessInfo info;
  const std::string dir = config::Current.Platform.ProcPath + "/" + std::to_string(pid);
  // A failed read, or a status without a Tgid, falls back to the pid, so the fault counts under
  // that id.
  if (process::ScanTgid(dir, info) || !info.has_thread_group_id()) return pid;
  return info.thread_group_id();
}

uint32_t updateFaultState(uint32_t tgid, faultTable& table, runtime::Clock::time_point now) {
  // Sweeps at most once per timeThreshold, dropping groups whose window started more than 60 s
  // before now, so the table holds only recent faulters.
  if (now - table.lastSweep > timeThreshold) {
    std::erase_if(table.byTgid, [&](const auto& e) { return now - e.second.time > timeThreshold; });
    table.lastSweep = now;
  }
  // try_emplace adds a zero entry only for a new group; the else branch then sets it to a count of
  // 1.
  auto [it, absent] = table.byTgid.try_emplace(tgid, faultState{0, now});
  faultState& st = it->second;
  // The window is inclusive: started at t0, a fault at t0+60s counts on, while one at t0+60s+1ns
  // starts a new window at 1.
  if (!absent && now - st.time <= timeThreshold) {
    ++st.count;
  } else {
    st = faultState{1, now};
  }
  return st.count;
}

void handleSample(const perf::EventMonitorSample& sample, PIChan& out, faultTable& table, std::stop_token stop) {
  // Samples whose decoding failed are dropped without a log line.
  if (sample.Err) return;
  const userPageFault* fault = std::any_cast<userPageFault>(&sample.DecodedSample);
  if (fault == nullptr) {
    runtime::log::Print(": sample.DecodedSample error");
    return;
  }
  // Addresses below kernelAddressStart are ignored here too, e.g. 0xfffeffffffffffff.
  if (fault->address < kernelAddressStart) return;
  const uint32_t tgid = findTgid(fault->pid);
  const uint32_t count = updateFaultState(tgid, table, runtime::Clock::now());
  if (count != kReportCount) return;
  runtime::log::Print(Sprintf("pid %u kernel address page faults = %u", fault->pid, count));
  (void)out.Send(sidechannel::Report(tgid, SensorProto::SideChannel::MELTDOWN), stop);  // fails only when stopping
}

runtime::Task Run(runtime::Context ctx, std::shared_ptr<PIChan> logPIs) {
  // Each setup failure below logs and returns an empty task, leaving the detector off.
  auto [mountinfo, rerr] = qrvtrace::sys::proc::ReadFile("self/mountinfo");
  if (rerr) {
    runtime::log::Print("Couldn't read self/mountinfo from proc");
    return {};
  }
  if (Error err = checkMounts(mountinfo)) {
    runtime::log::Print(err.Text());
    return {};
  }
  auto [monitor, merr] = perf::NewEventMonitor();
  if (merr) {
    runtime::log::Print(merr.Text());
    return {};
  }
  // The filter's bound equals kernelAddressStart, so only kernel-address faults are delivered.
  auto [id, terr] = monitor->RegisterTracepoint("exceptions/page_fault_user", onPageFaultUser,
                                                {perf::WithFilter("address > 0xffff000000000000")});
  if (terr) {
    runtime::log::Print(terr.Text());
    return {};  // the monitor is closed with its last reference
  }
  return runtime::Go("meltdown", [ctx, m = std::shared_ptr<perf::EventMonitor>(std::move(monitor)),
                                   out = std::move(logPIs)] {
    // Closing stops the run, also one that has not started yet.
    runtime::Task closer = runtime::Go("meltdown-close", [ctx, m] {
      // The closer waits for ctx in a task of its own because m->Run below occupies this task
      // until the monitor is closed.
      ctx.Wait();
      (void)m->Close();  // always succeeds
    });
    // The table is local to this task and used only by the Run callback, so it needs no lock.
    faultTable table;
    (void)m->Run([&](uint64_t, perf::EventMonitorSample s) { handleSample(s, *out, table, ctx.Token()); });
  });
}

}  // namespace deep::meltdown
