// The worker's configuration: built-in defaults, then the sensor's configuration file read as
// YAML, then the command-line options, then the sensor-id file. Four fields change at run time
// (dynamic configuration); they are read and written through LoadDynamic / StoreDynamic.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace deep::config {

struct Platform {
  std::string RootPath = "/";
  std::string ProcPath = "/proc";
  int64_t UsernameCacheSec = 86400;
  int64_t FileAttrCacheSec = 86400;
  float ProcScanCPUQuota = 1.0f;
  uint32_t ProcEventMask = 0x80000007u;
  float ProcEventCPUQuota = 1.0f;
  std::vector<std::string> SyslogLogFiles = {"/var/log/auth.log", "/var/log/messages",
                                             "/var/log/syslog", "/var/log/secure"};
  std::string AuditLogFile = "/var/log/audit/audit.log";
  bool SideChannelEnable = false;
};

struct Config {
  bool EmitProtosAsText = false;
  bool EmitVersionAndExit = false;
  std::string ConfigFile;
  std::string SensorID;
  std::string SensorIDFile;
  int64_t CollectorExportSizeLimit = 1000000;
  std::string Hostname;
  int64_t StatsReportIntervalSec = 3600;
  alignas(std::atomic_ref<bool>::required_alignment) bool ForensicsEnable = true;  // dynamic
  int64_t CPUSampleIntervalUsec = 100000;
  alignas(std::atomic_ref<int64_t>::required_alignment) int64_t CPUQuotaPerSampleUsec = 3000;  // dynamic
  int64_t CPUQuotaWindow = 160;
  int64_t CPUOveragePerSampleUsec = 90000;
  int64_t CPUOverageWindow = 600;
  alignas(std::atomic_ref<int64_t>::required_alignment) int64_t ProcSnapshotIntervalSec = 300;  // dynamic
  int64_t ProcSnapshotScanNetCommInterval = 12;
  uint64_t ProcSnapshotScanTCPStateMask = 1024;
  int64_t ProcRealTimeEventEnable = 1;
  alignas(std::atomic_ref<int64_t>::required_alignment) int64_t ProcForensicsIntervalSec = 60;  // dynamic
  int64_t MaxUnseenCmds = 10000;
  int64_t ProcPruneDelaySec = 10;
  int64_t ProcPruneIntervalSec = 5;
  int64_t PkgSnapshotIntervalSec = 3600;
  int64_t NetworkStatsIntervalSec = 3600;
  std::string ProfileCPU;
  std::string ProfileHeap;
  bool LogProcessInfoRealTime = false;
  bool LogProcessInfoSnapshot = false;
  bool LogProcessInfoLogs = false;
  config::Platform Platform;
};

// Built-in defaults (ConfigFile, SensorIDFile and Hostname empty); the fallback for invalid
// values. CPUQuotaPerSampleUsec is the number of usable CPUs times 3000.
extern const Config BaseDefaults;
// The configuration in force.
extern Config Current;

// Whole-value access to the four fields the dynamic configuration changes while others read.
template <class T>
T LoadDynamic(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}
template <class T>
void StoreDynamic(T& field, T v) {
  std::atomic_ref<T>(field).store(v, std::memory_order_relaxed);
}

// Loads the configuration once per process from the program's arguments. Ends the process on
// a help request (0), an option error (255), a bad file value or an unreadable sensor-id file (1).
void Init(int argc, char** argv);

// The loading itself, given every command-line word (the program name first). Help requests
// and option errors come back wrapping HelpRequested() and OptionError().
runtime::Error realInit(const std::vector<std::string>& args);

const runtime::Error& HelpRequested();
const runtime::Error& OptionError();

// The record as "{Field:value ... Platform:{...}}".
std::string Format(const Config& c);

// Number of CPUs the process may run on (at least 1).
int64_t UsableCPUs();

}  // namespace deep::config
