// The worker's process-information arbiter: one task owns the process tree, the stored record
// of every process, the processes waiting for a forensic export and the ended processes waiting
// to be pruned. Producers hand it fresh records over channels; it merges them, runs the forensic
// evaluator on them and writes process snapshots and forensic exports to the output.
#pragma once

#include "flow_info.pb.h"
#include "machine_info.pb.h"

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <unordered_set>

#include "cpulimit/cpulimit.h"
#include "processinfo/process/process.h"
#include "processinfo/tree/tree.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/io.h"
#include "runtime/task.h"
#include "runtime/ticker.h"
#include "unix/lowlevel/username/username.h"
#include "unix/procevent/procevent.h"
#include "unix/procfs/scan/scan.h"
#include "unix/syslog/syslog.h"

namespace deep::arbiter {

using PIRef = std::shared_ptr<SensorProto::ProcessInfo>;
using PIChan = runtime::Chan<PIRef>;

// The forensic evaluator.
class IDS {
 public:
  virtual ~IDS() = default;
  // A process whose stored record was just created; true: export it and its ancestors.
  virtual bool EvalNew(pi::Process& p) = 0;
  // A new record for a known process, before it is applied; true: export.
  virtual bool EvalUpdate(const SensorProto::ProcessInfo& info, pi::Process& p) = 0;
  // After an export: drops the forensic events that are exported once.
  virtual void RemoveTransientFE(pi::Process& p) = 0;
};

// Flags nothing: for runs that test the arbiter without forensic evaluation.
class NoIDS final : public IDS {
 public:
  bool EvalNew(pi::Process&) override { return false; }
  bool EvalUpdate(const SensorProto::ProcessInfo&, pi::Process&) override { return false; }
  void RemoveTransientFE(pi::Process&) override {}
};

// Starts one snapshot scan with the given scan options.
using ScanFunc = std::function<scan::ScanStream(runtime::Context, uint32_t opts)>;

class Arbiter {
 public:
  // `tmpl` carries host_name and sensor_id; `w` is shared with the other writers of the output
  // and keeps whole messages apart.
  Arbiter(const SensorProto::FlowInfoFromSensor& tmpl, std::shared_ptr<IDS> ids, runtime::Writer& w,
          cpulimit::Limiter& limiter);
  ~Arbiter();

  // The loop: starts the producers, then snapshots, exports, events and pruning until `ctx` ends.
  void run(runtime::Context ctx);

  // Inputs: real-time process events; records of the log monitors and side-channel detectors.
  const std::shared_ptr<PIChan> realTimePIs;
  const std::shared_ptr<PIChan> logPIs;
  // The snapshot scans; when not given, the scanner of the proc path is made at start.
  ScanFunc scan;

 private:
  struct exitedProc {
    tree::ProcessRef p;
    runtime::Clock::time_point t;
  };

  void sanitizeConfig();
  void platformRun();
  void resetTimers();
  void sendOneSnapshot();
  void consumeScan(scan::ScanStream& s);
  void handleSnapshotPI(PIRef info, std::unordered_set<tree::PID>& seen);
  tree::ProcessRef getOrCreateProcess(const PIRef& info, bool& created);
  runtime::Error newProcess(const SensorProto::ProcessInfo& info, tree::ProcessRef& p,
                            std::vector<tree::ProcessRef>& adopted);
  void mergeNewSnapshot(PIRef info, pi::Process& p);
  void patchParentKey(pi::Process& p);
  void platformSetUsername(SensorProto::ProcessInfo& info);
  void trimScan(uint32_t opts);
  void handleRealTimePI(PIRef info);
  tree::ProcessRef getLiveProcess(const SensorProto::ProcessInfo& info);
  void handleLogPI(const PIRef& info);
  void forensicsExportUnknown(const SensorProto::ProcessInfo& info);
  void forensicsEvalNew(pi::Process& p);
  void forensicsEvalUpdate(const SensorProto::ProcessInfo& info, pi::Process& p);
  void forensicsAddExport(pi::Process& p);
  void forensicsExport();
  void writeProcs(const std::vector<tree::ProcessRef>& procs, SensorProto::MachineInfo::UpdateType type);
  void pruneExitedProcs();
  void schedulePrune(const tree::ProcessRef& p);

  runtime::Context ctx_;
  syslog::Monitor syslogMonitor_;
  syslog::Monitor auditMonitor_;
  SensorProto::FlowInfoFromSensor template_;
  runtime::Writer& w_;
  std::shared_ptr<IDS> ids_;
  std::shared_ptr<cpulimit::Load> scanRunLoad_;
  std::unique_ptr<scan::Scanner> scanner_;
  username::Cache usernameCache_;
  std::unordered_set<tree::ProcessRef> procsToExport_;
  std::list<exitedProc> prune_;
  tree::Tree tree_;
  runtime::Timer snapshotTimer_;
  runtime::Timer forensicsTimer_;
  runtime::PollTicker pruneTicker_;
  int64_t snapCount_ = 0;
  std::shared_ptr<cpulimit::Load> eventLoad_;
  std::unique_ptr<procevent::Listener> listener_;
  // Last: the detectors end with the context and are waited for before anything they report to
  // goes.
  runtime::Task meltdownDetector_;
  runtime::Task cacheDetector_;
};

// Makes the arbiter with the worker's CPU limiter and starts its loop as a task.
runtime::Task Run(runtime::Context ctx, const SensorProto::FlowInfoFromSensor& tmpl, std::shared_ptr<IDS> ids,
                  runtime::Writer& w);

}  // namespace deep::arbiter
