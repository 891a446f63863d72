/*
 * Keeps a tree of the host's processes and writes it out. run owns a single Select loop over the
 * snapshot and forensics timers, the real-time and log channels, the prune ticker and config
 * changes, so every handler runs on the task that calls run. Snapshots merge scanned records into
 * the tree and end the processes a scan no longer sees. Real-time events create or update entries.
 * Log and side-channel reports feed the forensic evaluator, whose hits are gathered and exported
 * when the forensics timer fires. Ended processes leave the tree only after ProcPruneDelaySec.
 */
#include "processinfo/arbiter/arbiter.h"

#include <chrono>
#include <string_view>
#include <utility>

#include "config/config.h"
#include "config/dynamic/notify.h"
#include "processinfo/batch/batch.h"
#include "processinfo/scanopts/scanopts.h"
#include "runtime/log.h"
#include "runtime/strings.h"
#include "sensorstats/stats.h"
#include "unix/audit/audit.h"
#include "unix/sidechannel/cachesca/cachesca.h"
#include "unix/sidechannel/meltdown/meltdown.h"

namespace deep::arbiter {

using SensorProto::MachineInfo;
using SensorProto::ProcessInfo;
using namespace std::chrono_literals;

namespace {

// Number of records each input channel holds.
constexpr size_t kInputCapacity = 10000;
// The machine_info length prefix grows by up to this many bytes as records are added.
constexpr int64_t kLengthGrowth = 4;

uint64_t NowUsec() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// A tree key needs the PID and start time, and the key parts fill in the parent links of other
// records.
bool HasFullKey(const ProcessInfo& info) {
  return info.has_process_id() && info.has_start_time_usec() && info.has_key() && info.key().has_part1() &&
         info.key().has_part2();
}

// Field f of `to` made as it is in `from`: the same value, or absent.
#define DEEP_COPY_FIELD(to, from, f) \
  do {                                \
    if ((from).has_##f()) {           \
      (to).set_##f((from).f());       \
    } else {                          \
      (to).clear_##f();               \
    }                                 \
  } while (0)
// Works like DEEP_COPY_FIELD for a message field, copying the whole submessage.
#define DEEP_COPY_MESSAGE(to, from, f)     \
  do {                                     \
    if ((from).has_##f()) {                \
      *(to).mutable_##f() = (from).f();    \
    } else {                               \
      (to).clear_##f();                    \
    }                                      \
  } while (0)

// Compares only the base name of exec_path, along with the uid: "/usr/sbin/sshd" matches "sshd". A
// path without a slash is compared whole, as npos + 1 wraps to 0.
bool RunsAsRoot(const ProcessInfo& stored, std::string_view program) {
  std::string_view exe = stored.exec_path();
  return stored.has_uid() && stored.uid() == 0 && exe.substr(exe.find_last_of('/') + 1) == program;
}

// A side-channel detector's report: the kernel saw the faults, so unlike a log line it names a
// process that really ran, even one that ended before any reader saw it.
bool isSideChannelReport(const ProcessInfo& info) {
  // A record is not a report if it has a command string, has no events, or has any event of
  // another kind.
  if (info.has_command_string() || info.forensic_events_size() == 0) return false;
  for (const SensorProto::ForensicEvent& fe : info.forensic_events()) {
    if (fe.security_event() != SensorProto::SIDE_CHANNEL) return false;
  }
  return true;
}

// A known end time is kept; a missing one is filled with the current time and marked approximate.
void setEndTime(pi::Process& p) {
  if (!p.PI || p.PI->has_end_time_usec()) return;
  p.PI->set_exit_time_is_approximate(true);
  p.PI->set_end_time_usec(NowUsec());
}

}  // namespace

// Both input channels hold up to kInputCapacity records; ctx_ stays Background until run replaces
// it.
Arbiter::Arbiter(const SensorProto::FlowInfoFromSensor& tmpl, std::shared_ptr<IDS> ids, runtime::Writer& w,
                 cpulimit::Limiter& limiter)
    : realTimePIs(std::make_shared<PIChan>(kInputCapacity)),
      logPIs(std::make_shared<PIChan>(kInputCapacity)),
      ctx_(runtime::Context::Background()),
      template_(tmpl),
      w_(w),
      ids_(std::move(ids)),
      scanRunLoad_(limiter.NewLoad(config::Current.Platform.ProcScanCPUQuota)),
      usernameCache_(std::chrono::seconds(config::Current.Platform.UsernameCacheSec)),
      pruneTicker_(std::chrono::seconds(config::Current.ProcPruneIntervalSec)),
      eventLoad_(limiter.NewLoad(config::Current.Platform.ProcEventCPUQuota)) {
  // Marks machine_info present, so each copy of the template carries it and its tag counts in the
  // size used for the batch limit.
  template_.mutable_machine_info();
}

Arbiter::~Arbiter() = default;

void Arbiter::run(runtime::Context ctx) {
  // Set first, because platformRun starts the producers with ctx_.
  ctx_ = std::move(ctx);
  sanitizeConfig();
  platformRun();
  // The first snapshot fires at once; forensics starts at once only when it is enabled.
  snapshotTimer_.Reset(0s);
  if (config::LoadDynamic(config::Current.ProcForensicsIntervalSec) > 0) forensicsTimer_.Reset(0s);
  // Room for one pending change notice.
  auto changes = std::make_shared<dynamic::ChangeChan>(1);
  dynamic::Subscribe(changes);
  for (;;) {
    // The index follows this list. Each case acts only when Poll or TryRecv confirms, and any
    // other index ends the loop.
    const int i = runtime::Select(ctx_.Token(), {&snapshotTimer_, &forensicsTimer_, realTimePIs.get(),
                                                 logPIs.get(), &pruneTicker_, changes.get()});
    switch (i) {
      case 0:
        if (snapshotTimer_.Poll()) {
          sendOneSnapshot();
          // The interval is read again each time, so a changed value applies from the next wait.
          snapshotTimer_.Reset(std::chrono::seconds(config::LoadDynamic(config::Current.ProcSnapshotIntervalSec)));
        }
        break;
      case 1:
        if (forensicsTimer_.Poll()) {
          forensicsExport();
          forensicsTimer_.Reset(std::chrono::seconds(config::LoadDynamic(config::Current.ProcForensicsIntervalSec)));
        }
        break;
      case 2:
        if (auto info = realTimePIs->TryRecv()) handleRealTimePI(std::move(*info));
        break;
      case 3:
        if (auto info = logPIs->TryRecv()) handleLogPI(*info);
        break;
      case 4:
        if (pruneTicker_.Poll()) pruneExitedProcs();
        break;
      case 5:
        if (changes->TryRecv()) {
          // A change is validated before both timers restart from now.
          sanitizeConfig();
          resetTimers();
        }
        break;
      default:
        return;
    }
    if (ctx_.Done()) return;
  }
}

void Arbiter::sanitizeConfig() {
  const int64_t interval = config::LoadDynamic(config::Current.ProcSnapshotIntervalSec);
  // A zero or negative interval is replaced by the base default, in the dynamic config itself.
  if (interval <= 0) {
    runtime::log::Print(runtime::Sprintf("unsupported ProcSnapshotIntervalSec: %lld, resetting to default",
                                         static_cast<long long>(interval)));
    config::StoreDynamic(config::Current.ProcSnapshotIntervalSec, config::BaseDefaults.ProcSnapshotIntervalSec);
  }
}

void Arbiter::resetTimers() {
  snapshotTimer_.Reset(std::chrono::seconds(config::LoadDynamic(config::Current.ProcSnapshotIntervalSec)));
  const int64_t forensics = config::LoadDynamic(config::Current.ProcForensicsIntervalSec);
  // A forensics interval of 0 or less stops its timer.
  if (forensics > 0) {
    forensicsTimer_.Reset(std::chrono::seconds(forensics));
  } else {
    forensicsTimer_.Stop();
  }
}

// The producers in their order of start; the real-time listener joins as it is built.
void Arbiter::platformRun() {
  const config::Platform& p = config::Current.Platform;
  // A scan already set is kept. When the scanner cannot be built, the error is logged and
  // snapshots write the tree without scanning.
  if (!scan) {
    if (runtime::Error err = scan::Scanner::New(p.ProcPath, std::chrono::seconds(p.FileAttrCacheSec),
                                                config::Current.ProcSnapshotScanTCPStateMask, scanner_)) {
      runtime::log::Print(err.Text());
    } else {
      scan = [this](runtime::Context ctx, uint32_t opts) { return scanner_->Run(std::move(ctx), scanRunLoad_, opts); };
    }
  }
  if (config::Current.ProcRealTimeEventEnable != 0) {
    listener_ = std::make_unique<procevent::Listener>(p.ProcPath, p.ProcEventMask);
    // Without the connector (not root, another network namespace) snapshots go on alone.
    if (runtime::Error err = listener_->Run(ctx_, eventLoad_, realTimePIs)) {
      runtime::log::Print(err.Text());
      listener_.reset();
    }
  }
  // The syslog, audit and side-channel producers all feed logPIs.
  syslogMonitor_ = syslog::Run(ctx_, p.SyslogLogFiles, logPIs);
  auditMonitor_ = audit::Run(ctx_, p.RootPath, p.ProcPath, p.AuditLogFile, logPIs);
  if (p.SideChannelEnable) {
    meltdownDetector_ = meltdown::Run(ctx_, logPIs);
    cacheDetector_ = cachesca::Run(ctx_, logPIs);
  }
}

void Arbiter::sendOneSnapshot() {
  const int64_t n = config::Current.ProcSnapshotScanNetCommInterval;
  uint32_t opts = scanopts::ScanProcesses;
  // With n = 3, snapshots 0, 3, 6 and so on also scan network use; an n below 1 never does.
  if (n >= 1 && snapCount_ % n == 0) opts |= scanopts::ScanNetComm;
  ++snapCount_;
  ++sensorstats::Current.ArbiterSnapshots;
  if (scan) {
    scan::ScanStream s = scan(ctx_, opts);
    consumeScan(s);
  }
  if (ctx_.Done()) return;
  // The whole tree goes out, then trimScan drops the network data so that it is sent with this
  // snapshot only.
  writeProcs(tree_.Complete(), MachineInfo::SNAPSHOT);
  trimScan(opts);
}

void Arbiter::consumeScan(scan::ScanStream& s) {
  // PIDs present in this scan; a live process missing from it has ended.
  std::unordered_set<tree::PID> seen;
  while (std::optional<std::unique_ptr<ProcessInfo>> info = s.records->Recv(ctx_.Token())) {
    handleSnapshotPI(PIRef(std::move(*info)), seen);
  }
  if (ctx_.Done()) return;
  s.task.join();
  // A scan stopped by a failed read missed processes that still run: none of them has ended.
  if (*s.err) return;
  // Each missing process gets an approximate end time and is queued for pruning.
  for (const tree::ProcessRef& p : tree_.GetLiveDiff(seen)) {
    setEndTime(*p);
    schedulePrune(p);
  }
}

void Arbiter::handleSnapshotPI(PIRef info, std::unordered_set<tree::PID>& seen) {
  ++sensorstats::Current.ArbiterSnapshotProcesses;
  if (config::Current.LogProcessInfoSnapshot) runtime::log::Print("snapshot:\n" + info->DebugString());
  bool created = false;
  tree::ProcessRef p = getOrCreateProcess(info, created);
  if (!p) return;
  // A new process is evaluated on its own. A known one is evaluated against the new record before
  // the merge replaces the stored one.
  if (created) {
    forensicsEvalNew(*p);
  } else {
    forensicsEvalUpdate(*info, *p);
    mergeNewSnapshot(std::move(info), *p);
  }
  // Taken from the stored record after the merge.
  if (p->PI->has_process_id()) seen.insert(p->PI->process_id());
}

tree::ProcessRef Arbiter::getOrCreateProcess(const PIRef& info, bool& created) {
  created = false;
  if (!HasFullKey(*info)) {
    runtime::log::Print("pi missing pid/st/key: " + info->ShortDebugString());
    return nullptr;
  }
  // A known (PID, start time) pair returns the existing entry, and created stays false.
  if (tree::ProcessRef known = tree_.Get({info->process_id(), info->start_time_usec()})) return known;
  tree::ProcessRef p;
  std::vector<tree::ProcessRef> adopted;
  if (runtime::Error err = newProcess(*info, p, adopted)) {
    runtime::log::Print(err.Text());
    return nullptr;
  }
  p->PI = info;
  platformSetUsername(*info);
  std::vector<pi::Process*> lineage = tree::Lineage(p.get());
  // The second entry of Lineage supplies the parent key, and every process this one adopted takes
  // its key as the parent key.
  if (lineage.size() > 1 && lineage[1]->PI) *info->mutable_parent_key() = lineage[1]->PI->key();
  for (const tree::ProcessRef& orphan : adopted) {
    if (orphan->PI) *orphan->PI->mutable_parent_key() = info->key();
    ++sensorstats::Current.ArbiterParentAdoptions;
  }
  created = true;
  return p;
}

runtime::Error Arbiter::newProcess(const ProcessInfo& info, tree::ProcessRef& p,
                                   std::vector<tree::ProcessRef>& adopted) {
  p = std::make_shared<pi::Process>();
  const tree::Key key{info.process_id(), info.start_time_usec()};
  const tree::PID ppid = info.parent_process_id();
  const tree::PID* parent = info.has_parent_process_id() ? &ppid : nullptr;
  runtime::Error err = tree_.Add(key, parent, p, adopted);
  // Another live process holds this PID under a different start time. It gets an approximate end
  // time and is killed in the tree, and the add is retried once.
  if (err && err.Is(tree::DupLivePIDError())) {
    tree::ProcessRef older = tree_.GetLive(key.Pid);
    if (!older) return runtime::Error::New("pid collision, internal tree inconsistency");
    setEndTime(*older);
    tree_.Kill(older);
    err = tree_.Add(key, parent, p, adopted);
  }
  return err;
}

// The scanned record replaces the stored one. Fields learned from events carry over, and forensic
// events move across with a swap.
void Arbiter::mergeNewSnapshot(PIRef info, pi::Process& p) {
  ProcessInfo& old = *p.PI;
  // These are the stored record's, absent when it has none.
  DEEP_COPY_MESSAGE(*info, old, key);
  DEEP_COPY_MESSAGE(*info, old, parent_key);
  DEEP_COPY_FIELD(*info, old, exec_time_usec);
  DEEP_COPY_FIELD(*info, old, end_time_usec);
  DEEP_COPY_FIELD(*info, old, exit_code);
  DEEP_COPY_FIELD(*info, old, exit_signal);
  DEEP_COPY_FIELD(*info, old, exit_time_is_approximate);
  DEEP_COPY_FIELD(*info, old, privilege_escalated);
  DEEP_COPY_FIELD(*info, old, privilege_dropped);
  // The same event objects: the evaluator points at them.
  info->mutable_forensic_events()->Swap(old.mutable_forensic_events());
  p.PI = std::move(info);
  platformSetUsername(*p.PI);
  // Runs after the copy, since the stored record may have had no parent key.
  patchParentKey(p);
}

// Tries the tree's lineage first, then adoption by the live process with the parent PID; each
// outcome bumps its own counter.
void Arbiter::patchParentKey(pi::Process& p) {
  ProcessInfo& info = *p.PI;
  if (info.has_parent_key()) return;
  std::vector<pi::Process*> lineage = tree::Lineage(&p);
  tree::ProcessRef parent = info.has_parent_process_id() ? tree_.GetLive(info.parent_process_id()) : nullptr;
  if (lineage.size() > 1 && lineage[1]->PI) {
    *info.mutable_parent_key() = lineage[1]->PI->key();
    ++sensorstats::Current.ArbiterParentPatchedByTree;
  } else if (parent && parent->PI) {
    tree::ProcessRef self = tree_.Get({info.process_id(), info.start_time_usec()});
    // A failed adoption is counted as a parent that is too young.
    if (runtime::Error err = tree::AdoptOrphan(self, parent)) {
      runtime::log::Print(err.Text());
      ++sensorstats::Current.ArbiterParentPatchFailParentTooYoung;
    } else {
      *info.mutable_parent_key() = parent->PI->key();
      ++sensorstats::Current.ArbiterParentPatchedByAdoption;
    }
  } else if (info.has_parent_process_id()) {
    ++sensorstats::Current.ArbiterParentPatchFailParentNotInTree;
  } else {
    ++sensorstats::Current.ArbiterParentPatchFailMissingPPID;
  }
}

// user_id gets the lookup text whether or not the user was found; username is set only when found.
void Arbiter::platformSetUsername(ProcessInfo& info) {
  if (!info.has_uid()) return;
  usernameCache_.PollFlush();
  auto [text, found] = usernameCache_.Lookup(info.uid());
  info.set_user_id(text);
  if (found) {
    info.set_username(text);
  } else {
    info.clear_username();
  }
}

void Arbiter::trimScan(uint32_t opts) {
  // Only a scan that gathered network use leaves network data to drop.
  if (!scanopts::Has(opts, scanopts::ScanNetComm)) return;
  tree_.ForEach([](const tree::ProcessRef& p) {
    if (!p->PI) return;
    p->PI->clear_net_comm_info();
    p->PI->set_total_net_comm_infos(0);
    p->PI->set_net_comm_info_included(false);
  });
}

// A lookup by PID alone; a record without a PID is logged and dropped.
tree::ProcessRef Arbiter::getLiveProcess(const ProcessInfo& info) {
  if (!info.has_process_id()) {
    runtime::log::Print("pi missing ProcessId: " + info.ShortDebugString());
    return nullptr;
  }
  return tree_.GetLive(info.process_id());
}

void Arbiter::handleRealTimePI(PIRef info) {
  auto& stats = sensorstats::Current;
  ++stats.ArbiterRealTimeEvents;
  if (config::Current.LogProcessInfoRealTime) runtime::log::Print("real-time:\n" + info->DebugString());
  // Without an event type, nothing can be dispatched.
  if (!info->has_proc_event()) {
    runtime::log::Print("pi missing ProcEvent: " + info->ShortDebugString());
    return;
  }
  bool created = false;
  switch (info->proc_event()) {
    case ProcessInfo::FORK: {
      tree::ProcessRef p = getOrCreateProcess(info, created);
      if (!p) {
        ++stats.ArbiterRealTimeForkDropped;
      } else if (!created) {
        ++stats.ArbiterRealTimeForkProcExisted;
      } else {
        forensicsEvalNew(*p);
        // The event marker is cleared from the stored record, which now stands for the process
        // itself.
        p->PI->clear_proc_event();
        p->PI->clear_proc_event_time_usec();
      }
      return;
    }
    case ProcessInfo::EXEC: {
      // Without a full key, an exec can only update a live process and never create one.
      tree::ProcessRef p = HasFullKey(*info) ? getOrCreateProcess(info, created) : getLiveProcess(*info);
      if (!p) {
        ++stats.ArbiterRealTimeExecDropped;
      } else if (created) {
        ++stats.ArbiterRealTimeExecCreated;
        forensicsEvalNew(*p);
        p->PI->clear_proc_event();
        p->PI->clear_proc_event_time_usec();
      } else {
        forensicsEvalUpdate(*info, *p);
        ProcessInfo& stored = *p->PI;
        // An exec replaces the program fields, and a field absent from the event is cleared.
        DEEP_COPY_FIELD(stored, *info, command_string);
        DEEP_COPY_FIELD(stored, *info, exec_path);
        DEEP_COPY_FIELD(stored, *info, exec_time_usec);
        DEEP_COPY_MESSAGE(stored, *info, file_attr);
        DEEP_COPY_FIELD(stored, *info, tty_nr);
      }
      return;
    }
    case ProcessInfo::UID: {
      tree::ProcessRef p = getLiveProcess(*info);
      if (!p) {
        ++stats.ArbiterRealTimeUIDDropped;
        return;
      }
      forensicsEvalUpdate(*info, *p);
      // The uid has changed, so the username is looked up again.
      p->PI->set_uid(info->uid());
      platformSetUsername(*p->PI);
      return;
    }
    case ProcessInfo::EXIT: {
      tree::ProcessRef p = getLiveProcess(*info);
      if (!p) {
        ++stats.ArbiterRealTimeExitDropped;
        return;
      }
      forensicsEvalUpdate(*info, *p);
      ProcessInfo& stored = *p->PI;
      DEEP_COPY_FIELD(stored, *info, end_time_usec);
      DEEP_COPY_FIELD(stored, *info, exit_code);
      DEEP_COPY_FIELD(stored, *info, exit_signal);
      // The state is copied too, and whether it is present decides the prune below.
      DEEP_COPY_FIELD(stored, *info, state);
      // Gone before it could be read: no snapshot will see it again.
      if (!info->has_state()) schedulePrune(p);
      return;
    }
    default:
      runtime::log::Print("unsupported ProcEvent: " + info->ShortDebugString());
  }
}

void Arbiter::handleLogPI(const PIRef& info) {
  if (config::Current.LogProcessInfoLogs) runtime::log::Print("logs:\n" + info->DebugString());
  // Log records are matched to the live process by PID alone.
  tree::ProcessRef p = info->has_process_id() ? tree_.GetLive(info->process_id()) : nullptr;
  // Any user can write a syslog line under any tag: one counts only for a process that runs the
  // named program as root.
  if (p && info->has_command_string() && !(p->PI && RunsAsRoot(*p->PI, info->command_string()))) p = nullptr;
  // Here p is also null when the tag did not match. A line tagged "sshd" counts only when the
  // stored uid is 0 and the exec path's base name is "sshd".
  if (!p) {
    ++sensorstats::Current.ArbiterLogsWithoutPI;
    // Of the unmatched records, only side-channel reports are exported.
    if (isSideChannelReport(*info)) forensicsExportUnknown(*info);
    return;
  }
  forensicsEvalUpdate(*info, *p);
}

// A process that faults and exits at once is reaped before the real-time events or a snapshot
// can read it, so the tree never holds it: its report goes out on a record of its own, with the
// process ID alone, rather than being lost.
void Arbiter::forensicsExportUnknown(const ProcessInfo& info) {
  auto p = std::make_shared<pi::Process>();
  p->PI = std::make_shared<ProcessInfo>();
  p->PI->set_process_id(info.process_id());
  // Nothing is kept when forensics is off or the evaluator finds nothing to report.
  if (!config::LoadDynamic(config::Current.ForensicsEnable) || !ids_->EvalUpdate(info, *p)) return;
  ++sensorstats::Current.ArbiterForensicsExportEvents;
  procsToExport_.insert(std::move(p));
}

void Arbiter::forensicsEvalNew(pi::Process& p) {
  if (config::LoadDynamic(config::Current.ForensicsEnable) && ids_->EvalNew(p)) forensicsAddExport(p);
}

void Arbiter::forensicsEvalUpdate(const ProcessInfo& info, pi::Process& p) {
  if (config::LoadDynamic(config::Current.ForensicsEnable) && ids_->EvalUpdate(info, p)) forensicsAddExport(p);
}

void Arbiter::forensicsAddExport(pi::Process& p) {
  ++sensorstats::Current.ArbiterForensicsExportEvents;
  // The set keeps the processes alive even if the tree reaps them before the export.
  for (pi::Process* q : tree::Lineage(&p)) {
    if (!q->PI) continue;
    // Only the object the tree holds under that key is kept, so an entry whose key now names
    // another object is skipped.
    if (tree::ProcessRef ref = tree_.Get({q->PI->process_id(), q->PI->start_time_usec()}); ref.get() == q) {
      procsToExport_.insert(std::move(ref));
    }
  }
}

void Arbiter::forensicsExport() {
  if (procsToExport_.empty()) return;
  // The set is cleared even when forensics is off, so stale entries never go out after it is
  // turned back on.
  if (config::LoadDynamic(config::Current.ForensicsEnable)) {
    std::vector<tree::ProcessRef> procs(procsToExport_.begin(), procsToExport_.end());
    sensorstats::Current.ArbiterForensicsExportProcesses += static_cast<int64_t>(procs.size());
    writeProcs(procs, MachineInfo::FORENSIC);
    for (const tree::ProcessRef& p : procs) ids_->RemoveTransientFE(*p);
  }
  procsToExport_.clear();
}

// Copies the template into an envelope, feeds the records through a task into the batcher, and
// writes one serialized frame per batch. The total counts every entry of procs.
void Arbiter::writeProcs(const std::vector<tree::ProcessRef>& procs, MachineInfo::UpdateType type) {
  ++sensorstats::Current.ArbiterWriteRequests;
  SensorProto::FlowInfoFromSensor env = template_;
  MachineInfo* mi = env.mutable_machine_info();
  mi->set_update_type(type);
  mi->set_total_process_infos(static_cast<uint32_t>(procs.size()));
  mi->set_sensor_timestamp_usec(NowUsec());

  auto records = std::make_shared<batch::RecordChan>(0);
  runtime::Context ctx = ctx_;
  runtime::Task feeder = runtime::Go("procs", [ctx, records, &procs] {
    for (const tree::ProcessRef& p : procs) {
      // Entries without a record are skipped, and a failed Send stops the feed.
      if (p->PI && !records->Send(p->PI, ctx.Token())) break;
    }
    records->Close();
  });
  const int64_t exportSize = config::Current.CollectorExportSizeLimit;
  // With an export size of 8000 and an envelope of 300 bytes, the batch limit is 7696.
  const int64_t limit = exportSize - static_cast<int64_t>(env.ByteSizeLong()) - kLengthGrowth;
  batch::BatchStream batches = batch::Run(ctx_, records, limit, runtime::Clock::duration(-1));
  std::vector<std::byte> buf;
  buf.reserve(static_cast<size_t>(exportSize));
  while (std::optional<std::unique_ptr<batch::Batch>> b = batches.batches->Recv(ctx_.Token())) {
    // The stored records go into the message without a copy and come back out before it goes.
    auto* list = mi->mutable_process_info();
    for (const batch::Record& r : (*b)->process_info) list->UnsafeArenaAddAllocated(r.get());
    // Computes and caches the sizes that SerializeWithCachedSizesToArray needs.
    const size_t size = env.ByteSizeLong();
    buf.resize(size);
    const bool ok = env.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(buf.data())) != nullptr;
    // The records are taken out before the success check, so even a failed frame leaves the
    // message without them and the records stay with the tree.
    list->UnsafeArenaExtractSubrange(0, list->size(), nullptr);
    if (!ok) {
      runtime::log::Print("arbiter: serializing failed");
      continue;
    }
    runtime::IoResult r = w_.Write(buf);
    // Short writes are logged and counted by the bytes actually written, not retried.
    if (r.err || r.n < size) {
      runtime::log::Print(runtime::Sprintf("arbiter wrote %zu/%zu: %s", r.n, size, r.err.Text().c_str()));
    }
    ++sensorstats::Current.ArbiterWrites;
    sensorstats::Current.ArbiterWriteBytes += static_cast<int64_t>(r.n);
  }
}

void Arbiter::pruneExitedProcs() {
  const auto cutoff = runtime::Clock::now() - std::chrono::seconds(config::Current.ProcPruneDelaySec);
  // prune_ is in time order, so the first entry not yet past the delay ends the pass. With a delay
  // of 60 seconds, entries queued more than a minute ago leave the tree.
  while (!prune_.empty() && prune_.front().t <= cutoff) {
    tree_.Kill(prune_.front().p);
    prune_.pop_front();
  }
}

// Stamping each entry with the current time keeps prune_ in time order.
void Arbiter::schedulePrune(const tree::ProcessRef& p) { prune_.push_back({p, runtime::Clock::now()}); }

runtime::Task Run(runtime::Context ctx, const SensorProto::FlowInfoFromSensor& tmpl, std::shared_ptr<IDS> ids,
                  runtime::Writer& w) {
  // The task holds the Arbiter through the shared pointer, which keeps it alive while the task
  // runs.
  auto a = std::make_shared<Arbiter>(tmpl, std::move(ids), w, *cpulimit::GLimiter);
  return runtime::Go("arbiter", [a, ctx] { a->run(ctx); });
}

}  // namespace deep::arbiter
